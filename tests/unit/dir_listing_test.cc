#include "tornel/http/dir_listing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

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

}  // namespace
