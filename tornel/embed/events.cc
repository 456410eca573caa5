// Server-Sent Events (the HTML standard's event stream): one event, or a
// comment, written whole into a stream's buffer.
#include <cstring>

#include "tornel/tornel.h"

namespace tornel {

namespace {

// Puts texts at buf while they fit in len bytes, and counts what all of
// them need, so that an event is written whole or not at all.
struct EventOut {
  char* buf;
  size_t len;
  size_t need = 0;
  void add(const char* s, size_t n) {
    if (need + n <= len) memcpy(buf + need, s, n);
    need += n;
  }
  void add(const char* s) { add(s, strlen(s)); }
  // What was written: its length, or 0 when it did not fit.
  int result() const { return need <= len ? static_cast<int>(need) : 0; }
};

bool one_line(const char* s) { return !s || !strpbrk(s, "\r\n"); }

}  // namespace

extern "C" int tornel_sse_event(char* buf, int len, const char* event, const char* id, const char* data) {
  if (!one_line(event) || !one_line(id)) return -1;
  if (!buf || len <= 0) return 0;
  EventOut out{buf, static_cast<size_t>(len)};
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
  // Each line of the data is a data line of its own; the client joins them
  // with "\n". A CR LF, a LF or a CR alone ends a line, as the client reads
  // them, so no line end of the data can end a field early.
  for (const char* p = data; p;) {
    size_t n = strcspn(p, "\r\n");
    out.add("data: ");
    out.add(p, n);
    out.add("\n");
    if (p[n] == '\0') break;
    p += n + (p[n] == '\r' && p[n + 1] == '\n' ? 2 : 1);
  }
  out.add("\n");
  return out.result();
}

extern "C" int tornel_sse_comment(char* buf, int len, const char* text) {
  if (!one_line(text)) return -1;
  if (!buf || len <= 0) return 0;
  EventOut out{buf, static_cast<size_t>(len)};
  out.add(text ? ": " : ":");
  if (text) out.add(text);
  out.add("\n\n");
  return out.result();
}

}  // namespace tornel
