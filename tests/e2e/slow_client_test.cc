// Clients that send more than the server reads, read slowly, arrive all at
// once or dribble their heads: what each may hold, and for how long.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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

    double before = cpu_seconds(server.proc.pid());
    ASSERT_GE(before, 0);
    auto start = Clock::now();
    std::this_thread::sleep_for(3s);
    double used = cpu_seconds(server.proc.pid()) - before;
    // A busy loop uses all of the 3 s; a loaded machine may add a little.
    EXPECT_LT(used, 0.6) << "CPU seconds used in " << seconds_since(start) << " s";

    // Gone, with bytes unread: the reset makes the next send fail, and the
    // connection must not stay behind, ready for ever.
    client.close();
    before = cpu_seconds(server.proc.pid());
    start = Clock::now();
    std::this_thread::sleep_for(2s);
    used = cpu_seconds(server.proc.pid()) - before;
    EXPECT_LT(used, 0.4) << "CPU seconds used in " << seconds_since(start) << " s after the client left";
  }
  EXPECT_EQ(e2e::body_of(e2e::exchange(server.port, "GET /index.html HTTP/1.0\r\n\r\n")), "<html>ok</html>");
}

}  // namespace
