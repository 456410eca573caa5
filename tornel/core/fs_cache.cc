// The file-system cache: entries keyed by their path written plainly
// (repeated and trailing '/' dropped, a relative path starting with "./"), each in the record of the folder that holds it, the
// folders in the record of theirs up to "/" or ".". A change reported by a
// folder's watch under an entry's name drops that entry and, when the name
// is a folder's, all that is remembered below it; a change of the folder
// itself (renamed, removed, its mode changed) drops everything below it. So
// a path is never answered from memory once any folder on its way has been
// renamed, removed or had its mode changed.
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
};

struct Folder {
  std::string path;
  int watch = -1;
  bool contents = false;              // watched for its entries' changes, not only for the way below
  uint64_t changed = 0;               // the stamp of the last change reported in it
  std::unique_ptr<Listing> listing;   // its listing, a user while kept
  Folder* parent = nullptr;
  size_t users = 0;  // entries and folders within
  Entry* entries = nullptr;
  Folder* children = nullptr;
  Folder* prev_sibling = nullptr;
  Folder* next_sibling = nullptr;
  bool gone = false;  // dropped while a build held it: its path may name another folder now
};

struct State {
  bool on = false;
  bool unsure = false;
  int fd = -1;
  std::unordered_map<std::string_view, std::unique_ptr<Entry>> entries;
  std::unordered_map<std::string_view, std::unique_ptr<Folder>> folders;
  std::unordered_map<int, Folder*> by_watch;
  Entry* newest = nullptr;
  Entry* oldest = nullptr;
  size_t bytes = 0;
  size_t descriptors = 0;
  size_t listings = 0;
  size_t listing_bytes = 0;
  uint64_t stamp = 0;
  std::vector<std::unique_ptr<ListingBuild>> builds;
  // The two entries the last looks found or made, the latest first: a
  // request asks for the same few paths again and again (the file's
  // status, its folder's passwords file, then the file's bytes), and a
  // compare of the path costs less than its hash.
  Entry* recent[2] = {nullptr, nullptr};
};

// One thread uses the cache; the record lives as long as the program.
State the_state;
inline State& state() { return the_state; }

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

void unlink_entry(Entry* e) {
  State& s = state();
  if (e->newer) e->newer->older = e->older; else s.newest = e->older;
  if (e->older) e->older->newer = e->newer; else s.oldest = e->newer;
  Folder* f = e->folder;
  if (e->prev_in_folder) e->prev_in_folder->next_in_folder = e->next_in_folder; else f->entries = e->next_in_folder;
  if (e->next_in_folder) e->next_in_folder->prev_in_folder = e->prev_in_folder;
}

void release_folder_if_unused(Folder* f);

// What the cache drops while responses still hold it goes with the last.
template <typename T>
void let_go(std::unique_ptr<T> lent) {
  if (lent->holders > 0) {
    lent->dropped = true;
    lent.release();
  }
}

void drop_entry(Entry* e) {
  State& s = state();
  for (Entry*& r : s.recent)
    if (r == e) r = nullptr;
  unlink_entry(e);
  if (e->has_bytes) s.bytes -= e->bytes.size();
  if (e->kept) {
    --s.descriptors;
    let_go(std::move(e->kept));
  }
  Folder* f = e->folder;
  --f->users;
  s.entries.erase(std::string_view(e->path));
  release_folder_if_unused(f);
}

// Drops f's kept listing; the caller releases f when that was its last use.
void drop_listing(Folder* f) {
  State& s = state();
  if (!f->listing) return;
  s.listing_bytes -= f->listing->bytes;
  --s.listings;
  let_go(std::move(f->listing));
  --f->users;
}

