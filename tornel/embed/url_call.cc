#include "tornel/embed/url_call.h"

#include <cstdlib>
#include <cstring>

#include "tornel/core/connection.h"
#include "tornel/http/reply.h"
#include "tornel/http/request.h"
#include "tornel/http/text.h"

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
      if (c->posted_length < c->content_length && expects_continue(c)) queue_continue(c);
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
    c->body_unread = false;
    // The handler writes from the start of `local`: an interim reply still
    // there goes out first, and is no part of the response.
    if (c->local.nread != 0) return;
    c->bytes_sent = 0;
  }

  int r = c->user_url->handler(&arg);
  uint64_t total = static_cast<uint64_t>(c->local.nread) + static_cast<uint32_t>(r);
  c->local.nread = total > kIoBufferSize ? kIoBufferSize : static_cast<uint32_t>(total);
  c->local.done += 1;
  c->io_handler = nullptr;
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
