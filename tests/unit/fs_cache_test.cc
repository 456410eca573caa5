// The file cache's bounds and its watches: however many distinct paths are
// asked or folders listed, it holds at most its bounds and still takes in
// what is new, and every watch it made goes when what needed it goes. The
// answers it gives after changes are the end-to-end tests' part
// (tests/e2e/file_cache_test.cc).
#include "tornel/core/fs_cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace cache = tornel::fs_cache;

// The cache the tests fill: a loop's, as the server keeps one per loop.
cache::Cache& the_cache() {
  static cache::CachePtr made = cache::make_cache();
  return *made;
}

// The watches the kernel holds for the cache's descriptor, as
// /proc/self/fdinfo lists them.
size_t kernel_watches() {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(cache::events_fd(the_cache())));
  size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("inotify wd:", 0) == 0) ++n;
  return n;
}

// The watches the cache counts: its folders' and its files'.
size_t cache_watches() {
  cache::Counts c = cache::counts(the_cache());
  return c.folders + c.file_watches + c.idle_watches;
}

// What the kernel's watch of a folder or file reports (its mask), found by
// its inode in /proc/self/fdinfo; 0 when it is not watched.
unsigned long watch_mask(const std::string& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return 0;
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(cache::events_fd(the_cache())));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("inotify wd:", 0) != 0) continue;
    size_t ino = line.find(" ino:"), mask = line.find(" mask:");
    if (ino == std::string::npos || mask == std::string::npos) continue;
    if (std::stoul(line.substr(ino + 5), nullptr, 16) == st.st_ino) return std::stoul(line.substr(mask + 6), nullptr, 16);
  }
  return 0;
}

class FileCache : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fs_cache_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    cache::start(the_cache(), nullptr, true);
    ASSERT_TRUE(cache::active(the_cache()));
  }
  void TearDown() override {
    cache::stop(the_cache());
    fs::remove_all(root_);
  }
  void write(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel, std::ios::binary) << bytes;
  }
  int ask(const std::string& rel, tornel::platform::FileInfo* info = nullptr) {
    tornel::platform::FileInfo st;
    int r = cache::stat(the_cache(), (root_ + "/" + rel).c_str(), info ? info : &st);
    return r == 0 ? 0 : errno;
  }
  // Makes the listing of a folder as the listing's reader does: each file
  // watched before its row, every row kept (one byte: the bounds are the
  // cache's, not the rows'). Returns whether it was kept.
  bool list(const std::string& rel, const std::vector<std::string>& files = {}) {
    std::string folder = root_ + "/" + rel;
    cache::ListingBuild* b = cache::begin_listing(the_cache(), folder.c_str(), "/", 1);
    if (!b) return false;
    for (const std::string& f : files) cache::add_listing_row(b, "r", 1, !watch_row(b, rel, f));
    cache::end_listing(b, true);
    return cache::listing(the_cache(), folder.c_str(), "/", 1) != nullptr;
  }
  // What the listing's reader does for a file's row: its status, then its
  // watch.
  bool watch_row(cache::ListingBuild* b, const std::string& rel, const std::string& name) {
    tornel::platform::FileInfo st;
    if (tornel::platform::stat_file((root_ + "/" + rel + "/" + name).c_str(), &st) != 0) return false;
    return cache::watch_listed_file(b, name.c_str(), st, &st);
  }
  std::string root_;
};