// Drops all a folder holds and the folders within: it or one above was
// renamed or removed, so its path may name another folder now.
void drop_folder(Folder* f) {
  // Held while its contents go, so that it is released once, at the end.
  ++f->users;
  f->changed = ++state().stamp;
  drop_listing(f);
  while (f->entries) drop_entry(f->entries);
  // A folder a listing being made holds stays (its build is not kept), so
  // the walk does not wait for each to go; none of them is used again.
  for (Folder* c = f->children; c;) {
    Folder* next = c->next_sibling;
    drop_folder(c);
    c = next;
  }
  f->gone = true;
  --f->users;
  release_folder_if_unused(f);
}

void release_folder_if_unused(Folder* f) {
  State& s = state();
  while (f && f->users == 0) {
    Folder* parent = f->parent;
    if (f->watch >= 0) {
      pf::unwatch_folder(s.fd, f->watch);
      s.by_watch.erase(f->watch);
    }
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
void drop_path(std::string_view path) {
  State& s = state();
  auto e = s.entries.find(path);
  if (e != s.entries.end()) drop_entry(e->second.get());
  auto f = s.folders.find(path);
  if (f != s.folders.end()) drop_folder(f->second.get());
}

void drop_all() {
  State& s = state();
  std::vector<Folder*> all;
  all.reserve(s.folders.size());
  for (auto& [path, f] : s.folders) all.push_back(f.get());
  for (Folder* f : all) {
    f->changed = ++s.stamp;
    f->gone = true;  // one that stays (a build holds it) is not used again
    ++f->users;  // each stays until every listing has gone
    drop_listing(f);
  }
  while (s.newest) drop_entry(s.newest);
  // Children first, so that each folder's last user goes before it.
  std::sort(all.begin(), all.end(), [](Folder* a, Folder* b) { return a->path.size() > b->path.size(); });
  for (Folder* f : all) {
    --f->users;
    release_folder_if_unused(f);
  }
}

// A folder known only as the way to others now holds entries or a
// listing: its watch is asked for everything. The same number comes back
// while the path still names the same folder; another means it was
// replaced, and nothing is kept in it until its events have dropped it.
bool watch_contents(Folder* f) {
  State& s = state();
  if (f->contents) return true;
  int watch = pf::watch_folder(s.fd, f->path.c_str(), true);
  if (watch == f->watch) {
    f->contents = true;
    return true;
  }
  if (watch >= 0 && s.by_watch.count(watch) == 0) pf::unwatch_folder(s.fd, watch);
  return false;
}

// The record of a folder (a plain path), watched, with every folder above
// it; null when one of them cannot be watched. `holds`: the caller keeps
// an entry or a listing in it, so it is watched for its entries' changes;
// the folders above it are watched for the way to it only.
Folder* folder_for(std::string_view path, bool holds) {
  State& s = state();
  auto found = s.folders.find(path);
  // A folder whose watch has ended stays only while a listing being made
  // holds it; nothing new is kept under it.
  if (found != s.folders.end()) {
    Folder* f = found->second.get();
    if (f->watch < 0 || f->gone || (holds && !watch_contents(f))) return nullptr;
    return f;
  }
  if (s.folders.size() >= kMaxFolders) return nullptr;
  // A folder whose own status is kept changes it with every entry made or
  // removed in it (its times): it is watched for those too.
  if (s.entries.count(path) != 0) holds = true;
  Folder* parent = nullptr;
  if (size_t n = parent_length(path)) {
    parent = folder_for(path.substr(0, n), false);
    if (!parent) return nullptr;
  }
  std::unique_ptr<Folder> f;
  try {
    f = std::make_unique<Folder>();
    f->path.assign(path);
  } catch (const std::bad_alloc&) {
    if (parent) release_folder_if_unused(parent);
    return nullptr;
  }
  int watch = pf::watch_folder(s.fd, f->path.c_str(), holds);
  // A watch number already held is the same folder reached by another
  // path: remembering it twice would end one watch with the other.
  if (watch < 0 || s.by_watch.count(watch) != 0) {
    if (watch < 0 && errno == ENOSPC) logmsg(kDebugLevel, "file cache: no watch for %s: limit reached", f->path.c_str());
    if (parent) release_folder_if_unused(parent);
    return nullptr;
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
    if (parent) release_folder_if_unused(parent);
    return nullptr;
  }
  if (parent) {
    ++parent->users;
    raw->next_sibling = parent->children;
    if (parent->children) parent->children->prev_sibling = raw;
    parent->children = raw;
  }
  return raw;
}

void use(Entry* e) {
  State& s = state();
  if (s.newest == e) return;
  unlink_entry(e);
  Folder* f = e->folder;
  e->prev_in_folder = nullptr;
  e->next_in_folder = f->entries;
  if (f->entries) f->entries->prev_in_folder = e;
  f->entries = e;
  e->newer = nullptr;
  e->older = s.newest;
  if (s.newest) s.newest->newer = e;
  s.newest = e;
  if (!s.oldest) s.oldest = e;
}

// Makes e the latest of the recent entries.
void note_recent(Entry* e) {
  State& s = state();
  if (s.recent[0] == e) return;
  s.recent[1] = s.recent[0];
  s.recent[0] = e;
}

// The recent entry of that path, or null.
Entry* find_recent(std::string_view path) {
  // The lengths first: paths of one folder share their start.
  for (Entry* r : state().recent)
    if (r && r->path.size() == path.size() && memcmp(r->path.data(), path.data(), path.size()) == 0) return r;
  return nullptr;
}

// The entry of a plain path (n bytes), or null.
Entry* find(const char* plain, size_t n) {
  State& s = state();
  std::string_view key(plain, n);
  if (Entry* r = find_recent(key)) return r;
  auto found = s.entries.find(key);
  return found == s.entries.end() ? nullptr : found->second.get();
}

void on_event(void*, const pf::FolderEvent& ev) {
  State& s = state();
  if (ev.overflow) {
    drop_all();
    return;
  }
  auto w = s.by_watch.find(ev.watch);
  if (w == s.by_watch.end()) return;
  Folder* f = w->second;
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
    drop_path(path);
    return;
  }
  char child[kPathMax];
  size_t n = folder_path.size(), len = strlen(ev.name);
  if (n + 1 + len >= kPathMax) {
    drop_path(folder_path);
    return;
  }
  memcpy(child, folder_path.data(), n);
  size_t at = n;
  if (!(n == 1 && child[0] == '/')) child[at++] = '/';
  memcpy(child + at, ev.name, len);
  child[at + len] = '\0';
  // Held until the end, so that it goes (if nothing else needs it) once:
  // a folder whose only user was its listing goes too.
  ++f->users;
  f->changed = ++s.stamp;
  drop_listing(f);
  auto self = s.entries.find(folder_path);
  if (self != s.entries.end()) drop_entry(self->second.get());
  drop_path(std::string_view(child, at + len));
  --f->users;
  release_folder_if_unused(f);
}

void make_room() {
  State& s = state();
  while ((s.entries.size() >= kMaxEntries || s.bytes > kMaxTotalBytes) && s.oldest) drop_entry(s.oldest);
}

}  // namespace

