// Handlers' answers coded on their way out. Only answers whose head leaves
// their coding to the server qualify: one with a Content-Encoding or a
// Transfer-Encoding of its own, a 206 (a range of the identity bytes), or
// a status without a body goes as written.
#include "tornel/embed/coded_answer.h"

#include <cstdlib>
#include <cstring>

#include "tornel/core/connection.h"
#include "tornel/core/options.h"
#include "tornel/core/text.h"
#include "tornel/http/header_line.h"
#include "tornel/http/keep_alive.h"
#include "tornel/tornel.h"

namespace tornel {

namespace {

bool status_codable(int status) { return status >= 200 && status != 204 && status != 206 && status != 304; }

// What a head's lines (from `from` to its empty line, or `end`) say of its
// coding: the Content-Type value, where the Content-Length line lies, and
// whether it codes or frames its body itself.
struct HeadFacts {
  const char* type = nullptr;
  size_t type_len = 0;
  const char* length_line = nullptr;  // the Content-Length line, through its line end
  size_t length_line_len = 0;
  bool has_length = false;
  uint64_t length = 0;
  bool own_coding = false;            // Content-Encoding or Transfer-Encoding
};

HeadFacts read_head(const char* from, const char* end) {
  HeadFacts f;
  for (const char* line = from; line < end && !(*line == '\n' || (line[0] == '\r' && line + 1 < end && line[1] == '\n'));) {
    HeaderLine h;
    const char* next = read_header_line(line, end, &h);
    if (h.value) {
      if (h.name_len == 12 && same_folded(h.name, "Content-Type")) {
        f.type = h.value;
        f.type_len = h.value_len;
      } else if (h.name_len == 14 && same_folded(h.name, "Content-Length")) {
        f.length_line = line;
        f.length_line_len = static_cast<size_t>(next - line);
        f.has_length = true;
        f.length = 0;
        for (size_t i = 0; i < h.value_len && h.value[i] >= '0' && h.value[i] <= '9'; ++i)
          f.length = f.length * 10 + static_cast<uint64_t>(h.value[i] - '0');
      } else if ((h.name_len == 16 && same_folded(h.name, "Content-Encoding")) ||
                 (h.name_len == 17 && same_folded(h.name, "Transfer-Encoding"))) {
        f.own_coding = true;
      }
    }
    if (next == line) break;
    line = next;
  }
  return f;
}

// The lines after the status line of the head in `local`.
const char* first_line_after_status(const Connection* c) {
  const char* eol = static_cast<const char*>(memchr(c->local.buf, '\n', c->resp.header_length));
  return eol ? eol + 1 : c->local.buf + c->resp.header_length;
}

// Replaces `cut` bytes at `at` in `local` (within the head) by `len` bytes
// of `text`; false when `local` has no room.
bool splice_head(Connection* c, char* at, size_t cut, const char* text, size_t len) {
  size_t grow = len > cut ? len - cut : 0;
  if (c->local.nread + grow > kIoBufferSize) return false;
  char* tail = at + cut;
  size_t tail_len = static_cast<size_t>(c->local.buf + c->local.nread - tail);
  memmove(at + len, tail, tail_len);
  memcpy(at, text, len);
  c->local.nread = static_cast<uint32_t>(c->local.nread + len - cut);
  c->resp.header_length = static_cast<uint32_t>(c->resp.header_length + len - cut);
  return true;
}

void free_body(CodedBody* b) { free_coded_body(b); }

}  // namespace

bool code_framed_body(Connection* c, int status, const char* headers, const void* body, size_t len,
                      Encoder* encoder, char lines[64]) {
  lines[0] = '\0';
  if (!status_codable(status) || !headers) return false;
  HeadFacts f = read_head(headers, headers + strlen(headers));
  if (f.own_coding || !f.type) return false;
  unsigned offered = answer_codings(c, f.type, f.type_len, len);
  if (offered == 0) return false;
  Coding k = accepted_codings(c).choose(offered & ~coding_bit(Coding::kIdentity));
  // Coded for HEAD too: its head tells the length the GET's would.
  if (k != Coding::kIdentity && !(encoder->start(k, len) && encoder->put(static_cast<const char*>(body), len, Encoder::kEnd)))
    k = Coding::kIdentity;  // no memory for it: the body goes as it is
  coding_lines(k, lines);
  return true;
}

void code_handler_answer(Connection* c) {
  if (c->resp.header_length == 0 || !status_codable(c->resp.status)) return;
  const char* lines_at = first_line_after_status(c);
  HeadFacts f = read_head(lines_at, c->local.buf + c->resp.header_length);
  if (f.own_coding || !f.type) return;
  // Only a body that is here whole can be coded: the one the head's length
  // tells, or, without one, all the handler wrote.
  const uint32_t body_len = c->local.nread - c->resp.header_length;
  if (f.has_length && f.length != body_len) return;
  unsigned offered = answer_codings(c, f.type, f.type_len, body_len);
  if (offered == 0) return;
  Coding k = accepted_codings(c).choose(offered & ~coding_bit(Coding::kIdentity));
  char lines[64];
  size_t lines_len = coding_lines(Coding::kIdentity, lines);
  Encoder encoder;
  if (k != Coding::kIdentity && encoder.start(k, body_len) &&
      encoder.put(c->local.buf + c->resp.header_length, body_len, Encoder::kEnd)) {
    // The new head: the lines without the old length, the coding's lines,
    // the coded length; then the coded body, when all of it fits.
    char length_line[48] = "";
    size_t length_len = 0;
    if (f.has_length) {
      TextOut t(length_line, sizeof length_line);
      t.add("Content-Length: ").add_uint(encoder.pending_size()).add("\r\n");
      length_len = t.length();
    }
    size_t coded_lines = coding_lines(k, lines);
    size_t head = c->resp.header_length - f.length_line_len + coded_lines + length_len;
    if (head + encoder.pending_size() <= kIoBufferSize) {
      c->local.nread = c->resp.header_length;  // the identity body goes
      if (f.length_line) splice_head(c, const_cast<char*>(f.length_line), f.length_line_len, "", 0);
      char both[112];
      memcpy(both, lines, coded_lines);
      memcpy(both + coded_lines, length_line, length_len);
      char* after_status = const_cast<char*>(first_line_after_status(c));
      splice_head(c, after_status, 0, both, coded_lines + length_len);
      memcpy(c->local.buf + c->local.nread, encoder.pending(), encoder.pending_size());
      c->local.nread += static_cast<uint32_t>(encoder.pending_size());
      return;
    }
  }
  // As written, with the Vary line: another client may get it coded.
  splice_head(c, const_cast<char*>(lines_at), 0, lines, lines_len);
}

void code_stream_head(Connection* c) {
  if (c->resp.header_length == 0 || !status_codable(c->resp.status)) return;
  const char* lines_at = first_line_after_status(c);
  HeadFacts f = read_head(lines_at, c->local.buf + c->resp.header_length);
  if (f.own_coding || !f.type) return;
  unsigned offered = answer_codings(c, f.type, f.type_len, f.has_length ? f.length : kUnknownLength);
  if (offered == 0) return;
  Coding k = accepted_codings(c).choose(offered & ~coding_bit(Coding::kIdentity));
  CodedBody* b = nullptr;
  if (k != Coding::kIdentity && c->req.method != kHead) {
    b = new_coded_body(k, f.has_length ? f.length : 0, false);
    if (!b) k = Coding::kIdentity;  // no memory for it: as written
  }
  char lines[64];
  size_t lines_len = coding_lines(k, lines);
  if (!splice_head(c, const_cast<char*>(lines_at), 0, lines, lines_len)) {
    free_coded_body(b);
    return;
  }
  if (k == Coding::kIdentity) return;
  // The coded length is not known: the body goes in chunks, or to the close.
  lines_at = first_line_after_status(c);
  f = read_head(lines_at, c->local.buf + c->resp.header_length);
  if (f.length_line) splice_head(c, const_cast<char*>(f.length_line), f.length_line_len, "", 0);
  if (!b) return;
  // What the handler wrote after the head is the body's first piece.
  uint32_t first = c->local.nread - c->resp.header_length;
  if (first != 0 && !b->encoder.put(c->local.buf + c->resp.header_length, first, Encoder::kFlush)) {
    free_coded_body(b);
    c->flags |= kFinished;
    return;
  }
  c->local.nread = c->resp.header_length;
  c->resp.coded.body = b;
  c->resp.coded.release = free_body;
}

int fill_coded_stream(Connection* c, char* place, uint32_t room) {
  CodedBody* b = c->resp.coded.body;
  if (b->encoder.pending_size() == 0 && !b->encoder.ended()) {
    uint32_t ask = room < CodedBody::kPiece ? room : static_cast<uint32_t>(CodedBody::kPiece);
    int n = c->resp.stream.fill(c->resp.stream.state, b->in, static_cast<int>(ask));
    if (n > 0) {
      uint32_t got = static_cast<uint32_t>(n) > ask ? ask : static_cast<uint32_t>(n);
      // Flushed: the client can decode this piece now, before the next.
      if (!b->encoder.put(b->in, got, Encoder::kFlush)) return TORNEL_STREAM_ABORT;
    } else if (n == TORNEL_STREAM_END) {
      if (!b->encoder.put(nullptr, 0, Encoder::kEnd)) return TORNEL_STREAM_ABORT;
    } else {
      return n;
    }
  }
  size_t pending = b->encoder.pending_size();
  if (pending == 0) return b->encoder.ended() ? TORNEL_STREAM_END : 0;
  uint32_t n = pending < room ? static_cast<uint32_t>(pending) : room;
  memcpy(place, b->encoder.pending(), n);
  b->encoder.take(n);
  return static_cast<int>(n);
}

}  // namespace tornel
