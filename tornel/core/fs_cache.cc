// The file-system cache: entries keyed by their path written plainly
// (repeated and trailing '/' dropped, a relative path starting with "./"),
// each in the record of the folder that holds it, the folders in the
// record of theirs up to "/" or ".". A change reported by a folder's watch
// under an entry's name drops that entry and, when the name is a folder's,
// all that is remembered below it; a change of the folder itself (renamed,
// removed, its mode changed) drops everything below it. So a path is never
// answered from memory once any folder on its way has been renamed,
// removed or had its mode changed. A file whose status is kept, by an entry
// or a listing's row, is watched itself as well: what is done to it
// through another name (or a descriptor opened by one) reaches no watch of
// its folder, and drops what relies on it the same way.
#include "tornel/core/fs_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tornel/core/log.h"

namespace pf = tornel::platform;

namespace tornel::fs_cache {

namespace {

struct Folder;

struct Entry {
  std::string path;
  Folder* folder = nullptr;
  Entry* older = nullptr;  // in the order of use, newest first
  Entry* newer = nullptr;
  Entry* prev_in_folder = nullptr;
  Entry* next_in_folder = nullptr;
  int err = 0;  // 0: info holds the status; else the errno of the look
  pf::FileInfo info;
  bool has_bytes = false;
  std::string bytes;
  std::unique_ptr<KeptFile> kept;
  int file_watch = -1;  // the watch of the file whose status it holds, or -1
};

struct Folder {
  std::string path;
  int watch = -1;
  bool contents = false;              // watched for its entries' changes, not only for the way below
  uint64_t changed = 0;               // the stamp of the last change reported in it
  std::unique_ptr<Listing> listing;   // its listing, a user while kept
  ListingBuild* build = nullptr;      // the listing being made of it, a user while it lasts
  Folder* parent = nullptr;
  size_t users = 0;  // entries and folders within, its listing and its build
  Entry* entries = nullptr;
  Folder* children = nullptr;
  Folder* prev_sibling = nullptr;
  Folder* next_sibling = nullptr;
  Folder* older = nullptr;  // in the order of use (of what it holds), newest first
  Folder* newer = nullptr;
  bool gone = false;  // dropped while a build held it: its path may name another folder now
};

// A file watched for the entries and the listings' rows that hold its
// status: the system gives one number to one file, however many of its
// names are asked. A watch nothing uses any more stays (idle) while it is
// among the kMaxIdleWatches used last, so that a listing made again after
// a change in its folder, or a path asked again, finds its file watched
// already and needs no call to the system.
struct FileWatch {
  int watch = -1;
  uint64_t device = 0, inode = 0;  // the file it is on, when `known` for sure
  bool known = false;
  bool ended = false;  // the system ended it: it is not ended again
  bool idle = false;
  bool pending = false;  // made this pass: whether it is known is decided with its changes
  std::vector<Entry*> entries;
  std::vector<Folder*> listings;  // one per row, of the folder's kept listing or the one being made
  FileWatch* idle_older = nullptr;  // in the order it became idle, newest first
  FileWatch* idle_newer = nullptr;
};

struct FileKey {
  uint64_t device, inode;
  bool operator==(const FileKey& o) const { return device == o.device && inode == o.inode; }
};
struct FileKeyHash {
  size_t operator()(const FileKey& k) const { return std::hash<uint64_t>()(k.inode ^ (k.device << 40)); }
};

// A file's watch made in this pass, and the file its looks found. The path
// is watched, not the file: should the name have named another file for a
// moment between the looks, the watch could be on that one. Any such
// change is a change on the way to the name, which the folders' watches
// report; once the pass's changes have been read and none was on its way
// (its folder's entry of that name, or a folder above), the watch is
// known to be on that file.
// Where the server waits for no change (a quiet tree), the watches made
// are confirmed once this many wait.
constexpr size_t kMaxPending = 64;

struct PendingWatch {
  int watch;
  Folder* origin;    // the folder of the name watched, held until then
  size_t name_hash;  // of the name
  uint64_t device, inode;
  bool doubtful = false;
};



}  // namespace

// A loop's cache: the entries, folders and watches it remembers, the
// descriptor of their events, and what is being built. Used on its loop's
// thread alone.
struct Cache {
  Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  ~Cache();
  bool on = false;
  bool unsure = false;
  int fd = -1;
  std::unordered_map<std::string_view, std::unique_ptr<Entry>> entries;
  std::unordered_map<std::string_view, std::unique_ptr<Folder>> folders;
  std::unordered_map<int, Folder*> by_watch;
  std::unordered_map<int, FileWatch> files;  // the files' watches, by number
  std::unordered_map<FileKey, int, FileKeyHash> by_file;  // the number of each file known for sure
  FileWatch* idle_newest = nullptr;
  FileWatch* idle_oldest = nullptr;
  size_t idle_watches = 0;
  std::vector<PendingWatch> pending;  // read with the pass's changes; at most about kMaxPending
  size_t file_watches_made = 0;
  Entry* newest = nullptr;
  Entry* oldest = nullptr;
  Folder* folder_newest = nullptr;
  Folder* folder_oldest = nullptr;
  size_t bytes = 0;
  size_t descriptors = 0;
  size_t listings = 0;
  size_t listing_bytes = 0;
  size_t build_bytes = 0;      // the listings being made, counted with the kept ones
  size_t listing_watches = 0;  // rows of listings (kept or being made) with their file's watch
  uint64_t stamp = 0;
  std::vector<std::unique_ptr<ListingBuild>> builds;
  // The two entries the last looks found or made, the latest first: a
  // request asks for the same few paths again and again (the file's
  // status, its folder's passwords file, then the file's bytes), and a
  // compare of the path costs less than its hash.
  Entry* recent[2] = {nullptr, nullptr};
  const Server* log_to = nullptr;  // whose error log hears of refused watches
};

namespace {

// The path (len bytes) written plainly into out (kPathMax bytes): its
// length, or 0 when it does not fit or is empty.
constexpr size_t kPathMax = 512;
size_t plain_path(const char* path, size_t len, char* out) {
  // Nearly every path is plain already: absolute, without "//" and without
  // a trailing '/'.
  if (path[0] == '/' && len > 1 && len < kPathMax && path[len - 1] != '/' && !strstr(path, "//")) {
    memcpy(out, path, len + 1);
    return len;
  }
  size_t o = 0;
  bool absolute = path[0] == '/';
  out[o++] = absolute ? '/' : '.';
  const char* p = path;
  bool first = true;
  while (*p != '\0') {
    while (*p == '/') ++p;
    const char* start = p;
    while (*p != '/' && *p != '\0') ++p;
    size_t seg = static_cast<size_t>(p - start);
    if (seg == 0) continue;
    // "x/." is not "x": it needs the right to look into x. Only a relative
    // path's leading "." is the "." every relative path starts from.
    bool lead = first && !absolute && seg == 1 && start[0] == '.';
    first = false;
    if (lead) continue;
    if (o + seg + 2 >= kPathMax) return 0;
    if (o > 1 || !absolute) out[o++] = '/';
    memcpy(out + o, start, seg);
    o += seg;
  }
  out[o] = '\0';
  return o;
}

size_t plain_path(const char* path, char* out) { return plain_path(path, strlen(path), out); }

// The length of the folder part of a plain path, or 0 for "/" and ".".
size_t parent_length(std::string_view plain) {
  if (plain == "/" || plain == ".") return 0;
  size_t slash = plain.rfind('/');
  return slash == 0 ? 1 : slash;
}

// Moves f (or puts a new one) to the front of the folders' order of use.
void touch_folder(Cache& s, Folder* f) {
  if (s.folder_newest == f) return;
  // In the order, only the oldest has nothing older; a new one is not in it.
  if (f->newer) f->newer->older = f->older;
  if (f->older) f->older->newer = f->newer; else if (s.folder_oldest == f) s.folder_oldest = f->newer;
  f->newer = nullptr;
  f->older = s.folder_newest;
  if (s.folder_newest) s.folder_newest->newer = f;
  s.folder_newest = f;
  if (!s.folder_oldest) s.folder_oldest = f;
}

void release_file_watch(Cache& s, int watch, Entry* e, Folder* f, bool may_wait = true);
void release_folder_if_unused(Cache& s, Folder* f);

// Takes a file's watch out of the idle ones.
void wake_file_watch(Cache& s, FileWatch* w) {
  if (!w->idle) return;
  if (w->idle_newer) w->idle_newer->idle_older = w->idle_older; else s.idle_newest = w->idle_older;
  if (w->idle_older) w->idle_older->idle_newer = w->idle_newer; else s.idle_oldest = w->idle_newer;
  w->idle_older = w->idle_newer = nullptr;
  w->idle = false;
  --s.idle_watches;
}

// Forgets a file's watch, ending it unless the system has.
void end_file_watch(Cache& s, std::unordered_map<int, FileWatch>::iterator at) {
  FileWatch& w = at->second;
  wake_file_watch(s, &w);
  if (w.known) {
    auto key = s.by_file.find(FileKey{w.device, w.inode});
    if (key != s.by_file.end() && key->second == w.watch) s.by_file.erase(key);
  }
  if (!w.ended) pf::unwatch_folder(s.fd, w.watch);
  s.files.erase(at);
}

// Ends idle watches, the oldest first, until at most `keep` are left.
void end_idle_watches(Cache& s, size_t keep) {
  while (s.idle_watches > keep) end_file_watch(s, s.files.find(s.idle_oldest->watch));
}

// After changes were lost (the system's queue overflowed) no file's watch
// is known to be alive: none is found again by its file, and the idle
// ones end.
void forget_file_watches(Cache& s) {
  end_idle_watches(s, 0);
  for (auto& [watch, w] : s.files) w.known = false;
  s.by_file.clear();
  for (PendingWatch& p : s.pending) p.doubtful = true;
}

// Whether folder a is f or one above it.
bool at_or_above(const Folder* a, const Folder* f) {
  for (; f; f = f->parent)
    if (f == a) return true;
  return false;
}

// A change reported in folder f, under `name` ("" for f itself): the
// watches made this pass whose way it was on (that name in their folder,
// or a folder on the way to it) are not known to be on their files.
void doubt_pending(Cache& s, const Folder* f, const char* name) {
  if (s.pending.empty()) return;
  const Folder* way = f;  // the folder the change was to, or below which it was
  size_t hash = 0;
  if (name[0] != '\0') {
    way = nullptr;
    size_t len = strlen(name);
    hash = std::hash<std::string_view>()(std::string_view(name, len));
    char path[kPathMax];
    size_t n = f->path.size();
    if (n + 1 + len < sizeof path) {
      memcpy(path, f->path.data(), n);
      if (!(n == 1 && path[0] == '/')) path[n++] = '/';
      memcpy(path + n, name, len);
      auto below = s.folders.find(std::string_view(path, n + len));
      if (below != s.folders.end()) way = below->second.get();
    } else {
      way = f;  // a name too long to look up: all below f is doubted
    }
  }
  for (PendingWatch& p : s.pending)
    if ((name[0] != '\0' && p.origin == f && p.name_hash == hash) || (way && at_or_above(way, p.origin)))
      p.doubtful = true;
}

// Once the pass's changes are read: the watches made in it that no change
// put in doubt are found again by their files from now on.
void confirm_pending(Cache& s) {
  for (PendingWatch& p : s.pending) {
    auto at = s.files.find(p.watch);
    if (at == s.files.end()) continue;
    FileWatch& w = at->second;
    w.pending = false;
    if (p.origin->gone) p.doubtful = true;
    if (!p.doubtful && !w.ended && !w.known) {
      try {
        s.by_file[FileKey{p.device, p.inode}] = p.watch;
        w.device = p.device;
        w.inode = p.inode;
        w.known = true;
      } catch (const std::bad_alloc&) {
      }
    }
    // One that went idle meanwhile (a change dropped its users) waits
    // only when it is known.
    if (w.idle && (w.ended || !w.known)) end_file_watch(s, at);
  }
  // Each folder goes with its last hold, after every other that named it.
  for (PendingWatch& p : s.pending) {
    --p.origin->users;
    release_folder_if_unused(s, p.origin);
  }
  s.pending.clear();
}

// A watch of the file at path (plain; named `name` in the folder
// `origin`), whose status `looked` has just been read as a file's, for a
// new user; *info is the status to keep. One known to be on that file
// serves (it has watched since before the look, so what changed after it
// will be reported), and *info is `looked`; else the path is watched and
// *info is its status read after that. -1 when the file cannot be watched
// (or the second look found another). The caller adds its user, or gives
// the watch back with release_file_watch.
int hold_file_watch(Cache& s, const char* path, Folder* origin, std::string_view name, const pf::FileInfo& looked,
                    pf::FileInfo* info) {
  auto known = s.by_file.find(FileKey{looked.device, looked.inode});
  if (known != s.by_file.end()) {
    auto at = s.files.find(known->second);
    if (at != s.files.end() && !at->second.ended) {
      wake_file_watch(s, &at->second);
      *info = looked;
      return at->first;
    }
  }
  ++s.file_watches_made;
  int watch = pf::watch_file(s.fd, path);
  if (watch < 0 && errno == ENOSPC && s.idle_watches > 0) {
    end_idle_watches(s, 0);  // the system's limit: the idle ones make room
    watch = pf::watch_file(s.fd, path);
  }
  if (watch < 0) {
    if (errno == ENOSPC) logmsg(s.log_to, kDebugLevel, "file cache: no watch for %s: limit reached", path);
    return -1;
  }
  // A folder's number: the name was replaced by that folder meanwhile. Its
  // watch reports what it did and more, and is not ended.
  if (s.by_watch.count(watch) != 0) return -1;
  pf::FileInfo again;
  pf::EntryKind kind = pf::EntryKind::kNone;
  bool same = pf::stat_entry(path, &again, &kind) == 0 && kind == pf::EntryKind::kFile &&
              again.device == looked.device && again.inode == looked.inode;
  try {
    auto [at, made] = s.files.try_emplace(watch);
    FileWatch& w = at->second;
    if (made) {
      w.watch = watch;
      if (same) {
        s.pending.push_back(
            PendingWatch{watch, origin, std::hash<std::string_view>()(name), again.device, again.inode});
        ++origin->users;
        w.pending = true;
      }
    }
    wake_file_watch(s, &w);
  } catch (const std::bad_alloc&) {
    if (s.files.count(watch) == 0) pf::unwatch_folder(s.fd, watch);
    else release_file_watch(s, watch, nullptr, nullptr);
    return -1;
  }
  if (!same) {
    release_file_watch(s, watch, nullptr, nullptr);
    return -1;
  }
  *info = again;
  return watch;
}

// Takes a user (the entry e, or a row of f's listing) off a file's watch
// (neither: only looks whether it has one). Without users it goes idle,
// or ends when it is not known for sure which file it is on (nor made in
// this pass, which decides that once its changes are read), or when the
// user says it will not be wanted again (!may_wait).
void release_file_watch(Cache& s, int watch, Entry* e, Folder* f, bool may_wait) {
  auto found = s.files.find(watch);
  if (found == s.files.end()) return;
  FileWatch& w = found->second;
  if (e) {
    auto at = std::find(w.entries.begin(), w.entries.end(), e);
    if (at != w.entries.end()) w.entries.erase(at);
  }
  if (f) {
    auto at = std::find(w.listings.begin(), w.listings.end(), f);
    if (at != w.listings.end()) w.listings.erase(at);
  }
  if (!w.entries.empty() || !w.listings.empty() || w.idle) return;
  if (w.ended || !may_wait || (!w.known && !w.pending)) {
    end_file_watch(s, found);
    return;
  }
  w.idle = true;
  w.idle_older = s.idle_newest;
  if (s.idle_newest) s.idle_newest->idle_newer = &w;
  s.idle_newest = &w;
  if (!s.idle_oldest) s.idle_oldest = &w;
  ++s.idle_watches;
  end_idle_watches(s, kMaxIdleWatches);
}

// Gives back the watches of a listing's rows (of the folder f); `may_wait`
// as for release_file_watch.
void release_listing_watches(Cache& s, Listing* l, Folder* f, bool may_wait = true) {
  for (int watch : l->watches) release_file_watch(s, watch, nullptr, f, may_wait);
  s.listing_watches -= l->watches.size();
  l->watches = std::vector<int>();
}

void unlink_entry(Cache& s, Entry* e) {
  if (e->newer) e->newer->older = e->older; else s.newest = e->older;
  if (e->older) e->older->newer = e->newer; else s.oldest = e->newer;
  Folder* f = e->folder;
  if (e->prev_in_folder) e->prev_in_folder->next_in_folder = e->next_in_folder; else f->entries = e->next_in_folder;
  if (e->next_in_folder) e->next_in_folder->prev_in_folder = e->prev_in_folder;
}

void release_folder_if_unused(Cache& s, Folder* f);

// What the cache drops while responses still hold it goes with the last.
template <typename T>
void let_go(std::unique_ptr<T> lent) {
  if (lent->holders > 0) {
    lent->dropped = true;
    lent.release();
  }
}

void drop_entry(Cache& s, Entry* e) {
  for (Entry*& r : s.recent)
    if (r == e) r = nullptr;
  unlink_entry(s, e);
  if (e->has_bytes) s.bytes -= e->bytes.size();
  if (e->kept) {
    --s.descriptors;
    let_go(std::move(e->kept));
  }
  if (e->file_watch >= 0) release_file_watch(s, e->file_watch, e, nullptr);
  Folder* f = e->folder;
  --f->users;
  s.entries.erase(std::string_view(e->path));
  release_folder_if_unused(s, f);
}

// Drops f's kept listing; the caller releases f when that was its last use.
void drop_listing(Cache& s, Folder* f) {
  if (!f->listing) return;
  release_listing_watches(s, f->listing.get(), f);
  s.listing_bytes -= f->listing->bytes;
  --s.listings;
  let_go(std::move(f->listing));
  --f->users;
}

// Drops all a folder holds and the folders within. `changed`: its path may
// name another folder now (it or one above was renamed or removed).
void drop_folder(Cache& s, Folder* f, bool changed) {
  // Held while its contents go, so that it is released once, at the end.
  ++f->users;
  f->changed = ++s.stamp;
  drop_listing(s, f);
  while (f->entries) drop_entry(s, f->entries);
  // A folder a listing being made holds stays (its build is not kept), so
  // the walk does not wait for each to go; none of them is used again.
  for (Folder* c = f->children; c;) {
    Folder* next = c->next_sibling;
    drop_folder(s, c, changed);
    c = next;
  }
  if (changed) f->gone = true;
  --f->users;
  release_folder_if_unused(s, f);
}

void release_folder_if_unused(Cache& s, Folder* f) {
  while (f && f->users == 0) {
    Folder* parent = f->parent;
    if (f->watch >= 0) {
      pf::unwatch_folder(s.fd, f->watch);
      s.by_watch.erase(f->watch);
    }
    if (f->newer) f->newer->older = f->older; else s.folder_newest = f->older;
    if (f->older) f->older->newer = f->newer; else s.folder_oldest = f->newer;
    if (parent) {
      if (f->prev_sibling) f->prev_sibling->next_sibling = f->next_sibling; else parent->children = f->next_sibling;
      if (f->next_sibling) f->next_sibling->prev_sibling = f->prev_sibling;
      --parent->users;
    }
    s.folders.erase(std::string_view(f->path));
    f = parent;
  }
}

// Drops the entry of that path and everything below it.
void drop_path(Cache& s, std::string_view path) {
  auto e = s.entries.find(path);
  if (e != s.entries.end()) drop_entry(s, e->second.get());
  auto f = s.folders.find(path);
  if (f != s.folders.end()) drop_folder(s, f->second.get(), true);
}

void drop_all(Cache& s) {
  std::vector<Folder*> all;
  all.reserve(s.folders.size());
  for (auto& [path, f] : s.folders) all.push_back(f.get());
  for (Folder* f : all) {
    f->changed = ++s.stamp;
    f->gone = true;  // one that stays (a build holds it) is not used again
    ++f->users;  // each stays until every listing has gone
    drop_listing(s, f);
  }
  while (s.newest) drop_entry(s, s.newest);
  // Children first, so that each folder's last user goes before it.
  std::sort(all.begin(), all.end(), [](Folder* a, Folder* b) { return a->path.size() > b->path.size(); });
  for (Folder* f : all) {
    --f->users;
    release_folder_if_unused(s, f);
  }
}

// A folder known only as the way to others now holds entries or a
// listing: its watch is asked for everything. The same number comes back
// while the path still names the same folder; another means it was
// replaced, and nothing is kept in it until its events have dropped it.
bool watch_contents(Cache& s, Folder* f) {
  if (f->contents) return true;
  int watch = pf::watch_folder(s.fd, f->path.c_str(), true);
  if (watch == f->watch) {
    f->contents = true;
    return true;
  }
  if (watch >= 0 && s.by_watch.count(watch) == 0) pf::unwatch_folder(s.fd, watch);
  return false;
}

// Room for one more folder: the folder used least recently that holds
// entries or a listing, and no folder (so that its going frees its place),
// goes with all it holds. One a listing is being made of stays. False when
// none can go.
bool make_folder_room(Cache& s) {
  while (s.folders.size() >= kMaxFolders) {
    Folder* f = s.folder_oldest;
    while (f && (f->children || f->build || (!f->entries && !f->listing))) f = f->newer;
    if (!f) return false;
    // Its going may take the folders above it too: the walk starts again.
    drop_folder(s, f, false);
  }
  return true;
}

// Room for `more` bytes of listings: the listings of the folders used
// least recently go. False when what is being made fills the bound alone.
bool make_listing_room(Cache& s, size_t more) {
  while (s.listing_bytes + s.build_bytes + more > kMaxListingBytes) {
    Folder* f = s.folder_oldest;
    while (f && !f->listing) f = f->newer;
    if (!f) return false;
    ++f->users;
    drop_listing(s, f);
    --f->users;
    release_folder_if_unused(s, f);
  }
  return true;
}

// The record of a folder (a plain path), watched, with every folder above
// it; null when one of them cannot be watched. `holds`: the caller keeps
// an entry or a listing in it, so it is watched for its entries' changes;
// the folders above it are watched for the way to it only.
Folder* folder_for(Cache& s, std::string_view path, bool holds) {
  auto found = s.folders.find(path);
  // A folder whose watch has ended stays only while a listing being made
  // holds it; nothing new is kept under it.
  if (found != s.folders.end()) {
    Folder* f = found->second.get();
    if (f->watch < 0 || f->gone || (holds && !watch_contents(s, f))) return nullptr;
    return f;
  }
  // A folder whose own status is kept changes it with every entry made or
  // removed in it (its times): it is watched for those too.
  if (s.entries.count(path) != 0) holds = true;
  Folder* parent = nullptr;
  if (size_t n = parent_length(path)) {
    parent = folder_for(s, path.substr(0, n), false);
    if (!parent) return nullptr;
    // Held while room is made: one made just now has no other user yet.
    ++parent->users;
  }
  auto give_up = [&s, parent]() -> Folder* {
    if (parent) {
      --parent->users;
      release_folder_if_unused(s, parent);
    }
    return nullptr;
  };
  if (!make_folder_room(s)) return give_up();
  std::unique_ptr<Folder> f;
  try {
    f = std::make_unique<Folder>();
    f->path.assign(path);
  } catch (const std::bad_alloc&) {
    return give_up();
  }
  int watch = pf::watch_folder(s.fd, f->path.c_str(), holds);
  // A watch number already held is the same folder reached by another
  // path: remembering it twice would end one watch with the other. A
  // file's number (a name that was a file when it was looked at) likewise.
  if (watch < 0 || s.by_watch.count(watch) != 0 || s.files.count(watch) != 0) {
    if (watch < 0 && errno == ENOSPC) logmsg(s.log_to, kDebugLevel, "file cache: no watch for %s: limit reached", f->path.c_str());
    return give_up();
  }
  f->watch = watch;
  f->contents = holds;
  f->parent = parent;
  f->changed = ++s.stamp;
  Folder* raw = f.get();
  try {
    s.by_watch.emplace(watch, raw);
    s.folders.emplace(std::string_view(raw->path), std::move(f));
  } catch (const std::bad_alloc&) {
    s.by_watch.erase(watch);
    pf::unwatch_folder(s.fd, watch);
    return give_up();
  }
  if (parent) {
    // The hold taken above is the new folder's place among its users.
    raw->next_sibling = parent->children;
    if (parent->children) parent->children->prev_sibling = raw;
    parent->children = raw;
  }
  touch_folder(s, raw);
  return raw;
}

void use(Cache& s, Entry* e) {
  touch_folder(s, e->folder);
  if (s.newest == e) return;
  // Only the order of use changes: the entry stays in its folder's list,
  // whose order nothing reads.
  if (e->newer) e->newer->older = e->older; else s.newest = e->older;
  if (e->older) e->older->newer = e->newer; else s.oldest = e->newer;
  e->newer = nullptr;
  e->older = s.newest;
  if (s.newest) s.newest->newer = e;
  s.newest = e;
  if (!s.oldest) s.oldest = e;
}

// Makes e the latest of the recent entries.
void note_recent(Cache& s, Entry* e) {
  if (s.recent[0] == e) return;
  s.recent[1] = s.recent[0];
  s.recent[0] = e;
}

// The recent entry of that path, or null.
Entry* find_recent(Cache& s, std::string_view path) {
  // The lengths first: paths of one folder share their start.
  for (Entry* r : s.recent)
    if (r && r->path.size() == path.size() && memcmp(r->path.data(), path.data(), path.size()) == 0) return r;
  return nullptr;
}

// The entry of a plain path (n bytes), or null.
Entry* find(Cache& s, const char* plain, size_t n) {
  std::string_view key(plain, n);
  if (Entry* r = find_recent(s, key)) return r;
  auto found = s.entries.find(key);
  return found == s.entries.end() ? nullptr : found->second.get();
}

// A file's own watch reported a change (or its end): the entries and the
// kept listings that hold its status go, and a listing being made with it
// is not kept.
void file_changed(Cache& s, int watch, bool ended) {
  auto found = s.files.find(watch);
  if (found == s.files.end()) return;
  if (ended) {
    found->second.ended = true;
    if (found->second.idle) {
      end_file_watch(s, found);
      return;
    }
  }
  // Each drop may end the watch and its record: it is looked up again.
  while ((found = s.files.find(watch)) != s.files.end() && !found->second.entries.empty())
    drop_entry(s, found->second.entries.back());
  for (size_t i = 0; (found = s.files.find(watch)) != s.files.end() && i < found->second.listings.size();) {
    Folder* f = found->second.listings[i];
    f->changed = ++s.stamp;
    if (!f->listing) {
      ++i;  // a build's row: the build holds it, and ends it, unkept
      continue;
    }
    ++f->users;
    drop_listing(s, f);
    --f->users;
    release_folder_if_unused(s, f);
    i = 0;
  }
}

void on_event(void* context, const pf::FolderEvent& ev) {
  Cache& s = *static_cast<Cache*>(context);
  if (ev.overflow) {
    drop_all(s);
    forget_file_watches(s);
    return;
  }
  auto w = s.by_watch.find(ev.watch);
  if (w == s.by_watch.end()) {
    file_changed(s, ev.watch, ev.ended);
    return;
  }
  Folder* f = w->second;
  doubt_pending(s, f, ev.ended ? "" : ev.name);
  // The folder's own status (its times) changed with any change in it.
  std::string_view folder_path(f->path);
  if (ev.ended || ev.name[0] == '\0') {
    // Renamed, removed, or its mode or owner changed: nothing below it holds.
    char copy[kPathMax];
    memcpy(copy, f->path.data(), f->path.size());
    std::string_view path(copy, f->path.size());
    if (ev.ended && f->watch >= 0) {
      // The system ended the watch (or will): it is not ended again.
      s.by_watch.erase(f->watch);
      f->watch = -1;
    }
    drop_path(s, path);
    return;
  }
  char child[kPathMax];
  size_t n = folder_path.size(), len = strlen(ev.name);
  if (n + 1 + len >= kPathMax) {
    drop_path(s, folder_path);
    return;
  }
  memcpy(child, folder_path.data(), n);
  size_t at = n;
  if (!(n == 1 && child[0] == '/')) child[at++] = '/';
  memcpy(child + at, ev.name, len);
  child[at + len] = '\0';
  // Held until the end, so that it goes (if nothing else needs it) once.
  ++f->users;
  f->changed = ++s.stamp;
  drop_listing(s, f);
  auto self = s.entries.find(folder_path);
  if (self != s.entries.end()) drop_entry(s, self->second.get());
  drop_path(s, std::string_view(child, at + len));
  --f->users;
  release_folder_if_unused(s, f);
}

void make_room(Cache& s) {
  while ((s.entries.size() >= kMaxEntries || s.bytes > kMaxTotalBytes) && s.oldest) drop_entry(s, s.oldest);
}

}  // namespace

void start(Cache& s, const Server* log_to, bool on) {
  stop(s);
  s.log_to = log_to;
  if (!on) return;
  s.fd = pf::open_folder_events();
  if (s.fd < 0) {
    logmsg(log_to, kDebugLevel, "file cache: no folder events: %s", pf::error_text(errno));
    return;
  }
  s.on = true;
}

void stop(Cache& s) {
  drop_all(s);
  // What builds still held (none once the connections have gone) goes too.
  s.builds.clear();
  s.folders.clear();
  s.by_watch.clear();
  s.files.clear();
  s.by_file.clear();
  s.idle_newest = s.idle_oldest = nullptr;
  s.idle_watches = 0;
  s.pending.clear();  // their folders went with the rest
  s.folder_newest = s.folder_oldest = nullptr;
  s.build_bytes = s.listing_watches = 0;
  pf::close_if_open(&s.fd);
  s.on = false;
  s.unsure = false;
}

bool active(const Cache& s) { return s.on; }

int events_fd(const Cache& s) { return s.on ? s.fd : -1; }

void take_events(Cache& s) {
  if (!s.on) return;
  s.unsure = false;
  if (pf::read_folder_events(s.fd, on_event, &s) < 0) {
    drop_all(s);
    forget_file_watches(s);
  }
  confirm_pending(s);
}

void note_outside_code(Cache& s) { s.unsure = true; }

int stat(Cache& s, const char* path, pf::FileInfo* info) {
  char plain[kPathMax];
  // A path that ends in '/' must name a folder: asked as it is.
  size_t len = strlen(path);
  if (!s.on || (len > 1 && path[len - 1] == '/')) return pf::stat_file(path, info);
  if (s.unsure || s.pending.size() >= kMaxPending) take_events(s);
  // A path asked just before is nearly always asked as it was written
  // then, plainly: a recent entry's path is its own plain form, so a path
  // equal to it needs no writing out.
  Entry* e = find_recent(s, std::string_view(path, len));
  size_t plain_len = 0;
  if (!e) {
    if (!(plain_len = plain_path(path, len, plain))) return pf::stat_file(path, info);
    e = find(s, plain, plain_len);
  }
  if (e) {
    note_recent(s, e);
    use(s, e);
    if (e->err != 0) {
      errno = e->err;
      return -1;
    }
    *info = e->info;
    return 0;
  }
  std::string_view key(plain, plain_len);
  size_t n = parent_length(key);
  Folder* f = n ? folder_for(s, key.substr(0, n), true) : nullptr;
  // A folder known so far as the way to others: its times change with its
  // entries, so its watch reports them before its status is kept.
  auto self = s.folders.find(key);
  bool self_watched = self == s.folders.end() || watch_contents(s, self->second.get());
  // Watched first, then asked: a change made after the look is reported.
  pf::EntryKind kind = pf::EntryKind::kNone;
  int r = pf::stat_entry(plain, info, &kind);
  int err = r == 0 ? 0 : errno;
  // A link that leads nowhere is asked again too: its target may come.
  bool keep = f && self_watched && kind != pf::EntryKind::kLink && (r == 0 || err == ENOENT || err == ENOTDIR);
  // Room first: an entry that goes may take a watch this one would share.
  // The folder is held meanwhile: its own entries may be the oldest.
  if (keep) {
    ++f->users;
    make_room(s);
    --f->users;
  }
  // A file is watched itself (its watch first, then its status), so that
  // a change made through another of its names is reported too.
  int file_watch = -1;
  if (keep && r == 0 && kind == pf::EntryKind::kFile) {
    const pf::FileInfo looked = *info;
    file_watch = hold_file_watch(s, plain, f, key.substr(key[n] == '/' ? n + 1 : n), looked, info);
    keep = file_watch >= 0;
  }
  if (keep) {
    try {
      auto e = std::make_unique<Entry>();
      e->path.assign(key);
      e->folder = f;
      e->err = err;
      if (r == 0) e->info = *info;
      Entry* raw = e.get();
      if (file_watch >= 0) s.files[file_watch].entries.push_back(raw);
      try {
        s.entries.emplace(std::string_view(raw->path), std::move(e));
      } catch (const std::bad_alloc&) {
        if (file_watch >= 0) release_file_watch(s, file_watch, raw, nullptr);
        throw;
      }
      raw->file_watch = file_watch;
      file_watch = -1;
      ++f->users;
      raw->next_in_folder = f->entries;
      if (f->entries) f->entries->prev_in_folder = raw;
      f->entries = raw;
      raw->older = s.newest;
      if (s.newest) s.newest->newer = raw;
      s.newest = raw;
      if (!s.oldest) s.oldest = raw;
      note_recent(s, raw);
      touch_folder(s, f);
      f = nullptr;
    } catch (const std::bad_alloc&) {
    }
  }
  if (file_watch >= 0) release_file_watch(s, file_watch, nullptr, nullptr);
  if (f) release_folder_if_unused(s, f);
  errno = err;
  return r;
}

bool file_bytes(Cache& s, const char* path, const char** data, size_t* size) {
  if (!s.on) return false;
  // Asked right after the status of the same path, as it was written then.
  Entry* e = find_recent(s, path);
  if (!e) {
    char plain[kPathMax];
    size_t n = plain_path(path, plain);
    if (n == 0) return false;
    e = find(s, plain, n);
  }
  if (!e || !e->has_bytes) return false;
  *data = e->bytes.data();
  *size = e->bytes.size();
  return true;
}

void keep_bytes(Cache& s, const char* path, const char* data, size_t size) {
  char plain[kPathMax];
  size_t n = s.on && size <= kMaxFileBytes ? plain_path(path, plain) : 0;
  if (n == 0) return;
  Entry* e = find(s, plain, n);
  if (!e || e->err != 0 || e->info.is_dir || e->info.size != size || e->has_bytes) return;
  try {
    e->bytes.assign(data, size);
  } catch (const std::bad_alloc&) {
    return;
  }
  e->has_bytes = true;
  s.bytes += size;
  use(s, e);
  make_room(s);
}

KeptFile* kept_file(Cache& s, const char* path) {
  char plain[kPathMax];
  size_t n = s.on ? plain_path(path, plain) : 0;
  if (n == 0) return nullptr;
  Entry* e = find(s, plain, n);
  return e ? e->kept.get() : nullptr;
}

KeptFile* keep_file(Cache& s, const char* path, int fd) {
  char plain[kPathMax];
  size_t n = s.on && s.descriptors < kMaxDescriptors ? plain_path(path, plain) : 0;
  if (n == 0) return nullptr;
  Entry* e = find(s, plain, n);
  if (!e || e->err != 0 || e->info.is_dir || e->kept) return nullptr;
  try {
    e->kept = std::make_unique<KeptFile>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  e->kept->fd.reset(fd);
  ++s.descriptors;
  return e->kept.get();
}

Hold::Hold(Lent* lent) : lent_(lent) {
  if (lent_) ++lent_->holders;
}

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    reset();
    lent_ = other.lent_;
    other.lent_ = nullptr;
  }
  return *this;
}