void start(bool on) {
  State& s = state();
  stop();
  if (!on) return;
  s.fd = pf::open_folder_events();
  if (s.fd < 0) {
    logmsg(kDebugLevel, "file cache: no folder events: %s", pf::error_text(errno));
    return;
  }
  s.on = true;
}

void stop() {
  State& s = state();
  drop_all();
  // What builds still held (none once the connections have gone) goes too.
  s.builds.clear();
  s.folders.clear();
  s.by_watch.clear();
  pf::close_if_open(&s.fd);
  s.on = false;
  s.unsure = false;
}

bool active() { return state().on; }

int events_fd() { return state().on ? state().fd : -1; }

void take_events() {
  State& s = state();
  if (!s.on) return;
  s.unsure = false;
  if (pf::read_folder_events(s.fd, on_event, nullptr) < 0) drop_all();
}

void note_outside_code() { state().unsure = true; }

int stat(const char* path, pf::FileInfo* info) {
  State& s = state();
  char plain[kPathMax];
  // A path that ends in '/' must name a folder: asked as it is.
  size_t len = strlen(path);
  if (!s.on || (len > 1 && path[len - 1] == '/')) return pf::stat_file(path, info);
  if (s.unsure) take_events();
  // A path asked just before is nearly always asked as it was written
  // then, plainly: a recent entry's path is its own plain form, so a path
  // equal to it needs no writing out.
  Entry* e = find_recent(std::string_view(path, len));
  size_t plain_len = 0;
  if (!e) {
    if (!(plain_len = plain_path(path, len, plain))) return pf::stat_file(path, info);
    e = find(plain, plain_len);
  }
  if (e) {
    note_recent(e);
    use(e);
    if (e->err != 0) {
      errno = e->err;
      return -1;
    }
    *info = e->info;
    return 0;
  }
  std::string_view key(plain, plain_len);
  size_t n = parent_length(key);
  Folder* f = n ? folder_for(key.substr(0, n), true) : nullptr;
  // A folder known so far as the way to others: its times change with its
  // entries, so its watch reports them before its status is kept.
  auto self = s.folders.find(key);
  bool self_watched = self == s.folders.end() || watch_contents(self->second.get());
  // Watched first, then asked: a change made after the look is reported.
  bool elsewhere = false;
  int r = pf::stat_entry(plain, info, &elsewhere);
  int err = r == 0 ? 0 : errno;
  // A link that leads nowhere is asked again too: its target may come.
  bool keep = f && self_watched && !elsewhere && (r == 0 || err == ENOENT || err == ENOTDIR);
  if (keep) {
    // The folder is held meanwhile: its own entries may be the oldest.
    ++f->users;
    make_room();
    --f->users;
    try {
      auto e = std::make_unique<Entry>();
      e->path.assign(key);
      e->folder = f;
      e->err = err;
      if (r == 0) e->info = *info;
      Entry* raw = e.get();
      s.entries.emplace(std::string_view(raw->path), std::move(e));
      ++f->users;
      raw->next_in_folder = f->entries;
      if (f->entries) f->entries->prev_in_folder = raw;
      f->entries = raw;
      raw->older = s.newest;
      if (s.newest) s.newest->newer = raw;
      s.newest = raw;
      if (!s.oldest) s.oldest = raw;
      note_recent(raw);
      f = nullptr;
    } catch (const std::bad_alloc&) {
    }
  }
  if (f) release_folder_if_unused(f);
  errno = err;
  return r;
}

