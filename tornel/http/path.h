// Path tools shared by the router, the sources and the authentication
// gate: dot segments, and the file system seen through translated paths.
#pragma once

#include "tornel/core/fs_cache.h"

#include <cstddef>

namespace tornel {

struct FileStat;

// Resolves the "." and ".." segments of path in place as RFC 3986 (5.2.4)
// does; a ".." at the root stays there. Dots inside names are left alone.
void remove_double_dots(char* path);

// open() of a translated path; the descriptor, or -1.
int open_path(const char* path, int flags, int mode);

// Status of a translated path (one trailing '/' ignored) into *st;
// 0, or -1 when it cannot be read.
int stat_path(fs_cache::Cache& cache, const char* path, FileStat* st);

}  // namespace tornel
