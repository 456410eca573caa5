#include "tornel/embed/url_call.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "tornel/core/connection.h"
#include "tornel/core/text.h"
#include "tornel/http/body.h"
#include "tornel/http/keep_alive.h"
#include "tornel/http/reply.h"

namespace tornel {

RegisteredUrl* user_urls = nullptr;

extern "C" RegisteredUrl* tornel_register_url(const char* uri, tornel_url_handler handler,
                                              void* user_data) {
  auto* node = static_cast<RegisteredUrl*>(std::calloc(1, sizeof(RegisteredUrl)));
  if (!node) return nullptr;
  // Registrations live as long as the program.
  node->handler = handler;
  node->user_data = user_data;
  node->uri = strdup(uri);
  node->next = user_urls;
  user_urls = node;
  return node;
}

namespace {

// The head is in `local`; the stream's pieces follow it.
void start_stream(Connection* c) {
  // The request is not needed any more: what comes into `remote` from
  // here on is what the client sent past this request.
  c->remote.nread = c->remote.nwritten = 0;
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

RegisteredUrl* find_user_url(const char* uri) {
  for (RegisteredUrl* u = user_urls; u; u = u->next)
    if (u->uri && strcmp(u->uri, uri) == 0) return u;
  return nullptr;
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
    constexpr uint32_t kLineLen = sizeof kLine - 1;
    char* eol = static_cast<char*>(memchr(c->local.buf, '\n', c->local.nread));
    if (!eol || c->local.nread + kLineLen > kIoBufferSize) return;
    uint32_t at = static_cast<uint32_t>(eol + 1 - c->local.buf);
    memmove(c->local.buf + at + kLineLen, c->local.buf + at, c->local.nread - at);
    memcpy(c->local.buf + at, kLine, kLineLen);
    c->local.nread += kLineLen;
  }
  c->resp.keep = true;
}

Refusal start_registered_url(Connection* c, RegisteredUrl* u) {
  c->req.user_url = u;
  c->resp.fill = fill_registered_url;
  if (c->req.method == kPost && request_has_body(c->req)) return start_body(c, request_body_limit());
  return Refusal();
}

Refusal fill_registered_url(Connection* c) {
  if (has_body(c->req)) {
    Refusal refused;
    if (!take_body(c, &refused)) return refused;
    // The body replaces any query string of the URI: the handler reads its
    // variables from one text, which they are decoded in. A small body
    // becomes the query itself; a large one is read where it lies, its
    // file mapped.
    if (c->req.body) {
      c->req.query = std::move(c->req.body);
    } else {
      if (!body_text(c)) return Refusal(ReplyKind::kInternalError);
      c->req.query.reset();
    }
  }

  // The handler is given the whole of `local` to write into.
  if (!reserve_local(c)) return Refusal();
  UrlHandlerArg arg{public_handle(c), c->req.user_url->user_data, c->local.buf, static_cast<int>(kIoBufferSize)};
  int r = c->req.user_url->handler(&arg);
  // A mapped body is the handler's only while it runs: it goes now, not
  // when a long response ends, and its variables with it.
  if (c->req.body_map.data()) {
    drop_body(&c->req);
    for (char*& var : c->req.vars) var = nullptr;
  }
  // Only bytes the handler wrote may go out: `local` may still hold an
  // earlier response of a reused record beyond them. A failure (snprintf's
  // -1) sends nothing; a claim beyond the buffer is cut to it.
  if (r < 0) r = 0;
  if (r > arg.out_len) r = arg.out_len;
  uint64_t total = static_cast<uint64_t>(c->local.nread) + static_cast<uint32_t>(r);
  c->local.nread = total > kIoBufferSize ? kIoBufferSize : static_cast<uint32_t>(total);
  c->resp.fill = nullptr;
  // The access log tells the status the handler sent and the bytes after
  // its head.
  measure_response_head(c->local.buf, c->local.nread, &c->resp.status, &c->resp.header_length);
  end_at_announced_length(c);
  if (c->resp.stream.fill && c->req.method != kHead) {
    start_stream(c);
    end_stream_if_past_length(c);
    return Refusal();
  }
  release_stream(c);  // a HEAD request gets the head alone
  c->resp.complete = true;
  // Bytes past the announced length are not the client's, and a response
  // cut to its length is not kept: the connection ends after it.
  if (!drop_past_announced_length(c) && c->req.keep_alive) keep_if_framed(c);
  return Refusal();
}

extern "C" int tornel_stream(UrlHandlerArg* arg, tornel_stream_fill fill, void* state,
                             tornel_stream_release release) {
  Connection* c = arg ? record_of(arg->connection) : nullptr;
  // Only inside the handler's call: the connection is then still being
  // answered by fill_registered_url, and its response not yet complete.
  if (!fill || !c || c->resp.fill != fill_registered_url || c->resp.stream.fill) {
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
  int n = c->resp.stream.fill(c->resp.stream.state, c->local.buf + c->local.nread, static_cast<int>(room));
  if (n > 0) {
    c->local.nread += static_cast<uint32_t>(n) > room ? room : static_cast<uint32_t>(n);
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
  if (n == TORNEL_STREAM_END)
    c->resp.complete = true;  // the rest of `local` goes out, then the close
  else
    c->flags |= kFinished;
  release_stream(c);
  return Refusal();
}

void release_stream(Connection* c) {
  ResponseStream s = c->resp.stream;
  c->resp.stream = ResponseStream{};  // gone before release runs, whatever it calls
  if (s.fill && s.release) s.release(s.state);
}

// The text a handler's variables are read from: a large form body where
// its file is mapped, else the query (or the small body that replaced it).
static char* variables_text(Connection* c) {
  return c->req.body_map.data() ? c->req.body_map.data() : c->req.query.get();
}

extern "C" const char* tornel_get_var(::Connection* handle, const char* name) {
  Connection* c = record_of(handle);
  if (!variables_text(c)) return nullptr;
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
