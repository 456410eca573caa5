#include "tornel/files/dir_listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "tornel/platform/platform.h"

using namespace tornel;

namespace {

// The size column against printf itself: rounding ties (size % 256 == 128
// makes hundredths end in 5 exactly), widths past ten characters, and sizes
// past 2^53, which printf sees rounded to a double.
TEST(ListingColumns, SizeAgreesWithPrintf) {
  std::vector<uint64_t> sizes = {0,    1,    127,  128,  384,  640,         1023,        1024,
                                 1535, 1536, 5120, 10240, 1000000, 102400000000ULL, (1ULL << 53) - 1,
                                 1ULL << 53, (1ULL << 53) + 1, UINT64_MAX / 25, UINT64_MAX};
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; ++i) sizes.push_back(rng() >> (rng() % 64));
  for (uint64_t v = 0; v < 4096; ++v) sizes.push_back(v);
  for (uint64_t size : sizes) {
    char want[64], got[64];
    snprintf(want, sizeof want, "%10.2f kB", static_cast<double>(size) / 1024.0);
    ASSERT_STREQ(format_listing_size(size, got, sizeof got), want) << "size " << size;
  }
}

// The date column against strftime of localtime, in zones with and without
// summer time and with a half-hour offset; each time asked twice, the
// second answer coming from what the first kept. (What is kept is only ever
// the last time asked, and each zone's list starts with times the previous
// zone's random last one is not.)
TEST(ListingColumns, TimeAgreesWithStrftime) {
  const char* zones[] = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "<+0530>-5:30",
                         "EST5EDT,M3.2.0,M11.1.0"};
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int64_t> any(-30000000000LL, 250000000000LL);
  const char* saved = getenv("TZ");
  std::string old = saved ? saved : "";
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    std::vector<int64_t> times = {0, 1711846799, 1711846800, 1729990800, 2147483647};
    for (int i = 0; i < 5000; ++i) times.push_back(any(rng));
    for (int64_t t : times) {
      time_t tt = static_cast<time_t>(t);
      struct tm tm {};
      char want[64] = "-";
      if (localtime_r(&tt, &tm)) strftime(want, sizeof want, "%d-%b-%Y %H:%M", &tm);
      char got[64];
      ASSERT_STREQ(format_listing_time(t, got, sizeof got), want) << "t = " << t;
      ASSERT_STREQ(format_listing_time(t, got, sizeof got), want) << "t = " << t << ", again";
    }
  }
  if (saved)
    setenv("TZ", old.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// An entry's status comes from the folder the enumeration opened, by the
// entry's name: a folder renamed meanwhile, with another in its place under
// the old name, still gives its own entries.
TEST(ListingLookup, EntriesOfTheOpenFolder) {
  namespace pf = tornel::platform;
  char tmpl[] = "/tmp/tornel-listing-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string top = tmpl, listed = top + "/d", moved = top + "/moved";
  ASSERT_EQ(mkdir(listed.c_str(), 0755), 0);
  auto write = [](const std::string& path, size_t size) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(std::string(size, 'x').c_str(), f);
    fclose(f);
  };
  write(listed + "/a", 5);
  ASSERT_EQ(mkdir((listed + "/s").c_str(), 0755), 0);
  ASSERT_EQ(symlink("a", (listed + "/to_a").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/target", (listed + "/dangling").c_str()), 0);

  pf::FindData data;
  intptr_t h = pf::find_first((listed + "/*").c_str(), &data);
  ASSERT_GE(h, 0);
  ASSERT_EQ(rename(listed.c_str(), moved.c_str()), 0);
  ASSERT_EQ(mkdir(listed.c_str(), 0755), 0);
  write(listed + "/a", 9);

  struct Case {
    const char* name;
    int want;  // 0, or the errno of a failure
    bool is_dir;
    uint64_t size;
  } cases[] = {
      {"a", 0, false, 5},
      {"to_a", 0, false, 5},  // a link is followed
      {"s", 0, true, 0},
      {"..", 0, true, 0},
      {"dangling", ENOENT, false, 0},
      {"missing", ENOENT, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pf::FileInfo info;
    errno = 0;
    int r = pf::find_status(h, c.name, &info);
    if (c.want != 0) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(errno, c.want);
      continue;
    }
    ASSERT_EQ(r, 0);
    EXPECT_EQ(info.is_dir, c.is_dir);
    if (!c.is_dir) {
      EXPECT_EQ(info.size, c.size);
    }
  }
  EXPECT_EQ(pf::find_close(h), 0);
  // No enumeration: the handle of a failed start.
  pf::FileInfo info;
  EXPECT_EQ(pf::find_status(-1, "a", &info), -1);
  EXPECT_EQ(errno, EBADF);

  for (const std::string& d : {moved, listed}) {
    for (const char* f : {"/a", "/to_a", "/dangling"}) unlink((d + f).c_str());
    rmdir((d + "/s").c_str());
    rmdir(d.c_str());
  }
  rmdir(top.c_str());
}

}  // namespace