void Hold::reset() {
  if (!lent_) return;
  Lent* lent = lent_;
  lent_ = nullptr;
  if (--lent->holders == 0 && lent->dropped) std::unique_ptr<Lent> gone(lent);
}

struct ListingBuild {
  Cache* cache = nullptr;
  Folder* folder = nullptr;  // held while the build lasts
  uint64_t mark = 0;         // its stamp when the build began
  bool failed = false;
  size_t text = 0;           // the rows' bytes so far
  size_t bytes = 0;          // what the rows hold, counted in the listings' bound
  std::unique_ptr<Listing> listing;
};

namespace {

// What one row's watch costs besides its number: its share of the record
// of the file's watch (the table's node and the row's place in it).
constexpr size_t kWatchRecord =
    sizeof(std::pair<const int, FileWatch>) + sizeof(std::pair<const FileKey, int>) + 3 * sizeof(void*);

// What a listing's rows hold.
size_t listing_size(const Listing& l) {
  size_t n = l.blocks.capacity() * sizeof(std::string) + l.ends.capacity() * sizeof(uint32_t) +
             l.watches.capacity() * sizeof(int) + l.watches.size() * kWatchRecord;
  for (const std::string& block : l.blocks) n += block.capacity();
  return n;
}

// A build that cannot be kept lets its rows and watches go at once.
void abandon(ListingBuild* b) {
  Cache& s = *b->cache;
  if (b->failed) return;
  b->failed = true;
  Listing* l = b->listing.get();
  // It will be made again as it was (too large, or no room): its watches
  // do not wait for it.
  release_listing_watches(s, l, b->folder, false);
  l->blocks = std::vector<std::string>();
  l->ends = std::vector<uint32_t>();
  s.build_bytes -= b->bytes;
  b->bytes = 0;
}

// Counts again what the build holds.
void recount(ListingBuild* b) {
  Cache& s = *b->cache;
  size_t now = listing_size(*b->listing);
  s.build_bytes = s.build_bytes - b->bytes + now;
  b->bytes = now;
}

// The capacity to grow to for `need`: twice the old one, so that a build
// is copied a few times only, but never past what one listing may hold.
size_t grown(size_t capacity, size_t need, size_t unit) {
  if (need <= capacity) return capacity;
  size_t most = kMaxOneListing / unit;
  return std::max(need, std::min(std::max<size_t>(2 * capacity, 64), most));
}

// Room in the build for more text (one row's), rows and watches, within
// one listing's bound and, with the others' (kept ones go to make room),
// the listings' bound; the build is abandoned when there is none.
bool reserve_rows(ListingBuild* b, size_t text, size_t rows, size_t watches) {
  Cache& s = *b->cache;
  Listing* l = b->listing.get();
  // One listing's bound is on its rows; what its watches hold counts in
  // the bound of all listings.
  size_t used = b->text + text + (l->ends.size() + rows) * sizeof(uint32_t) +
                (l->watches.size() + watches) * sizeof(int);
  if (used > kMaxOneListing || text > Listing::kBlock) {
    abandon(b);
    return false;
  }
  bool new_block = text > 0 && (l->blocks.empty() || l->blocks.back().size() + text > Listing::kBlock);
  size_t blocks_cap = new_block ? grown(l->blocks.capacity(), l->blocks.size() + 1, sizeof(std::string))
                                : l->blocks.capacity();
  size_t ends_cap = grown(l->ends.capacity(), l->ends.size() + rows, sizeof(uint32_t));
  size_t watches_cap = grown(l->watches.capacity(), l->watches.size() + watches, sizeof(int));
  size_t bytes = b->bytes + (new_block ? Listing::kBlock : 0) +
                 (blocks_cap - l->blocks.capacity()) * sizeof(std::string) +
                 (ends_cap - l->ends.capacity()) * sizeof(uint32_t) +
                 (watches_cap - l->watches.capacity()) * sizeof(int) + watches * kWatchRecord;
  if (bytes == b->bytes) return true;
  if (!make_listing_room(s, bytes - b->bytes)) {
    abandon(b);
    return false;
  }
  try {
    l->ends.reserve(ends_cap);
    l->watches.reserve(watches_cap);
    if (new_block) {
      l->blocks.reserve(blocks_cap);
      l->blocks.emplace_back();
      l->blocks.back().reserve(Listing::kBlock);
    }
  } catch (const std::bad_alloc&) {
    abandon(b);
    return false;
  }
  recount(b);
  return true;
}

}  // namespace

