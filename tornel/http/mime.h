// MIME types by file extension: a list filled once at start-up, either from
// a MIME types file or from the built-in table, and searched newest first.
#pragma once

#include <cstddef>

#include "tornel/core/server.h"

namespace tornel {

// One extension and its type; the list runs newest first.
struct MimeEntry {
  MimeEntry* next;   // the older entry, or null
  char* ext;         // extension without its dot, e.g. "tar.gz" (owned, malloc)
  char* type;        // e.g. "application/x-tar-gz" (owned, malloc)
  unsigned extlen;   // strlen(ext)
};

// The list is the server's (s.mime_list, newest first).
// Puts a copy of ext and type at the head of the list. When a copy cannot
// be made nothing is added.
void addmimetype(Server& s, const char* ext, const char* type);

// Adds the built-in table, so that "html" is met first.
void setbuiltinmimetypes(Server& s);

// Adds the extensions of a MIME types file: "type ext ext ..." lines, '#' as
// the first character makes a comment. A file that cannot be opened: false,
// with the message in error ("setmimetypes: fopen(PATH): REASON").
bool read_mime_types(Server& s, const char* path, char* error, size_t size);
// The same, where a file that cannot be opened is fatal (the program ends).
void setmimetypes(Server& s, const char* path);

// The type of the newest entry whose extension ends uri after a '.' (any
// letter case), or null when none does. Points into the list. The answer
// is kept in memo (a loop's) by the part of the name that decides it: its
// last (longest extension + 1) characters, or all of it when it is
// shorter. Requests for the same kind of file follow each other, and the
// list walk is the larger part of a small file's routing; any change to
// the list forgets the answer.
const char* find_mime_type(const Server& s, MimeMemo* memo, const char* uri);

// Frees every entry; the list is empty afterwards.
void free_mime_types(Server& s);

}  // namespace tornel
