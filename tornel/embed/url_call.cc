#include "tornel/embed/url_call.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "tornel/core/connection.h"
#include "tornel/core/fs_cache.h"
#include "tornel/core/log.h"
#include "tornel/core/options.h"
#include "tornel/core/text.h"
#include "tornel/embed/body_route.h"
#include "tornel/embed/coded_answer.h"
#include "tornel/embed/handler_pool.h"
#include "tornel/embed/request_view.h"
#include "tornel/embed/respond.h"
#include "tornel/http/answer_lines.h"
#include "tornel/http/body.h"
#include "tornel/http/header_line.h"
#include "tornel/http/keep_alive.h"
#include "tornel/http/reply.h"

namespace tornel {

void free_registrations(RegisteredUrl* u) {
  while (u) {
    RegisteredUrl* next = u->next;
    std::free(u->uri);
    std::free(u->method);
    free_body_taker(u->body);
    std::free(u);
    u = next;
  }
}

RegisteredUrl* register_url(Server& s, const char* uri, tornel_url_handler handler, void* user_data) {
  auto* node = static_cast<RegisteredUrl*>(std::calloc(1, sizeof(RegisteredUrl)));
  if (!node) return nullptr;
  // Registrations live as long as their server.
  node->handler = handler;
  node->user_data = user_data;
  node->uri = strdup(uri);
  node->next = s.user_urls.get();
  s.user_urls.replace_head(node, free_registrations);
  return node;
}

extern "C" RegisteredUrl* tornel_register_url(const char* uri, tornel_url_handler handler,
                                              void* user_data) {
  return register_url(the_default_server(), uri, handler, user_data);
}

namespace {

// The head is in `local`; the stream's pieces follow it.
void start_stream(Connection* c) {
  // The request is not needed any more. On a connection that ends with
  // this response, what comes into `remote` from here on is what the client
  // sent past it; on one that may stay, the bytes after the request are the
  // next one's.
  if (!c->resp.chunked && !c->resp.by_length) c->remote.nread = c->remote.nwritten = 0;
  c->resp.fill = fill_stream;
  c->resp.ready = true;
}

// A stream that has produced more than its head announced is over: what
// it gave beyond the length is dropped, and it is not asked again.
void end_stream_if_past_length(Connection* c) {
  if (!drop_past_announced_length(c)) return;
  c->resp.fill = nullptr;
  c->resp.ready = false;
  c->resp.ask_again = false;
  c->resp.complete = true;
  release_stream(c);
}

}  // namespace

RegisteredUrl* find_user_url(const Server& s, const char* uri) {
  for (RegisteredUrl* u = s.user_urls.get(); u; u = u->next)
    if (u->uri && strcmp(u->uri, uri) == 0) return u;
  return nullptr;
}

// Puts a header line (with its CRLF) after the status line of the head in
// `local`, when nothing of it has gone and there is room.
static bool insert_head_line(Connection* c, const char* line, uint32_t len) {
  if (c->resp.header_length == 0 || c->local.nwritten != 0 || c->resp.bytes_sent != 0) return false;
  char* eol = static_cast<char*>(memchr(c->local.buf, '\n', c->resp.header_length));
  if (!eol || c->local.nread + len > kIoBufferSize) return false;
  uint32_t at = static_cast<uint32_t>(eol + 1 - c->local.buf);
  memmove(c->local.buf + at + len, c->local.buf + at, c->local.nread - at);
  memcpy(c->local.buf + at, line, len);
  c->local.nread += len;
  c->resp.header_length += len;
  if (c->resp.announced_end != 0) c->resp.announced_end += len;
  return true;
}

// A handler's response keeps the connection when its client can tell its
// end by its Content-Length. An HTTP/1.0 client also needs to be told that
// the connection stays: the line is put after the status line when the
// response does not say it and there is room.
static void keep_if_framed(Connection* c) {
  bool says_keep_alive = false;
  if (!response_frames_itself(c->local.buf, c->local.nread, c->req.method == kHead, &says_keep_alive))
    return;
  if (ncasecmp(c->req.protocol, "HTTP/1.0", 9) == 0 && !says_keep_alive) {
    static const char kLine[] = "Connection: keep-alive\r\n";
    if (!insert_head_line(c, kLine, sizeof kLine - 1)) return;
  }
  c->resp.keep = true;
}

// A stream whose head announces its length may keep the connection: it
// does, once exactly that many bytes have come (fill_stream), and the head
// says nothing of the close. An HTTP/1.0 client is told that the
// connection may stay; where there is no room to say it, the close ends the
// stream as before.
static bool keep_by_length(Connection* c) {
  if (!c->req.keep_alive || c->resp.announced_end == 0) return false;
  bool says_keep_alive = read_response_framing(c->local.buf, c->resp.header_length).keep_alive;
  if (ncasecmp(c->req.protocol, "HTTP/1.0", 9) == 0 && !says_keep_alive) {
    static const char kLine[] = "Connection: keep-alive\r\n";
    if (!insert_head_line(c, kLine, sizeof kLine - 1)) return false;
  }
  c->resp.by_length = true;
  return true;
}

// With keep_alive on, a handler's response that ends with the close says
// so: a client that pipelines, or counts on the connection, learns it from
// the head and not from a read that fails. Unless a Connection header says
// "close" already.
static void say_close(Connection* c) {
  static const char kLine[] = "Connection: close\r\n";
  if (c->resp.header_length == 0 || read_response_framing(c->local.buf, c->resp.header_length).close) return;
  insert_head_line(c, kLine, sizeof kLine - 1);
}

namespace {

// A chunk's size line is at most "ffff\r\n": no chunk is larger than
// `local`. Room is kept for its CRLF and for the last chunk.
constexpr uint32_t kChunkHead = 6;
constexpr uint32_t kChunkTail = 2;
constexpr char kLastChunk[] = "0\r\n\r\n";
constexpr uint32_t kLastChunkLen = sizeof kLastChunk - 1;

// Frames the n bytes the stream wrote at `at` + kChunkHead as a chunk
// that starts at `at`.
void frame_chunk(Connection* c, uint32_t at, uint32_t n) {
  static const char kHex[] = "0123456789abcdef";
  char size[kChunkHead];
  uint32_t digits = 0;
  for (uint32_t v = n; v != 0 || digits == 0; v >>= 4) ++digits;
  for (uint32_t i = 0; i < digits; ++i) size[digits - 1 - i] = kHex[(n >> (4 * i)) & 15];
  size[digits] = '\r';
  size[digits + 1] = '\n';
  uint32_t line = digits + 2;
  char* buf = c->local.buf;
  if (line < kChunkHead) memmove(buf + at + line, buf + at + kChunkHead, n);
  memcpy(buf + at, size, line);
  memcpy(buf + at + line + n, "\r\n", 2);
  c->local.nread = at + line + n + kChunkTail;
}

}  // namespace

// A stream whose head tells no length goes in chunks the server frames to
// an HTTP/1.1 client whose connection stays: its end is then known without
// the close. An HTTP/1.0 client knows no chunks; a head that tells a length
// or a coding of its own, asks for the close, or answers with no body
// (1xx, 204, 304) goes as written.
static bool goes_in_chunks(Connection* c) {
  if (!c->req.keep_alive || ncasecmp(c->req.protocol, "HTTP/1.0", 9) == 0 || c->resp.header_length == 0) return false;
  if (c->resp.status < 200 || c->resp.status == 204 || c->resp.status == 304) return false;
  ResponseFraming f = read_response_framing(c->local.buf, c->resp.header_length);
  return f.head_length == c->resp.header_length && !f.delimited && !f.close;
}

static const char kChunkedLine[] = "Transfer-Encoding: chunked\r\n";

static bool start_chunks(Connection* c) {
  if (!goes_in_chunks(c)) return false;
  constexpr uint32_t kLineLen = sizeof kChunkedLine - 1;
  // Bytes the handler put after the head are the body's first chunk.
  uint32_t first = c->local.nread - c->resp.header_length;
  if (c->local.nread + kLineLen + kChunkHead + kChunkTail + kLastChunkLen > kIoBufferSize) return false;
  if (!insert_head_line(c, kChunkedLine, kLineLen)) return false;
  c->resp.chunked = true;
  if (first != 0) {
    uint32_t at = c->resp.header_length;
    memmove(c->local.buf + at + kChunkHead, c->local.buf + at, first);
    frame_chunk(c, at, first);
  }
  return true;
}

Refusal start_registered_url(Connection* c, RegisteredUrl* u) {
  c->req.user_url = u;
  if (u->body) return start_body_route(c, u);
  c->resp.fill = fill_registered_url;
  // A route takes the body of any method; a registration a POST's.
  bool takes_body = request_has_body(c->req) && (u->is_route || c->req.method == kPost);
  if (!takes_body) return Refusal();
  // The body is gathered where the head lies: the handler reads the
  // header lines from a copy.
  if (!keep_head_lines(c)) return Refusal(ReplyKind::kNoMemory);
  return start_body(c, request_body_limit(c));
}

Refusal fill_registered_url(Connection* c) {
  if (has_body(c->req)) {
    Refusal refused;
    if (!take_body(c, &refused)) return refused;
    // A large body is read back from its file before the handler runs: one
    // that cannot be is refused here, not handed over as none.
    if (!body_text(c)) return Refusal(ReplyKind::kInternalError);
  }

  // The handler is given the whole of `local` to write into.
  if (!reserve_local(c)) return Refusal();
  // Out on the pool, the fill stays the handler's (its calls check it):
  // the loop does nothing with the connection until its answer is back.
  if (c->req.user_url->on_pool && run_on_pool(c)) return Refusal();
  return answer_of_handler(c, call_handler(c));
}

int call_handler(Connection* c) {
  UrlHandlerArg arg{public_handle(c), c->req.user_url->user_data, c->local.buf, static_cast<int>(kIoBufferSize)};
  return c->req.user_url->handler(&arg);
}

Refusal answer_of_handler(Connection* c, int r) {
  fs_cache::note_outside_code(files_of(c));  // it may have changed files the next request reads
  // A body read back from its file is the handler's only while it runs: it
  // goes now, not when a long response ends, and its variables with it.
  if (c->req.body_copy) {
    drop_body(&c->req);
    c->req.vars_text.reset();
    c->req.vars.reset();
  }
  if (c->resp.framed_length >= 0) {
    // The server wrote the head (tornel_respond): what its call put in
    // `local` goes, whatever the handler returned, and the rest of a long
    // body follows.
    take_framed_answer(c);
    return Refusal();
  }
  // Only bytes the handler wrote may go out: `local` may still hold an
  // earlier response of a reused record beyond them. A failure (snprintf's
  // -1) sends nothing; a claim beyond the buffer is cut to it.
  if (r < 0) r = 0;
  if (r > static_cast<int>(kIoBufferSize)) r = static_cast<int>(kIoBufferSize);
  const uint32_t before = c->local.nread;
  uint64_t total = static_cast<uint64_t>(c->local.nread) + static_cast<uint32_t>(r);
  c->local.nread = total > kIoBufferSize ? kIoBufferSize : static_cast<uint32_t>(total);
  c->resp.fill = nullptr;
  // The access log tells the status the handler sent and the bytes after
  // its head.
  measure_response_head(c->local.buf, c->local.nread, &c->resp.status, &c->resp.header_length);
  // A head that clients could read two ways (most often a value that
  // brought a line end of its own: header lines of the client's choosing)
  // is not sent: the connection closes without a response, as when the
  // handler returns 0.
  if (c->resp.header_length != 0 && !response_head_sound(c->local.buf, c->resp.header_length)) {
    logmsg(c, kWarningLevel, "%s: %s: a line of the handler's head is no field line, or holds a CR; nothing sent",
           "call_user_url", c->req.saved_uri ? c->req.saved_uri.get() : "");
    c->local.nread = before;
    c->resp.status = 0;
    c->resp.header_length = 0;
    release_stream(c);
    c->resp.complete = true;
    return Refusal();
  }
  const bool keeps_connections = opt_int(c, kKeepAlive) != 0;
  // Coded before anything measures the head: coding changes its length.
  if (opt_int(c, kCompression)) {
    if (c->resp.stream.fill)
      code_stream_head(c);
    else
      code_handler_answer(c);
  }
  // A client that keeps the connection takes the bytes after a head that
  // answers HEAD for its next response: they are never sent.
  if (keeps_connections && c->req.method == kHead && c->resp.header_length != 0)
    c->local.nread = c->resp.header_length;
  add_program_lines(c);
  end_at_announced_length(c);
  if (c->resp.stream.fill && c->req.method != kHead) {
    if (keeps_connections && !start_chunks(c) && !keep_by_length(c)) say_close(c);
    start_stream(c);
    end_stream_if_past_length(c);
    return Refusal();
  }
  // A HEAD request gets the head alone. For a stream whose body would go
  // in chunks that head says so, as the GET's does, and the connection
  // stays: the end of a HEAD response is the end of its head.
  if (c->resp.stream.fill && keeps_connections && goes_in_chunks(c) &&
      insert_head_line(c, kChunkedLine, sizeof kChunkedLine - 1))
    c->resp.keep = true;
  release_stream(c);
  c->resp.complete = true;
  // Bytes past the announced length are not the client's, and a response
  // cut to its length is not kept: the connection ends after it.
  if (!drop_past_announced_length(c) && c->req.keep_alive) keep_if_framed(c);
  if (keeps_connections && !c->resp.keep) say_close(c);
  return Refusal();
}

extern "C" int tornel_stream(UrlHandlerArg* arg, tornel_stream_fill fill, void* state,
                             tornel_stream_release release) {
  Connection* c = arg ? record_of(arg->connection) : nullptr;
  // Only inside the handler's call: the connection is then still being
  // answered by fill_registered_url, and its response not yet complete.
  // A response the server frames has its whole body already.
  if (!fill || !c || c->resp.fill != fill_registered_url || c->resp.stream.fill || c->resp.framed_length >= 0) {
    if (release) release(state);
    return -1;
  }
  c->resp.stream.fill = fill;
  c->resp.stream.state = state;
  c->resp.stream.release = release;
  c->resp.release = release_stream;  // whatever becomes of the response
  return 0;
}

Refusal fill_stream(Connection* c) {
  uint32_t room = kIoBufferSize - c->local.nread;
  const uint32_t at = c->local.nread;
  char* place = c->local.buf + at;
  if (c->resp.chunked) {
    // Too little room for a chunk and the last one: the stream is asked
    // again once the client has taken bytes. It has not been asked now, so
    // it is not a stream that waits for its program: one taken for that
    // would be asked again only at a wake or the poll's timeout, however
    // soon the client took what `local` holds.
    if (room < kChunkHead + kChunkTail + kLastChunkLen + 1) {
      c->resp.ready = true;
      c->resp.ask_again = false;
      return Refusal();
    }
    room -= kChunkHead + kChunkTail + kLastChunkLen;
    place += kChunkHead;
  }
  int n = c->resp.coded.body ? fill_coded_stream(c, place, room)
                             : c->resp.stream.fill(c->resp.stream.state, place, static_cast<int>(room));
  fs_cache::note_outside_code(files_of(c));
  if (n > 0) {
    uint32_t got = static_cast<uint32_t>(n) > room ? room : static_cast<uint32_t>(n);
    if (c->resp.chunked)
      frame_chunk(c, at, got);
    else
      c->local.nread += got;
    // Passes without waiting while the source has bytes and `local` room.
    c->resp.ready = true;
    c->resp.ask_again = false;
    end_stream_if_past_length(c);
    return Refusal();
  }
  // The source has nothing now: the pass may sleep until the client takes
  // bytes or the wait times out, and asks again then.
  c->resp.ready = false;
  c->resp.ask_again = n == 0;
  if (n == 0) return Refusal();
  c->resp.fill = nullptr;
  if (n == TORNEL_STREAM_END) {
    // The rest of `local` goes out; then the close, or, after the last
    // chunk or the whole announced length, the next request.
    c->resp.complete = true;
    if (c->resp.chunked) {
      memcpy(c->local.buf + c->local.nread, kLastChunk, kLastChunkLen);
      c->local.nread += kLastChunkLen;
      c->resp.keep = true;
    } else if (c->resp.by_length) {
      // Fewer bytes than announced: the client would wait for the rest, or
      // take the next response for it. Only the close can tell it.
      uint64_t produced = uint64_t{c->resp.bytes_sent} + (c->local.nread - c->local.nwritten);
      c->resp.keep = produced == c->resp.announced_end;
    }
  } else {
    c->flags |= kFinished;
  }
  release_stream(c);
  return Refusal();
}

void release_stream(Connection* c) {
  ResponseStream s = c->resp.stream;
  c->resp.stream = ResponseStream{};  // gone before release runs, whatever it calls
  if (s.fill && s.release) {
    s.release(s.state);
    // On the pool (a stream refused in its handler) the answer's return
    // to the loop notes it.
    if (!(c->flags & kOnPool)) fs_cache::note_outside_code(files_of(c));
  }
}

// The text a handler's variables are read from, which they are decoded in:
// a POST's body replaces any query string of the URI. The body itself stays
// as it came (tornel_body): its variables are read from a copy.
static char* variables_text(Connection* c) {
  if (c->req.vars_text) return c->req.vars_text.get();
  if (c->req.method != kPost || !has_body(c->req) || c->req.body_taken != c->req.content_length)
    return c->req.query.get();
  const char* body = body_text(c);
  if (!body) return nullptr;
  c->req.vars_text.reset(static_cast<char*>(std::malloc(size_t{c->req.content_length} + 1)));
  if (!c->req.vars_text) return nullptr;
  memcpy(c->req.vars_text.get(), body, c->req.content_length);
  c->req.vars_text.get()[c->req.content_length] = '\0';
  return c->req.vars_text.get();
}

extern "C" const char* tornel_get_var(::Connection* handle, const char* name) {
  Connection* c = record_of(handle);
  if (!variables_text(c)) return nullptr;
  if (!c->req.vars) {
    try {
      c->req.vars = std::make_unique<char*[]>(kMaxVars);  // all null
    } catch (const std::bad_alloc&) {
      return nullptr;  // no memory: as if the variable were not there
    }
  }
  if (c->req.vars[0] == nullptr) {
    char* cursor = variables_text(c);
    for (int i = 0; *cursor != '\0' && i < kMaxVars; ++i) {
      // A last piece without '=' is a name alone: it is left out of the
      // table, so looking it up finds no value.
      char* eq = strchr(cursor, '=');
      if (!eq) break;
      c->req.vars[i] = cursor;
      *eq = '\0';
      char* value = eq + 1;
      char* amp = strchr(value, '&');
      if (amp) {
        *amp = '\0';
        cursor = amp + 1;
      } else {
        cursor = value + strlen(value);
      }
      url_decode(value, value);
    }
  }
  for (int i = 0; i < kMaxVars && c->req.vars[i]; ++i) {
    if (strcmp(c->req.vars[i], name) == 0) return c->req.vars[i] + strlen(c->req.vars[i]) + 1;
  }
  return nullptr;
}

}  // namespace tornel
