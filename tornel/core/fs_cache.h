// What requests ask of the file system, remembered until it may have
// changed: a path's status or its absence (the folders' passwords files),
// the bytes of small files and open descriptors of larger ones, and
// folders' listings. Nothing is remembered for a time: every folder that
// holds a remembered path, and every folder above it, is watched
// (platform's folder events), and so is every file whose status is kept
// (its own watch, which hears of a change made through another of its
// names or through a descriptor); an entry goes the moment a change is
// reported that could alter it. The events are taken in every pass before
// any request is served, so a change made before a request arrives is seen
// by that request. A folder or file the system refuses to watch and a
// symbolic link are never remembered: they are asked every time, as with
// the cache off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tornel/platform/platform.h"

namespace tornel {
struct Server;
}

namespace tornel::fs_cache {

// The bounds: entries, folders watched, bytes of file contents held (each
// file at most kMaxFileBytes), descriptors kept open, and listings' bytes
// and watches. Each bound is kept by letting go of what was used least
// recently: entries, and folders with all they hold, listings included.
inline constexpr size_t kMaxEntries = 8192;
inline constexpr size_t kMaxFolders = 1024;
inline constexpr size_t kMaxFileBytes = 16 * 1024;
inline constexpr size_t kMaxTotalBytes = 8u << 20;
inline constexpr size_t kMaxDescriptors = 32;
// All listings' rows together, the kept ones and those being made (a slow
// reader's listing grows as it reads): at most one is made for a folder
// at a time.
inline constexpr size_t kMaxListingBytes = 8u << 20;
inline constexpr size_t kMaxOneListing = 512u << 10;  // one listing's rows (a few thousand entries)
// Rows of files in listings, kept or being made, each with its file's
// watch; a row past the bound is made again each time, as a folder's is.
inline constexpr size_t kMaxListingWatches = 4096;
// Files' watches that nothing uses any more, kept so that a listing made
// again (after a change in its folder) or a path asked again finds its
// file watched already; the kernel's limit reached, they end first.
inline constexpr size_t kMaxIdleWatches = 4096;

// Starts (on: the file_cache option) or stops remembering; stopping drops
// every entry and watch. On fails quietly where the system has no folder
// events: nothing is remembered then.
// A loop's cache (each loop has its own, used on its thread alone), made
// empty and off. May throw std::bad_alloc.
struct Cache;
struct CacheDeleter {
  void operator()(Cache* c) const;
};
using CachePtr = std::unique_ptr<Cache, CacheDeleter>;
CachePtr make_cache();

// Its debug lines go to the error log of log_to.
void start(Cache& cache, const Server* log_to, bool on);
void stop(Cache& cache);
bool active(const Cache& cache);

// The descriptor that becomes readable when a change waits to be taken
// (the loop's wait watches it), or -1.
int events_fd(const Cache& cache);

// Takes the waiting changes and drops what they concern.
void take_events(Cache& cache);

// Code of the embedding program ran on the loop's thread (a handler, a
// stream, a call handed to the loop): it may have changed files, so the next
// look takes the changes first.
void note_outside_code(Cache& cache);

// Status of a path (a translated path, any trailing '/' removed), as
// platform::stat_file takes it: 0, or -1 with errno set.
int stat(Cache& cache, const char* path, tornel::platform::FileInfo* info);

// The remembered contents of a small file whose status stat() gave for
// path: true with *data and *size set, or false. The bytes stay until the
// next pass's events are taken or the next call of this interface.
bool file_bytes(Cache& cache, const char* path, const char** data, size_t* size);

// Remembers the contents read for path (exactly the size of its remembered
// status; anything else is not kept).
void keep_bytes(Cache& cache, const char* path, const char* data, size_t size);

// What the cache lends to responses: it stays while any response holds it,
// even once the cache has dropped it.
struct Lent {
  virtual ~Lent() = default;
  int holders = 0;
  bool dropped = false;  // the cache let it go: the last holder deletes it
};

// A response's hold on what the cache lent it; empty, or one holder.
class Hold {
 public:
  Hold() = default;
  explicit Hold(Lent* lent);
  Hold(Hold&& other) noexcept : lent_(other.lent_) { other.lent_ = nullptr; }
  Hold& operator=(Hold&& other) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { reset(); }
  Lent* get() const { return lent_; }
  explicit operator bool() const { return lent_ != nullptr; }
  void reset();