bool file_bytes(const char* path, const char** data, size_t* size) {
  if (!state().on) return false;
  // Asked right after the status of the same path, as it was written then.
  Entry* e = find_recent(path);
  if (!e) {
    char plain[kPathMax];
    size_t n = plain_path(path, plain);
    if (n == 0) return false;
    e = find(plain, n);
  }
  if (!e || !e->has_bytes) return false;
  *data = e->bytes.data();
  *size = e->bytes.size();
  return true;
}

void keep_bytes(const char* path, const char* data, size_t size) {
  State& s = state();
  char plain[kPathMax];
  size_t n = s.on && size <= kMaxFileBytes ? plain_path(path, plain) : 0;
  if (n == 0) return;
  Entry* e = find(plain, n);
  if (!e || e->err != 0 || e->info.is_dir || e->info.size != size || e->has_bytes) return;
  try {
    e->bytes.assign(data, size);
  } catch (const std::bad_alloc&) {
    return;
  }
  e->has_bytes = true;
  s.bytes += size;
  use(e);
  make_room();
}

KeptFile* kept_file(const char* path) {
  char plain[kPathMax];
  size_t n = state().on ? plain_path(path, plain) : 0;
  if (n == 0) return nullptr;
  Entry* e = find(plain, n);
  return e ? e->kept.get() : nullptr;
}

