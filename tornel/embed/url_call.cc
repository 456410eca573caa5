#include "tornel/embed/url_call.h"

#include <cstdlib>
#include <cstring>

#include "tornel/core/connection.h"
#include "tornel/http/reply.h"
#include "tornel/http/static_file.h"
#include "tornel/http/text.h"

RegisteredUrl* user_urls = nullptr;

// A form body is held whole in memory: a client's Content-Length must not be
// able to claim more than this (it is refused as too large instead).
static constexpr size_t kMaxPostBody = 16u << 20;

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

constexpr int kHead = 4;  // the method code of HEAD

// The head is in `local`; the stream's pieces follow it.
void start_stream(Connection* c) {
  // The request is not needed any more; an empty `remote` lets the
  // connection end as soon as the client has gone.
  c->remote.nread = c->remote.nwritten = 0;
  c->io_handler = stream_response;
  // Without the pair the stream still runs, a pass per wait.
  open_wakeup(c);
}

}  // namespace

RegisteredUrl* find_user_url(const char* uri) {
  for (RegisteredUrl* u = user_urls; u; u = u->next)
    if (u->uri && strcmp(u->uri, uri) == 0) return u;
  return nullptr;
}

void call_user_url(Connection* c) {
  UrlHandlerArg arg{c, c->user_url->user_data, c->local.buf, static_cast<int>(kIoBufferSize)};

  if (c->method == 1 && c->content_length != 0) {
    if (!c->body_started) {
      // The body replaces any query string of the URI: the handler reads its
      // variables from one text.
      c->body_started = true;
      size_t size = static_cast<size_t>(c->content_length) + 1;
      char* block = size <= kMaxPostBody ? static_cast<char*>(std::malloc(size)) : nullptr;
      if (!block) {
        senderr(c, 413, "Too Large", "", "%s", "");
        c->io_handler = nullptr;
        return;
      }
      c->query.reset(block);
      uint32_t n = c->remote.nread - static_cast<uint32_t>(c->reqlen);
      if (n > c->content_length) n = c->content_length;
      memcpy(block, c->remote.buf + c->reqlen, n);
      c->posted_length += n;
      c->remote.nread = c->remote.nwritten = 0;
    }
    uint32_t n = c->remote.nread - c->remote.nwritten;
    if (n > c->content_length - c->posted_length) n = c->content_length - c->posted_length;
    if (n != 0) {
      memcpy(c->query.get() + c->posted_length, c->remote.buf + c->remote.nwritten, n);
      c->posted_length += n;
      io_consume(&c->remote, n);
    }
    if (c->posted_length < c->content_length) return;
    c->query.get()[c->content_length] = '\0';
  }

  int r = c->user_url->handler(&arg);
  // Only bytes the handler wrote may go out: `local` may still hold an
  // earlier response of a reused record beyond them. A failure (snprintf's
  // -1) sends nothing; a claim beyond the buffer is cut to it.
  if (r < 0) r = 0;
  if (r > arg.out_len) r = arg.out_len;
  uint64_t total = static_cast<uint64_t>(c->local.nread) + static_cast<uint32_t>(r);
  c->local.nread = total > kIoBufferSize ? kIoBufferSize : static_cast<uint32_t>(total);
  c->io_handler = nullptr;
  if (c->stream.fill && c->method != kHead) {
    start_stream(c);
    return;
  }
  release_stream(c);  // a HEAD request gets the head alone
  c->local.done += 1;
}

extern "C" int tornel_stream(UrlHandlerArg* arg, tornel_stream_fill fill, void* state,
                             tornel_stream_release release) {
  Connection* c = arg ? arg->connection : nullptr;
  // Only inside the handler's call: the connection is then still being
  // answered by call_user_url, and its response not yet complete.
  if (!fill || !c || c->io_handler != call_user_url || c->stream.fill) {
    if (release) release(state);
    return -1;
  }
  c->stream.fill = fill;
  c->stream.state = state;
  c->stream.release = release;
  return 0;
}

void stream_response(Connection* c) {
  uint32_t room = kIoBufferSize - c->local.nread;
  int n = c->stream.fill(c->stream.state, c->local.buf + c->local.nread, static_cast<int>(room));
  if (n > 0) {
    c->local.nread += static_cast<uint32_t>(n) > room ? room : static_cast<uint32_t>(n);
    // Passes without waiting while the source has bytes and `local` room.
    if (c->wakeup[0] == -1) open_wakeup(c);
    return;
  }
  // The source has nothing now: the pass may sleep until the client takes
  // bytes or the wait times out.
  close_wakeup(c);
  if (n == 0) return;
  c->io_handler = nullptr;
  if (n == TORNEL_STREAM_END)
    c->local.done += 1;  // the rest of `local` goes out, then the close
  else
    c->flags |= kFinished;
  release_stream(c);
}

void release_stream(Connection* c) {
  ResponseStream s = c->stream;
  c->stream = ResponseStream{};  // gone before release runs, whatever it calls
  if (s.fill && s.release) s.release(s.state);
}

extern "C" const char* tornel_get_var(Connection* c, const char* name) {
  if (!c->query) return nullptr;
  if (c->vars[0] == nullptr) {
    char* cursor = c->query.get();
    for (int i = 0; *cursor != '\0' && i < kMaxVars; ++i) {
      // A last piece without '=' is a name alone: it is left out of the
      // table, so looking it up finds no value.
      char* eq = strchr(cursor, '=');
      if (!eq) break;
      c->vars[i] = cursor;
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
  for (int i = 0; i < kMaxVars && c->vars[i]; ++i) {
    if (strcmp(c->vars[i], name) == 0) return c->vars[i] + strlen(c->vars[i]) + 1;
  }
  return nullptr;
}
