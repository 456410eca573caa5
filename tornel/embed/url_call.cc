#include "tornel/embed/url_call.h"

#include <cstdlib>
#include <cstring>

#include "tornel/core/connection.h"
#include "tornel/http/keep_alive.h"
#include "tornel/http/reply.h"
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

void call_user_url(Connection* c) {
  UrlHandlerArg arg{c, c->req.user_url->user_data, c->local.buf, static_cast<int>(kIoBufferSize)};

  if (c->req.method == kPost && c->req.content_length != 0) {
    if (!c->req.body_started) {
      // The body replaces any query string of the URI: the handler reads its
      // variables from one text.
      c->req.body_started = true;
      size_t size = static_cast<size_t>(c->req.content_length) + 1;
      char* block = size <= kMaxPostBody ? static_cast<char*>(std::malloc(size)) : nullptr;
      if (!block) {
        senderr(c, 413, "Too Large", "", "%s", "");
        c->resp.io_handler = nullptr;
        return;
      }
      c->req.query.reset(block);
      uint32_t n = c->remote.nread - static_cast<uint32_t>(c->req.reqlen);
      if (n > c->req.content_length) n = c->req.content_length;
      memcpy(block, c->remote.buf + c->req.reqlen, n);
      c->req.posted_length += n;
      if (c->req.keep_alive) {
        // What follows the body is the next request: it stays.
        c->remote.nwritten = static_cast<uint32_t>(c->req.reqlen);
        io_consume(&c->remote, n);
      } else {
        c->remote.nread = c->remote.nwritten = 0;
      }
    }
    uint32_t n = c->remote.nread - c->remote.nwritten;
    if (n > c->req.content_length - c->req.posted_length) n = c->req.content_length - c->req.posted_length;
    if (n != 0) {
      memcpy(c->req.query.get() + c->req.posted_length, c->remote.buf + c->remote.nwritten, n);
      c->req.posted_length += n;
      io_consume(&c->remote, n);
    }
    if (c->req.posted_length < c->req.content_length) return;
    c->req.query.get()[c->req.content_length] = '\0';
  }

  int r = c->req.user_url->handler(&arg);
  uint64_t total = static_cast<uint64_t>(c->local.nread) + static_cast<uint32_t>(r);
  c->local.nread = total > kIoBufferSize ? kIoBufferSize : static_cast<uint32_t>(total);
  c->local.done += 1;
  c->resp.io_handler = nullptr;
  if (c->req.keep_alive) keep_if_framed(c);
}

extern "C" const char* tornel_get_var(Connection* c, const char* name) {
  if (!c->req.query) return nullptr;
  if (c->req.vars[0] == nullptr) {
    char* cursor = c->req.query.get();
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
