// TLS as a device deploys it, with real clients: certificates from a CA of
// the test's own (a chain file and a key file apart, an encrypted key),
// several names, ALPN, client certificates required and optional (the
// facts a handler and a script read), the protocol floor and cipher
// policy, resumption, OCSP stapling, Strict-Transport-Security, and the
// reload of certificates while clients are connected.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Absolute paths, handed over as argument lists; kShell comes in only where a command needs a pipe
// or a redirection.
const char kOpenssl[] = "/usr/bin/openssl";
const char kCurl[] = "/usr/bin/curl";
const char kPython[] = "/usr/bin/python3";
const char kShell[] = "/bin/sh";
const std::string kClients = std::string(SOURCE_DIR) + "/tests/e2e/tls_clients.py";

// A CA; server certificates it signed for a.example and b.example (each
// also for 127.0.0.1), as chain and key files apart and as one-PEM files;
// a's key encrypted too; a client certificate it signed ("dev1") and one
// signed by nobody it knows ("rogue"). Made once per run.
struct Pki {
  e2e::TempDir dir;
  // Once false it stays false, so one check of it after construction covers every openssl call
  // that built the set.
  bool ok = true;
  std::string path(const std::string& name) const { return dir.path() + "/" + name; }

  // The command's output is dropped and only its exit code counts. st begins at -1, so a run that
  // sets no status is counted as a failure.
  void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kOpenssl};
    argv.insert(argv.end(), args.begin(), args.end());
    int st = -1;
    e2e::run(argv, &st);
    ok = ok && st == 0;
  }
  // Writes a P-256 key to name.key. The cipher tests depend on this type: their suites are all
  // ECDHE-ECDSA, which a server with an RSA key could not agree to.
  void key(const std::string& name) {
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", path(name + ".key")});
  }
  // A certificate for name signed by the CA (or by itself), with the
  // subject alternative names given (none for a client).
  void sign(const std::string& name, const std::string& subject, const std::string& san, bool by_ca = true) {
    // Each step reads what an earlier one wrote: the key, the request made from it, the extension
    // file, the certificate, and last the joined PEM file.
    key(name);
    openssl({"req", "-new", "-key", path(name + ".key"), "-subj", subject, "-out", path(name + ".csr")});
    // openssl x509 -req does not take extensions over from the request by itself, so the
    // alternative names have to come through this file. Without them clients would refuse the
    // server certificates for 127.0.0.1.
    dir.write(name + ".ext", san.empty() ? "basicConstraints=CA:FALSE\n" : "subjectAltName=" + san + "\n");
    // The CA branch needs ca.crt and ca.key to exist already. The other branch signs with the
    // certificate's own key, which is why a verifier later reports "self-signed certificate" for
    // rogue.
    if (by_ca)
      openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.crt"), "-CAkey", path("ca.key"),
               "-CAcreateserial", "-days", "2", "-extfile", path(name + ".ext"), "-out", path(name + ".crt")});
    else
      openssl({"x509", "-req", "-in", path(name + ".csr"), "-signkey", path(name + ".key"), "-days", "2", "-extfile",
               path(name + ".ext"), "-out", path(name + ".crt")});
    // Certificate and key in one file, the form given to -s and to the items of -n.
    dir.write(name + ".pem", e2e::read_file(path(name + ".crt")) + e2e::read_file(path(name + ".key")));
  }
  // The order matters: the CA comes first because sign() reads its files, and a's key and
  // certificate must exist before the encrypted key and the OCSP request are made from them.
  Pki() {
    key("ca");
    openssl({"req", "-x509", "-new", "-key", path("ca.key"), "-subj", "/CN=Device Test CA", "-days", "2", "-out",
             path("ca.crt")});
    sign("a", "/CN=a.example", "DNS:a.example,IP:127.0.0.1");
    sign("b", "/CN=b.example", "DNS:b.example,DNS:*.b.example,IP:127.0.0.1");
    sign("dev", "/O=Acme Devices/CN=dev1", "");
    sign("rogue", "/CN=rogue", "", false);
    // The same key as a.key, only encrypted, so it still matches a.crt. The phrase is given here
    // without a line end while a.pass ends in one, so the tests that use that file pass only if
    // the line end is not taken as part of the phrase.
    openssl({"pkey", "-in", path("a.key"), "-aes256", "-passout", "pass:open sesame", "-out", path("a-locked.key")});
    dir.write("a.pass", "open sesame\n");
    dir.write("wrong.pass", "open barley\n");
    // An OCSP response for a's certificate, signed by the CA.
    dir.write("index.txt", "");
    // The request goes to a file first because the next command answers it from there. The CA's
    // own key signs the answer, so its responder is "Device Test CA", the name the stapling test
    // looks for.
    openssl({"ocsp", "-issuer", path("ca.crt"), "-cert", path("a.crt"), "-reqout", path("a.req")});
    openssl({"ocsp", "-index", path("index.txt"), "-rsigner", path("ca.crt"), "-rkey", path("ca.key"), "-CA",
             path("ca.crt"), "-reqin", path("a.req"), "-respout", path("a.ocsp"), "-ndays", "1"});
  }
};

