// The file cache's bounds and its watches: however many distinct paths are
// asked, it holds at most its bounds, and every watch it made goes when the
// entries that needed it go. The answers it gives after changes are the
// end-to-end tests' part (tests/e2e/file_cache_test.cc).
#include "tornel/core/fs_cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace cache = tornel::fs_cache;

// The watches the kernel holds for the cache's descriptor, as
// /proc/self/fdinfo lists them.
size_t kernel_watches() {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(cache::events_fd()));
  size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("inotify wd:", 0) == 0) ++n;
  return n;
}

// What the kernel's watch of a folder reports (its mask), found by the
// folder's inode in /proc/self/fdinfo; 0 when the folder is not watched.
unsigned long watch_mask(const std::string& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return 0;
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(cache::events_fd()));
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
    cache::start(true);
    ASSERT_TRUE(cache::active());
  }
  void TearDown() override {
    cache::stop();
    fs::remove_all(root_);
  }
  void write(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel, std::ios::binary) << bytes;
  }
  int ask(const std::string& rel, tornel::platform::FileInfo* info = nullptr) {
    tornel::platform::FileInfo st;
    int r = cache::stat((root_ + "/" + rel).c_str(), info ? info : &st);
    return r == 0 ? 0 : errno;
  }
  std::string root_;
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
    cache::Counts c = cache::counts();
    most_entries = std::max(most_entries, c.entries);
    most_folders = std::max(most_folders, c.folders);
  }
  EXPECT_LE(most_entries, cache::kMaxEntries);
  EXPECT_LE(most_folders, cache::kMaxFolders);
  // The bound was reached, and old entries went to make room: each folder's
  // watch went with the last of its entries.
  EXPECT_GE(most_entries, cache::kMaxEntries - 1);
  EXPECT_EQ(kernel_watches(), cache::counts().folders);
  EXPECT_LT(cache::counts().folders, 400u);

  // Bytes are bounded too: every file's contents offered, more than the
  // bound in all.
  size_t most_bytes = 0;
  for (int f = 0; f < kFolders; f += 3) {
    std::string rel = "d" + std::to_string(f) + "/n0";
    ASSERT_EQ(ask(rel), 0);
    cache::keep_bytes((root_ + "/" + rel).c_str(), contents.data(), contents.size());
    most_bytes = std::max(most_bytes, cache::counts().bytes);
  }
  EXPECT_LE(most_bytes, cache::kMaxTotalBytes);
  EXPECT_GT(most_bytes, cache::kMaxTotalBytes - cache::kMaxFileBytes);

  // Removing the folders reports every entry changed: nothing is left,
  // and no watch.
  fs::remove_all(root_);
  fs::create_directories(root_);
  cache::take_events();
  EXPECT_EQ(cache::counts().entries, 0u);
  EXPECT_EQ(cache::counts().folders, 0u);
  EXPECT_EQ(cache::counts().bytes, 0u);
  EXPECT_EQ(kernel_watches(), 0u);
}

TEST_F(FileCache, AFolderRenamedAnywhereAboveDropsWhatIsBelow) {
  write("p/q/r/x.txt", "x");
  ASSERT_EQ(ask("p/q/r/x.txt"), 0);
  EXPECT_EQ(cache::counts().entries, 1u);
  ASSERT_EQ(rename((root_ + "/p").c_str(), (root_ + "/p2").c_str()), 0);
  cache::take_events();
  EXPECT_EQ(cache::counts().entries, 0u);
  // The moved folders' watches went with them.
  EXPECT_EQ(kernel_watches(), cache::counts().folders);
  EXPECT_EQ(ask("p/q/r/x.txt"), ENOENT);
  EXPECT_EQ(ask("p2/q/r/x.txt"), 0);
  EXPECT_EQ(kernel_watches(), cache::counts().folders);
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
  EXPECT_EQ(kernel_watches(), cache::counts().folders);
  uint64_t before = st.inode;
  write("top/b.txt", "two");
  std::ofstream(root_ + "/top/b.txt", std::ios::binary | std::ios::app) << "!";
  cache::take_events();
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
  EXPECT_EQ(kernel_watches(), cache::counts().folders);
}

TEST_F(FileCache, LinksAndFilesWithOtherNamesAreAskedEveryTime) {
  write("d/real.txt", "real");
  write("d/shared.txt", "shared");
  ASSERT_EQ(symlink("real.txt", (root_ + "/d/link.txt").c_str()), 0);
  ASSERT_EQ(symlink("d", (root_ + "/dl").c_str()), 0);
  ASSERT_EQ(link((root_ + "/d/shared.txt").c_str(), (root_ + "/other.txt").c_str()), 0);
  tornel::platform::FileInfo st;
  ASSERT_EQ(ask("d/link.txt", &st), 0);
  EXPECT_EQ(st.size, 4u);  // the target's status
  ASSERT_EQ(ask("dl/real.txt"), 0);
  ASSERT_EQ(ask("d/shared.txt"), 0);
  EXPECT_EQ(cache::counts().entries, 0u);
  // Nothing kept, and no watch is left for them either.
  EXPECT_EQ(kernel_watches(), cache::counts().folders);
  ASSERT_EQ(ask("d/real.txt"), 0);
  EXPECT_EQ(cache::counts().entries, 1u);
}

// A folder above one whose listing is being made (a slow reader's) is
// renamed: everything below goes, the build is not kept, and the folder
// it holds is not used for its old path, which now names another.
TEST_F(FileCache, AFolderAboveAListingBeingMadeRenamed) {
  write("a/b/x.txt", "x");
  std::string folder = root_ + "/a/b";
  cache::ListingBuild* b = cache::begin_listing(folder.c_str(), "/", 1);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(ask("a/b/x.txt"), 0);
  ASSERT_EQ(rename((root_ + "/a").c_str(), (root_ + "/a2").c_str()), 0);
  write("a/b/y.txt", "y");  // the old path, another folder
  cache::take_events();
  EXPECT_EQ(cache::counts().entries, 0u);
  EXPECT_EQ(ask("a/b/x.txt"), ENOENT);
  EXPECT_EQ(ask("a/b/y.txt"), 0);
  write("a/b/x.txt", "new");
  tornel::platform::FileInfo st;
  ASSERT_EQ(ask("a/b/x.txt", &st), 0);
  EXPECT_EQ(st.size, 3u);
  cache::add_listing_row(b, "r", 1, true);
  cache::end_listing(b, true);
  EXPECT_EQ(cache::listing(folder.c_str(), "/", 1), nullptr);
  EXPECT_EQ(kernel_watches(), cache::counts().folders);
  // Once the build has gone, the path is remembered again.
  ASSERT_EQ(ask("a/b/x.txt"), 0);
  EXPECT_GE(cache::counts().entries, 1u);
}

}  // namespace
