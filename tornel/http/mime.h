// MIME types by file extension: a list filled once at start-up, either from
// a MIME types file or from the built-in table, and searched newest first.
#pragma once

namespace tornel {

// One extension and its type; the list runs newest first.
struct MimeEntry {
  MimeEntry* next;   // the older entry, or null
  char* ext;         // extension without its dot, e.g. "tar.gz" (owned, malloc)
  char* type;        // e.g. "application/x-tar-gz" (owned, malloc)
  unsigned extlen;   // strlen(ext)
};

// Head of the list; null while it is empty.
extern MimeEntry* mime_list;

// Puts a copy of ext and type at the head of the list. When a copy cannot
// be made nothing is added.
void addmimetype(const char* ext, const char* type);

// Adds the built-in table, so that "html" is met first.
void setbuiltinmimetypes();

// Adds the extensions of a MIME types file: "type ext ext ..." lines, '#' as
// the first character makes a comment. A file that cannot be opened is
// fatal (the program ends).
void setmimetypes(const char* path);

// The type of the newest entry whose extension ends uri after a '.' (any
// letter case), or null when none does. Points into the list.
const char* find_mime_type(const char* uri);

// Frees every entry; the list is empty afterwards.
void free_mime_types();

}  // namespace tornel