KeptFile* keep_file(const char* path, int fd) {
  State& s = state();
  char plain[kPathMax];
  size_t n = s.on && s.descriptors < kMaxDescriptors ? plain_path(path, plain) : 0;
  if (n == 0) return nullptr;
  Entry* e = find(plain, n);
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
  std::string folder;  // the folder's plain path
  uint64_t mark = 0;   // its stamp when the build began
  bool failed = false;
  std::unique_ptr<Listing> listing;
};

Listing* listing(const char* folder, const char* link, size_t link_len) {
  State& s = state();
  char plain[kPathMax];
  if (!s.on || plain_path(folder, plain) == 0) return nullptr;
  if (s.unsure) take_events();
  auto f = s.folders.find(std::string_view(plain));
  if (f == s.folders.end() || !f->second->listing) return nullptr;
  Listing* l = f->second->listing.get();
  return std::string_view(l->link) == std::string_view(link, link_len) ? l : nullptr;
}

ListingBuild* begin_listing(const char* folder, const char* link, size_t link_len) {
  State& s = state();
  char plain[kPathMax];
  if (!s.on || plain_path(folder, plain) == 0) return nullptr;
  if (s.unsure) take_events();
  Folder* f = folder_for(std::string_view(plain), true);
  if (!f) return nullptr;
  ++f->users;  // held while the build lasts
  try {
    auto b = std::make_unique<ListingBuild>();
    b->folder.assign(plain);
    b->mark = f->changed;
    b->listing = std::make_unique<Listing>();
    b->listing->link.assign(link, link_len);
    s.builds.push_back(std::move(b));
  } catch (const std::bad_alloc&) {
    --f->users;
    release_folder_if_unused(f);
    return nullptr;
  }
  return s.builds.back().get();
}

void add_listing_row(ListingBuild* b, const char* text, size_t len, bool ask) {
  if (!b || b->failed) return;
  Listing* l = b->listing.get();
  if (l->bytes + len + sizeof(ListingRow) > kMaxOneListing) {
    // Too large to keep: what it held goes at once.
    b->failed = true;
    l->rows = std::vector<ListingRow>();
    return;
  }
  try {
    l->rows.push_back(ListingRow{std::string(text, len), ask});
  } catch (const std::bad_alloc&) {
    b->failed = true;
    return;
  }
  l->bytes += len + sizeof(ListingRow);
}

void end_listing(ListingBuild* b, bool whole) {
  State& s = state();
  if (!b) return;
  auto at = std::find_if(s.builds.begin(), s.builds.end(), [b](const auto& p) { return p.get() == b; });
  if (at == s.builds.end()) return;
  std::unique_ptr<ListingBuild> build = std::move(*at);
  s.builds.erase(at);
  auto found = s.folders.find(std::string_view(build->folder));
  if (found == s.folders.end()) return;  // cannot be: the build held it
  Folder* f = found->second.get();
  Listing* l = build->listing.get();
  if (whole && !build->failed && f->changed == build->mark && f->watch >= 0 && !f->listing &&
      s.listing_bytes + l->bytes <= kMaxListingBytes) {
    s.listing_bytes += l->bytes;
    ++s.listings;
    f->listing = std::move(build->listing);
    ++f->users;
  }
  --f->users;
  release_folder_if_unused(f);
}

void release_descriptors() {
  State& s = state();
  for (Entry* e = s.newest; e; e = e->older) {
    if (e->kept) {
      let_go(std::move(e->kept));
      --s.descriptors;
    }
  }
}

Counts counts() {
  State& s = state();
  Counts c;
  c.entries = s.entries.size();
  c.folders = s.folders.size();
  c.bytes = s.bytes;
  c.descriptors = s.descriptors;
  c.listings = s.listings;
  c.listing_bytes = s.listing_bytes;
  return c;
}

}  // namespace tornel::fs_cache
