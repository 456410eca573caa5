// HTTP dates: reading the forms clients send, and writing RFC 1123 dates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tornel {

// Seconds since the epoch of a date text read as GMT; -1 when it lies
// outside the signed 32-bit range. A text in no known form reads as
// 31 December 1999, 00:00 GMT.
int64_t parse_date(const char* text);

// 0 to 11 for "Jan" to "Dec" (any case, whole text), else -1.
int month_index(const char* text);

// "Jan" to "Dec" for 0 to 11, the English names HTTP and the listings use.
const char* month_abbrev(int index);

// The last texts of dates a loop wrote, kept as written: a reply asks for
// the time now and for its file's time, and the next reply mostly asks for
// the same two (format_http_date); files made together share their time
// (files/dir_listing.h's format_listing_time).
struct DateMemo {
  struct {
    int64_t t = -1;
    char text[30] = "";
  } recent[2];
  unsigned next_slot = 0;
  int64_t listing_time = 0;
  char listing_text[32] = "";
};

// "%a, %d %b %Y %H:%M:%S GMT" of t into out; returns out. With a memo the
// text is kept there, and taken from there when it was.
char* format_http_date(int64_t t, char* out, size_t size, DateMemo* memo = nullptr);

// "%d/%b/%Y %H:%M:%S" of t in local time into out; returns out.
char* format_log_time(int64_t t, char* out, size_t size);

}  // namespace tornel
