// What a handler reads of its request: the method, the path, the query,
// the header lines, the body and the client's address.
#include "tornel/embed/request_view.h"

#include <cstdlib>
#include <cstring>

#include "tornel/core/connection.h"
#include "tornel/core/text.h"
#include "tornel/http/body.h"
#include "tornel/http/header_line.h"

namespace pf = tornel::platform;

namespace tornel {

bool keep_head_lines(Connection* c) {
  if (c->req.head_copy) return true;
  uint32_t from = c->req.headers_at, to = static_cast<uint32_t>(c->req.reqlen);
  bool lines = c->remote.buf && c->req.reqlen > 0 && from <= to;
  c->req.head_copy.reset(lines ? copy_prefix(c->remote.buf + from, to - from) : strdup(""));
  return static_cast<bool>(c->req.head_copy);
}

namespace {

// The header lines of the request being answered, NUL-terminated: the copy
// when one was made, else where they lie in `remote`.
const char* head_lines(const Connection* c) {
  if (c->req.head_copy) return c->req.head_copy.get();
  if (!c->remote.buf || c->req.reqlen <= 0) return "";
  return c->remote.buf + c->req.headers_at;
}

// Where a header line's name and value start in the table.
struct HeaderEntry {
  const char* name;
  const char* value;
};

const HeaderEntry* header_entries(const Connection* c) {
  return reinterpret_cast<const HeaderEntry*>(c->req.header_table.get());
}

// Reads the header lines once, with the one line reader the parser uses,
// into one block: an entry for each line, then the lines' texts as
// "name NUL value NUL" pairs. A line without a colon is no header. With
// the entries, any line is found at once, so that a handler that reads
// every line by its number costs what the lines are, however many.
bool make_header_table(Connection* c) {
  if (c->req.header_count >= 0) return true;
  const char* text = head_lines(c);
  size_t count = 0, bytes = 0;
  for (const char* line = text; !at_empty_line(line);) {
    HeaderLine h;
    line = read_header_line(line, nullptr, &h);
    if (!h.value) continue;
    ++count;
    bytes += h.name_len + h.value_len + 2;
  }
  size_t entries = count * sizeof(HeaderEntry);
  HeapText table(static_cast<char*>(std::malloc(entries + bytes + 1)));
  if (!table) return false;
  auto* entry = reinterpret_cast<HeaderEntry*>(table.get());
  char* out = table.get() + entries;
  for (const char* line = text; !at_empty_line(line);) {
    HeaderLine h;
    line = read_header_line(line, nullptr, &h);
    if (!h.value) continue;
    entry->name = out;
    memcpy(out, h.name, h.name_len);
    out += h.name_len;
    *out++ = '\0';
    entry->value = out;
    memcpy(out, h.value, h.value_len);
    out += h.value_len;
    *out++ = '\0';
    ++entry;
  }
  c->req.header_table = std::move(table);
  c->req.header_count = static_cast<int>(count);
  return true;
}

}  // namespace

extern "C" const char* tornel_method(::Connection* handle) { return record_of(handle)->req.method_name; }

extern "C" const char* tornel_path(::Connection* handle) {
  const char* uri = record_of(handle)->req.uri.get();
  return uri ? uri : "";
}

extern "C" const char* tornel_query(::Connection* handle) {
  // The URI as received, not the query text that tornel_get_var decodes in
  // place.
  const char* uri = record_of(handle)->req.saved_uri.get();
  const char* q = uri ? strchr(uri, '?') : nullptr;
  return q ? q + 1 : "";
}

extern "C" int tornel_header_at(::Connection* handle, int index, const char** name, const char** value) {
  Connection* c = record_of(handle);
  if (index < 0 || !make_header_table(c) || index >= c->req.header_count) return -1;
  const HeaderEntry& e = header_entries(c)[index];
  if (name) *name = e.name;
  if (value) *value = e.value;
  return 0;
}

extern "C" const char* tornel_header(::Connection* handle, const char* name) {
  Connection* c = record_of(handle);
  if (!name || !make_header_table(c)) return nullptr;
  const HeaderEntry* e = header_entries(c);
  for (int i = 0; i < c->req.header_count; ++i)
    if (casecmp(e[i].name, name) == 0) return e[i].value;
  return nullptr;
}

extern "C" const char* tornel_body(::Connection* handle, size_t* len) {
  Connection* c = record_of(handle);
  const char* text = has_body(c->req) && c->req.body_taken == c->req.content_length ? body_text(c) : nullptr;
  if (len) *len = text ? c->req.content_length : 0;
  return text;
}

extern "C" const char* tornel_remote_addr(::Connection* handle) {
  // The request's own text: handlers of several threads may ask at once.
  Connection* c = record_of(handle);
  if (!c->req.remote_text) {
    c->req.remote_text.reset(static_cast<char*>(std::malloc(pf::kPeerTextSize)));
    if (!c->req.remote_text) return "";
    pf::format_peer(c->peer, c->req.remote_text.get(), pf::kPeerTextSize);
  }
  return c->req.remote_text.get();
}

}  // namespace tornel
