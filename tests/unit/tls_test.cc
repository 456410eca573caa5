// The TLS binding in-process: start-up failures and the port rule (each in a
// child process, since they end the program or change the options), and a
// real TLS session over a socket pair, with the library as the client too,
// for the two things no outside client can force: bytes left inside the
// library, and a write retried after `local` has grown.
#include "tornel/loop/tls.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "tornel/core/connection.h"
#include "tornel/core/options.h"
#include "tornel/loop/loop.h"
#include "tornel/platform/platform.h"
#include "tornel/tornel.h"
#include "../common/test_server.h"

using namespace tornel;

namespace pf = tornel::platform;

namespace {

// A self-signed certificate and its key in one PEM file, made once and
// removed at the end by the process that made it (not by the children of
// the tests that end the program).
struct CertificateDir {
  std::string dir, file;
  pid_t owner = getpid();
  CertificateDir() {
    char tmpl[] = "/tmp/tornel-tls-unit-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    std::string cmd = "cd " + dir +
                      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                      " -keyout key.pem -out cert.pem -days 2 -subj /CN=localhost >/dev/null 2>&1"
                      " && cat cert.pem key.pem > server.pem";
    if (std::system(cmd.c_str()) == 0) file = dir + "/server.pem";
  }
  ~CertificateDir() {
    std::error_code ec;
    if (!dir.empty() && getpid() == owner) std::filesystem::remove_all(dir, ec);
  }
};

const std::string& certificate_file() {
  static const CertificateDir made;
  return made.file;
}

TEST(TlsStart, FailuresAreFatalAndNameTheCause) {
  ASSERT_FALSE(certificate_file().empty());
  const char* cert = certificate_file().c_str();
  EXPECT_EXIT(ssl_init_with_library(the_default_server(), "libssl-absent.so.3", cert), testing::ExitedWithCode(1),
              "ssl_init: cannot load libssl-absent\\.so\\.3\n");
  // A library without the TLS functions: the first one missing is named.
  EXPECT_EXIT(ssl_init_with_library(the_default_server(), "libcrypto.so.3", cert), testing::ExitedWithCode(1),
              "ssl_init: libcrypto\\.so\\.3 lacks SSL_load_error_strings and OPENSSL_init_ssl\n");
}

TEST(TlsStart, ACertificateMovesTheDefaultPortTo443) {
  ASSERT_FALSE(certificate_file().empty());
  struct Case {
    const char* label;
    const char* listen_port;  // set explicitly, or null
    int want;
  } cases[] = {
      {"listen_port not set", nullptr, 443},
      {"listen_port set to 80", "80", 80},
      {"listen_port set to 8443", "8443", 8443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EXIT(
        {
          tornel_fini();  // the child starts from the options other tests left behind
          tornel_setopt("ssl_certificate", certificate_file().c_str());
          if (c.listen_port) tornel_setopt("listen_port", c.listen_port);
          tornel_init(nullptr);
          fprintf(stderr, "port %d tls %d\n", opt_int(the_default_server(), kListenPort),
                  tls_enabled(the_default_server()) ? 1 : 0);
          std::exit(0);
        },
        testing::ExitedWithCode(0), "port " + std::to_string(c.want) + " tls 1\n");
  }
}

// The client side, on the same library.
struct ClientFunctions {
  const void* (*method)();
  void* (*ctx_new)(const void*);
  void (*ctx_free)(void*);
  void* (*ssl_new)(void*);
  void (*ssl_free)(void*);
  int (*set_fd)(void*, int);
  int (*connect)(void*);
  int (*read)(void*, void*, int);
  int (*write)(void*, const void*, int);
  int (*get_error)(const void*, int);
};

template <typename F>
void bind(void* lib, F* out, const char* name) {
  *out = reinterpret_cast<F>(pf::library_symbol(lib, name));
  ASSERT_NE(*out, nullptr) << name;
}

// A connection served by the server side of a socket pair, and a TLS client
// on the other end, with the handshake done.
class TlsSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(certificate_file().empty());
    ssl_init(the_default_server(), certificate_file().c_str());
  }

