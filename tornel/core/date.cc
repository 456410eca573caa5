#include "tornel/core/date.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "tornel/core/text.h"
#include "tornel/platform/platform.h"

namespace tornel {

static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* month_abbrev(int index) { return kMonths[index]; }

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

// The civil date of a day count from 1970-01-01 (proleptic Gregorian).
static void civil_from_days(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);  // 1..12
  *y = yoe + era * 400 + (*m <= 2);
}

static char* format_http_date_uncached(int64_t t, char* out, size_t size);

static char* put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

char* format_http_date(int64_t t, char* out, size_t size, DateMemo* memo) {
  // A reply asks for the time now and for its file's time, and the next
  // reply mostly asks for the same two: both are kept, as written.
  if (memo && size >= sizeof memo->recent[0].text) {
    auto& recent = memo->recent;
    for (const auto& r : recent)
      if (r.t == t && r.text[0] != '\0') return static_cast<char*>(memcpy(out, r.text, sizeof r.text));
    format_http_date_uncached(t, out, size);
    if (strlen(out) != sizeof recent[0].text - 1) return out;  // only the common form is kept
    auto& slot = recent[memo->next_slot++ % 2];
    slot.t = t;
    memcpy(slot.text, out, sizeof slot.text);
    slot.text[sizeof slot.text - 1] = '\0';
    return out;
  }
  return format_http_date_uncached(t, out, size);
}

static char* format_http_date_uncached(int64_t t, char* out, size_t size) {
  // Every reply carries one or two of these: written by hand, as strftime
  // would in the "C" locale, for the four-digit years every real clock and
  // file time has. Anything else takes the library's way below.
  static const char kDays[7][4] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  constexpr int64_t kFirst = -30610224000LL;  // 1000-01-01 00:00:00
  constexpr int64_t kEnd = 253402300800LL;    // 10000-01-01 00:00:00
  if (t >= kFirst && t < kEnd && size >= 30) {
    int64_t days = (t >= 0 ? t : t - 86399) / 86400;
    int64_t secs = t - days * 86400;
    int64_t year;
    int month, day;
    civil_from_days(days, &year, &month, &day);
    char* p = out;
    memcpy(p, kDays[((days % 7) + 7) % 7], 3);
    p[3] = ',';
    p[4] = ' ';
    p = put2(p + 5, day);
    *p++ = ' ';
    memcpy(p, kMonths[month - 1], 3);
    p[3] = ' ';
    p = put2(p + 4, static_cast<int>(year / 100));
    p = put2(p, static_cast<int>(year % 100));
    *p++ = ' ';
    p = put2(p, static_cast<int>(secs / 3600));
    *p++ = ':';
    p = put2(p, static_cast<int>(secs / 60 % 60));
    *p++ = ':';
    p = put2(p, static_cast<int>(secs % 60));
    memcpy(p, " GMT", 5);
    return out;
  }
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

}  // namespace tornel
