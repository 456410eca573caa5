// Clients that send more than the server reads, read slowly, arrive all at
// once or dribble their heads: what each may hold, and for how long.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Client;
using e2e::Server;
using e2e::TempDir;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// User plus system CPU seconds the process has used; -1 when there is none.
double cpu_seconds(int pid) {
  std::string s = e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(s.substr(close + 1));
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  if (f.size() < 13) return -1;
  // utime and stime are fields 14 and 15 of the whole line.
  return static_cast<double>(atoll(f[11].c_str()) + atoll(f[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU seconds a process uses while this one sleeps for `span`; a
// failure names the span as it was measured.
double cpu_used_in(int pid, std::chrono::milliseconds span) {
  double before = cpu_seconds(pid);
  EXPECT_GE(before, 0);
  auto start = Clock::now();
  std::this_thread::sleep_for(span);
  double used = cpu_seconds(pid) - before;
  std::printf("%.2f CPU seconds in %.2f s\n", used, seconds_since(start));
  return used;
}

// Sends as much of bytes as the socket takes within the time, without
// blocking on a peer that stopped reading. Returns the count sent.
size_t send_what_fits(int fd, const std::string& bytes, std::chrono::milliseconds limit) {
  int fl = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  size_t off = 0;
  auto end = Clock::now() + limit;
  while (off < bytes.size() && Clock::now() < end) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 50);
  }
  fcntl(fd, F_SETFL, fl);
  return off;
}

// A client socket to the server whose receive buffer is small, set before
// the connect so that the window is small from the start: on loopback the
// buffers would otherwise grow to take tens of MiB, and a server's send
// would hardly ever wait for this client. -1 on failure.
int connect_small_receiver(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int small = 8192;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A GET followed by far more bytes than the request buffer holds, from a
// client that reads nothing: the server stops reading that client, and must
// then also stop waking up for it.
TEST(SlowClients, MoreBytesThanTheBufferHoldsDoNotSpin) {
  TempDir dir;
  dir.write("big.bin", std::string(4 << 20, 'b'));
  dir.write("slow.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nsleep 6\necho late\n");
  fs::permissions(dir.path() + "/slow.cgi", fs::perms::owner_all);
  dir.write("index.html", "<html>ok</html>");
  Server server(dir.path());

  struct Case {
    const char* label;
    const char* request;
  } cases[] = {
      {"a file the client does not read", "GET /big.bin HTTP/1.0\r\n\r\n"},
      {"a script that answers late", "GET /slow.cgi HTTP/1.0\r\n\r\n"},
  };
  const std::string flood(600000, '\0');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Client client(server.port);
    ASSERT_TRUE(client.send(c.request));
    // The server reads at most its buffer (64 KiB) of it.
    size_t sent = send_what_fits(client.fd(), flood, 3s);
    ASSERT_GT(sent, 65536u);

    // A busy loop uses all of the 3 s; a loaded machine may add a little.
    EXPECT_LT(cpu_used_in(server.proc.pid(), 3s), 0.6);

    // Gone, with bytes unread: the reset makes the next send fail, and the
    // connection must not stay behind, ready for ever.
    client.close();
    EXPECT_LT(cpu_used_in(server.proc.pid(), 2s), 0.4) << "after the client left";
  }
  EXPECT_EQ(e2e::body_of(e2e::exchange(server.port, "GET /index.html HTTP/1.0\r\n\r\n")), "<html>ok</html>");
}

// Connections that can make no progress for a while must not make the wait
// return at once: a client that shut its sending side (its socket reads as
// at its end in every wait) and does not read its reply or reads it a little
// at a time, and a range answered with the close, in each of its forms,
// while the client goes on sending (the file bytes read past the range may
// never be sent).
TEST(SlowClients, ConnectionsThatCannotMoveDoNotSpin) {
  TempDir dir;
  // More than the server's send buffer and the client's small window hold.
  dir.write("big.bin", std::string(8 << 20, 'b'));
  dir.write("q.bin", std::string(256 << 10, 'q'));
  // Kept connections: a response that will not close holds on to its
  // request, so the end of the input alone does not end it.
  Server server(dir.path(), {"-k", "1"});

  const std::string more(100000, 'x');
  struct Case {
    const char* label;
    std::string request;
    bool half_close;    // the client shuts its sending side after the request
    bool reads_reply;   // the client reads the reply before the measure
    bool reads_slowly;  // the client reads 4 KB a second during the measure
  } cases[] = {
      {"a half-closed client that does not read its file", "GET /big.bin HTTP/1.1\r\n\r\n", true, false, false},
      {"a half-closed client that reads its file slowly", "GET /big.bin HTTP/1.1\r\n\r\n", true, false, true},
      {"a range answered with the close (HTTP/1.0), then more bytes",
       "GET /q.bin HTTP/1.0\r\nRange: bytes=0-3\r\n\r\n" + more, false, true, false},
      {"a range answered with the close (Connection: close), then more bytes",
       "GET /q.bin HTTP/1.1\r\nConnection: close\r\nRange: bytes=0-3\r\n\r\n" + more, false, true, false},
      {"a range answered with the close (a request with a body), then more bytes",
       "GET /q.bin HTTP/1.1\r\nContent-Length: 5\r\nRange: bytes=0-3\r\n\r\nhello" + more, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int fd = connect_small_receiver(server.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.request.size()));
    if (c.half_close) shutdown(fd, SHUT_WR);
    if (c.reads_reply) {
      std::string got;
      char buf[4096];
      auto until = Clock::now() + 5s;
      while (got.find("\r\n\r\nqqqq") == std::string::npos && Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      EXPECT_EQ(e2e::body_of(got), "qqqq");
    }
    std::this_thread::sleep_for(300ms);  // the server has seen it all

    // A reader of 4 KB a second keeps the server sending now and then.
    std::atomic<bool> measuring{true};
    size_t slowly_read = 0;
    std::thread reader;
    if (c.reads_slowly)
      reader = std::thread([&] {
        char buf[4096];
        while (measuring) {
          ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) slowly_read += static_cast<size_t>(n);
          if (n == 0) break;
          std::this_thread::sleep_for(1s);
        }
      });
    // A busy loop uses all of the 3 s; a loaded machine may add a little.
    EXPECT_LT(cpu_used_in(server.proc.pid(), 3s), 0.6);
    measuring = false;
    if (reader.joinable()) {
      reader.join();
      EXPECT_GT(slowly_read, 0u) << "the slow reader read nothing";
    }
    // The range ended at its last byte, and so did the connection.
    if (c.reads_reply) {
      pollfd p{fd, POLLIN, 0};
      char byte;
      EXPECT_TRUE(poll(&p, 1, 5000) == 1 && recv(fd, &byte, 1, 0) <= 0) << "the connection stayed";
    }
    close(fd);
  }
}

// A client that reads slowly but steadily holds its download for longer
// than a life (30 s), even while the server's send buffer is too full to
// take more for all that time: what it takes is seen as activity.
TEST(SlowClients, SteadySlowReaderKeepsItsDownload) {
  TempDir dir;
  dir.write("big.bin", std::string(12 << 20, 'b'));
  const std::string log = dir.path() + "/access.log";
  Server server(dir.path(), {"-l", log});

  // A small receive buffer: the client's side holds little, so the server's
  // send buffer fills and stays nearly full while the client reads.
  int fd = connect_small_receiver(server.port);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /big.bin HTTP/1.0\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  // About 10 KB a second for 40 s.
  auto start = Clock::now();
  size_t got = 0, got_late = 0;
  bool closed = false;
  char buf[3000];
  while (Clock::now() < start + 40s) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) > 0) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      got += static_cast<size_t>(n);
      if (Clock::now() > start + 35s) got_late += static_cast<size_t>(n);
    }
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_FALSE(closed) << "closed after " << seconds_since(start) << " s and " << got << " bytes";
  EXPECT_GT(got_late, 0u) << "nothing came in the last 5 s";
  // The connection is released (and logged) only when it ends.
  const std::string line = "\"GET /big.bin HTTP/1.0\" 200 ";
  EXPECT_EQ(e2e::read_file(log).find(line), std::string::npos)
      << "released after " << got << " bytes in " << seconds_since(start) << " s";

  // Gone with the rest unread: the server's next send fails, and it lets go.
  close(fd);
  auto gone = Clock::now();
  while (e2e::read_file(log).find(line) == std::string::npos && Clock::now() < gone + 10s)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(e2e::read_file(log).find(line), std::string::npos) << e2e::read_file(log);
}