// A second folder, outside the one whose paths are asked: other names made
// there are watched by no folder of the cache.
class Elsewhere {
 public:
  Elsewhere() {
    char tmpl[] = "/tmp/fs_cache_other.XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~Elsewhere() {
    if (!path_.empty()) fs::remove_all(path_);
  }
  std::string at(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

TEST_F(FileCache, HundredThousandPathsStayWithinTheBoundsAndWatchesGoWithTheirEntries) {
  // 2,000 folders of 50 names each, every name asked once (most are
  // missing: the passwords-file probe's case), some of them files.
  constexpr int kFolders = 2000, kNames = 50;
  for (int f = 0; f < kFolders; ++f) fs::create_directories(root_ + "/d" + std::to_string(f));
  const std::string contents(cache::kMaxFileBytes, 'x');
  for (int f = 0; f < kFolders; f += 3) write("d" + std::to_string(f) + "/n0", contents);
  size_t most_entries = 0, most_folders = 0;
  for (int f = 0; f < kFolders; ++f) {
    for (int n = 0; n < kNames; ++n) {
      int err = ask("d" + std::to_string(f) + "/n" + std::to_string(n));
      ASSERT_EQ(err, n == 0 && f % 3 == 0 ? 0 : ENOENT);
    }
    cache::Counts c = cache::counts(the_cache());
    most_entries = std::max(most_entries, c.entries);
    most_folders = std::max(most_folders, c.folders);
  }
  EXPECT_LE(most_entries, cache::kMaxEntries);
  EXPECT_LE(most_folders, cache::kMaxFolders);
  // The bound was reached, and old entries went to make room: each folder's
  // watch went with the last of its entries.
  EXPECT_GE(most_entries, cache::kMaxEntries - 1);
  EXPECT_EQ(kernel_watches(), cache_watches());
  EXPECT_LT(cache::counts(the_cache()).folders, 400u);

  // Bytes are bounded too: every file's contents offered, more than the
  // bound in all.
  size_t most_bytes = 0;
  for (int f = 0; f < kFolders; f += 3) {
    std::string rel = "d" + std::to_string(f) + "/n0";
    ASSERT_EQ(ask(rel), 0);
    cache::keep_bytes(the_cache(), (root_ + "/" + rel).c_str(), contents.data(), contents.size());
    most_bytes = std::max(most_bytes, cache::counts(the_cache()).bytes);
  }
  EXPECT_LE(most_bytes, cache::kMaxTotalBytes);
  EXPECT_GT(most_bytes, cache::kMaxTotalBytes - cache::kMaxFileBytes);

  // Removing the folders reports every entry changed: nothing is left,
  // and no watch.
  fs::remove_all(root_);
  fs::create_directories(root_);
  cache::take_events(the_cache());
  EXPECT_EQ(cache::counts(the_cache()).entries, 0u);
  EXPECT_EQ(cache::counts(the_cache()).folders, 0u);
  EXPECT_EQ(cache::counts(the_cache()).bytes, 0u);
  EXPECT_EQ(kernel_watches(), 0u);
}

TEST_F(FileCache, AFolderRenamedAnywhereAboveDropsWhatIsBelow) {
  write("p/q/r/x.txt", "x");
  ASSERT_EQ(ask("p/q/r/x.txt"), 0);
  EXPECT_EQ(cache::counts(the_cache()).entries, 1u);
  ASSERT_EQ(rename((root_ + "/p").c_str(), (root_ + "/p2").c_str()), 0);
  cache::take_events(the_cache());
  EXPECT_EQ(cache::counts(the_cache()).entries, 0u);
  // The moved folders' watches went with them.
  EXPECT_EQ(kernel_watches(), cache_watches());
  EXPECT_EQ(ask("p/q/r/x.txt"), ENOENT);
  EXPECT_EQ(ask("p2/q/r/x.txt"), 0);
  EXPECT_EQ(kernel_watches(), cache_watches());
}

TEST_F(FileCache, FoldersAboveAreWatchedForTheWayOnlyUntilTheyHoldEntries) {
  // A busy folder above the document root (/tmp, a home folder) must not
  // wake the server with every file written in it; the way down (the
  // folder renamed, its mode changed) still counts.
  constexpr unsigned long kWritten = 0x2 /* IN_MODIFY */, kMade = 0x100 /* IN_CREATE */;
  write("top/w/a.txt", "a");
  ASSERT_EQ(ask("top/w/a.txt"), 0);
  unsigned long above = watch_mask(root_ + "/top");
  ASSERT_NE(above, 0u);
  EXPECT_EQ(above & (kWritten | kMade), 0u);
  EXPECT_NE(watch_mask(root_ + "/top/w") & kWritten, 0u);
  // Once it holds an entry, the same watch reports its entries' changes:
  // a file written in place is seen.
  write("top/b.txt", "one");
  tornel::platform::FileInfo st;
  ASSERT_EQ(ask("top/b.txt", &st), 0);
  EXPECT_NE(watch_mask(root_ + "/top") & (kWritten | kMade), 0u);
  EXPECT_EQ(kernel_watches(), cache_watches());
  uint64_t before = st.inode;
  write("top/b.txt", "two");
  std::ofstream(root_ + "/top/b.txt", std::ios::binary | std::ios::app) << "!";
  cache::take_events(the_cache());
  ASSERT_EQ(ask("top/b.txt", &st), 0);
  EXPECT_EQ(st.size, 4u);
  EXPECT_EQ(st.inode, before);
  // A folder's own status, kept while it was only the way to others: its
  // times change with the entries made in it, so those are watched too.
  write("p/q/x.txt", "x");
  ASSERT_EQ(ask("p/q/x.txt"), 0);
  EXPECT_EQ(watch_mask(root_ + "/p") & kMade, 0u);
  ASSERT_EQ(ask("p", &st), 0);
  EXPECT_NE(watch_mask(root_ + "/p") & kMade, 0u);
  EXPECT_EQ(kernel_watches(), cache_watches());
}

TEST_F(FileCache, LinksAreAskedEveryTime) {
  write("d/real.txt", "real");
  ASSERT_EQ(symlink("real.txt", (root_ + "/d/link.txt").c_str()), 0);
  ASSERT_EQ(symlink("d", (root_ + "/dl").c_str()), 0);
  ASSERT_EQ(symlink("gone.txt", (root_ + "/d/dangling.txt").c_str()), 0);
  tornel::platform::FileInfo st;
  ASSERT_EQ(ask("d/link.txt", &st), 0);
  EXPECT_EQ(st.size, 4u);  // the target's status
  ASSERT_EQ(ask("dl/real.txt"), 0);
  ASSERT_EQ(ask("d/dangling.txt"), ENOENT);
  EXPECT_EQ(cache::counts(the_cache()).entries, 0u);
  // Nothing kept, and no watch is left for them either.
  EXPECT_EQ(kernel_watches(), cache_watches());
  EXPECT_EQ(cache::counts(the_cache()).file_watches, 0u);
  ASSERT_EQ(ask("d/real.txt"), 0);
  EXPECT_EQ(cache::counts(the_cache()).entries, 1u);
}

// A file's folder hears only of what is done through the names in it: a
// name added elsewhere changes the file's count of names alone, and what is
// then done through that name, or through a descriptor opened by it,
// reaches the file's own watch only. Each change drops the entry.
TEST_F(FileCache, AChangeThroughAnyNameOrDescriptorDropsTheFilesEntry) {
  Elsewhere other;
  const std::string file = root_ + "/d/f.txt";
  struct Row {
    const char* label;
    std::function<void()> change;
  } rows[] = {
      {"a second name made (ln)", [&] { ASSERT_EQ(link(file.c_str(), other.at("f.txt").c_str()), 0); }},
      {"written through it", [&] { std::ofstream(other.at("f.txt"), std::ios::app) << "more"; }},
      {"cut through it", [&] { ASSERT_EQ(truncate(other.at("f.txt").c_str(), 2), 0); }},
      {"made unreadable through it", [&] { ASSERT_EQ(chmod(other.at("f.txt").c_str(), 0), 0); }},
      {"readable again", [&] { ASSERT_EQ(chmod(other.at("f.txt").c_str(), 0644), 0); }},
      {"touched through it",
       [&] {
         struct timespec t[2] = {{0, UTIME_OMIT}, {978307200, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, other.at("f.txt").c_str(), t, 0), 0);
       }},
      {"the second name removed", [&] { ASSERT_EQ(unlink(other.at("f.txt").c_str()), 0); }},
  };
  write("d/f.txt", "one");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    ASSERT_EQ(ask("d/f.txt"), 0);
    ASSERT_EQ(cache::counts(the_cache()).entries, 1u);
    EXPECT_EQ(cache::counts(the_cache()).file_watches, 1u);
    EXPECT_NE(watch_mask(file) & (0x2 /* IN_MODIFY */ | 0x4 /* IN_ATTRIB */), 0u);
    r.change();
    cache::take_events(the_cache());
    EXPECT_EQ(cache::counts(the_cache()).entries, 0u);
    // Nothing left relies on the file's watch: it went too.
    EXPECT_EQ(cache::counts(the_cache()).file_watches, 0u);
    EXPECT_EQ(kernel_watches(), cache_watches());
  }

  // A file made without a name and linked in: the descriptor it was made
  // with writes to it unheard by the folder.
  int fd = open(other.at("").c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ASSERT_EQ(linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, (root_ + "/d/t.txt").c_str(), AT_SYMLINK_FOLLOW), 0);
  cache::take_events(the_cache());
  tornel::platform::FileInfo st;
  ASSERT_EQ(ask("d/t.txt", &st), 0);
  EXPECT_EQ(st.size, 0u);
  ASSERT_EQ(pwrite(fd, "xyz", 3, 0), 3);
  close(fd);
  cache::take_events(the_cache());
  ASSERT_EQ(ask("d/t.txt", &st), 0);
  EXPECT_EQ(st.size, 3u);

  // Two names of one file, both asked: one watch, and a change through
  // either drops both.
  write("e/g.txt", "g");
  ASSERT_EQ(link((root_ + "/e/g.txt").c_str(), (root_ + "/d/g2.txt").c_str()), 0);
  cache::take_events(the_cache());
  size_t before = cache::counts(the_cache()).file_watches;
  ASSERT_EQ(ask("e/g.txt"), 0);
  ASSERT_EQ(ask("d/g2.txt"), 0);
  EXPECT_EQ(cache::counts(the_cache()).file_watches, before + 1);
  EXPECT_EQ(kernel_watches(), cache_watches());
  size_t entries = cache::counts(the_cache()).entries;
  ASSERT_EQ(chmod((root_ + "/e/g.txt").c_str(), 0600), 0);
  cache::take_events(the_cache());
  EXPECT_EQ(cache::counts(the_cache()).entries, entries - 2);
  EXPECT_EQ(cache::counts(the_cache()).file_watches, before);
  EXPECT_EQ(kernel_watches(), cache_watches());
}

// A file's watch outlives what used it (idle), and is found again by the
// file it is on, with no call to the system, once it is known for sure
// which file that is: no change reported on the way to its name between
// its looks. One made while such a change came is not found again.
TEST_F(FileCache, AFilesWatchIsFoundAgainOnlyWhenSureOfItsFile) {
  Elsewhere other;
  write("d/f.txt", "f");
  ASSERT_EQ(link((root_ + "/d/f.txt").c_str(), other.at("f.txt").c_str()), 0);
  ASSERT_EQ(ask("d/f.txt"), 0);
  cache::take_events(the_cache());  // nothing came: it is sure
  const size_t made = cache::counts(the_cache()).file_watches_made;
  std::ofstream(other.at("f.txt"), std::ios::app) << "more";  // heard by the file's watch only
  cache::take_events(the_cache());
  EXPECT_EQ(cache::counts(the_cache()).entries, 0u);
  EXPECT_EQ(cache::counts(the_cache()).idle_watches, 1u);
  EXPECT_EQ(kernel_watches(), cache_watches());
  tornel::platform::FileInfo st;
  ASSERT_EQ(ask("d/f.txt", &st), 0);
  EXPECT_EQ(st.size, 5u);
  EXPECT_EQ(cache::counts(the_cache()).idle_watches, 0u);
  EXPECT_EQ(cache::counts(the_cache()).file_watches, 1u);
  EXPECT_EQ(cache::counts(the_cache()).file_watches_made, made);  // the same watch, not asked for again
  EXPECT_EQ(kernel_watches(), cache_watches());

  // Made, then a change under its name before the changes are read: the
  // watch is not trusted to be on that file. It serves the file's other
  // name, asked meanwhile, and ends with it instead of waiting idle.
  struct Row {
    const char* label;
    std::string name, other;
    std::function<void()> change;
  } rows[] = {
      {"renamed away and back", "d/g.txt", "e/g.txt",
       [&] {
         ASSERT_EQ(rename((root_ + "/d/g.txt").c_str(), (root_ + "/d/g2.txt").c_str()), 0);
         ASSERT_EQ(rename((root_ + "/d/g2.txt").c_str(), (root_ + "/d/g.txt").c_str()), 0);
       }},
      {"a folder above given another mode", "p/q/h.txt", "e/h.txt",
       [&] { ASSERT_EQ(chmod((root_ + "/p").c_str(), 0700), 0); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    write(r.name, "g");
    fs::create_directories(root_ + "/e");
    ASSERT_EQ(link((root_ + "/" + r.name).c_str(), (root_ + "/" + r.other).c_str()), 0);
    cache::take_events(the_cache());
    ASSERT_EQ(ask(r.name), 0);
    ASSERT_EQ(ask(r.other), 0);  // the same watch
    r.change();
    cache::take_events(the_cache());
    ASSERT_EQ(ask(r.other), 0);
    ASSERT_EQ(chmod((root_ + "/" + r.other).c_str(), 0600), 0);  // its entries go
    cache::take_events(the_cache());
    EXPECT_EQ(cache::counts(the_cache()).idle_watches, 0u);
    EXPECT_EQ(kernel_watches(), cache_watches());
    size_t before = cache::counts(the_cache()).file_watches_made;
    ASSERT_EQ(ask(r.other), 0);
    EXPECT_EQ(cache::counts(the_cache()).file_watches_made, before + 1);  // made again
  }
}

// A folder above one whose listing is being made (a slow reader's) is
// renamed: everything below goes, the build is not kept, and the folder
// it holds is not used for its old path, which now names another.
TEST_F(FileCache, AFolderAboveAListingBeingMadeRenamed) {
  write("a/b/x.txt", "x");
  std::string folder = root_ + "/a/b";
  cache::ListingBuild* b = cache::begin_listing(the_cache(), folder.c_str(), "/", 1);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(ask("a/b/x.txt"), 0);
  ASSERT_EQ(rename((root_ + "/a").c_str(), (root_ + "/a2").c_str()), 0);
  write("a/b/y.txt", "y");  // the old path, another folder
  cache::take_events(the_cache());
  EXPECT_EQ(cache::counts(the_cache()).entries, 0u);
  EXPECT_EQ(ask("a/b/x.txt"), ENOENT);
  EXPECT_EQ(ask("a/b/y.txt"), 0);
  write("a/b/x.txt", "new");
  tornel::platform::FileInfo st;
  ASSERT_EQ(ask("a/b/x.txt", &st), 0);
  EXPECT_EQ(st.size, 3u);
  cache::add_listing_row(b, "r", 1, true);
  cache::end_listing(b, true);
  EXPECT_EQ(cache::listing(the_cache(), folder.c_str(), "/", 1), nullptr);
  EXPECT_EQ(cache::counts(the_cache()).builds, 0u);
  EXPECT_EQ(kernel_watches(), cache_watches());
  // Once the build has gone, the path is remembered again.
  ASSERT_EQ(ask("a/b/x.txt"), 0);
  EXPECT_GE(cache::counts(the_cache()).entries, 1u);
}

// A listing's rows of files hold their files' watches: a change through
// another name drops the kept listing and stops one being made from being
// kept; past the listings' bound on watches a row is made each time.
TEST_F(FileCache, ListedFilesAreWatchedWithinTheirBound) {
  Elsewhere other;
  write("l/a.txt", "a");
  write("l/b.txt", "b");
  ASSERT_TRUE(list("l", {"a.txt", "b.txt"}));
  EXPECT_EQ(cache::counts(the_cache()).listing_watches, 2u);
  EXPECT_EQ(cache::counts(the_cache()).file_watches, 2u);
  EXPECT_EQ(kernel_watches(), cache_watches());
  ASSERT_EQ(link((root_ + "/l/a.txt").c_str(), other.at("a.txt").c_str()), 0);
  cache::take_events(the_cache());
  EXPECT_EQ(cache::counts(the_cache()).listings, 0u);
  EXPECT_EQ(cache::counts(the_cache()).listing_watches, 0u);
  EXPECT_EQ(kernel_watches(), cache_watches());

  // Changed while being made (through the other name): not kept.
  std::string folder = root_ + "/l";
  cache::ListingBuild* b = cache::begin_listing(the_cache(), folder.c_str(), "/", 1);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(watch_row(b, "l", "a.txt"));
  cache::add_listing_row(b, "r", 1, false);
  std::ofstream(other.at("a.txt"), std::ios::app) << "more";
  cache::take_events(the_cache());
  cache::end_listing(b, true);
  EXPECT_EQ(cache::listing(the_cache(), folder.c_str(), "/", 1), nullptr);
  EXPECT_EQ(cache::counts(the_cache()).listing_watches, 0u);
  EXPECT_EQ(kernel_watches(), cache_watches());

  // One more file than the bound: the last one's row is asked each time.
  std::vector<std::string> names;
  for (size_t i = 0; i <= cache::kMaxListingWatches; ++i) {
    names.push_back("f" + std::to_string(i));
    int fd = open((root_ + "/many/" + names.back()).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
      fs::create_directories(root_ + "/many");
      fd = open((root_ + "/many/" + names.back()).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    }
    ASSERT_GE(fd, 0);
    close(fd);
  }
  b = cache::begin_listing(the_cache(), (root_ + "/many").c_str(), "/", 1);
  ASSERT_NE(b, nullptr);
  size_t watched = 0;
  for (const std::string& n : names) watched += watch_row(b, "many", n) ? 1 : 0;
  EXPECT_EQ(watched, cache::kMaxListingWatches);
  EXPECT_EQ(cache::counts(the_cache()).listing_watches, cache::kMaxListingWatches);
  cache::end_listing(b, false);
  EXPECT_EQ(cache::counts(the_cache()).listing_watches, 0u);
  EXPECT_EQ(kernel_watches(), cache_watches());
}

// Listings hold their folders, and folders are bounded: once more folders
// have been listed than the bound, the ones used least recently go with
// their listings, and a new folder's listing and entries are still kept.
TEST_F(FileCache, ListingMoreFoldersThanTheBoundStillKeepsNewOnes) {
  const size_t kListed = cache::kMaxFolders + 100;
  for (size_t i = 0; i < kListed; ++i) fs::create_directories(root_ + "/d" + std::to_string(i));
  size_t kept = 0;
  for (size_t i = 0; i < kListed; ++i) kept += list("d" + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(kept, kListed);
  EXPECT_LE(cache::counts(the_cache()).folders, cache::kMaxFolders);
  EXPECT_LT(cache::counts(the_cache()).listings, cache::kMaxFolders);
  EXPECT_EQ(kernel_watches(), cache_watches());
  // The most recent are kept, the first ones went.
  EXPECT_NE(cache::listing(the_cache(), (root_ + "/d" + std::to_string(kListed - 1)).c_str(), "/", 1), nullptr);
  EXPECT_EQ(cache::listing(the_cache(), (root_ + "/d0").c_str(), "/", 1), nullptr);
  // One asked again is the newest again, and stays while new ones come.
  ASSERT_NE(cache::listing(the_cache(), (root_ + "/d" + std::to_string(kListed - 900)).c_str(), "/", 1), nullptr);
  write("new/x.txt", "x");
  ASSERT_EQ(ask("new/x.txt"), 0);
  EXPECT_EQ(cache::counts(the_cache()).entries, 1u);
  EXPECT_TRUE(list("new"));
  EXPECT_NE(cache::listing(the_cache(), (root_ + "/d" + std::to_string(kListed - 900)).c_str(), "/", 1), nullptr);
  EXPECT_EQ(kernel_watches(), cache_watches());
}

// Listings being made count in the listings' bound with the kept ones: one
// at a time for a folder, kept ones go (least recently used first) to make
// room, and a build finds no room only when builds fill the bound.
TEST_F(FileCache, ListingsBeingMadeCountInTheBound) {
  fs::create_directories(root_ + "/one");
  std::string one = root_ + "/one";
  cache::ListingBuild* first = cache::begin_listing(the_cache(), one.c_str(), "/", 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(cache::begin_listing(the_cache(), one.c_str(), "/", 1), nullptr);  // one is being made
  cache::end_listing(first, false);
  EXPECT_EQ(cache::counts(the_cache()).builds, 0u);

  // Rows of 4 KiB: 100 per listing, a little over 400 KiB each.
  const std::string row(4096, 'r');
  auto fill = [&](cache::ListingBuild* b) {
    for (int i = 0; i < 100; ++i) cache::add_listing_row(b, row.data(), row.size(), false);
  };
  auto bound_holds = [] {
    cache::Counts c = cache::counts(the_cache());
    return c.listing_bytes + c.build_bytes <= cache::kMaxListingBytes;
  };
  // Kept listings past the bound: the oldest went for the newest.
  for (int i = 0; i < 30; ++i) {
    std::string f = root_ + "/k" + std::to_string(i);
    fs::create_directories(f);
    cache::ListingBuild* b = cache::begin_listing(the_cache(), f.c_str(), "/", 1);
    ASSERT_NE(b, nullptr);
    fill(b);
    cache::end_listing(b, true);
    ASSERT_TRUE(bound_holds());
    EXPECT_NE(cache::listing(the_cache(), f.c_str(), "/", 1), nullptr) << i;
  }
  EXPECT_EQ(cache::listing(the_cache(), (root_ + "/k0").c_str(), "/", 1), nullptr);
  // Builds held open (slow readers): each takes room from the kept ones,
  // and once builds alone fill the bound the next is not kept.
  std::vector<cache::ListingBuild*> open;
  for (int i = 0; i < 30; ++i) {
    std::string f = root_ + "/b" + std::to_string(i);
    fs::create_directories(f);
    cache::ListingBuild* b = cache::begin_listing(the_cache(), f.c_str(), "/", 1);
    ASSERT_NE(b, nullptr);
    fill(b);
    ASSERT_TRUE(bound_holds());
    open.push_back(b);
  }
  EXPECT_EQ(cache::counts(the_cache()).listings, 0u);
  EXPECT_GT(cache::counts(the_cache()).build_bytes, cache::kMaxListingBytes / 2);
  for (cache::ListingBuild* b : open) cache::end_listing(b, true);
  EXPECT_TRUE(bound_holds());
  EXPECT_GT(cache::counts(the_cache()).listings, 0u);
  EXPECT_LT(cache::counts(the_cache()).listings, 30u);
  EXPECT_EQ(cache::counts(the_cache()).build_bytes, 0u);
}

}  // namespace