  void SetUp() override {
    ASSERT_TRUE(tls_enabled(the_default_server()));
    void* lib = pf::library_open(kTlsLibraryFile);
    ASSERT_NE(lib, nullptr);
    bind(lib, &f_.method, "TLS_client_method");
    bind(lib, &f_.ctx_new, "SSL_CTX_new");
    bind(lib, &f_.ctx_free, "SSL_CTX_free");
    bind(lib, &f_.ssl_new, "SSL_new");
    bind(lib, &f_.ssl_free, "SSL_free");
    bind(lib, &f_.set_fd, "SSL_set_fd");
    bind(lib, &f_.connect, "SSL_connect");
    bind(lib, &f_.read, "SSL_read");
    bind(lib, &f_.write, "SSL_write");
    bind(lib, &f_.get_error, "SSL_get_error");

    int pair[2];
    ASSERT_EQ(pf::make_socket_pair(pair), 0);
    ASSERT_EQ(pf::set_nonblocking(pair[0]), 0);
    ASSERT_EQ(pf::set_nonblocking(pair[1]), 0);
    client_fd_ = pair[1];
    c_ = test_server::connection();
    c_->sock = pair[0];
    c_->ssl = tls_new(c_.get(), the_default_server().tls.get());
    ASSERT_NE(c_->ssl, nullptr);
    handshake(c_.get());
    ASSERT_TRUE(c_->flags & kTlsAccepted);

    client_ctx_ = f_.ctx_new(f_.method());
    client_ = f_.ssl_new(client_ctx_);
    ASSERT_EQ(f_.set_fd(client_, client_fd_), 1);
    // Both ends on one thread: turn by turn until the client is through and
    // the server has taken the client's last handshake message.
    char scratch[64];
    bool client_done = false;
    for (int turn = 0; turn < 50 && !client_done; ++turn) {
      client_done = f_.connect(client_) == 1;
      readremote(c_.get(), scratch, sizeof scratch);
    }
    ASSERT_TRUE(client_done);
    ASSERT_EQ(readremote(c_.get(), scratch, sizeof scratch), -1);
    ASSERT_EQ(c_->remote.done, 0);
  }

  void TearDown() override {
    if (c_ && c_->ssl) tls_free(c_->ssl);
    if (c_) pf::close_if_open(&c_->sock);
    if (client_) f_.ssl_free(client_);
    if (client_ctx_) f_.ctx_free(client_ctx_);
    pf::close_if_open(&client_fd_);
  }

