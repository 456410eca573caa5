// A WebSocket's life without a socket: the handshake on a parsed request,
// frames handed in, what the program's calls queue and refuse, and the one
// on_close.
#include "tornel/embed/websocket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tornel/core/connection.h"
#include "tornel/core/options.h"
#include "tornel/http/request.h"
#include "../common/test_server.h"

using namespace tornel;

namespace {

struct Seen {
  bool refuse = false;
  int opens = 0;
  std::string key_seen;
  std::vector<std::string> messages;
  std::vector<int> closes;
  int send_in_close = 0;
};
Seen seen;

int on_open(tornel_ws* ws, void*) {
  ++seen.opens;
  const char* key = tornel_header(tornel_ws_request(ws), "sec-websocket-key");
  seen.key_seen = key ? key : "";
  return seen.refuse ? -1 : 0;
}
void on_message(tornel_ws*, const void* data, size_t len, int is_binary, void*) {
  seen.messages.push_back((is_binary ? "b:" : "t:") + std::string(static_cast<const char*>(data), len));
}
void on_close(tornel_ws* ws, int code, void*) {
  seen.closes.push_back(code);
  seen.send_in_close = tornel_ws_send(ws, "x", 1, 0);
}

std::string masked(uint8_t b0, const std::string& payload) {
  std::string f{static_cast<char>(b0), static_cast<char>(0x80 | payload.size()), 1, 2, 3, 4};
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ (1 + (i & 3)));
  return f;
}

struct Frame {
  uint8_t b0;
  std::string payload;
};

// The frames queued after the 101's head (all of them, none taken off).
std::vector<Frame> queued(WsSocket* s) {
  const char* bytes = nullptr;
  size_t n = ws_pending(s, &bytes);
  std::string out(bytes, n);
  std::vector<Frame> frames;
  size_t at = out.find("\r\n\r\n");
  at = at == std::string::npos ? 0 : at + 4;
  while (at + 2 <= out.size()) {
    uint64_t len = static_cast<uint8_t>(out[at + 1]) & 0x7f;
    size_t head = 2;
    if (len == 126) {
      len = static_cast<uint8_t>(out[at + 2]) << 8 | static_cast<uint8_t>(out[at + 3]);
      head = 4;
    }
    frames.push_back({static_cast<uint8_t>(out[at]), out.substr(at + head, static_cast<size_t>(len))});
    at += head + static_cast<size_t>(len);
  }
  return frames;
}

class WsSocketLife : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const tornel_ws_callbacks callbacks = {on_open, on_message, on_close};
    ASSERT_EQ(tornel_register_websocket("/unit-ws", &callbacks, nullptr), 0);
    EXPECT_EQ(tornel_register_websocket("no-slash", &callbacks, nullptr), -1);
    EXPECT_EQ(tornel_register_websocket("/x", nullptr, nullptr), -1);
  }
  void SetUp() override {
    seen = Seen{};
    test_server::set(kWsMaxMessage, "1048576", 0);
    test_server::set(kWsMaxSendQueue, "1000", 0);
    test_server::set(kWsPingInterval, "0", 0);
  }
  // A connection whose upgrade request has been parsed and handed over.
  std::unique_ptr<tornel::Connection> upgrade(Refusal* refused) {
    std::string head =
        "GET /unit-ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    auto c = test_server::connection();
    EXPECT_TRUE(io_reserve(&c->remote, kIoBufferSize));
    memcpy(c->remote.buf, head.c_str(), head.size() + 1);
    c->remote.nread = static_cast<uint32_t>(head.size());
    c->req.reqlen = getreqlen(c->remote.buf, c->remote.nread);
    EXPECT_FALSE(parse_request(c.get(), c->remote.buf));
    WsEndpoint* e = find_websocket(the_default_server(), "/unit-ws");
    EXPECT_NE(e, nullptr);
    EXPECT_TRUE(asks_websocket(c.get()));
    *refused = start_websocket(c.get(), e);
    return c;
  }
  void take(tornel::Connection* c, std::string bytes) {
    ws_take_input(c->ws.socket, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
  }
};

int count_open(const char* path) {
  return tornel_ws_each(path, [](tornel_ws*, void*) {}, nullptr);
}

