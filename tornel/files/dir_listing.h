// Directory listings as HTML tables, streamed into `local` a pass at a time,
// and the directory stream they read entries from.
#pragma once

#include <cstdint>

#include "tornel/core/date.h"
#include "tornel/core/fs_cache.h"
#include "tornel/core/refusal.h"
#include "tornel/platform/platform.h"

namespace tornel {

struct Connection;

// Longest decoded URI a listing is made for. Every row repeats it in its
// link, percent-encoded, and a row must fit in DirStream::row.
inline constexpr unsigned kMaxListedUri = 1024;
inline constexpr unsigned kListingRowSize = 8192;

// One open enumeration of a directory, with the row being sent from it.
struct DirStream {
  intptr_t find_handle;                   // from find_first; -1 when invalid
  tornel::platform::FindData find_data;   // the entry found last
  const char* entry_name;                 // name handed out last; null before the first
  char* pattern;                          // search pattern "dir/*" (owned, malloc)
  // What every row of one listing shares, worked out once: the folder's
  // path length, and the start of each link (the URI percent-encoded, then
  // the separator) in link[0, link_len).
  uint32_t dir_path_len;
  uint32_t link_len;
  char link[3 * kMaxListedUri + 2];
  // A row that did not fit into `local` whole: row[row_sent, row_len) is
  // still to be appended. Keeping it lets every pass fill `local` to the brim.
  uint32_t row_len;
  uint32_t row_sent;
  char row[kListingRowSize];
  // The file cache's part: the listing being made for it while the folder
  // is read, or the kept listing the rows come from instead (find_handle
  // is then -1), and the next of its rows.
  fs_cache::ListingBuild* build;
  const fs_cache::Listing* kept;
  uint32_t kept_row;
  DateMemo* dates;                        // the loop's kept date texts
};

// The size column of a file's row: printf's "%10.2f kB" of size / 1024.
// Returns out.
char* format_listing_size(uint64_t size, char* out, size_t out_size);

// The date column of a row: strftime's "%d-%b-%Y %H:%M" of t in local time,
// or "-" when t cannot be broken down. Returns out.
// With a memo (a loop's) the last text is kept there and taken from there:
// files made together share their time.
char* format_listing_time(int64_t t, char* out, size_t out_size, DateMemo* memo = nullptr);

// Opens an enumeration of every entry of path, positioned before the first.
// Null with errno set: EINVAL for an empty path, ENOMEM, or what the
// enumeration gave (ENOENT, EACCES, ENOTDIR...).
DirStream* myopendir(const char* path);

// The next entry's name ("." and ".." included, in the order the system
// gives them), valid until the next call; null at the end or on an error,
// and with errno EBADF for a stream that is not open.
const char* myreaddir(DirStream* dir);

// Ends the enumeration and frees the stream: 0, or -1 with errno EBADF when
// dir was null or not open, or its enumeration could not be ended.
int myclosedir(DirStream* dir);

// Starts the listing of c->resp.dir_path for c->req.uri: the head and the
// top of the page, with fill_listing installed; or the refusal to send.
Refusal start_listing(Connection* c);

// The listing's release: ends the enumeration.
void release_listing(Connection* c);

// The listing's fill: appends rows to c->local until it is full or the
// directory is exhausted, which completes the response.
Refusal fill_listing(Connection* c);

}  // namespace tornel
