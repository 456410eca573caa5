/*
 * Exercises Digest access authentication from header text to reply, and the editing of passwords
 * files. The early tests feed the parser, the hash check, the nonce check and the path normalizer
 * by hand. The fixture tests then build a folder tree with passwords files and run the whole check
 * on connections made by hand. An Answer plays the client: it hashes its fields into a response,
 * request() puts the resulting header on a connection, and check_authorization judges it. The
 * fixture's tests share the process-wide options and the default loop's clock, so SetUp must set
 * both before a check runs.
 */
#include "tornel/auth/digest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "guarded.h"
#include "tornel/auth/md5.h"
#include "tornel/auth/passwords_file.h"
#include "tornel/core/options.h"
#include "tornel/http/reply.h"
#include "tornel/core/text.h"
#include "tornel/tornel.h"
#include "../common/test_server.h"

using namespace tornel;

namespace {

namespace fs = std::filesystem;

// A nonce is the decimal time of its issue, so tests need a clock that stands still. The fixture
// puts this value in the default loop, which makes an Answer's default nonce one issued this very
// second.
constexpr int64_t kNow = 1700000000;

// The list of strings given to md5_hex ends at the nullptr, which must not be left out. Text is
// passed as a C string, so a NUL inside it would end the hashed part early.
std::string md5_of(const std::string& text) {
  char hex[kMd5HexSize];
  md5_hex(hex, text.c_str(), nullptr);
  return hex;
}

// This hash is both the third field of a passwords-file line and the secret that a client's
// response is built on, so the same function serves the files and the answers.
std::string ha1_of(const std::string& user, const std::string& realm, const std::string& pw) {
  return md5_of(user + ":" + realm + ":" + pw);
}

// What an RFC 2617 client sends, qop "auth".
struct Answer {
  // The name enters the response only through ha1. Changing user alone therefore sends another
  // name with an unchanged response, which is how the tests separate the lookup of a name from the
  // check of its hash.
  std::string user = "ann";
  // Has no usable default: set it with ha1_of before calling response() or header().
  std::string ha1;
  std::string method = "GET";
  std::string uri = "/index.html";
  std::string nonce = std::to_string(kNow);
  // Hashed as text, not as a number, so its leading zeros matter: "1" would give another response
  // than "00000001".
  std::string nc = "00000001";
  std::string cnonce = "0a4f113b";