TEST_F(WsSocketLife, SendsRefusedWhenTheyCannotGoAndOneCloseAtTheEnd) {
  Refusal r;
  auto c = upgrade(&r);
  ASSERT_FALSE(r);
  ASSERT_NE(c->ws.socket, nullptr);
  tornel_ws* ws = reinterpret_cast<tornel_ws*>(c->ws.socket);
  EXPECT_EQ(seen.opens, 1);
  EXPECT_EQ(seen.key_seen, "dGhlIHNhbXBsZSBub25jZQ==");  // the request, readable during on_open
  EXPECT_EQ(tornel_ws_request(ws), nullptr);              // and not after it
  EXPECT_EQ(count_open("/unit-ws"), 1);
  EXPECT_EQ(count_open("/not-registered"), -1);

  take(c.get(), masked(0x01, "he") + masked(0x80, "llo") + masked(0x82, "\x01"));
  ASSERT_EQ(seen.messages.size(), 2u);
  EXPECT_EQ(seen.messages[0], "t:hello");
  EXPECT_EQ(seen.messages[1], "b:\x01");

  EXPECT_EQ(tornel_ws_send(ws, "ok", 2, 0), 0);
  EXPECT_EQ(tornel_ws_send(ws, "\xff", 1, 0), -1);  // text must be UTF-8
  EXPECT_EQ(tornel_ws_send(ws, "\xff", 1, 1), 0);   // binary need not
  EXPECT_EQ(tornel_ws_send(ws, std::string(995, 'a').data(), 995, 1), -1);  // past the 1,000-byte queue
  EXPECT_EQ(tornel_ws_send(ws, std::string(700, 'a').data(), 700, 1), 0);  // the 101 counts too

  // The code becomes 1000 (999 may not be sent); the reason is cut to 123
  // bytes at a character's start.
  std::string reason;
  for (int i = 0; i < 100; ++i) reason += "\xc3\xa9";
  tornel_ws_close(ws, 999, reason.c_str());
  tornel_ws_close(ws, 4000, "again");  // nothing: already closing
  EXPECT_EQ(tornel_ws_send(ws, "late", 4, 0), -1);
  EXPECT_EQ(count_open("/unit-ws"), 0);
  std::vector<Frame> frames = queued(c->ws.socket);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].b0, 0x81);
  EXPECT_EQ(frames[0].payload, "ok");
  EXPECT_EQ(frames[1].b0, 0x82);
  EXPECT_EQ(frames[3].b0, 0x88);
  ASSERT_EQ(frames[3].payload.size(), 2u + 122u);
  EXPECT_EQ(frames[3].payload.substr(0, 2), "\x03\xe8");
  EXPECT_EQ(frames[3].payload.substr(2), reason.substr(0, 122));

  // Messages after our close are not delivered; the client's close ends it.
  take(c.get(), masked(0x81, "ignored") + masked(0x88, "\x03\xe8"));
  EXPECT_EQ(seen.messages.size(), 2u);
  EXPECT_FALSE(ws_wants_input(c->ws.socket));
  ws_finish(c.get());
  EXPECT_EQ(c->ws.socket, nullptr);
  ASSERT_EQ(seen.closes.size(), 1u);
  EXPECT_EQ(seen.closes[0], 1000);
  EXPECT_EQ(seen.send_in_close, -1);  // nothing can be sent from on_close
  ws_finish(c.get());                 // the end is told once
  EXPECT_EQ(seen.closes.size(), 1u);
}

TEST_F(WsSocketLife, TheClientsCloseIsEchoedAndReported) {
  Refusal r;
  auto c = upgrade(&r);
  ASSERT_FALSE(r);
  take(c.get(), masked(0x89, "pp") + masked(0x88, "\x0f\xa1" "bye"));
  std::vector<Frame> frames = queued(c->ws.socket);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].b0, 0x8a);
  EXPECT_EQ(frames[0].payload, "pp");
  EXPECT_EQ(frames[1].b0, 0x88);
  EXPECT_EQ(frames[1].payload, "\x0f\xa1");  // the code alone
  EXPECT_FALSE(ws_over(c->ws.socket, default_loop().current_time));  // not before the echo has gone
  const char* bytes;
  ws_sent(c->ws.socket, ws_pending(c->ws.socket, &bytes));
  EXPECT_TRUE(ws_over(c->ws.socket, default_loop().current_time));
  ws_finish(c.get());
  ASSERT_EQ(seen.closes.size(), 1u);
  EXPECT_EQ(seen.closes[0], 4001);
}

