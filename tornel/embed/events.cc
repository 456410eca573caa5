// Server-Sent Events (the HTML standard's event stream): one event, or a
// comment, written whole into a stream's buffer.
#include <cstring>

#include "tornel/tornel.h"

namespace tornel {

namespace {

// Counts what an event needs, or writes it: an event is written whole or
// not at all, so it is made twice, first counted, then written where it
// fits.
struct EventOut {
  char* buf;  // null while counting
  size_t need = 0;
  void add(const char* s, size_t n) {
    if (buf) memcpy(buf + need, s, n);
    need += n;
  }
  void add(const char* s) { add(s, strlen(s)); }
};

bool one_line(const char* s) { return !s || !strpbrk(s, "\r\n"); }

// Runs make(out) to count, and again to write when it fits in len bytes:
// the bytes written, or 0.
template <class Make>
int write_whole(char* buf, int len, Make make) {
  EventOut count{nullptr};
  make(count);
  if (!buf || len <= 0 || count.need > static_cast<size_t>(len)) return 0;
  EventOut out{buf};
  make(out);
  return static_cast<int>(out.need);
}

}  // namespace

extern "C" int tornel_sse_event(char* buf, int len, const char* event, const char* id, const char* data) {
  if (!one_line(event) || !one_line(id)) return -1;
  return write_whole(buf, len, [&](EventOut& out) {
    if (event) {
      out.add("event: ");
      out.add(event);
      out.add("\n");
    }
    if (id) {
      out.add("id: ");
      out.add(id);
      out.add("\n");
    }
    // Each line of the data is a data line of its own; the client joins
    // them with "\n". A CR LF, a LF or a CR alone ends a line, as the client
    // reads them, so no line end of the data can end a field early.
    for (const char* p = data; p;) {
      size_t n = strcspn(p, "\r\n");
      out.add("data: ");
      out.add(p, n);
      out.add("\n");
      if (p[n] == '\0') break;
      p += n + (p[n] == '\r' && p[n + 1] == '\n' ? 2 : 1);
    }
    out.add("\n");
  });
}

extern "C" int tornel_sse_comment(char* buf, int len, const char* text) {
  if (!one_line(text)) return -1;
  return write_whole(buf, len, [&](EventOut& out) {
    out.add(text ? ": " : ":");
    if (text) out.add(text);
    out.add("\n\n");
  });
}

}  // namespace tornel
