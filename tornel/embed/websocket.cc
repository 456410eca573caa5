#include "tornel/embed/websocket.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "tornel/core/connection.h"
#include "tornel/core/log.h"
#include "tornel/core/options.h"
#include "tornel/core/text.h"
#include "tornel/http/answer_lines.h"
#include "tornel/http/body.h"
#include "tornel/http/header_line.h"
#include "tornel/http/reply.h"

namespace tornel {

namespace {

// A close we sent waits this long for the client's; a queue over its bound
// is given this long to fall below half of it.
constexpr int64_t kCloseWaitSeconds = 5;
constexpr int64_t kFullGraceSeconds = 10;
// A socket idle after a burst gives back blocks larger than this.
constexpr size_t kKeptCapacity = 65536;
// The longest reason a close frame has room for.
constexpr size_t kMaxCloseReason = kWsMaxControl - 2;
// A socket that needs nothing is looked at again after this long.
constexpr int64_t kIdleLookSeconds = 3600;


::tornel_ws* handle(WsSocket* s) { return reinterpret_cast<::tornel_ws*>(s); }
WsSocket* socket_of(::tornel_ws* h) { return reinterpret_cast<WsSocket*>(h); }

void mark_dirty(WsSocket* s) {
  if (s->dirty) return;
  try {
    s->conn->loop->ws_dirty.push_back(s);
    s->dirty = true;
  } catch (const std::bad_alloc&) {
    // The bytes go at the socket's next step all the same.
  }
}

size_t pending(const WsSocket* s) { return s->out.size() - s->out_at; }

// The queue has passed its bound, whatever filled it: the grace begins.
void note_full(WsSocket* s) {
  if (s->full_since == 0) s->full_since = now_of(s->conn);
}

bool queue_frame(WsSocket* s, uint8_t opcode, const void* data, size_t len) {
  uint8_t head[10];
  size_t n = ws_frame_head(opcode, len, head);
  try {
    s->out.append(reinterpret_cast<const char*>(head), n);
    if (len) s->out.append(static_cast<const char*>(data), len);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Our own small control frames (pings, the close) may pass the bound.
  if (s->max_queue != 0 && pending(s) > s->max_queue) note_full(s);
  mark_dirty(s);
  return true;
}

bool pong_fits(const WsSocket* s, size_t len) { return s->max_queue == 0 || pending(s) + 2 + len <= s->max_queue; }

// A ping is answered at once while the pong fits the queue. Otherwise the
// pong waits outside it, one at most: a later ping's replaces it, as RFC
// 6455 (5.5.3) allows, so a client that pings and never reads costs the
// bound and not a pong per ping; reading stops meanwhile, and the grace of
// a full queue runs.
void answer_ping(WsSocket* s, const uint8_t* data, size_t len) {
  if (!s->pong_owed && pong_fits(s, len)) {
    queue_frame(s, kWsPong, data, len);
    return;
  }
  s->pong_owed = true;
  s->pong_len = static_cast<uint8_t>(len);
  if (len) memcpy(s->pong_payload, data, len);
  note_full(s);
}

// The pong owed goes once there is room for it.
void queue_owed_pong(WsSocket* s) {
  if (!s->pong_owed || !pong_fits(s, s->pong_len)) return;
  s->pong_owed = false;
  if (!s->close_sent) queue_frame(s, kWsPong, s->pong_payload, s->pong_len);
}

void queue_close(WsSocket* s, uint16_t code, const char* reason, size_t reason_len) {
  uint8_t payload[kWsMaxControl] = {};
  size_t n = 0;
  if (code != 0 && code != kWsNoStatus) {
    payload[0] = static_cast<uint8_t>(code >> 8);
    payload[1] = static_cast<uint8_t>(code);
    n = 2;
    if (reason_len) memcpy(payload + 2, reason, reason_len);
    n += reason_len;
  }
  queue_frame(s, kWsClose, payload, n);
  s->close_sent = true;
  s->close_deadline = now_of(s->conn) + kCloseWaitSeconds;
}

// The length of the frame of ours that starts at out[at] (its head is there).
size_t frame_length(const WsSocket* s, size_t at) {
  const auto* b = reinterpret_cast<const uint8_t*>(s->out.data() + at);
  uint64_t len = b[1] & 0x7f;
  size_t head = 2;
  if (len == 126) {
    len = uint64_t{b[2]} << 8 | b[3];
    head = 4;
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = len << 8 | b[2 + i];
    head = 10;
  }
  return head + static_cast<size_t>(len);
}

// A client that has not read for the grace: what is queued past the frame
// that is going goes no more, and the close with 1008 follows it.
void close_for_full_queue(WsSocket* s) {
  if (s->frame_at < s->out_at) s->out.resize(s->frame_at + frame_length(s, s->frame_at));
  else s->out.resize(s->out_at);
  s->full_since = 0;
  s->pong_owed = false;
  s->close_code = kWsPolicy;
  queue_close(s, kWsPolicy, nullptr, 0);
  s->state = WsState::kClosing;
}

void deliver(WsSocket* s, bool binary) {
  WsEndpoint* e = s->endpoint;
  if (s->state == WsState::kOpen && e->callbacks.on_message)
    e->callbacks.on_message(handle(s), s->message.data(), s->message.size(), binary ? 1 : 0, e->user_data);
  s->message.clear();
  if (s->message.capacity() > kKeptCapacity) s->message.shrink_to_fit();
}

void unlink(WsSocket* s) {
  if (!s->listed) return;
  if (s->prev)
    s->prev->next = s->next;
  else
    s->conn->loop->ws_sockets[s->endpoint->index] = s->next;
  if (s->next) s->next->prev = s->prev;
  s->listed = false;
}

void release_socket(WsSocket* s) {
  unlink(s);
  if (s->dirty) std::erase(s->conn->loop->ws_dirty, s);
  std::unique_ptr<WsSocket> gone(s);
}

bool is_sendable(const WsSocket* s) { return s->state == WsState::kOpening || s->state == WsState::kOpen; }

}  // namespace

namespace {

void free_endpoints(WsEndpoints* all) { std::unique_ptr<WsEndpoints> gone(all); }

// The head of the endpoint's list of accepted sockets on the loop.
WsSocket*& sockets_of(Loop& loop, const WsEndpoint* e) {
  if (loop.ws_sockets.size() <= e->index) loop.ws_sockets.resize(e->index + 1, nullptr);
  return loop.ws_sockets[e->index];
}

}  // namespace

int register_websocket(Server& server, const char* path, const tornel_ws_callbacks* callbacks, void* user_data) {
  if (!path || path[0] != '/' || !callbacks) return -1;
  try {
    if (!server.websockets.get()) server.websockets.set(std::make_unique<WsEndpoints>().release(), free_endpoints);
    std::vector<std::unique_ptr<WsEndpoint>>& list = server.websockets.get()->list;
    auto e = std::make_unique<WsEndpoint>();
    e->path = path;
    e->callbacks = *callbacks;
    e->user_data = user_data;
    e->index = list.size();
    list.push_back(std::move(e));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

extern "C" int tornel_register_websocket(const char* path, const tornel_ws_callbacks* callbacks, void* user_data) {
  return register_websocket(the_default_server(), path, callbacks, user_data);
}

bool websocket_endpoints_exist(const Server& server) {
  return server.websockets.get() && !server.websockets.get()->list.empty();
}

WsEndpoint* find_websocket(const Server& server, const char* path) {
  if (!server.websockets.get()) return nullptr;
  const std::vector<std::unique_ptr<WsEndpoint>>& list = server.websockets.get()->list;
  // A later registration of the same path wins, as for registered URLs.
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if ((*it)->path == path) return it->get();
  return nullptr;
}

bool asks_websocket(Connection* c) {
  const char* upgrade = tornel_header(public_handle(c), "upgrade");
  return upgrade && list_has_token(upgrade, strlen(upgrade), "websocket");
}

Refusal start_websocket(Connection* c, WsEndpoint* e) {
  ::Connection* h = public_handle(c);
  const char* connection = tornel_header(h, "connection");
  // A body would be taken for frames.
  if (c->req.method != kGet || strcmp(c->req.protocol, "HTTP/1.1") != 0 || !connection ||
      !list_has_token(connection, strlen(connection), "upgrade") || request_has_body(c->req))
    return Refusal(ReplyKind::kWsBadHandshake);
  const char* version = tornel_header(h, "sec-websocket-version");
  if (!version || strcmp(version, "13") != 0) return Refusal(ReplyKind::kWsUpgradeRequired);
  const char* key = tornel_header(h, "sec-websocket-key");
  uint8_t nonce[18];
  if (!key || strlen(key) != 24 || base64_decode(key, 24, nonce) != 16) return Refusal(ReplyKind::kWsBadHandshake);

  std::unique_ptr<WsSocket> owned;
  try {
    owned = std::make_unique<WsSocket>();
    char accept[29];
    websocket_accept(key, 24, accept);
    char program[kProgramLinesSize + 1];
    size_t program_len = program_lines(c, 101, program, sizeof program);
    owned->out = "HTTP/1.1 101 Switching Protocols\r\n";
    owned->out.append(program, program_len);
    owned->out += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
    owned->out += accept;
    owned->out += "\r\n\r\n";
  } catch (const std::bad_alloc&) {
    return Refusal(ReplyKind::kNoMemory);
  }
  WsSocket* s = owned.get();
  s->conn = c;
  s->endpoint = e;
  s->head_len = static_cast<uint32_t>(s->out.size());
  s->frame_at = s->out.size();
  s->max_message = static_cast<uint64_t>(std::max(opt_int(c, kWsMaxMessage), 0));
  s->max_queue = static_cast<size_t>(std::max(opt_int(c, kWsMaxSendQueue), 0));
  s->ping_interval = std::max(opt_int(c, kWsPingInterval), 0);
  if (s->ping_interval > 0) s->next_ping = now_of(c) + s->ping_interval;
  c->ws.socket = owned.release();
  c->ws.release = release_socket;

  if (e->callbacks.on_open && e->callbacks.on_open(handle(s), e->user_data) != 0) {
    // Refused: never opened, so no on_close; what on_open queued goes too.
    WsSocket* gone = c->ws.socket;
    c->ws.socket = nullptr;
    release_socket(gone);
    return Refusal(ReplyKind::kWsRefused);
  }
  if (s->state == WsState::kOpening) s->state = WsState::kOpen;
  WsSocket*& head = sockets_of(*c->loop, e);
  s->next = head;
  if (head) head->prev = s;
  head = s;
  s->listed = true;
  mark_dirty(s);
  return Refusal();
}

void ws_take_input(WsSocket* s, uint8_t* data, size_t len) {
  s->heard = true;
  size_t at = 0;
  while (s->state != WsState::kDone) {
    WsPiece e = ws_parse(&s->parser, data, len, &at, s->max_message);
    switch (e.event) {
      case WsEvent::kMore: return;
      case WsEvent::kData:
        // After our close nothing more is delivered.
        if (s->state == WsState::kOpen) {
          try {
            s->message.append(reinterpret_cast<const char*>(e.data), e.len);
          } catch (const std::bad_alloc&) {
            s->message.clear();
            if (!s->close_sent) queue_close(s, kWsInternalError, nullptr, 0);
            s->close_code = kWsInternalError;
            s->state = WsState::kDone;
            return;
          }
        }
        break;
      case WsEvent::kMessageEnd: deliver(s, e.binary); break;
      case WsEvent::kPing:
        if (!s->close_sent) answer_ping(s, e.data, e.len);
        break;
      case WsEvent::kPong: break;
      case WsEvent::kClose:
        s->close_received = true;
        if (!s->close_sent) {
          // The answer echoes the client's code (RFC 6455, 5.5.1).
          queue_close(s, e.code, nullptr, 0);
          s->close_code = e.code;
        }
        s->state = WsState::kDone;
        return;
      case WsEvent::kFail:
        if (!s->close_sent) queue_close(s, e.code, nullptr, 0);
        if (s->close_code == 0 || s->state != WsState::kClosing) s->close_code = e.code;
        s->state = WsState::kDone;
        return;
    }
  }
}

void ws_input_ended(WsSocket* s) {
  if (s->state == WsState::kDone && s->close_received) return;
  // Without its close frame: nothing queued can be answered or matter.
  if (!s->close_sent) s->close_code = kWsAbnormal;
  s->aborted = true;
  s->state = WsState::kDone;
}

bool ws_wants_input(const WsSocket* s) {
  if (s->state == WsState::kDone || s->close_received || s->parser.stopped) return false;
  // A client that sends while it reads nothing (pings without end) waits
  // in its own socket, not in our memory.
  return s->max_queue == 0 || (pending(s) <= s->max_queue && !s->pong_owed);
}

size_t ws_pending(const WsSocket* s, const char** bytes) {
  if (s->aborted) return 0;
  *bytes = s->out.data() + s->out_at;
  return pending(s);
}

void ws_sent(WsSocket* s, size_t n) {
  s->out_at += n;
  while (s->frame_at < s->out_at) {
    size_t end = s->frame_at + frame_length(s, s->frame_at);
    if (end > s->out_at) break;
    s->frame_at = end;
  }
  if (s->out_at == s->out.size()) {
    s->out.clear();
    s->out_at = s->frame_at = 0;
    if (s->out.capacity() > kKeptCapacity) s->out.shrink_to_fit();
  } else if (s->frame_at > kKeptCapacity && s->frame_at * 2 > s->out.size()) {
    // What has gone is dropped from the front, at a frame's start.
    s->out.erase(0, s->frame_at);
    s->out_at -= s->frame_at;
    s->frame_at = 0;
  }
  queue_owed_pong(s);
  if (s->full_since != 0 && !s->pong_owed && pending(s) <= s->max_queue / 2) s->full_since = 0;
}

void ws_timers(WsSocket* s, int64_t now) {
  if (s->state == WsState::kOpen && s->full_since != 0 && now - s->full_since >= kFullGraceSeconds)
    close_for_full_queue(s);
  if (s->state == WsState::kClosing && now >= s->close_deadline) s->state = WsState::kDone;
  if (s->state == WsState::kOpen && s->next_ping != 0 && now >= s->next_ping) {
    if (!s->heard) {
      // Not a byte for a whole interval, not even the pong.
      s->close_code = kWsAbnormal;
      s->aborted = true;
      s->state = WsState::kDone;
      return;
    }
    s->heard = false;
    queue_frame(s, kWsPing, nullptr, 0);
    s->next_ping = now + s->ping_interval;
  }
}

bool ws_over(const WsSocket* s, int64_t now) {
  return s->state == WsState::kDone && (s->aborted || pending(s) == 0 || now >= s->close_deadline);
}

bool ws_client_may_send(const WsSocket* s) { return !s->close_received && !s->aborted; }

int64_t ws_deadline(const WsSocket* s, int64_t now) {
  int64_t at = now + kIdleLookSeconds;
  if (s->close_sent) at = std::min(at, s->close_deadline);
  if (s->full_since != 0) at = std::min(at, s->full_since + kFullGraceSeconds);
  if (s->next_ping != 0 && s->state == WsState::kOpen) at = std::min(at, s->next_ping);
  return std::max(at, now);
}

void ws_going_away(WsSocket* s) {
  if (s->state == WsState::kDone || s->close_sent) return;
  queue_close(s, kWsGoingAway, nullptr, 0);
  s->close_code = kWsGoingAway;
  s->state = WsState::kDone;
}

void ws_finish(Connection* c) {
  WsSocket* s = c->ws.socket;
  if (!s) return;
  unlink(s);
  if (s->dirty) {
    std::erase(c->loop->ws_dirty, s);
    s->dirty = false;
  }
  // Kept in c->ws while on_close runs: the socket is valid until it returns.
  if (s->endpoint->callbacks.on_close && s->state != WsState::kOpening) {
    int code = s->close_code != 0 ? s->close_code : kWsAbnormal;
    s->state = WsState::kDone;
    s->endpoint->callbacks.on_close(handle(s), code, s->endpoint->user_data);
  }
  c->ws.socket = nullptr;
  release_socket(s);
}

uint32_t ws_head_length(const WsSocket* s) { return s->head_len; }

Connection* ws_next_dirty(Loop& loop) {
  std::vector<WsSocket*>& dirty_sockets = loop.ws_dirty;
  while (!dirty_sockets.empty()) {
    WsSocket* s = dirty_sockets.back();
    dirty_sockets.pop_back();
    s->dirty = false;
    if (s->conn) return s->conn;
  }
  return nullptr;
}


extern "C" int tornel_ws_send(::tornel_ws* ws, const void* data, size_t len, int is_binary) {
  WsSocket* s = socket_of(ws);
  if (!s || !is_sendable(s) || (!data && len != 0)) return -1;
  if (!is_binary) {
    Utf8Check u;
    if (!utf8_take(&u, static_cast<const uint8_t*>(data), len) || !utf8_complete(u)) return -1;
  }
  if (s->max_queue != 0 && (len > s->max_queue || pending(s) > s->max_queue - len)) {
    note_full(s);
    return -1;
  }
  return queue_frame(s, is_binary ? kWsBinary : kWsText, data, len) ? 0 : -1;
}

extern "C" void tornel_ws_close(::tornel_ws* ws, int code, const char* reason) {
  WsSocket* s = socket_of(ws);
  if (!s || !is_sendable(s) || s->close_sent) return;
  if (code != 0 && !ws_close_code_allowed(static_cast<unsigned>(code))) code = kWsNormal;
  size_t n = 0;
  if (code != 0 && reason) {
    n = strnlen(reason, kMaxCloseReason + 1);
    if (n > kMaxCloseReason) {
      n = kMaxCloseReason;
      // Cut at a character's start.
      while (n > 0 && (static_cast<uint8_t>(reason[n]) & 0xc0) == 0x80) --n;
    }
    Utf8Check u;
    if (!utf8_take(&u, reinterpret_cast<const uint8_t*>(reason), n) || !utf8_complete(u)) n = 0;
  }
  queue_close(s, static_cast<uint16_t>(code), reason, n);
  s->close_code = code != 0 ? static_cast<uint16_t>(code) : kWsNoStatus;
  s->state = WsState::kClosing;
}

extern "C" void tornel_ws_set_data(::tornel_ws* ws, void* data) {
  if (ws) socket_of(ws)->user = data;
}

extern "C" void* tornel_ws_data(const ::tornel_ws* ws) {
  return ws ? reinterpret_cast<const WsSocket*>(ws)->user : nullptr;
}

extern "C" ::tornel_loop* tornel_ws_loop(::tornel_ws* ws) {
  WsSocket* s = socket_of(ws);
  return s && s->conn ? reinterpret_cast<::tornel_loop*>(s->conn->loop) : nullptr;
}

extern "C" ::Connection* tornel_ws_request(::tornel_ws* ws) {
  WsSocket* s = socket_of(ws);
  return s && s->state == WsState::kOpening && s->conn ? public_handle(s->conn) : nullptr;
}

int ws_each(Loop& loop, const char* path, void (*fn)(::tornel_ws* ws, void* arg), void* arg) {
  WsEndpoint* e = path ? find_websocket(*loop.server, path) : nullptr;
  if (!e || !fn) return -1;
  int calls = 0;
  // fn may close the socket it is given (it stays in the list until its
  // connection ends) or send to any.
  for (WsSocket* s = sockets_of(loop, e); s;) {
    WsSocket* next = s->next;
    if (s->state == WsState::kOpen) {
      fn(handle(s), arg);
      ++calls;
    }
    s = next;
  }
  return calls;
}

extern "C" int tornel_ws_each(const char* path, void (*fn)(::tornel_ws* ws, void* arg), void* arg) {
  return ws_each(default_loop(), path, fn, arg);
}

}  // namespace tornel