TEST_F(WsSocketLife, ABrokenRuleOrAVanishedClientEndsWithItsCode) {
  struct Case {
    const char* label;
    std::string input;  // empty: the input ends
    int code;
  } cases[] = {
      {"unmasked", std::string("\x81\x01x", 3), 1002},
      {"not UTF-8", masked(0x81, "\xc3\x28"), 1007},
      {"over the limit", std::string("\x82\xff\0\0\0\0\0\x20\0\x01" "mask", 14), 1009},
      {"gone", "", 1006},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    seen = Seen{};
    Refusal r;
    auto c = upgrade(&r);
    ASSERT_FALSE(r);
    if (k.input.empty())
      ws_input_ended(c->ws.socket);
    else
      take(c.get(), k.input);
    EXPECT_FALSE(ws_wants_input(c->ws.socket));
    if (!k.input.empty()) {
      std::vector<Frame> frames = queued(c->ws.socket);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].b0, 0x88);
      const std::string code{static_cast<char>(k.code >> 8), static_cast<char>(k.code & 0xff)};
      EXPECT_EQ(frames[0].payload, code);
    }
    ws_finish(c.get());
    ASSERT_EQ(seen.closes.size(), 1u);
    EXPECT_EQ(seen.closes[0], k.code);
  }
}

// A client that pings and never reads: its pongs fill the queue up to its
// bound and no further, one pong (the latest ping's) waits outside it,
// reading stops, and the grace of a full queue closes the socket with 1008.
// One that reads again gets the pong it is owed and is read again.
TEST_F(WsSocketLife, PongsToAClientThatDoesNotReadStayWithinTheBound) {
  for (bool drains : {false, true}) {
    SCOPED_TRACE(drains ? "the client reads again" : "the client never reads");
    seen = Seen{};
    Refusal r;
    auto c = upgrade(&r);
    ASSERT_FALSE(r);
    WsSocket* s = c->ws.socket;
    const char* bytes;
    ws_sent(s, ws_pending(s, &bytes));  // the 101 has gone
    default_loop().current_time = 100000;              // the clock of a pass
    const int64_t start = default_loop().current_time;
    std::string payload(125, 'p');
    for (int i = 0; i < 100 && ws_wants_input(s); ++i) {
      payload[0] = static_cast<char>('0' + i % 10);
      take(c.get(), masked(0x89, payload));
      EXPECT_LE(ws_pending(s, &bytes), 1000u) << "ping " << i;
    }
    EXPECT_FALSE(ws_wants_input(s));
    const char latest = payload[0];
    // Queued pongs are whole frames of 127 bytes: seven fit in 1,000.
    EXPECT_EQ(queued(s).size(), 7u);
    if (drains) {
      ws_sent(s, ws_pending(s, &bytes));
      std::vector<Frame> frames = queued(s);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].b0, 0x8a);
      EXPECT_EQ(frames[0].payload[0], latest);
      EXPECT_TRUE(ws_wants_input(s));
      ws_sent(s, ws_pending(s, &bytes));
      ws_timers(s, start + 11);
      EXPECT_TRUE(ws_wants_input(s));  // no grace ran out: the queue drained
    } else {
      ws_timers(s, start + 9);
      EXPECT_EQ(queued(s).back().b0, 0x8a);
      ws_timers(s, start + 10);
      std::vector<Frame> frames = queued(s);
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.back().b0, 0x88);
      EXPECT_EQ(frames.back().payload, "\x03\xf0");  // 1008
    }
    ws_finish(c.get());
    ASSERT_EQ(seen.closes.size(), 1u);
    EXPECT_EQ(seen.closes[0], drains ? 1006 : 1008);
  }
}

TEST_F(WsSocketLife, ARefusedSocketIsNeverOpenedNorClosed) {
  seen.refuse = true;
  Refusal r;
  auto c = upgrade(&r);
  EXPECT_EQ(r.kind, ReplyKind::kWsRefused);
  EXPECT_EQ(c->ws.socket, nullptr);
  EXPECT_EQ(count_open("/unit-ws"), 0);
  EXPECT_TRUE(seen.closes.empty());
}

}  // namespace