Listing* listing(Cache& s, const char* folder, const char* link, size_t link_len) {
  char plain[kPathMax];
  if (!s.on || plain_path(folder, plain) == 0) return nullptr;
  if (s.unsure) take_events(s);
  auto f = s.folders.find(std::string_view(plain));
  if (f == s.folders.end() || !f->second->listing) return nullptr;
  Listing* l = f->second->listing.get();
  if (std::string_view(l->link) != std::string_view(link, link_len)) return nullptr;
  touch_folder(s, f->second.get());
  return l;
}

ListingBuild* begin_listing(Cache& s, const char* folder, const char* link, size_t link_len) {
  char plain[kPathMax];
  if (!s.on || plain_path(folder, plain) == 0) return nullptr;
  if (s.unsure || s.pending.size() >= kMaxPending) take_events(s);
  Folder* f = folder_for(s, std::string_view(plain), true);
  // One build a folder: readers that come while it is made read the folder
  // themselves, and hold no rows (a slow reader's build grows as it reads).
  if (!f || f->build) return nullptr;
  ++f->users;  // held while the build lasts
  try {
    auto b = std::make_unique<ListingBuild>();
    b->cache = &s;
    b->folder = f;
    b->mark = f->changed;
    b->listing = std::make_unique<Listing>();
    b->listing->link.assign(link, link_len);
    s.builds.push_back(std::move(b));
  } catch (const std::bad_alloc&) {
    --f->users;
    release_folder_if_unused(s, f);
    return nullptr;
  }
  f->build = s.builds.back().get();
  touch_folder(s, f);
  return f->build;
}

