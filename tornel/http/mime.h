// MIME types by file extension.
#pragma once

// Loads a MIME types file (replacing nothing: the list starts empty).
void setmimetypes(const char* path);
// Loads the built-in table.
void setbuiltinmimetypes();
// Frees the list.
void free_mime_types();
// The type for the end of uri, or null.
const char* find_mime_type(const char* uri);