// Built on the first call and kept until the program ends, so the paths stay valid for every test.
// It is const because the tests share it; a test that has to change a certificate file works on a
// copy in its own folder.
const Pki& pki() {
  static Pki made;
  return made;
}

// openssl s_client with the arguments, "Q" as its input (it then ends
// after the handshake); its output and the server's answer.
std::string s_client(int port, const std::string& args, int* status = nullptr) {
  // args is pasted into a shell command without quotes, so one string can carry several options,
  // but it must hold nothing the shell would interpret. 2>&1 is needed because s_client reports
  // handshake errors and alerts on stderr, and several tests search for them. Status is that of
  // s_client, the last command of the pipe.
  std::string cmd = "printf Q | " + std::string(kOpenssl) + " s_client -connect 127.0.0.1:" + std::to_string(port) +
                    " -CAfile " + pki().path("ca.crt") + " " + args + " 2>&1";
  return e2e::run({kShell, "-c", cmd}, status, 30s);
}

// curl trusting the test CA; *status gets its exit code.
std::string curl(const std::vector<std::string>& args, int* status) {
  std::vector<std::string> argv = {kCurl, "-sS", "--max-time", "20", "--cacert", pki().path("ca.crt")};
  argv.insert(argv.end(), args.begin(), args.end());
  // The limit here is longer than curl's own 20 s, so a stalled transfer normally ends with curl's
  // timeout code and message and is not cut off from outside.
  return e2e::run(argv, status, 30s);
}

// A folder with a file and a script that prints its TLS variables.
struct Site {
  e2e::TempDir root;
  Site() {
    root.write("a.txt", "served\n");
    // The sort fixes the order of the variables, which lets a test match two neighbouring lines as
    // one string. The doubled backslashes leave \r\n for the shell's printf to turn into line
    // ends.
    root.write("env.cgi",
               "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nenv | grep -E '^(HTTPS|SSL_)' | sort\n");
    // The script is run as a program, so it needs the execute permission.
    e2e::run({"/bin/chmod", "755", root.path() + "/env.cgi"});
  }
  // The host can be changed because curl checks the certificate against the name in the URL, and
  // sends that name in the handshake when it is not an address.
  std::string url(int port, const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port) + path;
  }
};

class TlsDevice : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a broken openssl shows up as
  // this one message and not as many confusing handshake errors.
  void SetUp() override { ASSERT_TRUE(pki().ok) << "openssl could not make the test certificates"; }
};