  // Computed afresh from the current fields at each call, so a test can copy an Answer, change a
  // field and still get a response that fits. The order of the parts and the literal "auth" must
  // match what the server hashes.
  std::string response() const {
    std::string ha2 = md5_of(method + ":" + uri);
    return md5_of(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
  }
  // Takes the response from outside so that a test can send one that does not fit the other
  // fields. The realm is fixed here and does not follow the one used in ha1.
  std::string header(const std::string& resp) const {
    return "Digest username=\"" + user + "\", realm=\"example.org\", nonce=\"" + nonce + "\", uri=\"" +
           uri + "\", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\", response=\"" + resp + "\"";
  }
  std::string header() const { return header(response()); }
};

// saved_uri is the URI as the client wrote it, with escapes and query, and is what the digest
// covers; uri is the decoded path. An empty auth leaves the header pointer null, which stands for
// a request without Authorization. The strings are heap copies because the request's pointers take
// ownership of them.
std::unique_ptr<tornel::Connection> request(const std::string& method, const std::string& saved_uri,
                                    const std::string& uri, const std::string& auth) {
  auto c = test_server::connection();
  copy_string(c->req.method_name, method.c_str(), sizeof c->req.method_name);
  c->req.saved_uri.reset(strdup(saved_uri.c_str()));
  c->req.uri.reset(strdup(uri.c_str()));
  if (!auth.empty()) c->req.auth_header.reset(strdup(auth.c_str()));
  return c;
}

// ---- parsing ---------------------------------------------------------------

struct Params {
  // The order matters to the positional initializers below, and it is not the order in which
  // clients write the parameters. A field left out of an initializer is expected to be empty.
  std::string username, uri, nonce, cnonce, response, qop, nc;
};

struct ParseCase {
  const char* label;
  std::string header;
  // Result of parse_authorization: 1 when the scheme was accepted, 0 otherwise. With 0, params is
  // not looked at.
  int want;
  Params params;
};

// The longest name that the username field keeps. It must stand above kParseCases, which copies it
// while being initialized: objects in one source file are initialized in the order of their
// definitions.
const std::string k63(63, 'u');

// A keyword is found even in the middle of another value. In realm="xnonce=123" the text after
// "nonce=" starts with no quote, so it is read as a bare value that ends at the comma, and the
// realm's closing quote comes along: the nonce becomes 123 followed by a quote. The expected
// strings with a stray quote at their end all arise this way.
const ParseCase kParseCases[] = {
    {"a client's header",
     "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
     "uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
     "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
     1,  // the RFC's 34-character nonce is cut to the 32 that the field holds
     {"Mufasa", "/dir/index.html", "dcd98b7102dd2f0e8b11d0f600bfb0c0", "0a4f113b",
      "6629fae49393a05397450978507c4ef1", "auth", "00000001"}},
    {"scheme in lower case", "digest username=\"bob\"", 1, {"bob", "", "", "", "", "", ""}},
    {"keywords in upper case", "DIGEST USERNAME=\"bob\", URI=/x, NONCE=12, CNONCE=ab, NC=2, QOP=auth", 1,
     {"bob", "/x", "12", "ab", "", "auth", "2"}},
    {"bare values end at comma, blank, tab", "Digest qop=auth,nc=00000001 uri=/a\tcnonce=c", 1,
     {"", "/a", "", "c", "", "auth", "00000001"}},
    {"cnonce is not taken for nonce", "Digest cnonce=\"abc\", nonce=\"def\"", 1,
     {"", "", "def", "abc", "", "", ""}},
    {"a parameter twice keeps the last", "Digest nc=1, nc=2, username=a, username=\"b\"", 1,
     {"b", "", "", "", "", "", "2"}},
    {"keywords inside other values count", "Digest realm=\"xnonce=123\", opaque=\"uri=/o\"", 1,
     {"", "/o\"", "123\"", "", "", "", ""}},
    // The scan steps over the first byte not taken, then finds "nc=".
    {"70-character user cut to 63, scan goes on in the rest",
     "Digest username=\"" + k63 + "Xnc=77\"", 1, {k63, "", "", "", "", "", "77\""}},
    {"a 44-character cnonce kept whole (curl's)",
     "Digest cnonce=\"NmExM2E5NmQwYmQ5NjM1ZDdlMzcyMjVjMWM2ZDgyNDE=\"", 1,
     {"", "", "", "NmExM2E5NmQwYmQ5NjM1ZDdlMzcyMjVjMWM2ZDgyNDE=", "", "", ""}},
    {"cnonce cut to 256", "Digest cnonce=" + std::string(300, 'c'), 1,
     {"", "", "", std::string(256, 'c'), "", "", ""}},
    {"qop cut to 15", "Digest qop=\"auth-int-very-long\"", 1, {"", "", "", "", "", "auth-int-very-l", ""}},
    {"empty values leave fields empty", "Digest username=\"\",uri=,nonce=\"n\"", 1,
     {"", "", "n", "", "", "", ""}},
    {"an unclosed quote runs to the end", "Digest username=\"abc", 1, {"abc", "", "", "", "", "", ""}},
    {"a keyword at the very end", "Digest nc=", 1, {}},
    {"just the scheme and a blank", "Digest ", 1, {}},
    {"no blank after the scheme", "Digest,username=a", 0, {}},
    {"the scheme alone", "Digest", 0, {}},
    {"another scheme", "Basic YW5uOnB3", 0, {}},
};

TEST(DigestParse, HeadersIntoParameters) {
  static DigestParams dp;
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.label);
    // The header ends right before an inaccessible page: any read past its
    // NUL crashes here.
    GuardedBytes bytes(std::string_view(c.header.c_str(), c.header.size() + 1));
    // A new connection for each header, so nothing kept on one can influence the next.
    auto conn = test_server::connection();
    // The smart pointer only borrows these bytes. It must be released before conn goes out of
    // scope, or it would try to free memory that GuardedBytes owns.
    conn->req.auth_header.reset(const_cast<char*>(bytes.data()));
    // The filler exposes two mistakes: a refused header that still writes to the struct, and an
    // accepted one that does not clear the parameters it lacks. For "Digest " each compared field
    // has to turn from X into an empty string.
    memset(&dp, 'X', sizeof dp);
    // Bounds the string read below should an accepted header leave username as it was: the
    // comparison then fails on a run of X instead of reading on past the array.
    dp.username[sizeof dp.username - 1] = '\0';
    int got = parse_authorization(conn.get(), &dp);
    (void)conn->req.auth_header.release();  // not ours to free
    EXPECT_EQ(got, c.want);
    // Branches on the actual result, not the wanted one, so the fields are compared only after the
    // parser has claimed to fill them.
    if (got != 1) {
      EXPECT_EQ(dp.username[0], 'X');  // untouched
      continue;
    }
    EXPECT_EQ(std::string(dp.username), c.params.username);
    EXPECT_EQ(std::string(dp.uri), c.params.uri);
    EXPECT_EQ(std::string(dp.nonce), c.params.nonce);
    EXPECT_EQ(std::string(dp.cnonce), c.params.cnonce);
    EXPECT_EQ(std::string(dp.response), c.params.response);
    EXPECT_EQ(std::string(dp.qop), c.params.qop);
    EXPECT_EQ(std::string(dp.nc), c.params.nc);
  }
}

