#include "tornel/core/date.h"

#include <gtest/gtest.h>

#include <ctime>
#include <random>

using namespace tornel;

namespace {

TEST(Date, ParsesTheFormsClientsSend) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"06 Nov 1994 08:49:37 GMT", 784111777},
      {"06/Nov/1994 08:49:37", 784111777},
      {"06-Nov-94 08:49:37", 784111777},
      {"06-nov-1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 946598400},  // no pattern: 31 Dec 1999
      {"garbage", 946598400},
      {"06 Sept 1994 08:49:37", 946598400},           // "Sep" then "t": no match
      {"01 Jan 05 00:00:00", 1104537600},             // two-digit years below 70: 20xx
      {"01 Jan 2005 00:00:00", 1104537600},
      {"01 Jan 1970 00:00:00", 0},
      {"31 Dec 1969 23:59:59", -1},                    // before the epoch
      {"19 Jan 2038 03:14:07", 2147483647},
      {"19 Jan 2038 03:14:08", -1},                    // past signed 32 bits
      {"00 Mar 2000 00:00:00", 951782400},             // day 0: last day of February
      {"28 Feb 2000 23:60:00", 951782400},             // minute 60 rolls over
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_date(c.in), c.want);
  }
}

TEST(Date, MonthNames) {
  EXPECT_EQ(month_index("Jan"), 0);
  EXPECT_EQ(month_index("dec"), 11);
  EXPECT_EQ(month_index("Sept"), -1);
  EXPECT_EQ(month_index(""), -1);
}

TEST(Date, HttpDateRoundTrips) {
  char buf[64];
  EXPECT_STREQ(format_http_date(784111777, buf, sizeof buf), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_date(buf), 784111777);
}

// The hand-written formatter against the C library's gmtime and strftime:
// leap days, century years, the edges of its four-digit range and times
// before 1970, then a spread of random times from year 1000 to 9999.
TEST(Date, HttpDateAgreesWithTheCLibrary) {
  std::vector<int64_t> times = {0,           -1,          86399,       86400,        951782400,
                                951868799,   4107542400,  4107628799,  -30610224000, -30610224001,
                                253402300799, 253402300800, 2147483647, 1798761599,  -2208988800};
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int64_t> any(-30610224000LL, 253402300799LL);
  for (int i = 0; i < 20000; ++i) times.push_back(any(rng));
  for (int64_t t : times) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    char want[64];
    strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    char got[64];
    ASSERT_STREQ(format_http_date(t, got, sizeof got), want) << "t = " << t;
    // Asked again, as the next reply would, after another time in between.
    format_http_date(t + 1, got, sizeof got);
    ASSERT_STREQ(format_http_date(t, got, sizeof got), want) << "t = " << t << ", again";
  }
}

}  // namespace
