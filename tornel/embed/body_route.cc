// A route's body handed over as it comes: the program's callbacks around
// the streamed body reader (http/body.h), then its end called as a
// handler's call is.
#include "tornel/embed/body_route.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "tornel/core/connection.h"
#include "tornel/core/fs_cache.h"
#include "tornel/core/server.h"
#include "tornel/embed/request_view.h"
#include "tornel/embed/url_call.h"
#include "tornel/http/body.h"

namespace tornel {

BodyTaker* new_body_taker(const tornel_body_callbacks& cb, void* user_data, uint64_t max_body) {
  // Plain data, zeroed: every field's first value.
  auto* t = static_cast<BodyTaker*>(std::calloc(1, sizeof(BodyTaker)));
  if (!t) return nullptr;
  t->cb = cb;
  t->user_data = user_data;
  t->max_body = max_body;
  return t;
}

void free_body_taker(BodyTaker* t) {
  if (!t) return;
  if (t->free_reader) t->free_reader(t->reader);
  std::free(t);
}

namespace {

const BodyTaker& taker_of(const Connection* c) { return *c->req.user_url->body; }

ReplyKind reply_for(int reason) {
  switch (reason) {
    case TORNEL_BODY_TOO_LARGE:
      return ReplyKind::kBodyTooLarge;
    case TORNEL_BODY_MALFORMED:
      return ReplyKind::kBadForm;
    case TORNEL_BODY_SAVE_FAILED:
      return ReplyKind::kInternalError;
    default:
      return ReplyKind::kBodyRefused;
  }
}

// The body will not be whole: the program hears why (once), and the
// client gets `reply`. What it still sends is not read.
Refusal fail(Connection* c, int reason, ReplyKind reply) {
  StreamedBody& sb = c->req.streamed;
  if (!sb.over) {
    sb.over = true;
    if (auto on_fail = taker_of(c).cb.on_fail) {
      on_fail(public_handle(c), sb.state, reason);
      fs_cache::note_outside_code(files_of(c));
    }
  }
  c->resp.release = nullptr;
  return Refusal(reply);
}

// The connection ends before the body did (the client went, its life ran
// out, the server stops), or a reply of the server's replaces the answer.
void release_body_route(Connection* c) {
  StreamedBody& sb = c->req.streamed;
  if (!sb.on || !sb.begun || sb.over) return;
  sb.over = true;
  if (auto on_fail = taker_of(c).cb.on_fail) {
    on_fail(public_handle(c), sb.state, TORNEL_BODY_CLOSED);
    fs_cache::note_outside_code(files_of(c));
  }
}

// The pieces that `remote` holds go to the program, until it pauses;
// once the last has gone (and an interim reply before them), its end
// answers as a handler.
Refusal fill_body_route(Connection* c) {
  Request& r = c->req;
  const BodyTaker& t = taker_of(c);
  while (!r.streamed.paused) {
    const char* piece = nullptr;
    size_t len = 0;
    if (Refusal refused = next_streamed_piece(c, &piece, &len)) {
      bool too_large = refused.kind == ReplyKind::kBodyTooLarge;
      return fail(c, too_large ? TORNEL_BODY_TOO_LARGE : TORNEL_BODY_MALFORMED, refused.kind);
    }
    if (len == 0) break;
    int said = t.cb.on_data(public_handle(c), r.streamed.state, piece, len);
    fs_cache::note_outside_code(files_of(c));
    if (said == TORNEL_BODY_PAUSE) {
      r.streamed.paused = true;
    } else if (said != 0) {
      int reason = t.refusal_reason ? t.refusal_reason(r.streamed.state) : TORNEL_BODY_REFUSED;
      return fail(c, reason, reply_for(reason));
    }
  }
  if (r.streamed.paused || !streamed_body_whole(r)) return Refusal();
  if (t.whole) {
    if (int reason = t.whole(r.streamed.state)) return fail(c, reason, reply_for(reason));
  }
  // The interim reply goes out first, and is no part of the response: the
  // step that sends it asks again.
  if (c->local.nread != 0) {
    c->resp.ready = true;
    return Refusal();
  }
  r.body_unread = false;
  r.streamed.over = true;  // from here on_end has the request
  c->resp.bytes_sent = 0;
  c->resp.ready = false;
  c->resp.release = nullptr;
  c->resp.fill = fill_registered_url;
  return fill_registered_url(c);
}

// A Content-Length read whole: the head's 32-bit reading stops at its
// largest value, and a body handed over as it comes may be longer.
uint64_t full_length(Connection* c) {
  if (c->req.content_length != UINT32_MAX) return c->req.content_length;
  const char* text = tornel_header(public_handle(c), "Content-Length");
  return text ? strtoull(text, nullptr, 10) : c->req.content_length;
}

}  // namespace

int body_route_end(UrlHandlerArg* arg) {
  Connection* c = record_of(arg->connection);
  return taker_of(c).cb.on_end(arg, c->req.streamed.state, c->req.streamed.passed);
}

Refusal start_body_route(Connection* c, RegisteredUrl* u) {
  const BodyTaker& t = *u->body;
  Request& r = c->req;
  // The pieces come where the head lies: the callbacks read the header
  // lines from a copy.
  if (!keep_head_lines(c)) return Refusal(ReplyKind::kNoMemory);
  r.streamed = StreamedBody{};
  r.streamed.state = t.user_data;
  c->resp.fill = fill_body_route;
  c->resp.release = release_body_route;
  int said = 0;
  if (t.cb.on_begin) {
    said = t.cb.on_begin(public_handle(c), t.user_data, &r.streamed.state);
    fs_cache::note_outside_code(files_of(c));
  }
  r.streamed.on = true;
  r.streamed.begun = true;
  if (said == 413) return fail(c, TORNEL_BODY_REFUSED, ReplyKind::kBodyTooLarge);
  if (said != 0) {
    int reason = t.refusal_reason ? t.refusal_reason(r.streamed.state) : TORNEL_BODY_REFUSED;
    return fail(c, reason, reply_for(reason));
  }
  Refusal refused = start_streamed_body(c, request_has_body(r) ? full_length(c) : 0, t.max_body);
  if (refused) {
    int reason = refused.kind == ReplyKind::kBodyTooLarge ? TORNEL_BODY_TOO_LARGE : TORNEL_BODY_MALFORMED;
    return fail(c, reason, refused.kind);
  }
  return Refusal();
}

extern "C" int tornel_body_resume(::Connection* handle) {
  Connection* c = handle ? record_of(handle) : nullptr;
  if (!c || !c->req.streamed.on || !c->req.streamed.paused || c->req.streamed.over) return -1;
  c->req.streamed.paused = false;
  // Served in the loop's next pass (this one, for a call handed to it),
  // which hands over what `remote` holds and reads the socket again.
  if (!(c->flags & kQueued)) {
    try {
      c->loop->ready_list.push_back(c);
      c->flags |= kQueued;
    } catch (const std::bad_alloc&) {
      // Its next event serves it: the socket is watched for reading again
      // once the step that follows settles it.
    }
  }
  return 0;
}

}  // namespace tornel