TEST_F(TlsDevice, ChainAndKeyFilesAndAnEncryptedKey) {
  Site site;
  struct Case {
    const char* label;
    std::vector<std::string> args;
  } cases[] = {
      {"chain and key apart", {"-j", pki().path("a.crt"), "-y", pki().path("a.key")}},
      {"the key's pass phrase from a file",
       {"-j", pki().path("a.crt"), "-y", pki().path("a-locked.key"), "-Y", pki().path("a.pass")}},
      {"one PEM file, as before", {"-s", pki().path("a.pem")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new server for each case, ended at the close of the pass. curl succeeds only if the server
    // proves it holds the key belonging to a.crt, so a served file shows that key and chain were
    // both read correctly.
    e2e::Server server(site.root.path(), c.args);
    int status = -1;
    EXPECT_EQ(curl({site.url(server.port, "/a.txt")}, &status), "served\n");
    EXPECT_EQ(status, 0);
  }
}

TEST_F(TlsDevice, SettingsThatCannotServeEndTheProgramWithTheirReason) {
  e2e::TempDir dir;
  struct Case {
    const char* label;
    std::vector<std::string> args;
    // A part of what the program must print on stderr, so a case fails if the program stops for
    // some other reason than the one intended.
    std::string message;
  } cases[] = {
      {"a chain without its key", {"-j", pki().path("a.crt")}, "has no key file beside it"},
      {"a key that is not the chain's", {"-j", pki().path("a.crt"), "-y", pki().path("b.key")},
       "cannot read the private key in " + pki().path("b.key") + ": error:05800074:x509 certificate routines::key values mismatch"},
      {"a wrong pass phrase", {"-j", pki().path("a.crt"), "-y", pki().path("a-locked.key"), "-Y", pki().path("wrong.pass")},
       "cannot read the private key in " + pki().path("a-locked.key")},
      {"no pass phrase file", {"-j", pki().path("a.crt"), "-y", pki().path("a-locked.key"), "-Y", dir.path() + "/none"},
       "cannot read the pass phrase file"},
      {"client certificates without a CA", {"-s", pki().path("a.pem"), "-U", "required"}, "without a CA file"},
      {"a verify word it does not know", {"-s", pki().path("a.pem"), "-R", pki().path("ca.crt"), "-U", "maybe"},
       "takes none, optional or required"},
      {"an SNI item without its file", {"-s", pki().path("a.pem"), "-n", "b.example"}, "is not NAME=PEM"},
      {"an SNI file that is not there", {"-s", pki().path("a.pem"), "-n", "b.example=" + dir.path() + "/none.pem"},
       "ssl_sni b.example: cannot open"},
      {"no suite left", {"-s", pki().path("a.pem"), "-x", "NO-SUCH-SUITE"}, "no usable TLS 1.2 cipher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> argv = {TORNEL_BIN, "-d", dir.path(), "-p", std::to_string(e2e::free_port())};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Started as a bare process, since these settings must make it exit before it serves anything.
    e2e::Process p(argv, dir.path());
    int st = p.wait_exit();
    // -1 means it had not exited in time. This is checked first because the macros below make
    // sense only for a real wait status.
    ASSERT_NE(st, -1) << "the server kept running";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
    EXPECT_NE(p.err().find(c.message), std::string::npos) << p.err();
  }
}

TEST_F(TlsDevice, TheNameAskedPicksTheCertificate) {
  Site site;
  const std::vector<std::string> base = {"-j", pki().path("a.crt"), "-y", pki().path("a.key"), "-n",
                                         "b.example=" + pki().path("b.pem") + ",*.b.example=" + pki().path("b.pem")};
  // Certificate a is the default and b.pem is listed under two names, the plain one and the
  // wildcard. The strict server differs only by -J 1, so a difference between the two answers
  // comes from that option.
  e2e::Server lenient(site.root.path(), base);
  std::vector<std::string> strict_args = base;
  strict_args.insert(strict_args.end(), {"-J", "1"});
  e2e::Server strict(site.root.path(), strict_args);
  struct Case {
    // For c.example, which no entry covers, the lenient server falls back to a.example while the
    // strict one refuses the handshake. A client that sends no name at all gets a.example from
    // both. "B.Example" checks that letter case does not matter.
    const char* label;
    std::string name;  // -servername, or none
    const char* lenient_subject;
    const char* strict_subject;  // null: refused
  } cases[] = {
      {"a name of the list", "B.Example", "CN = b.example", "CN = b.example"},
      {"a name under a wildcard", "x.b.example", "CN = b.example", "CN = b.example"},
      {"a name none covers", "c.example", "CN = a.example", nullptr},
      {"no name", "", "CN = a.example", "CN = a.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // An absent name needs its own option: -noservername leaves the extension out of the handshake
    // altogether.
    std::string args = c.name.empty() ? "-noservername" : "-servername " + c.name;
    EXPECT_NE(s_client(lenient.port, args).find(std::string("subject=") + c.lenient_subject), std::string::npos);
    std::string out = s_client(strict.port, args);
    if (c.strict_subject)
      EXPECT_NE(out.find(std::string("subject=") + c.strict_subject), std::string::npos) << out;
    else
      EXPECT_NE(out.find("unrecognized name"), std::string::npos) << out;
  }
  // curl checks the certificate against the name it asked for.
  int status = -1;
  // --resolve sends b.example to the local server without any DNS lookup. Only b's certificate
  // carries that name, so curl would fail if the server presented a's.
  EXPECT_EQ(curl({"--resolve", "b.example:" + std::to_string(lenient.port) + ":127.0.0.1",
                  site.url(lenient.port, "/a.txt", "b.example")},
                 &status),
            "served\n");
  EXPECT_EQ(status, 0);
}

TEST_F(TlsDevice, AlpnAgreesOnHttp11Only) {
  Site site;
  e2e::Server server(site.root.path(), {"-s", pki().path("a.pem")});
  // The client lists h2 first, so agreeing on http/1.1 shows that the server chooses by what it
  // supports itself.
  EXPECT_NE(s_client(server.port, "-alpn h2,http/1.1").find("ALPN protocol: http/1.1"), std::string::npos);
  // A client that offers only another protocol is still served, with none agreed.
  EXPECT_NE(s_client(server.port, "-alpn h2").find("No ALPN negotiated"), std::string::npos);
  int status = -1;
  // --http1.1 makes curl offer just that protocol. It sends no certificate, so the script must see
  // NONE.
  std::string env = curl({"--http1.1", site.url(server.port, "/env.cgi")}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(env.find("HTTPS=on\n"), std::string::npos) << env;
  EXPECT_NE(env.find("SSL_CLIENT_VERIFY=NONE\n"), std::string::npos) << env;
}

// The device's local API: a handler reads who the client is.
TEST_F(TlsDevice, ADeviceServesOnlyItsOwnClients) {
  e2e::TempDir dir;
  // The port is picked beforehand because the example program takes it as an argument.
  int port = e2e::free_port();
  e2e::Process device({TLS_DEVICE_EXAMPLE_BIN, std::to_string(port), pki().path("a.crt"), pki().path("a-locked.key"),
                       pki().path("ca.crt"), pki().path("a.pass")},
                      dir.path());
  ASSERT_TRUE(device.wait_listening(port)) << device.err();
  int status = -1;
  std::string out = e2e::run({kPython, kClients, "ask", std::to_string(port), pki().path("ca.crt"),
                              pki().path("dev.crt"), pki().path("dev.key")},
                             &status, 30s);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("alpn=http/1.1\n"), std::string::npos) << out;
  // The subject was created as O then CN and is reported in the reverse order, CN first.
  EXPECT_NE(out.find("SSL_CLIENT_VERIFY=SUCCESS\nSSL_CLIENT_S_DN=CN=dev1,O=Acme Devices\n"), std::string::npos) << out;
  // The expected value is computed independently by openssl. sed removes everything up to "=" and
  // the colons, and tr lowers the letters, so "...=AB:CD" becomes "abcd". The line end stays in
  // the string, so the match also proves that the reported value stops there.
  std::string want_print = e2e::run({kShell, "-c",
                                     std::string(kOpenssl) + " x509 -in " + pki().path("dev.crt") +
                                         " -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' | tr A-F a-f"});
  EXPECT_NE(out.find("SSL_CLIENT_FINGERPRINT=" + want_print), std::string::npos) << out << want_print;
  EXPECT_NE(out.find("SSL_ALPN=http/1.1\n"), std::string::npos) << out;

  // Without a certificate, or with one the CA did not sign: no answer.
  for (auto client : std::vector<std::vector<std::string>>{{}, {"--cert", pki().path("rogue.crt"), "--key", pki().path("rogue.key")}}) {
    // The first, empty entry is curl with no certificate at all.
    std::vector<std::string> args = client;
    args.push_back("https://127.0.0.1:" + std::to_string(port) + "/whoami");
    std::string got = curl(args, &status);
    // Any failure code will do. In TLS 1.3 a client can finish its side of the handshake before
    // the server rejects its certificate, so the refusal may only appear when curl reads the
    // answer.
    EXPECT_NE(status, 0) << got;
    EXPECT_EQ(got.find("SSL_CLIENT"), std::string::npos) << got;
  }
  // curl with the device's client certificate is served.
  std::string got = curl({"--cert", pki().path("dev.crt"), "--key", pki().path("dev.key"),
                          "https://127.0.0.1:" + std::to_string(port) + "/whoami"},
                         &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(got.find("SSL_CLIENT_VERIFY=SUCCESS\n"), std::string::npos) << got;
}

TEST_F(TlsDevice, OptionalClientCertificatesAreReportedToScripts) {
  Site site;
  e2e::Server server(site.root.path(),
                     {"-s", pki().path("a.pem"), "-R", pki().path("ca.crt"), "-U", "optional"});
  // The second and third strings each span two neighbouring lines of the script's sorted output,
  // tying the subject to its verdict.
  struct Case {
    const char* label;
    std::vector<std::string> cert;
    std::string want;
  } cases[] = {
      {"none", {}, "SSL_CLIENT_VERIFY=NONE\n"},
      {"the CA's", {"--cert", pki().path("dev.crt"), "--key", pki().path("dev.key")},
       "SSL_CLIENT_S_DN=CN=dev1,O=Acme Devices\nSSL_CLIENT_VERIFY=SUCCESS\n"},
      {"a stranger's", {"--cert", pki().path("rogue.crt"), "--key", pki().path("rogue.key")},
       "SSL_CLIENT_S_DN=CN=rogue\nSSL_CLIENT_VERIFY=FAILED:self-signed certificate\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = c.cert;
    args.push_back(site.url(server.port, "/env.cgi"));
    int status = -1;
    std::string env = curl(args, &status);
    // curl succeeds in all three cases, the stranger's included: under "optional" a failed check
    // does not end the connection but is passed on to the script, which can then decide.
    EXPECT_EQ(status, 0);
    EXPECT_NE(env.find(c.want), std::string::npos) << env;
  }
}

TEST_F(TlsDevice, TheProtocolFloorAndTheCipherPolicy) {
  Site site;
  // All three servers must be running before the table is built, because each case stores the port
  // of the one it addresses.
  e2e::Server floor12(site.root.path(), {"-s", pki().path("a.pem")});
  e2e::Server floor13(site.root.path(), {"-s", pki().path("a.pem"), "-O", "1.3"});
  e2e::Server widened(site.root.path(), {"-s", pki().path("a.pem"), "-x", "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES128-GCM-SHA256"});
  // In the case about order the client prefers CHACHA20 and still gets AES128-GCM. The cases with
  // -cipher also fix -tls1_2, since that option does not govern the TLS 1.3 suites. The same CBC
  // suite is tried twice, refused by the first server and accepted by the one whose -x list names
  // it.
  struct Case {
    const char* label;
    int port;
    std::string args;
    std::string want;  // in the output: the protocol and suite, or the refusal
  } cases[] = {
      {"TLS 1.1 under the floor", floor12.port, "-tls1_1", "alert protocol version"},
      {"TLS 1.2", floor12.port, "-tls1_2", "New, TLSv1.2"},
      {"TLS 1.2 under a floor of 1.3", floor13.port, "-tls1_2", "alert protocol version"},
      {"TLS 1.3 at a floor of 1.3", floor13.port, "-tls1_3", "New, TLSv1.3"},
      {"a CBC suite, not offered", floor12.port, "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA", "handshake failure"},
      {"the server's order, not the client's", floor12.port,
       "-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256",
       "Cipher    : ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"a CBC suite where the list is widened", widened.port, "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA",
       "Cipher    : ECDHE-ECDSA-AES128-SHA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out = s_client(c.port, c.args);
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
  }
}

TEST_F(TlsDevice, SessionsResumeWithTicketsOnBothProtocols) {
  Site site;
  e2e::Server server(site.root.path(), {"-s", pki().path("a.pem")});
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    // One session file per version, such as "session-tls1_2", so the second pass cannot resume the
    // session of the first.
    std::string session = site.root.path() + "/session" + version;
    // The client waits a moment before its input ends, so that a TLS 1.3
    // ticket (sent after the handshake) reaches it.
    std::string base = std::string(kOpenssl) + " s_client -connect 127.0.0.1:" + std::to_string(server.port) +
                       " -CAfile " + pki().path("ca.crt") + " " + version;
    // The first connection only saves its session, and the second offers it back. s_client prints
    // "Reused" where the server accepted it and "New" after a full handshake. The s_client()
    // helper would not do here, as its "Q" ends the client at once.
    e2e::run({kShell, "-c", "(sleep 0.5) | " + base + " -sess_out " + session + " >/dev/null 2>&1"});
    std::string out = e2e::run({kShell, "-c", "(sleep 0.5) | " + base + " -sess_in " + session + " 2>&1"});
    EXPECT_NE(out.find("Reused, TLSv1."), std::string::npos) << out;
  }
}

TEST_F(TlsDevice, OcspStaplingAndStrictTransportSecurity) {
  Site site;
  e2e::Server server(site.root.path(), {"-s", pki().path("a.pem"), "-o", pki().path("a.ocsp"), "-S", "31536000"});
  std::string out = s_client(server.port, "-status");
  EXPECT_NE(out.find("OCSP Response Status: successful"), std::string::npos) << out;
  EXPECT_NE(out.find("Responder Id: CN = Device Test CA"), std::string::npos) << out;
  int status = -1;
  std::string head = curl({"-I", site.url(server.port, "/a.txt")}, &status);
  EXPECT_EQ(status, 0);
  // The whole start of the head is matched, so the line must come directly after the status line,
  // with the exact value given to -S.
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\nStrict-Transport-Security: max-age=31536000\r\n"), std::string::npos) << head;
  // The server's own reply, and a file that fills the whole buffer behind
  // its head, get it too.
  site.root.write("large.bin", std::string(300000, 'x'));
  for (const char* path : {"/none.txt", "/large.bin"}) {
    // -D - prints the response head on stdout while the body goes to /dev/null, so the search sees
    // header lines and nothing of the 300000 bytes.
    std::string got = curl({site.url(server.port, path), "-D", "-", "-o", "/dev/null"}, &status);
    EXPECT_NE(got.find("Strict-Transport-Security: max-age=31536000\r\n"), std::string::npos) << path << got;
  }

  // Without the option, and over plain HTTP with it: no such line.
  e2e::Server without(site.root.path(), {"-s", pki().path("a.pem")});
  EXPECT_EQ(curl({"-I", site.url(without.port, "/a.txt")}, &status).find("Strict-Transport"), std::string::npos);
  EXPECT_EQ(s_client(without.port, "-status").find("OCSP Response Status"), std::string::npos);
  // No certificate is given, so this server speaks plain HTTP, where the standard forbids sending
  // this header.
  e2e::Server plain(site.root.path(), {"-S", "600"});
  EXPECT_EQ(e2e::exchange(plain.port, "HEAD /a.txt HTTP/1.0\r\n\r\n").find("Strict-Transport"), std::string::npos);
}

TEST_F(TlsDevice, AReloadWhileClientsAreConnected) {
  Site site;
  // A copy under a path of its own, because the test replaces its contents and the shared files
  // must stay as they are.
  site.root.write("served.pem", e2e::read_file(pki().path("a.pem")));
  const std::string pem = site.root.path() + "/served.pem";
  const std::string log = site.root.path() + "/error.log";
  e2e::Server server(site.root.path(), {"-s", pem, "-k", "1", "-K", "30", "-e", log});

  // A kept connection from before the reload is served on after it, on its
  // certificate; the next connections get the new one.
  int status = -1;
  // The client script is given the server's process id, the path being served and the certificate
  // to change to, so the change can happen while it holds its connection open.
  std::string out = e2e::run({kPython, kClients, "reload", std::to_string(server.port), pki().path("ca.crt"),
                              std::to_string(server.proc.pid()), pem, pki().path("b.pem")},
                             &status, 40s);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("new=yes\nold=200 same-certificate=yes\n"), std::string::npos) << out;
  EXPECT_NE(e2e::read_file(log).find("tls reload: the certificates are read again\n"), std::string::npos);

  // Files that fail keep the certificate in use, with the reason logged.
  site.root.write("served.pem", "not a certificate\n");
  server.proc.signal(SIGHUP);
  std::string reason = "tls reload: cannot open " + pem + "; the certificates in use stay\n";
  // The signal is handled at some later moment in the server, so the log is polled, for up to 100
  // x 50 ms = 5 s, and not read just once.
  for (int i = 0; i < 100 && e2e::read_file(log).find(reason) == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(e2e::read_file(log).find(reason), std::string::npos) << e2e::read_file(log);
  // b is the certificate from the successful reload above. The check comes after the logged
  // reason, so the failed reload is known to be over by then.
  EXPECT_NE(s_client(server.port, "").find("subject=CN = b.example"), std::string::npos);
  EXPECT_TRUE(server.proc.running());
}

// Four loops take connections while the certificate changes under them,
// again and again: every request is answered, whichever certificate its
// connection began with, and the server goes on.
TEST(TlsWorkers, ReloadsWhileFourLoopsServe) {
  // This test does not use the fixture, so it has to check the certificates itself.
  ASSERT_TRUE(pki().ok) << "openssl could not make the test certificates";
  Site site;
  site.root.write("served.pem", e2e::read_file(pki().path("a.pem")));
  const std::string pem = site.root.path() + "/served.pem", log = site.root.path() + "/error.log";
  e2e::Server server(site.root.path(), {"-s", pem, "-w", "4", "-k", "1", "-e", log});
  // This kClients is a count and hides the script path of the same name for the rest of the test.
  constexpr int kClients = 4, kRequests = 30;
  std::vector<std::unique_ptr<e2e::Process>> clients;
  for (int i = 0; i < kClients; ++i) {
    std::string config;
    for (int r = 0; r < kRequests; ++r)
      config += "url = \"" + site.url(server.port, "/a.txt?" + std::to_string(r)) + "\"\n";
    // Each curl reads its 30 URLs from a file of its own. The query number makes them distinct,
    // while all of them name the same a.txt. With up to 4 transfers in each of 4 clients, as many
    // as 16 run at once.
    site.root.write("client" + std::to_string(i) + ".conf", config);
    clients.push_back(std::make_unique<e2e::Process>(
        std::vector<std::string>{kCurl, "-sS", "--max-time", "60", "--cacert", pki().path("ca.crt"), "--parallel",
                                 "--parallel-max", "4", "-K", site.root.path() + "/client" + std::to_string(i) + ".conf"},
        site.root.path()));
  }
  auto any_running = [&] {
    for (auto& c : clients)
      if (c->running()) return true;
    return false;
  };
  int reloads = 0;
  // Ends after 40 reloads, or earlier once every client has finished, since a reload with nobody
  // connected would test nothing here. The counter is declared outside the loop because it is
  // checked at the end.
  for (; reloads < 40 && any_running(); ++reloads) {
    // Pass 0 installs b, pass 1 a, and so on, so the first reload already changes the certificate
    // the server started with. The file is written under another name and then renamed over the
    // served one. A rename within a folder is atomic, so the server reads either the old file or
    // the new one and never a half-written PEM.
    site.root.write("next.pem", e2e::read_file(pki().path(reloads % 2 ? "a.pem" : "b.pem")));
    fs::rename(site.root.path() + "/next.pem", pem);
    server.proc.signal(SIGHUP);
    std::this_thread::sleep_for(30ms);
  }
  for (auto& c : clients) {
    int st = c->wait_exit(60s);
    ASSERT_NE(st, -1) << "a client was still running";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << c->err();
    // All bodies are alike, so the order in which parallel transfers finish does not matter. 30
    // answers of 7 bytes make 210 bytes, and a lost or repeated one changes the length.
    std::string want;
    for (int r = 0; r < kRequests; ++r) want += "served\n";
    EXPECT_EQ(c->out(), want);
  }
  // Zero would mean the clients had finished before the first change, and the checks above would
  // then say nothing about reloading.
  EXPECT_GT(reloads, 0);
  EXPECT_NE(e2e::read_file(log).find("tls reload: the certificates are read again\n"), std::string::npos);
  EXPECT_TRUE(server.proc.running());
}

}  // namespace
