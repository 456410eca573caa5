// The WebSocket example (ws_echo.cc) on the C++ face, serving the same
// page and answering as the C form does.
//   ws_echo_cpp PORT [NAME=VALUE ...]     then open http://127.0.0.1:PORT/
// /echo echoes every message as it came (text as text, binary as binary);
// /ticks sends, every second, the seconds since the socket opened: a worker
// thread posts a lambda to the loop, which sends to every open /ticks
// socket; a "stop" message on /ticks has the server close it. Sockets
// opened by another site's page, and requests whose Host is not the
// loopback address at this port (421), are refused. NAME=VALUE pairs are
// options. Ctrl-C or SIGTERM stops it cleanly: open sockets get a close
// with 1001.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "tornel/tornel.hpp"
#include "ws_echo_page.h"

namespace {

using Clock = std::chrono::steady_clock;

void report_close(const char* path, int code) {
  printf("ws_echo: %s closed %d\n", path, code);
  fflush(stdout);
}

// A socket opened from a page whose Origin names another host than the one
// it asked is refused: no other site's page talks to this program in its
// user's name.
bool same_origin(const tornel::Request& req) {
  auto origin = req.header("origin");
  auto host = req.header("host");
  if (!origin) return true;  // not a browser's page
  size_t rest = origin->find("://");
  return host && rest != std::string_view::npos && origin->substr(rest + 3) == *host;
}

// The /ticks sockets and their counts: the loop's thread only.
struct Ticker {
  Clock::time_point opened;
  long long sent = 0;  // the last count sent
};
std::map<tornel_ws*, Ticker> tickers;

// The loop the ticks go to: one loop (workers 1) serves every socket.
std::atomic<tornel_loop*> ticks_loop{nullptr};

void send_ticks() {
  tornel::Loop(ticks_loop.load()).each_socket("/ticks", [](tornel::Socket s) {
    Ticker& t = tickers[s.c_socket()];
    long long seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t.opened).count();
    if (seconds <= t.sent) return;
    t.sent = seconds;
    s.send(std::to_string(seconds));
  });
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? atoi(argv[1]) : 0;
  if (argc < 2 || port < 1 || port > 65535) {
    fprintf(stderr, "usage: ws_echo PORT [NAME=VALUE ...]\n");
    return 2;
  }
  tornel::Server server;
  server.set("keep_alive", 1);
  server.set("serve_files", 0);
  server.set("loopback_host", port);  // the loopback names at this port only (loopback_host=0 undoes it)
  for (int i = 2; i < argc; ++i) {
    std::string pair = argv[i];
    size_t eq = pair.find('=');
    if (eq == std::string::npos || !server.set(pair.substr(0, eq).c_str(), pair.substr(eq + 1))) {
      fprintf(stderr, "ws_echo: %s is not NAME=VALUE of an option: %s\n", argv[i], server.error());
      return 2;
    }
  }

  server.get("/", [](const tornel::Request&, tornel::Response& res) {
    res.set_content(std::string_view(kPage, sizeof kPage - 1), "text/html; charset=utf-8");
  });
  server.websocket("/echo")
      .on_open([](tornel::Socket, const tornel::Request& req) { return same_origin(req); })
      // A client that does not read what it is sent finds its queue full
      // here; the server closes it with 1008 if it stays so.
      .on_message([](tornel::Socket s, std::string_view data, bool binary) {
        binary ? s.send_binary(data.data(), data.size()) : s.send(data);
      })
      .on_close([](tornel::Socket, int code) { report_close("/echo", code); });
  server.websocket("/ticks")
      .on_open([](tornel::Socket s, const tornel::Request& req) {
        if (!same_origin(req)) return false;
        tickers[s.c_socket()].opened = Clock::now();
        ticks_loop.store(s.loop().c_loop());
        return true;
      })
      .on_message([](tornel::Socket s, std::string_view data, bool) {
        if (data == "stop") s.close(1000, "stopped");
      })
      .on_close([](tornel::Socket s, int code) {
        tickers.erase(s.c_socket());
        report_close("/ticks", code);
      });

  if (!server.listen("127.0.0.1", port)) {
    fprintf(stderr, "ws_echo: cannot listen on 127.0.0.1:%d: %s\n", port, server.error());
    return 1;
  }
  printf("ws_echo: serving http://127.0.0.1:%d/ (Ctrl-C stops)\n", port);
  fflush(stdout);

  // The worker: four times a second, so that each socket gets its count
  // close to its own second. Its lambda runs on the loop's thread, where
  // the sockets may be touched.
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;
  std::thread ticker([&] {
    std::unique_lock<std::mutex> hold(lock);
    while (!wake.wait_for(hold, std::chrono::milliseconds(250), [&] { return stopping; }))
      if (tornel_loop* l = ticks_loop.load()) tornel::Loop(l).post(send_ticks);
  });
  tornel::stop_on_signals(server, {SIGINT, SIGTERM});
  bool ran = server.run();  // every open socket gets its close (1001) and its on_close
  {
    std::lock_guard<std::mutex> hold(lock);
    stopping = true;
  }
  wake.notify_one();
  ticker.join();
  return ran ? 0 : 1;
}
