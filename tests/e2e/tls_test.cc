// The standalone server with a certificate, spoken to by real TLS clients:
// curl, openssl s_client and headless Chromium, on the calculator's page
// files, a listing, a Digest-protected file, a CGI script and a file of
// several MiB read slowly; clients that fail the handshake or speak plain
// HTTP; and the start-up failures of a bad certificate file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The programs are started without a PATH search.
const char kOpenssl[] = "/usr/bin/openssl";
const char kCurl[] = "/usr/bin/curl";
const char kNode[] = "/usr/bin/node";
const char kShell[] = "/bin/sh";

// Self-signed certificates for 127.0.0.1, made once per run: the server's
// (certificate and key in one file, as the server reads it) and a second key
// that belongs to no certificate here.
struct Certificates {
  e2e::TempDir dir;
  std::string cert, key, server, other_key;
  bool ok = false;
  Certificates() {
    cert = dir.path() + "/cert.pem";
    key = dir.path() + "/key.pem";
    server = dir.path() + "/server.pem";
    other_key = dir.path() + "/other-key.pem";
    int st1 = -1, st2 = -1;
    e2e::run({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
              "subjectAltName=IP:127.0.0.1,DNS:localhost"},
             &st1);
    e2e::run({kOpenssl, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out",
              other_key},
             &st2);
    std::string c = e2e::read_file(cert), k = e2e::read_file(key);
    dir.write("server.pem", c + k);
    ok = st1 == 0 && st2 == 0 && !c.empty() && !k.empty();
  }
};

const Certificates& certs() {
  static Certificates made;
  return made;
}

// Byte i of big.bin; the browser script computes the same.
char big_byte(size_t i) { return static_cast<char>((i * 31 + (i >> 10)) & 255); }

std::string big_file(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = big_byte(i);
  return s;
}

// A folder with something of every kind the server answers with, served
// over TLS.
struct TlsSite {
  static constexpr size_t kBigSize = 6 << 20;
  e2e::TempDir root;
  std::string products, quantity;
  TlsSite() {
    products = e2e::read_file(std::string(SITE_DIR) + "/products.html");
    quantity = e2e::read_file(std::string(SITE_DIR) + "/quantity.html");
    root.write("products.html", products);
    root.write("quantity.html", quantity);
    root.write("docs/note.txt", "a note\n");
    root.write("private/secret.txt", "secret text\n");
    // alice's password is "pw" in the default realm: MD5("alice:example.org:pw").
    root.write("private/.htpasswd", "alice:example.org:db25ea610c2a955b77b272273cbe886b\n");
    root.write("hello.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\necho hello from cgi\n");
    fs::permissions(root.path() + "/hello.cgi", fs::perms::owner_all);
    root.write("big.bin", big_file(kBigSize));
  }
  std::string url(int port, const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }
};

// curl over TLS trusting the test certificate; *status gets curl's exit
// code. (This curl does not complain when a body without a length ends
// without the close notification; openssl s_client does, below.)
std::string curl(const std::vector<std::string>& args, int* status) {
  std::vector<std::string> argv = {kCurl, "-sS", "--max-time", "30", "--cacert", certs().cert};
  argv.insert(argv.end(), args.begin(), args.end());
  return e2e::run(argv, status);
}

class Tls : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(certs().ok) << "openssl could not make the test certificates"; }
};

