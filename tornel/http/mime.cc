// The MIME list. A configured types file replaces the built-in table rather
// than adding to it; which of the two is loaded is decided at start-up.
#include "tornel/http/mime.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tornel/core/connection.h"
#include "tornel/core/log.h"
#include "tornel/core/text.h"
#include "tornel/platform/platform.h"

namespace tornel {

namespace {

struct BuiltinType {
  const char* ext;
  const char* type;
};

// Added from the first row to the last, so a lookup meets the last row first.
constexpr BuiltinType builtin_mime_types[] = {
    {"torrent", "application/x-bittorrent"},
    {"wav", "audio/x-wav"},
    {"mp3", "audio/x-mp3"},
    {"mid", "audio/mid"},
    {"m3u", "audio/x-mpegurl"},
    {"ram", "audio/x-pn-realaudio"},
    {"ra", "audio/x-pn-realaudio"},
    {"doc", "application/msword"},
    {"exe", "application/octet-stream"},
    {"zip", "application/x-zip-compressed"},
    {"xls", "application/excel"},
    {"tgz", "application/x-tar-gz"},
    {"tar.gz", "application/x-tar-gz"},
    {"tar", "application/x-tar"},
    {"gz", "application/x-gunzip"},
    {"arj", "application/x-arj-compressed"},
    {"rar", "application/x-arj-compressed"},
    {"rtf", "application/rtf"},
    {"pdf", "application/pdf"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"asf", "video/x-ms-asf"},
    {"avi", "video/x-msvideo"},
    {"bmp", "image/bmp"},
    {"jpg", "image/jpeg"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"txt", "text/plain"},
    {"css", "text/css"},
    {"htm", "text/html"},
    {"html", "text/html"},
};
static_assert(sizeof builtin_mime_types / sizeof builtin_mime_types[0] == 33);

constexpr char kBlanks[] = " \t\r\n\v\f";

}  // namespace

void free_mime_list(MimeEntry* m) {
  while (m) {
    MimeEntry* next = m->next;
    std::free(m->ext);
    std::free(m->type);
    std::free(m);
    m = next;
  }
}

void addmimetype(Server& s, const char* ext, const char* type) {
  auto* node = static_cast<MimeEntry*>(std::calloc(1, sizeof(MimeEntry)));
  HeapText e(strdup(ext)), t(strdup(type));
  if (!node || !e || !t) {
    std::free(node);
    return;
  }
  // The list owns the node and its texts until free_mime_types().
  node->ext = e.release();
  node->type = t.release();
  node->extlen = static_cast<unsigned>(strlen(node->ext));
  node->next = s.mime_list.get();
  s.mime_list.replace_head(node, free_mime_list);
  if (node->extlen > s.mime_longest_ext) s.mime_longest_ext = node->extlen;
  ++s.mime_generation;
}

void setbuiltinmimetypes(Server& s) {
  for (const BuiltinType& row : builtin_mime_types) addmimetype(s, row.ext, row.type);
}

void setmimetypes(Server& s, const char* path) {
  char error[600];
  if (!read_mime_types(s, path, error, sizeof error)) logmsg(s, kFatalLevel, "%s", error);
}

bool read_mime_types(Server& s, const char* path, char* error, size_t size) {
  FILE* fp = fopen(path, "r");
  if (!fp) {
    snprintf(error, size, "setmimetypes: fopen(%s): %s", path, tornel::platform::error_text(errno));
    return false;
  }
  // A line longer than the buffer is read in pieces, each taken as a line
  // of its own.
  char line[512];
  while (fgets(line, sizeof line, fp)) {
    if (line[0] == '#' || line[0] == '\n') continue;
    char* save = nullptr;
    const char* type = strtok_r(line, kBlanks, &save);
    if (!type) continue;
    while (const char* ext = strtok_r(nullptr, kBlanks, &save)) addmimetype(s, ext, type);
  }
  fclose(fp);
  return true;
}

static const char* find_in_list(const MimeEntry* list, const char* uri, size_t n);

const char* find_mime_type(const Server& s, MimeMemo* memo, const char* uri) {
  size_t n = strlen(uri);
  size_t key = n < s.mime_longest_ext + 1 ? n : s.mime_longest_ext + 1;
  const char* tail = uri + n - key;
  const bool cacheable = key <= sizeof memo->tail;
  if (cacheable && memo->generation == s.mime_generation && memo->len == key && memcmp(memo->tail, tail, key) == 0)
    return memo->type;
  const char* type = find_in_list(s.mime_list.get(), uri, n);
  if (cacheable) {
    memcpy(memo->tail, tail, key);
    memo->len = key;
    memo->type = type;
    memo->generation = s.mime_generation;
  }
  return type;
}

static const char* find_in_list(const MimeEntry* list, const char* uri, size_t n) {
  for (const MimeEntry* m = list; m; m = m->next) {
    if (n <= m->extlen || uri[n - m->extlen - 1] != '.') continue;
    const char* ext = uri + n - m->extlen;
    // Bytes equal regardless of ASCII case stay equal with bit 5 set: most
    // entries are ruled out here without a full comparison.
    if ((*ext | 0x20) != (m->ext[0] | 0x20)) continue;
    if (ncasecmp(ext, m->ext, m->extlen) == 0) return m->type;
  }
  return nullptr;
}

void free_mime_types(Server& s) {
  s.mime_list.reset();
  s.mime_longest_ext = 0;
  ++s.mime_generation;
}

}  // namespace tornel
