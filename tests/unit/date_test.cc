#include "tornel/http/date.h"

#include <gtest/gtest.h>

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

}  // namespace