bool watch_listed_file(ListingBuild* b, const char* name, const pf::FileInfo& looked, pf::FileInfo* info) {
  if (!b || b->failed || b->cache->listing_watches >= kMaxListingWatches) return false;
  Cache& s = *b->cache;
  // A large folder read in a quiet tree: the watches made wait to be
  // confirmed no longer than kMaxPending (a change found meanwhile stops
  // the build from being kept, as ever).
  if (s.pending.size() >= kMaxPending) take_events(s);
  if (b->failed || b->folder->changed != b->mark) return false;  // it will not be kept
  Folder* f = b->folder;
  char path[kPathMax + 256];
  size_t n = f->path.size(), len = strlen(name);
  if (n + 1 + len >= sizeof path || !reserve_rows(b, 0, 0, 1)) return false;
  memcpy(path, f->path.data(), n);
  if (!(n == 1 && path[0] == '/')) path[n++] = '/';
  memcpy(path + n, name, len + 1);
  const pf::FileInfo first = looked;  // *info may be `looked` itself
  int watch = hold_file_watch(s, path, f, std::string_view(name, len), first, info);
  if (watch < 0) return false;
  try {
    s.files[watch].listings.push_back(f);
  } catch (const std::bad_alloc&) {
    release_file_watch(s, watch, nullptr, nullptr);
    return false;
  }
  b->listing->watches.push_back(watch);  // reserved above
  ++s.listing_watches;
  recount(b);
  return true;
}