// The keyword's length tells fetchfield where the value starts. In username="bob" the keyword
// takes offsets 0 to 8, the opening quote is at 9 and the name at 10 to 12, so the cursor ends at
// 13. An empty value writes nothing and leaves the cursor just behind the keyword, so a caller
// that wants an empty field has to clear it beforehand.
TEST(DigestParse, FetchfieldTakesOneValueAndMovesTheCursor) {
  struct Case {
    const char* label;
    const char* text;  // starts with the keyword
    int keyword_len;
    // Counts the closing NUL: a size of 4 keeps three characters, so 0123456789 becomes 012.
    int size;
    const char* want;   // field afterwards ("keep" when untouched)
    int want_cursor;    // offset from text
  } cases[] = {
      {"quoted: cursor on the closing quote", "username=\"bob\", x", 9, 64, "bob", 13},
      {"bare: cursor on the comma", "qop=auth,nc=1", 4, 16, "auth", 8},
      {"bare: cursor on the tab", "nc=1\tx", 3, 33, "1", 4},
      {"cut: cursor on the first byte not taken", "nc=0123456789", 3, 4, "012", 6},
      {"quoted and cut", "nc=\"0123456789\"", 3, 4, "012", 7},
      {"empty quoted value", "nc=\"\"", 3, 33, "keep", 3},
      {"empty bare value", "nc=,x", 3, 33, "keep", 3},
      {"end of the header", "nc=", 3, 33, "keep", 3},
      {"unclosed quote: cursor on the NUL", "nc=\"12", 3, 33, "12", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The marker shows whether anything was written. The array has to be at least as large as the
    // largest size in the table, which is 64.
    char field[64] = "keep";
    const char* cursor = c.text;
    fetchfield(nullptr, &cursor, field, c.size, c.keyword_len);
    EXPECT_STREQ(field, c.want);
    EXPECT_EQ(cursor - c.text, c.want_cursor);
  }
}

// ---- the response, the nonce, the URI ---------------------------------------

TEST(DigestCheck, ChecksTheResponse) {
  // RFC 2617, section 3.5 (Mufasa, "Circle Of Life", testrealm@host.com),
  // first as the RFC prints it, through the MD5 steps a check takes...
  char ha1[kMd5HexSize], ha2[kMd5HexSize], response[kMd5HexSize];
  // The colons are arguments of their own, since md5_hex joins the pieces without a separator.
  // This ha1 is used again by the table further down, where it stands for the hash found in a
  // passwords file.
  md5_hex(ha1, "Mufasa", ":", "testrealm@host.com", ":", "Circle Of Life", nullptr);
  EXPECT_STREQ(ha1, "939e7578ed9e3c518a452acee763bce9");
  md5_hex(ha2, "GET", ":", "/dir/index.html", nullptr);
  md5_hex(response, ha1, ":", "dcd98b7102dd2f0e8b11d0f600bfb0c093", ":", "00000001", ":", "0a4f113b",
          ":", "auth", ":", ha2, nullptr);
  EXPECT_STREQ(response, "6629fae49393a05397450978507c4ef1");

  // ...then with a nonce of ours (the RFC's does not fit the field),
  // answered as Python's hashlib computes it.
  struct Case {
    const char* label;
    const char* method;
    const char* response;
    const char* nc;
    // A changed method alters the hash of method and URI, and a changed count alters the outer
    // hash, so a response that was right for GET and 00000001 fits neither. The comparison is also
    // exact in length and in letter case.
    int want;
  } cases[] = {
      {"the right answer", "GET", "4f5ecda1a4d8e900e831107a05ee4c14", "00000001", 1},
      {"upper-case digits", "GET", "4F5ECDA1A4D8E900E831107A05EE4C14", "00000001", 0},
      {"31 characters", "GET", "4f5ecda1a4d8e900e831107a05ee4c1", "00000001", 0},
      {"one digit off", "GET", "4f5ecda1a4d8e900e831107a05ee4c15", "00000001", 0},
      {"another method", "HEAD", "4f5ecda1a4d8e900e831107a05ee4c14", "00000001", 0},
      {"another count", "GET", "4f5ecda1a4d8e900e831107a05ee4c14", "00000002", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // No Authorization text is needed: checkpass gets the parsed parameters directly and takes the
    // method and the received URI from the connection.
    auto conn = request(c.method, "/dir/index.html", "/dir/index.html", "");
    // Static storage starts zeroed, so username is empty throughout. The right answer passes all
    // the same, because the name already went into ha1.
    static DigestParams dp;
    copy_string(dp.uri, "/dir/index.html", sizeof dp.uri);
    copy_string(dp.nonce, "1700000000", sizeof dp.nonce);
    copy_string(dp.nc, c.nc, sizeof dp.nc);
    copy_string(dp.cnonce, "0a4f113b", sizeof dp.cnonce);
    copy_string(dp.qop, "auth", sizeof dp.qop);
    copy_string(dp.response, c.response, sizeof dp.response);
    EXPECT_EQ(checkpass(conn.get(), ha1, &dp), c.want);
  }
}

// The accepted times run from 1699999700 to 1700000000, both ends included, which is a lifetime of
// 300 seconds. Everything but digits is refused, even forms that a lenient number parser would
// take: 17e8 equals 1700000000 as a floating-point number and " 1700000000" differs by just a
// blank, yet both fail.
TEST(DigestCheck, NonceMustBeOursAndRecent) {
  struct Case {
    const char* nonce;
    int want;
  } cases[] = {
      {"1700000000", 1}, {"1699999700", 1},  // issued now, and kNonceLifetime ago
      {"1699999699", 0},                     // a second too old
      {"1700000001", 0},                     // from the future
      {"01700000000", 1},                    // still the same decimal time
      {"", 0}, {"abc", 0}, {"-5", 0}, {" 1700000000", 0}, {"1700000000 ", 0}, {"17e8", 0},
      {"1234567890123456789", 0},            // 19 digits: never a time of ours
      {"dcd98b7102dd2f0e8b11d0f600bfb0c093", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nonce);
    EXPECT_EQ(nonce_is_fresh(c.nonce, kNow), c.want);
  }
}

// Repeated slashes become one, "." segments vanish, and ".." removes the segment before it but
// cannot climb above the root. Slashes are merged before ".." counts, so /x//../private loses x
// and not an empty segment. A segment of four dots is an ordinary name, and a final "." leaves its
// slash behind.
TEST(DigestCheck, NormalizedUriPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/private/a", "/private/a"}, {"//private//a", "/private/a"}, {"/./private/a", "/private/a"},
      {"/x/../private", "/private"},    // what the translated path makes of it
      {"/private/.", "/private/"},      {"/....//private", "/..../private"},
      {"/x//../private", "/private"},   {"/../../private", "/private"},
      {"/a..b/.c", "/a..b/.c"},         {"/", "/"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char out[64];
    normalize_uri_path(c.in, out, sizeof out);
    EXPECT_STREQ(out, c.want);
  }
  // Room for four characters and the NUL: a result that is too long is cut to /abc and still
  // terminated.
  char small[5];
  normalize_uri_path("/abcdef", small, sizeof small);
  EXPECT_STREQ(small, "/abc");
}

// ---- whole checks against files -------------------------------------------

class CheckAuthorization : public ::testing::Test {
 protected:
  // Lays out three kinds of folder: the root with a passwords file, sub with a different one, and
  // open with none. Tests rely on open staying unprotected unless they add a file themselves.
  void SetUp() override {
#ifdef _WIN32
    // No mkdtemp: a folder of a random name in the system's temporary folder.
    root_ = (fs::temp_directory_path() / ("tornel-digest-" + std::to_string(std::random_device{}()))).generic_string();
    ASSERT_TRUE(fs::create_directory(root_));
#else
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tornel-digest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
#endif
    fs::create_directories(root_ + "/sub");
    fs::create_directories(root_ + "/open");
    // The order of the lines is part of the test. The first line that matches both name and realm
    // decides, so pw-first works while pw-second is refused, and the other.realm line ahead of
    // them must be skipped.
    write(".htpasswd",
          "# ann has a line for another realm first, and two for ours\n"
          "ann:other.realm:" + ha1_of("ann", "other.realm", "pw-other") + "\n"
          "ann:example.org:" + ha1_of("ann", "example.org", "pw-first") + "\n"
          "ann:example.org:" + ha1_of("ann", "example.org", "pw-second") + "\n" +
          k63 + ":example.org:" + ha1_of(k63, "example.org", "long") + "\n");
    write("sub/.htpasswd", "ann:example.org:" + ha1_of("ann", "example.org", "pw-sub") + "\n");
    tornel_setopt("auth_realm", "example.org");
    // A global file takes precedence over those in the folders, so one left set would decide the
    // tests that mean to use the folders' files.
    tornel_setopt("global_htpasswd", nullptr);
    saved_time_ = default_loop().current_time;
    // Both the nonce check and the nonce in a challenge follow this clock, which makes expiry and
    // reply text predictable.
    default_loop().current_time = kNow;
  }
  // Options and clock outlive the fixture, so they are put back for whichever test runs next. The
  // error_code overload keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    default_loop().current_time = saved_time_;
    tornel_setopt("global_htpasswd", nullptr);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Binary mode keeps each newline a single byte on Windows too. The temporary stream closes at
  // the end of the statement, so the text is on disk before a check opens the file. An existing
  // file is replaced.
  void write(const std::string& rel, const std::string& text) {
    std::ofstream(root_ + "/" + rel, std::ios::binary) << text;
  }
  // Yields a complete answer for the URI /index.html. Callers change fields before they call
  // header(), which hashes whatever is set by then.
  Answer ann(const std::string& password) const {
    Answer a;
    a.ha1 = ha1_of("ann", "example.org", password);
    return a;
  }

  std::string root_;
  int64_t saved_time_ = 0;
};

TEST_F(CheckAuthorization, DecidesByTheFileOfTheRequestedDirectory) {
  Answer right = ann("pw-first");
  Answer old = right;
  // One second beyond the lifetime, 1699999699; recent below sits exactly on the limit and is
  // still accepted.
  old.nonce = std::to_string(kNow - kNonceLifetime - 1);
  Answer old_wrong = ann("wrong");
  old_wrong.nonce = old.nonce;
  Answer recent = right;
  recent.nonce = std::to_string(kNow - kNonceLifetime);
  Answer other_uri = right;
  // The response fits the URI named in the header, but the request asks for /index.html. A valid
  // answer for one address must not open another.
  other_uri.uri = "/other.html";
  Answer shouty = right;
  shouty.user = "ANN";
  Answer longname;
  longname.user = k63 + "7chars!";  // 70 characters
  // Hashed with the cut name, since the server looks up the 63 characters it kept and finds the
  // last line of the root's file.
  longname.ha1 = ha1_of(k63, "example.org", "long");
  Answer odd_nonce = right;
  // Short enough to fit the field whole, so it fails for not being a decimal time and not for
  // having been cut.
  odd_nonce.nonce = "dcd98b7102dd2f0e";
  std::string upper = right.response();
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));

  struct Case {
    const char* label;
    std::string path;    // under the root
    std::string header;  // Authorization value, or empty for none
    int want;
    // The name is recorded even when the password is wrong. It stays unset when there is no Digest
    // header or when no passwords file applies.
    const char* want_user;  // null: unset
    // Stale tells a client that its password was right and just the nonce must be renewed. That is
    // why an old nonce with a wrong password gives false. Compared only for refused requests.
    bool want_stale;
  } cases[] = {
      {"no header", "/index.html", "", 0, nullptr, false},
      {"right password", "/index.html", right.header(), 1, "ann", false},
      {"the second line's password", "/index.html", ann("pw-second").header(), 0, "ann", false},
      {"the other realm's password", "/index.html", ann("pw-other").header(), 0, "ann", false},
      {"wrong password keeps the name", "/index.html", ann("nope").header(), 0, "ann", false},
      {"user in another case", "/index.html", shouty.header(), 0, "ANN", false},
      {"upper-case response", "/index.html", right.header(upper), 0, "ann", false},
      {"answer made for another URI", "/index.html", other_uri.header(), 0, "ann", false},
      {"nonce at the end of its life", "/index.html", recent.header(), 1, "ann", false},
      {"nonce too old", "/index.html", old.header(), 0, "ann", true},
      {"nonce we never issued", "/index.html", odd_nonce.header(), 0, "ann", true},
      {"old nonce and wrong password", "/index.html", old_wrong.header(), 0, "ann", false},
      {"70-character name cut to 63", "/index.html", longname.header(), 1, k63.c_str(), false},
      {"another scheme", "/index.html", "Basic YW5uOnB3LWZpcnN0", 0, nullptr, false},
      {"a directory: its own file", "/sub/", ann("pw-sub").header(), 1, "ann", false},
      {"the parent's file does not reach into sub", "/sub/", right.header(), 0, "ann", false},
      {"no file in the directory: open", "/open/x.html", "", 1, nullptr, false},
      {"no file: a header is ignored", "/open/x.html", ann("nope").header(), 1, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The URI stays the same while the path varies: the path picks the passwords file, the URI
    // goes into the digest. One Answer can thus be tried against several folders.
    auto conn = request("GET", "/index.html", "/index.html", c.header);
    EXPECT_EQ(check_authorization(conn.get(), (root_ + c.path).c_str(), true), c.want);
    if (c.want_user)
      EXPECT_STREQ(conn->req.user.get(), c.want_user);
    else
      EXPECT_EQ(conn->req.user, nullptr);
    if (c.want != 1) {
      // The challenge takes its stale mark from what the check left on this connection, so the
      // check has to come first.
      send_own_reply(conn.get(), ask_for_credentials(conn.get()));
      // Built with an explicit length, as the buffer holds nread bytes of reply and is not treated
      // as a C string.
      std::string reply(conn->local.buf, conn->local.nread);
      EXPECT_EQ(reply.find("stale=true") != std::string::npos, c.want_stale) << reply;
    }
  }
}

// A folder that is not published (serve_files off, no alias) has no
// passwords file that counts; the global file still protects.
TEST_F(CheckAuthorization, FolderFilesOnlyWherePublished) {
  const std::string path = root_ + "/index.html";  // its folder has a .htpasswd
  // The last argument says whether the folder is published. The connection is a temporary that
  // lives until the end of the full expression, long enough for the call.
  EXPECT_EQ(check_authorization(request("GET", "/index.html", "/index.html", "").get(), path.c_str(), true), 0);
  EXPECT_EQ(check_authorization(request("GET", "/index.html", "/index.html", "").get(), path.c_str(), false), 1);
  write("global", "ann:example.org:" + ha1_of("ann", "example.org", "pw-global") + "\n");
  tornel_setopt("global_htpasswd", (root_ + "/global").c_str());
  // With the same unpublished folder the result turns from 1 to 0, so the refusal can come only
  // from the global file.
  EXPECT_EQ(check_authorization(request("GET", "/index.html", "/index.html", "").get(), path.c_str(), false), 0);
  tornel_setopt("global_htpasswd", nullptr);
}

TEST_F(CheckAuthorization, ChallengeForm) {
  auto conn = request("GET", "/index.html", "/index.html", "");
  send_own_reply(conn.get(), ask_for_credentials(conn.get()));
  // Compares the whole reply, which also shows that no stale parameter appears when no check has
  // run on the connection.
  EXPECT_EQ(std::string(conn->local.buf, conn->local.nread),
            "HTTP/1.1 401 Unauthorized\r\n"
            "WWW-Authenticate: Digest qop=\"auth\", realm=\"example.org\", nonce=\"1700000000\"\r\n"
            "\r\n401 Authorization required");
  EXPECT_EQ(conn->resp.status, 401);

  // Stale only for the connection whose own check found the nonce old.
  Answer old = ann("pw-first");
  // 10000 seconds old, far beyond the lifetime, while the password is right.
  old.nonce = "1699990000";
  auto stale = request("GET", "/index.html", "/index.html", old.header());
  EXPECT_EQ(check_authorization(stale.get(), (root_ + "/index.html").c_str(), true), 0);
  auto other = request("GET", "/index.html", "/index.html", "");
  // This challenge is made while the first connection is marked stale, so a mark kept in shared
  // state would show up here.
  send_own_reply(other.get(), ask_for_credentials(other.get()));
  EXPECT_EQ(std::string(other->local.buf, other->local.nread).find("stale"), std::string::npos);
  EXPECT_EQ(check_authorization(stale.get(), (root_ + "/index.html").c_str(), true), 0);
  send_own_reply(stale.get(), ask_for_credentials(stale.get()));
  EXPECT_NE(std::string(stale->local.buf, stale->local.nread)
                .find("nonce=\"1700000000\", stale=true\r\n"),
            std::string::npos);
}

TEST_F(CheckAuthorization, MethodAndUriAsReceived) {
  // The URI keeps its query and its escapes; the method its spelling.
  Answer a = ann("pw-first");
  a.method = "HEAD";
  a.uri = "/open/a%20b.html?x=1";
  auto conn = request("HEAD", a.uri, "/open/a b.html", a.header());
  // Without this copy the folder is open and both checks below would return 1, whatever the digest
  // said.
  fs::copy_file(root_ + "/.htpasswd", root_ + "/open/.htpasswd");
  EXPECT_EQ(check_authorization(conn.get(), (root_ + "/open/a b.html").c_str(), true), 1);
  a.uri = "/open/a%20b.html";  // query dropped: another URI
  // The header is hashed for the shortened URI and is consistent in itself. It fails because the
  // request's own URI still has ?x=1.
  auto cut = request("HEAD", "/open/a%20b.html?x=1", "/open/a b.html", a.header());
  EXPECT_EQ(check_authorization(cut.get(), (root_ + "/open/a b.html").c_str(), true), 0);
}

TEST_F(CheckAuthorization, GlobalFileAndFilesThatCannotBeRead) {
  write("global", "ann:example.org:" + ha1_of("ann", "example.org", "pw-global") + "\n");
  tornel_setopt("global_htpasswd", (root_ + "/global").c_str());
  // A folder without a passwords file, so what the next checks return depends on the global file
  // alone.
  auto open_path = (root_ + "/open/x.html");
  EXPECT_EQ(check_authorization(request("GET", "/index.html", "/index.html", "").get(),
                                open_path.c_str(), true),
            0);
  EXPECT_EQ(check_authorization(
                request("GET", "/index.html", "/index.html", ann("pw-global").header()).get(),
                open_path.c_str(), true),
            1);
  // The global file wins over the directory's own.
  EXPECT_EQ(check_authorization(
                request("GET", "/index.html", "/index.html", ann("pw-first").header()).get(),
                (root_ + "/index.html").c_str(), true),
            0);

  // A configured file that is missing protects everything it covers.
  tornel_setopt("global_htpasswd", (root_ + "/no-such-file").c_str());
  EXPECT_EQ(check_authorization(request("GET", "/x", "/x", "").get(), open_path.c_str(), true), 0);
  // Has to be cleared before the next check: the missing global file would refuse the request by
  // itself and hide what the looping link does.
  tornel_setopt("global_htpasswd", nullptr);

  // A ".htpasswd" that exists but cannot be opened still protects. (The
  // loop is a symbolic link, which a Windows user cannot make as a rule.)
#ifndef _WIN32
  fs::create_symlink(".htpasswd", root_ + "/open/.htpasswd");  // a loop: ELOOP
  EXPECT_EQ(check_authorization(request("GET", "/x", "/x", "").get(), open_path.c_str(), true), 0);
#endif
}

TEST_F(CheckAuthorization, ProtectPrefixesCoverEverySpellingOfThePath) {
  write("protect", "ann:example.org:" + ha1_of("ann", "example.org", "pw-protect") + "\n");
  // TearDown does not take these entries back, so the prefixes are names that no other test here
  // requests. A new test should not reuse them, since the file behind them is deleted with the
  // folder.
  tornel_protect("/unit-digest-protected", (root_ + "/protect").c_str());
  tornel_protect("/unit-digest-missing", (root_ + "/no-such-file").c_str());
  // Keeps folder files out of the picture: a refusal in the table can come only from a prefix
  // entry.
  const std::string open_path = root_ + "/open/x";  // no .htpasswd there

  struct Case {
    const char* label;
    const char* saved_uri;
    const char* uri;  // decoded
    // The result for a request without credentials: 0 where a prefix covers the path, 1 where it
    // stays open. A path shorter than the prefix is not covered.
    int want_without;
  } cases[] = {
      {"as given", "/unit-digest-protected/x", "/unit-digest-protected/x", 0},
      {"escaped letters", "/unit-digest-%70rotected/x", "/unit-digest-protected/x", 0},
      {"doubled slash", "//unit-digest-protected/x", "//unit-digest-protected/x", 0},
      {"dot segment", "/./unit-digest-protected/x", "/./unit-digest-protected/x", 0},
      {"with a query", "/unit-digest-protected?x", "/unit-digest-protected", 0},
      {"prefix without the rest", "/unit-digest-protect", "/unit-digest-protect", 1},
      {"the file of the entry is missing", "/unit-digest-missing/x", "/unit-digest-missing/x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(check_authorization(request("GET", c.saved_uri, c.uri, "").get(), open_path.c_str(), true),
              c.want_without);
  }
  Answer a;
  a.ha1 = ha1_of("ann", "example.org", "pw-protect");
  // The client hashes the escaped spelling it sent, while the prefix is matched against the
  // decoded path. Both have to work in the same request.
  a.uri = "/unit-digest-%70rotected/x";
  EXPECT_EQ(check_authorization(request("GET", a.uri, "/unit-digest-protected/x", a.header()).get(),
                                open_path.c_str(), true),
            1);
}

TEST_F(CheckAuthorization, OpenAuthFileNamesTheDirectorysFile) {
  // A path of 259 characters, its directory part of 255: the name of the
  // directory's file (265 characters) is never cut.
  std::string dir = root_ + "/" + std::string(120, 'd');
  // Fills up to exactly 255. If root_ has 25 characters, dir has 25 + 1 + 120 = 146 so far, and a
  // slash with 108 letters makes 255. Two nested names are used because a single one of that
  // length could exceed what a file system allows.
  dir += "/" + std::string(255 - dir.size() - 1, 'e');
  ASSERT_EQ(dir.size(), 255u);
  fs::create_directories(dir);
  std::ofstream(dir + "/.htpasswd") << "x:y:z\n";
  std::string path = dir + "/fff";
  ASSERT_EQ(path.size(), 259u);
  auto c = test_server::connection();
  // The caller owns the returned stream and closes it.
  FILE* fp = open_auth_file(c.get(), path.c_str());
  ASSERT_NE(fp, nullptr);
  char line[16] = {};
  EXPECT_NE(fgets(line, sizeof line, fp), nullptr);
  // Reading the known line back proves that the right file was opened, not merely some file.
  EXPECT_STREQ(line, "x:y:z\n");
  fclose(fp);
  // A directory path ending in '/' uses the file inside it.
  fp = open_auth_file(c.get(), (root_ + "/sub/").c_str());
  ASSERT_NE(fp, nullptr);
  fclose(fp);
  // Null means that no passwords file applies; SetUp has cleared the global one, which could
  // otherwise stand in.
  EXPECT_EQ(open_auth_file(c.get(), (root_ + "/open/").c_str()), nullptr);
}

// ---- the passwords-file tool ---------------------------------------------

TEST(PasswordsFile, SetsTheFirstEntryOrAddsOne) {
  // An entry is matched by name and realm together, and a later duplicate is left alone because
  // the server stops at the first. When the text lacks a final newline, one is put in before an
  // added line, so bob:r:1 and the new entry do not run together. A line such as ann:r has no hash
  // field and does not count as an entry.
  struct Case {
    const char* label;
    std::string text;
    std::string want;
    bool want_added;
  } cases[] = {
      {"empty file", "", "ann:r:H\n", true},
      {"replaces the line the server uses", "a:r:1\nann:r:OLD\nann:r:OLD2\n",
       "a:r:1\nann:r:H\nann:r:OLD2\n", false},
      {"other realm and other case are other entries", "ann:q:1\nAnn:r:2\n",
       "ann:q:1\nAnn:r:2\nann:r:H\n", true},
      {"last line without a newline", "# note\nbob:r:1", "# note\nbob:r:1\nann:r:H\n", true},
      {"replaced last line keeps having none", "ann:r:1", "ann:r:H", false},
      {"unreadable lines stay as they are", "junk\n\nann:r\n", "junk\n\nann:r\nann:r:H\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bool added = false;
    EXPECT_EQ(set_passwords_entry(c.text, "ann", "r", "H", &added), c.want);
    EXPECT_EQ(added, c.want_added);
  }
}

// Null means the name can be used. A colon would shift the fields of a line, and a double quote
// would end the quoted username in a header too early.
TEST(PasswordsFile, NamesThatCannotStandInAFile) {
  EXPECT_EQ(passwords_name_problem("ann", 63), nullptr);
  EXPECT_EQ(passwords_name_problem("Ann Lee", 63), nullptr);
  EXPECT_EQ(passwords_name_problem(std::string(63, 'u').c_str(), 63), nullptr);
  for (const char* bad : {"", "a:b", "a\"b", "a\\b", "a\tb", "a\x7f"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(passwords_name_problem(bad, 63), nullptr);
  }
  // One character over the limit: the header parser would cut such a name to 63, and its entry
  // could not be matched.
  EXPECT_NE(passwords_name_problem(std::string(64, 'u').c_str(), 63), nullptr);
}

}  // namespace
