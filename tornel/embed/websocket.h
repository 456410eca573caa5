// WebSocket endpoints and the life of each socket: the handshake's checks
// and answer, frames in (through the parser of http/ws_protocol.h) and the
// program's callbacks, the send queue, the close handshake, the server's
// pings and the bounds. The bytes reach the socket through the loop, which
// asks what is queued and hands over what came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tornel/core/refusal.h"
#include "tornel/core/server.h"
#include "tornel/http/ws_protocol.h"
#include "tornel/tornel.h"

namespace tornel {

struct Connection;
struct Loop;
struct Server;
struct WsSocket;

// One tornel_register_websocket registration; lives as long as its
// server. Its accepted sockets are listed by each loop (newest first, the
// head at loop.ws_sockets[index]).
struct WsEndpoint {
  std::string path;
  tornel_ws_callbacks callbacks{};
  void* user_data = nullptr;
  size_t index = 0;  // its place in the server's list
};

// A server's endpoints, in the order registered.
struct WsEndpoints {
  std::vector<std::unique_ptr<WsEndpoint>> list;
};

// Registers an endpoint on the server: 0, or -1 for a path that does not
// start with '/', null callbacks, or when memory runs out.
int register_websocket(Server& server, const char* path, const tornel_ws_callbacks* callbacks, void* user_data);
// tornel_ws_each over the sockets that the loop serves.
int ws_each(Loop& loop, const char* path, void (*fn)(::tornel_ws* ws, void* arg), void* arg);

enum class WsState : uint8_t {
  kOpening,  // on_open runs: sends are queued behind the 101
  kOpen,
  kClosing,  // our close frame is queued: waiting for the client's
  kDone,     // no more protocol: the connection ends once the queue has gone
};

struct WsSocket {
  Connection* conn = nullptr;
  WsEndpoint* endpoint = nullptr;
  WsSocket* next = nullptr;       // in the endpoint's list
  WsSocket* prev = nullptr;
  void* user = nullptr;           // tornel_ws_set_data
  WsState state = WsState::kOpening;
  bool listed = false;            // in the endpoint's list (accepted)
  bool dirty = false;             // on the list of sockets with new bytes queued
  bool close_sent = false;
  bool close_received = false;
  bool aborted = false;           // the client cannot be reached: what is queued is dropped
  bool heard = true;              // a frame came since the last ping
  uint16_t close_code = 0;        // what on_close will be told; 0: nothing yet (1006)
  uint64_t max_message = 0;
  size_t max_queue = 0;
  int64_t close_deadline = 0;     // seconds: the end, answered or not, once our close is queued
  int64_t full_since = 0;         // seconds: the queue passed its bound (a send refused, a pong
                                  // owed) then; 0 when not
  bool pong_owed = false;         // a ping's pong waits for room in the queue
  uint8_t pong_len = 0;
  uint8_t pong_payload[kWsMaxControl] = {};  // the latest such ping's payload
  int64_t next_ping = 0;          // seconds; 0: no pings
  int ping_interval = 0;
  WsParser parser;
  std::string message;            // the pieces of the message being reassembled
  std::string out;                // bytes for the client: the 101, then frames
  size_t out_at = 0;              // out[0, out_at) has gone
  size_t frame_at = 0;            // where the first frame not wholly gone starts in out
  uint32_t head_len = 0;          // the 101 head's length
};

// Any endpoint was registered (a program without any pays nothing per request).
bool websocket_endpoints_exist(const Server& server);
// The endpoint of a decoded path, or null.
WsEndpoint* find_websocket(const Server& server, const char* path);
// The request asks to become a WebSocket: its Upgrade names "websocket".
bool asks_websocket(Connection* c);
// Checks the handshake, calls on_open, and on success leaves the socket in
// c->ws with the 101 queued; otherwise the refusal (400, 426, 403, 500).
Refusal start_websocket(Connection* c, WsEndpoint* e);

// The loop's side. Bytes that came from the client (unmasked in place).
void ws_take_input(WsSocket* s, uint8_t* data, size_t len);
// The client's input has ended (or the connection failed).
void ws_input_ended(WsSocket* s);
// The socket still reads: not after the close handshake or a failure, nor
// while its queue is over its bound or a pong waits for room there.
bool ws_wants_input(const WsSocket* s);
// Queued bytes not yet gone (none once the client is unreachable).
size_t ws_pending(const WsSocket* s, const char** bytes);
// n of them have gone.
void ws_sent(WsSocket* s, size_t n);
// The pings, the close's wait and the queue's grace, at `now` (seconds).
void ws_timers(WsSocket* s, int64_t now);
// The socket is over: the connection may end.
bool ws_over(const WsSocket* s, int64_t now);
// The client may still be sending: it has sent no close and its input has
// not ended.
bool ws_client_may_send(const WsSocket* s);
// When the socket next needs its timers (seconds).
int64_t ws_deadline(const WsSocket* s, int64_t now);
// The server stops: a close with 1001 is queued when none was.
void ws_going_away(WsSocket* s);
// Ends the socket: on_close (once, for an accepted socket), then the record
// goes and c->ws is empty.
void ws_finish(Connection* c);
// The length of the 101's head, for the access log.
uint32_t ws_head_length(const WsSocket* s);
// A socket of the loop whose queue grew outside its connection's step, or
// null; each is handed out once per growth.
Connection* ws_next_dirty(Loop& loop);
inline bool ws_has_dirty(const Loop& loop) { return !loop.ws_dirty.empty(); }

}  // namespace tornel