 private:
  Lent* lent_ = nullptr;
};

// A descriptor open on a file, shared by the responses that read it.
struct KeptFile : Lent {
  tornel::platform::OwnedFd fd;
};

// The descriptor remembered for path, or null.
KeptFile* kept_file(Cache& cache, const char* path);

// Remembers an open descriptor of path: the cache takes it over and returns
// its record, or returns null and the caller keeps the descriptor.
KeptFile* keep_file(Cache& cache, const char* path, int fd);

// A folder's listing as rows in the order the folder gave its entries:
// each row's bytes as the listing made them, or, for an entry whose status
// may change without the cache hearing of it (a folder, whose times change
// with what is made in it, a link, one whose status could not be read, a
// file past the listings' watches), its name, so that its row is made
// again each time.
struct ListingRow {
  std::string_view text;  // the row, or the entry's name when `ask` (then followed by a '\0')
  bool ask = false;
};
struct Listing : Lent {
  std::string link;  // the start of every row's link: the listing is for it alone
  // The rows back to back in blocks of at most kBlock bytes (one row never
  // spans two: a listing grows without being copied), and where each row
  // ends: its block, the offset past its last byte, and kAsk for a name.
  std::vector<std::string> blocks;
  std::vector<uint32_t> ends;
  std::vector<int> watches;  // the watches of its files' rows
  size_t bytes = 0;          // what it holds, as the bound counts it
  static constexpr size_t kBlock = 32u << 10;
  static constexpr unsigned kOffsetBits = 20;
  static constexpr uint32_t kAsk = 1u << 31;
  static constexpr uint32_t kOffsetMask = (1u << kOffsetBits) - 1;
  static_assert(kBlock <= kOffsetMask);
  size_t rows() const { return ends.size(); }
  ListingRow row(size_t i) const {
    uint32_t block = (ends[i] & ~kAsk) >> kOffsetBits, end = ends[i] & kOffsetMask, start = 0;
    if (i > 0 && ((ends[i - 1] & ~kAsk) >> kOffsetBits) == block)
      start = (ends[i - 1] & kOffsetMask) + ((ends[i - 1] & kAsk) ? 1 : 0);  // past a name's '\0'
    return ListingRow{std::string_view(blocks[block].data() + start, end - start), (ends[i] & kAsk) != 0};
  }
};

// The listing kept for the folder (a translated path) with that link, or null.
Listing* listing(Cache& cache, const char* folder, const char* link, size_t link_len);

// A listing being made: begun before the folder is read (its watch first),
// ended once its last row is in. Null when it cannot be kept, or when one
// is being made for that folder already.
struct ListingBuild;
ListingBuild* begin_listing(Cache& cache, const char* folder, const char* link, size_t link_len);
// Once the status of a file listed in the folder has been read for its
// row (`looked`): watches the file, so that a change through any of its
// names is heard. True when it is watched, with *info the status its kept
// row shows (read again when the watch is new; info may be &looked);
// false: its row is to be made again each time (ask).
bool watch_listed_file(ListingBuild* build, const char* name, const tornel::platform::FileInfo& looked,
                       tornel::platform::FileInfo* info);
// Adds a row (see ListingRow); a build that runs out of memory or past its
// bounds is abandoned quietly.
void add_listing_row(ListingBuild* build, const char* text, size_t len, bool ask);
// Keeps the listing when `whole` and nothing changed in the folder since it
// began; frees the build either way.
void end_listing(ListingBuild* build, bool whole);

// Lets the remembered descriptors go (the process ran out of them).
void release_descriptors(Cache& cache);

// What is held now, for the bounds' tests.
struct Counts {
  size_t entries = 0, folders = 0, bytes = 0, descriptors = 0, listings = 0, listing_bytes = 0;
  size_t builds = 0, build_bytes = 0;          // listings being made
  size_t file_watches = 0, listing_watches = 0;  // files watched; rows of listings watched
  size_t idle_watches = 0;                       // files still watched that nothing uses
  size_t file_watches_made = 0;                  // the system asked to watch a file, since the start
};
Counts counts(const Cache& cache);

}  // namespace tornel::fs_cache
