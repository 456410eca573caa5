// Request dispatch: from a parsed request to what answers it, and the path
// tools that the decision shares with listings, authentication and CGI.
#pragma once

#include <cstddef>

namespace tornel {

struct Connection;
struct FileStat;

struct AliasEntry {
  AliasEntry* next;   // next (older) alias
  char* dir;          // directory that replaces the prefix (owned)
  char* prefix;       // URI prefix (owned)
};
extern AliasEntry* aliases;

// Decides what answers the request and starts that answer.
void handle(Connection* c);

// Resolves the "." and ".." segments of path in place as RFC 3986 (5.2.4)
// does; a ".." at the root stays there. Dots inside names are left alone.
void remove_double_dots(char* path);

// The newest alias whose prefix begins uri, or null.
AliasEntry* find_alias(const char* uri);

// Copies src into dst (room for size bytes). This platform's file functions
// take '/' as they are, so the copy keeps them.
void convert_slashes(const char* src, char* dst, size_t size);

// open() of a translated path; the descriptor, or -1.
int open_path(const char* path, int flags, int mode);

// Status of a translated path (one trailing '/' ignored) into *st;
// 0, or -1 when it cannot be read.
int stat_path(const char* path, FileStat* st);

// 1 when path ends with the cgi_extention option (any case) and is longer.
int is_cgi(const char* path);

// Looks for an index file in the directory path (ending in '/', room for
// size bytes). 0 with path, uri and file_stat describing it; -1 when none.
int find_index_file(Connection* c, char* path, size_t size);

}  // namespace tornel