  // Sends all bytes from the client, as one record when they fit in one.
  void client_send(const std::string& bytes) {
    ASSERT_EQ(f_.write(client_, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
  }

  ClientFunctions f_{};
  std::unique_ptr<tornel::Connection> c_;
  void* client_ctx_ = nullptr;
  void* client_ = nullptr;
  int client_fd_ = -1;
};

TEST_F(TlsSession, BytesHeldInsideTheLibraryAreReadWithoutTheSocket) {
  // A body being collected: the head is done with and `remote` is nearly
  // full, so one record is only partly taken.
  c_->req.head_parsed = true;
  c_->req.content_length = 1 << 20;
  c_->req.body.reset(static_cast<char*>(std::malloc(c_->req.content_length + 1)));
  const uint32_t room = 535;
  ASSERT_TRUE(io_reserve(&c_->remote, kIoBufferSize));
  c_->remote.nread = kIoBufferSize - 1 - room;
  memset(c_->remote.buf, 'a', c_->remote.nread);
  const std::string record(1000, 'x');
  client_send(record);

  pf::EventWait wait;
  ASSERT_EQ(wait.watch(c_->sock, true, false), 0);
  ASSERT_EQ(wait.wait(5000), 1);
  serve(c_.get(), SocketEvents{wait.readable(c_->sock), false, false});
  ASSERT_EQ(c_->remote.nread, kIoBufferSize - 1);
  EXPECT_FALSE(tls_has_buffered(c_.get())) << "a full buffer has no room, so nothing to wake for";

  // The consumer empties `remote`; the rest of the record is in the
  // library, and the socket has nothing to say.
  c_->remote.nread = 0;
  EXPECT_TRUE(tls_has_buffered(c_.get()));
  ASSERT_EQ(wait.wait(0), 0);
  serve(c_.get(), SocketEvents{wait.readable(c_->sock), false, false});
  EXPECT_EQ(std::string(c_->remote.buf, c_->remote.nread), record.substr(room));
  EXPECT_FALSE(tls_has_buffered(c_.get()));
  EXPECT_EQ(c_->remote.done, 0);
}

TEST_F(TlsSession, AWriteThatWouldBlockIsRetriedWhileLocalGrows) {
  // A small send buffer, so that records stall half-written.
  int small = 4096;
  ASSERT_EQ(setsockopt(c_->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const uint32_t total = 1 << 20;
  auto byte_at = [](uint32_t i) { return static_cast<char>((i * 7 + i / 251) & 0xff); };
  uint32_t produced = 0;
  std::string received;
  int blocked = 0;
  char buf[3000];
  ASSERT_TRUE(io_reserve(&c_->local, kIoBufferSize));
  for (int pass = 0; pass < 20000 && received.size() < total; ++pass) {
    // The response source appends whatever fits, as a file handler does.
    while (produced < total && c_->local.nread < kIoBufferSize) c_->local.buf[c_->local.nread++] = byte_at(produced++);
    uint32_t pending = c_->local.nread - c_->local.nwritten;
    if (pending > 0) {
      int r = writeremote(c_.get(), c_->local.buf + c_->local.nwritten, pending);
      if (r > 0)
        io_consume(&c_->local, static_cast<uint32_t>(r));
      else
        ++blocked;
      ASSERT_EQ(c_->remote.done, 0) << "a write failed outright at pass " << pass;
    } else if (tls_has_unsent(c_.get())) {
      // Records made from bytes already taken wait for the socket.
      ASSERT_TRUE(tls_flush(c_.get())) << "a send of held records failed at pass " << pass;
    }
    // A slow reader: a little per pass.
    int n = f_.read(client_, buf, sizeof buf);
    if (n > 0) received.append(buf, static_cast<size_t>(n));
    else ASSERT_TRUE(f_.get_error(client_, n) == 2) << "client read failed at pass " << pass;
  }
  ASSERT_EQ(received.size(), total);
  EXPECT_GT(blocked, 0) << "the test never made a write wait";
  for (uint32_t i = 0; i < total; ++i)
    if (received[i] != byte_at(i)) FAIL() << "byte " << i << " differs";
  EXPECT_EQ(c_->resp.bytes_sent, total);
}

TEST_F(TlsSession, AFailedConnectionDoesNotDisturbTheNextOne) {
  // A second connection whose client speaks plain HTTP.
  int pair[2];
  ASSERT_EQ(pf::make_socket_pair(pair), 0);
  ASSERT_EQ(pf::set_nonblocking(pair[0]), 0);
  auto bad = test_server::connection();
  bad->sock = pair[0];
  bad->ssl = tls_new(bad.get(), the_default_server().tls.get());
  ASSERT_NE(bad->ssl, nullptr);
  handshake(bad.get());
  const std::string plain = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(send(pair[1], plain.data(), plain.size(), 0), static_cast<ssize_t>(plain.size()));
  char buf[100];
  EXPECT_EQ(readremote(bad.get(), buf, sizeof buf), -1);
  EXPECT_EQ(bad->remote.done, 1) << "plain HTTP must end the connection";
  tls_close_notify(bad->ssl);  // refused after a failure, without harm
  tls_free(bad->ssl);
  pf::close_if_open(&bad->sock);
  pf::close_if_open(&pair[1]);

  // The good connection's next read finds nothing yet: that is "try again",
  // whatever the failure above left behind in the library.
  EXPECT_EQ(readremote(c_.get(), buf, sizeof buf), -1);
  EXPECT_EQ(c_->remote.done, 0);
  client_send("still here");
  EXPECT_EQ(readremote(c_.get(), buf, sizeof buf), 10);
}

TEST_F(TlsSession, TheCloseNotificationEndsTheStreamCleanly) {
  const std::string body = "a body without a length";
  ASSERT_EQ(writeremote(c_.get(), body.data(), static_cast<uint32_t>(body.size())), static_cast<int>(body.size()));
  tls_close_notify(c_->ssl);
  char buf[100];
  ASSERT_EQ(f_.read(client_, buf, sizeof buf), static_cast<int>(body.size()));
  EXPECT_EQ(std::string(buf, body.size()), body);
  int n = f_.read(client_, buf, sizeof buf);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(f_.get_error(client_, n), 6) << "the client saw no close notification (SSL_ERROR_ZERO_RETURN)";
}

}  // namespace
