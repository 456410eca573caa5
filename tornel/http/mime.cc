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

MimeEntry* mime_list = nullptr;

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

// The answer of the last lookup, kept by the part of the name that decides
// it: its last (longest extension + 1) characters, or all of it when it is
// shorter. Requests for the same kind of file follow each other, and the
// list walk is the larger part of a small file's routing. Any change to
// the list forgets the answer.
struct LastLookup {
  bool valid = false;
  size_t len = 0;
  char tail[32];
  const char* type = nullptr;
};
LastLookup last_lookup;
size_t longest_ext = 0;

}  // namespace

void addmimetype(const char* ext, const char* type) {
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
  node->next = mime_list;
  mime_list = node;
  if (node->extlen > longest_ext) longest_ext = node->extlen;
  last_lookup.valid = false;
}

void setbuiltinmimetypes() {
  for (const BuiltinType& row : builtin_mime_types) addmimetype(row.ext, row.type);
}

void setmimetypes(const char* path) {
  FILE* fp = fopen(path, "r");
  if (!fp) {
    logmsg(kFatalLevel, "setmimetypes: fopen(%s): %s", path, tornel::platform::error_text(errno));
    return;
  }
  // A line longer than the buffer is read in pieces, each taken as a line
  // of its own.
  char line[512];
  while (fgets(line, sizeof line, fp)) {
    if (line[0] == '#' || line[0] == '\n') continue;
    char* save = nullptr;
    const char* type = strtok_r(line, kBlanks, &save);
    if (!type) continue;
    while (const char* ext = strtok_r(nullptr, kBlanks, &save)) addmimetype(ext, type);
  }
  fclose(fp);
}

static const char* find_in_list(const char* uri, size_t n);

const char* find_mime_type(const char* uri) {
  size_t n = strlen(uri);
  size_t key = n < longest_ext + 1 ? n : longest_ext + 1;
  const char* tail = uri + n - key;
  const bool cacheable = key <= sizeof last_lookup.tail;
  if (cacheable && last_lookup.valid && last_lookup.len == key && memcmp(last_lookup.tail, tail, key) == 0)
    return last_lookup.type;
  const char* type = find_in_list(uri, n);
  if (cacheable) {
    memcpy(last_lookup.tail, tail, key);
    last_lookup.len = key;
    last_lookup.type = type;
    last_lookup.valid = true;
  }
  return type;
}

static const char* find_in_list(const char* uri, size_t n) {
  for (const MimeEntry* m = mime_list; m; m = m->next) {
    if (n <= m->extlen || uri[n - m->extlen - 1] != '.') continue;
    const char* ext = uri + n - m->extlen;
    // Bytes equal regardless of ASCII case stay equal with bit 5 set: most
    // entries are ruled out here without a full comparison.
    if ((*ext | 0x20) != (m->ext[0] | 0x20)) continue;
    if (ncasecmp(ext, m->ext, m->extlen) == 0) return m->type;
  }
  return nullptr;
}

void free_mime_types() {
  last_lookup.valid = false;
  longest_ext = 0;
  while (MimeEntry* m = mime_list) {
    mime_list = m->next;
    std::free(m->ext);
    std::free(m->type);
    std::free(m);
  }
}

}  // namespace tornel
