// Many /hello requests at once, each on a connection and a thread of its
// own, and how long each waited for its answer:
//   hello_latency PORT COUNT [CA_FILE]
// With CA_FILE the connections speak TLS and trust that certificate. Each
// thread opens its connection (and makes its handshake), then all send
// their request at the same moment; a request's time runs from that moment
// to the end of its answer ("open") and, for a second figure, from the
// thread's own start, the connection and handshake included ("new").
// Prints one line: right answers, then the worst and the median of each
// figure in milliseconds. Exit status 1 when an answer was wrong.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::string kAnswerBody = "\r\n\r\nhello\n";

struct Result {
  double open_ms = 0, new_ms = 0;
  bool right = false;
};

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: hello_latency PORT COUNT [CA_FILE]\n");
    return 2;
  }
  const int port = atoi(argv[1]), count = atoi(argv[2]);
  SSL_CTX* ctx = nullptr;
  if (argc == 4) {
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || SSL_CTX_load_verify_locations(ctx, argv[3], nullptr) != 1) {
      fprintf(stderr, "hello_latency: cannot load %s\n", argv[3]);
      return 2;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  std::vector<Result> results(static_cast<size_t>(count));
  std::barrier ready(count);
  std::atomic<long long> go_ns{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      Result& r = results[static_cast<size_t>(i)];
      const Clock::time_point born = Clock::now();
      int fd = connect_to(port);
      SSL* ssl = nullptr;
      if (fd >= 0 && ctx) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
          SSL_free(ssl);
          ssl = nullptr;
          close(fd);
          fd = -1;
        }
      }
      const Clock::time_point opened = Clock::now();
      ready.arrive_and_wait();
      // The first thread past the barrier sets the moment for all.
      long long expected = 0;
      long long now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
      go_ns.compare_exchange_strong(expected, now_ns);
      if (fd < 0) return;
      const std::string request = "GET /hello?" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      std::string got;
      char buf[4096];
      if (ssl) {
        if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size())) {
          int n;
          while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        }
        SSL_free(ssl);
      } else if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
      }
      const Clock::time_point done = Clock::now();
      close(fd);
      const Clock::time_point go{std::chrono::nanoseconds(go_ns.load())};
      r.open_ms = ms_between(go, done);
      r.new_ms = ms_between(born, opened) + ms_between(go, done);
      r.right = got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && got.size() > kAnswerBody.size() &&
                got.compare(got.size() - kAnswerBody.size(), kAnswerBody.size(), kAnswerBody) == 0;
    });
  for (std::thread& t : threads) t.join();
  if (ctx) SSL_CTX_free(ctx);

  int right = 0;
  std::vector<double> open_ms, new_ms;
  for (const Result& r : results) {
    right += r.right;
    open_ms.push_back(r.open_ms);
    new_ms.push_back(r.new_ms);
  }
  std::sort(open_ms.begin(), open_ms.end());
  std::sort(new_ms.begin(), new_ms.end());
  auto median = [](const std::vector<double>& v) { return v[v.size() / 2]; };
  printf("%d/%d %.1f %.1f %.1f %.1f\n", right, count, open_ms.back(), median(open_ms), new_ms.back(), median(new_ms));
  return right == count ? 0 : 1;
}
