// The router: from a parsed request to what answers it (a registered URL,
// a file, a listing, a script, or a refusal), with the aliases and index
// files that the decision reads.
#pragma once

#include <cstddef>

#include "tornel/core/refusal.h"

namespace tornel {

struct Connection;
struct FileStat;
struct Server;

struct AliasEntry {
  AliasEntry* next;   // next (older) alias
  char* dir;          // directory that replaces the prefix (owned)
  char* prefix;       // URI prefix (owned)
};

// Decides what answers the parsed request and starts that source; or the
// refusal to send instead.
Refusal route_request(Connection* c);

// Adds an alias to the server (tornel_addalias): 0, or -1 for a null text
// or when memory runs out.
int add_alias(Server& s, const char* prefix, const char* dir);

// The server's newest alias whose prefix begins uri, or null.
AliasEntry* find_alias(const Server& s, const char* uri);

// The file path that alias `a` gives a URI it matches: its folder, then
// what follows the prefix, resolved on its own so that it cannot climb out
// of the folder. A prefix that ends in '/' joins its rest to the folder
// with a '/' whether or not the folder was named with one. False when the
// path does not fit `size` bytes (the path is then cut).
bool alias_path(const AliasEntry* a, const char* uri, char* path, size_t size);

// 1 when path ends with the cgi_extention option (any case) and is longer.
int is_cgi(const Connection* c, const char* path);

// Looks for an index file in the directory path (ending in '/', room for
// size bytes). 0 with path, uri and file_stat describing it; -1 when none.
int find_index_file(Connection* c, char* path, size_t size);

}  // namespace tornel
