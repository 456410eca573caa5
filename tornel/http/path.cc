// Path tools: dot segments resolved, and translated paths opened and looked
// at.
#include "tornel/http/path.h"

#include <cstring>

#include "tornel/core/connection.h"
#include "tornel/core/fs_cache.h"
#include "tornel/core/text.h"
#include "tornel/platform/platform.h"

namespace tornel {

namespace {

// A "/." anywhere in path. Most paths have no '.' at all, or one in their
// last segment: a search for the dots alone is shorter than one for the
// pair.
bool has_dot_after_slash(const char* path) {
  for (const char* dot = strchr(path, '.'); dot; dot = strchr(dot + 1, '.'))
    if (dot != path && dot[-1] == '/') return true;
  return false;
}

}  // namespace

void remove_double_dots(char* path) {
  // Without a "/." and a leading '.' no rule but E below applies: every
  // segment moves to the output as it is, so there is nothing to do. Most
  // paths are such.
  if (path[0] != '.' && !has_dot_after_slash(path)) return;
  // RFC 3986, 5.2.4, in place: the output never runs ahead of the input.
  // `in` is the rest of the input, path[0, out) the output so far.
  auto seg_end = [](const char* p) { return *p == '/' || *p == '\0'; };
  // Drops the output's last segment and the '/' before it.
  auto drop_last = [&](size_t* out) {
    while (*out > 0 && path[*out - 1] != '/') --*out;
    if (*out > 0) --*out;
  };
  char* in = path;
  size_t out = 0;
  while (*in != '\0') {
    if (in[0] == '.' && in[1] == '.' && in[2] == '/') {
      in += 3;  // A: a leading "../"
    } else if (in[0] == '.' && in[1] == '/') {
      in += 2;  // A: a leading "./"
    } else if (in[0] == '/' && in[1] == '.' && seg_end(in + 2)) {
      // B: "/./" becomes "/"; a final "/." becomes "/"
      if (in[2] == '\0') {
        path[out++] = '/';
        in += 2;
      } else {
        in += 2;
      }
    } else if (in[0] == '/' && in[1] == '.' && in[2] == '.' && seg_end(in + 3)) {
      // C: "/../" and a final "/.." go up one segment, never above the root
      drop_last(&out);
      if (in[3] == '\0') {
        path[out++] = '/';
        in += 3;
      } else {
        in += 3;
      }
    } else if ((in[0] == '.' && in[1] == '\0') || (in[0] == '.' && in[1] == '.' && in[2] == '\0')) {
      in += in[1] == '\0' ? 1 : 2;  // D: a lone "." or ".."
    } else {
      // E: the first segment, with its leading '/', moves to the output
      do path[out++] = *in++;
      while (!seg_end(in));
    }
  }
  path[out] = '\0';
}

int open_path(const char* path, int flags, int mode) {
  return tornel::platform::open_file(path, flags, mode);
}

int stat_path(fs_cache::Cache& cache, const char* path, FileStat* st) {
  // A copy only when there is a '/' to drop (or a path too long, cut as
  // the copy always cut it): most paths are looked at as they are.
  char native[kPathSize];
  const char* look = path;
  size_t len = strlen(path);
  if (len >= sizeof native || (len > 1 && path[len - 1] == '/')) {
    copy_string(native, path, sizeof native);
    len = strlen(native);
    if (len > 1 && native[len - 1] == '/') native[len - 1] = '\0';
    look = native;
  }
  tornel::platform::FileInfo info;
  if (fs_cache::stat(cache, look, &info) != 0) return -1;
  st->is_dir = info.is_dir;
  st->size = info.size;
  st->mtime = info.mtime;
  return 0;
}

}  // namespace tornel