TEST_F(Tls, UnusableCertificateFilesEndTheProgram) {
  e2e::TempDir dir;
  const std::string cert = e2e::read_file(certs().cert), key = e2e::read_file(certs().key);
  struct Case {
    const char* label;
    const char* file;
    std::string contents;  // written unless the file is to be missing
    bool missing;
    const char* message;   // before the path
  } cases[] = {
      {"certificate without its key", "cert-only.pem", cert, false, "no private key for the certificate in "},
      {"key without a certificate", "key-only.pem", key, false, "cannot open "},
      {"a key that is not the certificate's", "mismatch.pem", cert + e2e::read_file(certs().other_key), false,
       "no private key for the certificate in "},
      {"empty file", "empty.pem", "", false, "cannot open "},
      {"no such file", "absent.pem", "", true, "cannot open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.missing) dir.write(c.file, c.contents);
    std::string path = dir.path() + "/" + c.file;
    e2e::Process p({TORNEL_BIN, "-d", dir.path(), "-p", std::to_string(e2e::free_port()), "-s", path}, dir.path());
    int st = p.wait_exit();
    ASSERT_NE(st, -1) << "the server kept running";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
    EXPECT_NE(p.err().find(c.message + path + "\n"), std::string::npos) << p.err();
  }
}

// The libraries a running server has mapped.
std::string mapped_libraries(const e2e::Process& p) {
  return e2e::read_file("/proc/" + std::to_string(p.pid()) + "/maps");
}

TEST_F(Tls, TheLibraryIsLoadedOnlyWithACertificate) {
  e2e::TempDir dir;
  e2e::Server plain(dir.path());
  std::string maps = mapped_libraries(plain.proc);
  ASSERT_NE(maps.find("libc.so"), std::string::npos) << "cannot read the map of the server";
  EXPECT_EQ(maps.find("libssl"), std::string::npos);
  EXPECT_EQ(maps.find("libcrypto"), std::string::npos);

  e2e::Server tls(dir.path(), {"-s", certs().server});
  EXPECT_NE(mapped_libraries(tls.proc).find("libssl.so.3"), std::string::npos);
}

TEST_F(Tls, CurlGetsEveryKindOfResponse) {
  TlsSite site;
  e2e::Server server(site.root.path(), {"-s", certs().server});
  struct Case {
    const char* label;
    std::vector<std::string> args;  // beyond the URL
    std::string path;
    std::string want_status;
    std::string want_body;  // exact, or a part of it when partial
    bool partial;
  } cases[] = {
      {"calculator page file", {}, "/products.html", "200", site.products, false},
      {"second page file", {}, "/quantity.html", "200", site.quantity, false},
      // Replies and listings carry no length: they end with the close.
      {"reply of the server's own", {}, "/missing.html", "404", "404 Not Found", false},
      {"listing", {}, "/docs/", "200", "<a href=\"/docs/note.txt\">note.txt</a>", true},
      {"protected file without credentials", {}, "/private/secret.txt", "401", "401 ", true},
      {"protected file with Digest", {"--digest", "-u", "alice:pw"}, "/private/secret.txt", "200", "secret text\n",
       false},
      {"CGI script", {}, "/hello.cgi", "200", "hello from cgi\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out = site.root.path() + "/.curl-body";
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", out, "-w", "%{http_code}", site.url(server.port, c.path)});
    int status = -1;
    std::string code = curl(args, &status);
    EXPECT_EQ(status, 0) << "curl failed";
    EXPECT_EQ(code, c.want_status);
    std::string body = e2e::read_file(out);
    if (c.partial)
      EXPECT_NE(body.find(c.want_body), std::string::npos) << body;
    else
      EXPECT_EQ(body, c.want_body);
  }
}

TEST_F(Tls, OpensslClientWithEachProtocolVersion) {
  TlsSite site;
  e2e::Server server(site.root.path(), {"-s", certs().server});
  struct Case {
    const char* label;
    const char* path;
    std::string want;
  } cases[] = {
      {"a file, with its length", "/products.html", ""},
      // No length: only the close notification tells the client that the
      // body is whole. Without it the client fails ("unexpected eof").
      {"a reply that ends with the close", "/missing.html", "HTTP/1.1 404 Not Found\r\n\r\n404 Not Found"},
  };
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(version) + ": " + c.label);
      // -quiet: only what the server sends reaches the output; the client
      // stays until the server closes. A certificate that does not verify
      // ends the client with an error.
      std::string cmd = "printf 'GET " + std::string(c.path) +
                        " HTTP/1.0\\r\\n\\r\\n' | " + kOpenssl + " s_client -quiet " + version +
                        " -verify_return_error -CAfile " + certs().cert + " -connect 127.0.0.1:" +
                        std::to_string(server.port) + " 2>/dev/null";
      int status = -1;
      std::string got = e2e::run({kShell, "-c", cmd}, &status);
      EXPECT_EQ(status, 0);
      if (c.want.empty()) {
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 200);
        EXPECT_EQ(e2e::body_of(got), site.products);
      } else {
        EXPECT_EQ(got, c.want);
      }
    }
  }
}

TEST_F(Tls, ASlowDownloadOutlivesClientsThatFailTheHandshake) {
  TlsSite site;
  e2e::Server server(site.root.path(), {"-s", certs().server});
  std::string out = site.root.path() + "/.slow-copy";
  // About three seconds at this rate: the server's writes keep waiting for
  // the client, while the clients below come and go.
  e2e::Process slow({kCurl, "-sS", "--max-time", "30", "--limit-rate", "2M", "--cacert", certs().cert, "-o", out,
                     site.url(server.port, "/big.bin")},
                    site.root.path());

  struct Case {
    const char* label;
    std::string bytes;  // sent right after connecting; then the client waits
    bool close_at_once;
  } cases[] = {
      {"plain HTTP to the TLS port", "GET /products.html HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"application data before any handshake", std::string("\x17\x03\x03\x00\x05hello", 10), false},
      {"half a handshake record, then gone", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    e2e::Client client(server.port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.bytes));
    if (c.close_at_once) {
      client.close();
      continue;
    }
    std::string got = client.read_until("HTTP/", 5s);
    EXPECT_EQ(got.find("HTTP/"), std::string::npos) << "the server answered in plain text";
    EXPECT_TRUE(client.closed_within(5s)) << "the client was not dropped";
  }
  // A client that does not trust the certificate gives up in the handshake.
  int status = -1;
  e2e::run({kCurl, "-sS", "--max-time", "10", site.url(server.port, "/products.html")}, &status);
  EXPECT_EQ(status, 60) << "curl without the certificate should fail to verify it";

  // Everyone else is still served, and the slow download completes intact.
  std::string page = curl({site.url(server.port, "/quantity.html")}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(page, site.quantity);
  int st = slow.wait_exit(40s);
  ASSERT_NE(st, -1) << "the slow download did not finish";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << slow.err();
  std::string copy = e2e::read_file(out);
  ASSERT_EQ(copy.size(), TlsSite::kBigSize);
  EXPECT_TRUE(copy == big_file(TlsSite::kBigSize)) << "the slow download arrived changed";
  EXPECT_TRUE(server.proc.running());
}

TEST_F(Tls, HeadlessChromium) {
  TlsSite site;
  e2e::Server server(site.root.path(), {"-s", certs().server});
  int status = -1;
  std::string out = e2e::run({kNode, std::string(SOURCE_DIR) + "/tests/browser/tls_pages.mjs",
                              site.url(server.port, ""), "alice", "pw", std::to_string(TlsSite::kBigSize)},
                             &status, 90s);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
}

}  // namespace