// A thousand clients connecting at the same moment: the listener's queue
// holds them all (no connect is dropped and retried a second later), and
// every one gets its page.
TEST(SlowClients, BurstOfConnectsIsTakenWithoutRetries) {
  constexpr int kClients = 1000;
  if (!e2e::allow_descriptors(2600)) GTEST_SKIP() << "descriptor limit too low";
  TempDir dir;
  const std::string page = "<html>burst</html>";
  dir.write("index.html", page);
  Server server(dir.path());

  struct Peer {
    int fd = -1;
    bool sent = false;
    std::string got;
    bool done = false;
    ~Peer() {
      if (fd >= 0) close(fd);
    }
  };
  std::vector<Peer> peers(kClients);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(server.port));
  auto start = Clock::now();
  for (auto& p : peers) {
    p.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(p.fd, 0);
    int r = connect(p.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << strerror(errno);
  }

  const std::string request = "GET /index.html HTTP/1.0\r\n\r\n";
  int done = 0;
  std::vector<pollfd> pfds;
  std::vector<Peer*> owners;
  // A bound for a loaded machine, not a measure of speed: the check that
  // matters is the retransmission count below.
  auto end = start + 30s;
  while (done < kClients && Clock::now() < end) {
    pfds.clear();
    owners.clear();
    for (auto& p : peers) {
      if (p.done) continue;
      pfds.push_back({p.fd, static_cast<short>(p.sent ? POLLIN : POLLOUT), 0});
      owners.push_back(&p);
    }
    if (poll(pfds.data(), pfds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < pfds.size(); ++i) {
      Peer& p = *owners[i];
      if (pfds[i].revents == 0) continue;
      if (!p.sent) {
        // The request is small enough to go in one send.
        p.sent = send(p.fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
        if (!p.sent) {
          p.done = true;
          ++done;
        }
        continue;
      }
      char buf[4096];
      ssize_t n = recv(p.fd, buf, sizeof buf, 0);
      if (n > 0) {
        p.got.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        p.done = true;
        ++done;
      }
    }
  }
  double took = seconds_since(start);
  int served = 0, retried = 0;
  for (auto& p : peers) {
    if (p.got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && e2e::body_of(p.got) == page) ++served;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(p.fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_total_retrans != 0) ++retried;
  }
  EXPECT_EQ(served, kClients) << "in " << took << " s";
  // A connect dropped by a full queue is sent again after a second or more.
  EXPECT_EQ(retried, 0) << "clients whose connect or request had to be sent again; all took " << took << " s";
}

}  // namespace
