#include "tornel/http/date.h"

#include <cstdio>
#include <ctime>

#include "tornel/http/text.h"
#include "tornel/platform/platform.h"

static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int month_index(const char* text) {
  for (int i = 0; i < 12; ++i)
    if (casecmp(text, kMonths[i]) == 0) return i;
  return -1;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian); any
// month and day, out-of-range values roll over as mktime would.
static int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y += m / 12;
  m %= 12;
  if (m < 0) {
    m += 12;
    --y;
  }
  // m is now 0..11 (January = 0). Shift so that March starts the year.
  int64_t mm = m + 1;
  y -= mm <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (mm + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t parse_date(const char* text) {
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  char month[4] = "";
  struct tm tm{};
  bool read = sscanf(text, "%d/%3s/%d %d:%d:%d", &day, month, &year, &hour, &minute, &second) == 6 ||
              sscanf(text, "%d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second) == 6 ||
              sscanf(text, "%*3s, %d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute,
                     &second) == 6 ||
              sscanf(text, "%d-%3s-%d %d:%d:%d", &day, month, &year, &hour, &minute, &second) == 6;
  if (read && month_index(month) != -1) {
    tm.tm_mday = day;
    tm.tm_mon = month_index(month);
    tm.tm_year = year;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
  }
  if (tm.tm_year > 1900)
    tm.tm_year -= 1900;
  else if (tm.tm_year < 70)
    tm.tm_year += 100;

  int64_t days = days_from_civil(1900 + static_cast<int64_t>(tm.tm_year), tm.tm_mon, 1) + tm.tm_mday - 1;
  int64_t t = days * 86400 + static_cast<int64_t>(tm.tm_hour) * 3600 +
              static_cast<int64_t>(tm.tm_min) * 60 + tm.tm_sec;
  if (t < 0 || t > 0x7fffffffLL) return -1;
  return t;
}

char* format_http_date(int64_t t, char* out, size_t size) {
  struct tm tm{};
  out[0] = '\0';
  // strftime's %a and %b follow the locale, which this program never changes
  // from "C": the English names HTTP requires.
  if (tornel::platform::break_down(t, false, &tm)) strftime(out, size, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return out;
}

char* format_log_time(int64_t t, char* out, size_t size) {
  struct tm tm{};
  out[0] = '\0';
  if (tornel::platform::break_down(t, true, &tm)) strftime(out, size, "%d/%b/%Y %H:%M:%S", &tm);
  return out;
}