void add_listing_row(ListingBuild* b, const char* text, size_t len, bool ask) {
  size_t n = len + (ask ? 1 : 0);  // a name is read as a C string
  if (!b || b->failed || n == 0 || !reserve_rows(b, n, 1, 0)) return;
  Listing* l = b->listing.get();
  std::string& block = l->blocks.back();  // reserved: nothing is copied
  block.append(text, len);
  uint32_t end = static_cast<uint32_t>((l->blocks.size() - 1) << Listing::kOffsetBits | block.size());
  if (ask) block.push_back('\0');
  l->ends.push_back(ask ? end | Listing::kAsk : end);
  b->text += n;
}

void end_listing(ListingBuild* b, bool whole) {
  if (!b) return;
  Cache& s = *b->cache;
  auto at = std::find_if(s.builds.begin(), s.builds.end(), [b](const auto& p) { return p.get() == b; });
  if (at == s.builds.end()) return;
  std::unique_ptr<ListingBuild> build = std::move(*at);
  s.builds.erase(at);
  Folder* f = build->folder;
  f->build = nullptr;
  s.build_bytes -= build->bytes;
  Listing* l = build->listing.get();
  bool keep = whole && !build->failed && f->changed == build->mark && f->watch >= 0 && !f->listing;
  if (keep) {
    // Kept as long as it is asked for: no room held for rows to come.
    if (!l->blocks.empty()) l->blocks.back().shrink_to_fit();
    l->blocks.shrink_to_fit();
    l->ends.shrink_to_fit();
    l->watches.shrink_to_fit();
    l->bytes = listing_size(*l);
    keep = make_listing_room(s, l->bytes);
  }
  if (keep) {
    s.listing_bytes += l->bytes;
    ++s.listings;
    f->listing = std::move(build->listing);
    ++f->users;
    touch_folder(s, f);
  } else {
    release_listing_watches(s, l, f);
  }
  --f->users;
  release_folder_if_unused(s, f);
}

void release_descriptors(Cache& s) {
  for (Entry* e = s.newest; e; e = e->older) {
    if (e->kept) {
      let_go(std::move(e->kept));
      --s.descriptors;
    }
  }
}

Cache::~Cache() { stop(*this); }

void CacheDeleter::operator()(Cache* c) const { std::unique_ptr<Cache> gone(c); }

CachePtr make_cache() { return CachePtr(std::make_unique<Cache>().release()); }

Counts counts(const Cache& s) {
  Counts c;
  c.entries = s.entries.size();
  c.folders = s.folders.size();
  c.bytes = s.bytes;
  c.descriptors = s.descriptors;
  c.listings = s.listings;
  c.listing_bytes = s.listing_bytes;
  c.builds = s.builds.size();
  c.build_bytes = s.build_bytes;
  c.file_watches = s.files.size() - s.idle_watches;
  c.idle_watches = s.idle_watches;
  c.file_watches_made = s.file_watches_made;
  c.listing_watches = s.listing_watches;
  return c;
}

}  // namespace tornel::fs_cache
