// Static files through the standalone server: the head field by field, byte
// ranges, HEAD, conditional GET, index files, MIME types from the built-in
// table and from a types file, large files, and the methods a file refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// 9 September 2001, 01:46:40 GMT.
constexpr time_t kMtime = 1000000000;
// The same instant as kMtime, written as HTTP sends it. set_mtime stamps files with the number and
// file_head expects this text, so a change to one needs the same change to the other.
const char kMtimeText[] = "Sun, 09 Sep 2001 01:46:40 GMT";

// Sets access and modification time alike, with zero nanoseconds, since HTTP dates count whole
// seconds. ASSERT_EQ returns from this helper only: on failure the calling test is marked failed
// but runs on.
void set_mtime(const std::string& path, time_t t) {
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The standard fixes the sequence mt19937 gives for a seed, so each run gets the same bytes. The
// cast keeps the low eight bits of each number. Zero bytes and line ends can occur, so the content
// has to be handled by length, not as a C string.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(gen());
  return s;
}

// The Date field carries the time of the reply: it must be an RFC 1123 date
// in GMT; it is then replaced by "*" so that the rest compares byte for byte.
std::string without_date(const std::string& response) {
  // Requiring the line end before the name keeps the pattern from matching inside another field,
  // and [^\r]* stops the value at its own line. The search takes the first match, and the head
  // comes before the body.
  static const std::regex date("\r\nDate: ([^\r]*)\r\n");
  std::smatch m;
  // Error replies as built by reply() have no Date. They pass through unchanged, so one table can
  // hold both file responses and refusals.
  if (!std::regex_search(response, m, date)) return response;
  // Checks the form only: the value is not compared with the clock, nor the weekday with the date.
  static const std::regex rfc1123("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
  EXPECT_TRUE(std::regex_match(m[1].str(), rfc1123)) << m[1];
  // The match took the line ends on both sides of the field, so both are put back around the "*".
  return m.prefix().str() + "\r\nDate: *\r\n" + m.suffix().str();
}

// Builds the head expected for a file, with its fields in the exact order the server must send
// them. length counts the bytes of the body announced, not of the file: bytes 0-99 of k.bin give
// length 100 and range "bytes 0-99/1000". An empty range leaves out the Content-Range line.
std::string file_head(int status, const std::string& reason, const std::string& type, size_t length,
                      const std::string& range = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nConnection: close\r\nDate: *\r\n" +
         "Last-Modified: " + kMtimeText + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
         std::to_string(length) + "\r\n" + (range.empty() ? "" : "Content-Range: " + range + "\r\n") + "\r\n";
}

// Builds a reply the server makes itself, whose body repeats the status: 404 with "Not Found"
// twice gives "HTTP/1.1 404 Not Found", a blank line, then "404 Not Found". extra is one whole
// header line without its line end. An empty message still leaves the number and a space, as in
// "304 ".
std::string reply(int status, const std::string& reason, const std::string& message,
                  const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + (extra.empty() ? "" : extra + "\r\n") +
         "\r\n" + std::to_string(status) + " " + message;
}

// GoogleTest makes a new object for each test, so files added or rewritten by one test are not
// seen by another. The server is left to the tests, because they need different options and some
// must add files first.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = random_bytes(1000, 1);
    dir_.write("k.bin", data_);
    dir_.write("empty.txt", "");
    dir_.write("a/Page.HTML", "<p>x</p>");
    dir_.write("README", "read me");
    dir_.write("x.xyz", "xyz");
    dir_.write("style.css", "p{}");
    // Stamped after the writes, since writing a file moves its modification time. A file missing
    // from this list would not match the fixed Last-Modified in file_head.
    for (const char* f : {"k.bin", "empty.txt", "a/Page.HTML", "README", "x.xyz", "style.css"})
      set_mtime(dir_.path() + "/" + f, kMtime);
  }
  static std::string url(const e2e::Server& s, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(s.port) + path;
  }
  e2e::TempDir dir_;
  std::string data_;
};

TEST_F(StaticFiles, ResponsesByteForByte) {
  e2e::Server server(dir_.path());
  struct Case {
    const char* label;
    std::string request;
    std::string want;
  } cases[] = {
      {"whole file", "GET /k.bin HTTP/1.1\r\n\r\n", file_head(200, "OK", "text/plain", 1000) + data_},
      {"HTTP/1.0 too", "GET /k.bin HTTP/1.0\r\n\r\n", file_head(200, "OK", "text/plain", 1000) + data_},
      {"empty file", "GET /empty.txt HTTP/1.1\r\n\r\n", file_head(200, "OK", "text/plain", 0)},
      {"HEAD", "HEAD /k.bin HTTP/1.1\r\n\r\n", file_head(200, "OK", "text/plain", 1000)},
      {"upper-case extension", "GET /a/Page.HTML HTTP/1.1\r\n\r\n", file_head(200, "OK", "text/html", 8) + "<p>x</p>"},
      {"no extension", "GET /README HTTP/1.1\r\n\r\n", file_head(200, "OK", "text/plain", 7) + "read me"},
      {"unknown extension", "GET /x.xyz HTTP/1.1\r\n\r\n", file_head(200, "OK", "text/plain", 3) + "xyz"},
      {"type from the path, query ignored", "GET /style.css?v=2 HTTP/1.1\r\n\r\n",
       file_head(200, "OK", "text/css", 3) + "p{}"},
      {"range with both ends", "GET /k.bin HTTP/1.1\r\nRange: bytes=0-99\r\n\r\n",
       file_head(206, "Partial Content", "text/plain", 100, "bytes 0-99/1000") + data_.substr(0, 100)},
      {"range to the end", "GET /k.bin HTTP/1.1\r\nRange: bytes=500-\r\n\r\n",
       file_head(206, "Partial Content", "text/plain", 500, "bytes 500-999/1000") + data_.substr(500)},
      {"suffix range", "GET /k.bin HTTP/1.1\r\nRange: bytes=-100\r\n\r\n",
       file_head(206, "Partial Content", "text/plain", 100, "bytes 900-999/1000") + data_.substr(900)},
      {"suffix longer than the file", "GET /k.bin HTTP/1.1\r\nRange: bytes=-5000\r\n\r\n",
       file_head(206, "Partial Content", "text/plain", 1000, "bytes 0-999/1000") + data_},
      {"end past the end", "GET /k.bin HTTP/1.1\r\nRange: bytes=990-5000\r\n\r\n",
       file_head(206, "Partial Content", "text/plain", 10, "bytes 990-999/1000") + data_.substr(990)},
      {"one byte", "GET /k.bin HTTP/1.1\r\nRange: bytes=7-7\r\n\r\n",
       file_head(206, "Partial Content", "text/plain", 1, "bytes 7-7/1000") + data_.substr(7, 1)},
      {"first range of a list", "GET /k.bin HTTP/1.1\r\nRange: bytes=0-9,20-29\r\n\r\n",
       file_head(206, "Partial Content", "text/plain", 10, "bytes 0-9/1000") + data_.substr(0, 10)},
      {"range of a HEAD", "HEAD /k.bin HTTP/1.1\r\nRange: bytes=0-99\r\n\r\n",
       file_head(206, "Partial Content", "text/plain", 100, "bytes 0-99/1000")},
      {"not a range", "GET /k.bin HTTP/1.1\r\nRange: bytes=abc\r\n\r\n", file_head(200, "OK", "text/plain", 1000) + data_},
      {"start at the end", "GET /k.bin HTTP/1.1\r\nRange: bytes=1000-\r\n\r\n",
       reply(416, "Range Not Satisfiable", "Range Not Satisfiable", "Content-Range: bytes */1000")},
      {"ends before it starts", "GET /k.bin HTTP/1.1\r\nRange: bytes=20-10\r\n\r\n",
       reply(416, "Range Not Satisfiable", "Range Not Satisfiable", "Content-Range: bytes */1000")},
      {"any range of an empty file", "GET /empty.txt HTTP/1.1\r\nRange: bytes=0-\r\n\r\n",
       reply(416, "Range Not Satisfiable", "Range Not Satisfiable", "Content-Range: bytes */0")},
      {"POST is refused at once", "POST /k.bin HTTP/1.1\r\nContent-Length: 3\r\n\r\nx=1",
       reply(405, "Method Not Allowed", "Method Not Allowed", "Allow: GET, HEAD")},
      {"POST is refused even when unchanged",
       "POST /k.bin HTTP/1.1\r\nIf-Modified-Since: Fri, 01 Jan 2038 00:00:00 GMT\r\n\r\n",
       reply(405, "Method Not Allowed", "Method Not Allowed", "Allow: GET, HEAD")},
      {"a file named as a folder is not found", "GET /k.bin/ HTTP/1.1\r\n\r\n",
       reply(404, "Not Found", "Not Found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The whole response is compared, so a HEAD case, whose expected text ends at the blank line,
    // fails if even one body byte follows.
    EXPECT_EQ(without_date(e2e::exchange(server.port, c.request)), c.want);
  }
}

TEST_F(StaticFiles, ConditionalGetEchoingLastModified) {
  e2e::Server server(dir_.path());
  // As a browser does: keep the Last-Modified it was sent and echo it.
  std::string first = e2e::exchange(server.port, "GET /k.bin HTTP/1.1\r\n\r\n");
  std::smatch m;
  // m points into first, which must therefore stay unchanged while m is read. The temporary regex
  // may go, as the results do not refer to it.
  ASSERT_TRUE(std::regex_search(first, m, std::regex("\r\nLast-Modified: ([^\r]*)\r\n")));
  EXPECT_EQ(m[1].str(), kMtimeText);
  std::string echoed = m[1].str();

  // Compared without without_date: the 304 must carry neither Date nor Last-Modified, or the texts
  // differ.
  EXPECT_EQ(e2e::exchange(server.port, "GET /k.bin HTTP/1.1\r\nIf-Modified-Since: " + echoed + "\r\n\r\n"),
            reply(304, "Not Modified", ""));
  EXPECT_EQ(e2e::exchange(server.port, "HEAD /k.bin HTTP/1.1\r\nIf-Modified-Since: " + echoed + "\r\n\r\n"),
            reply(304, "Not Modified", ""));
  // A second earlier, the file counts as changed.
  EXPECT_EQ(without_date(e2e::exchange(
                server.port, "GET /k.bin HTTP/1.1\r\nIf-Modified-Since: Sun, 09 Sep 2001 01:46:39 GMT\r\n\r\n")),
            file_head(200, "OK", "text/plain", 1000) + data_);

  // curl sends the date of a local file as If-Modified-Since.
  std::string ref = dir_.path() + "/ref";
  dir_.write("ref", "");
  // curl's -z accepts a file name in place of a date and takes that file's modification time.
  // Giving ref the time of k.bin makes the server see an unchanged file.
  set_mtime(ref, kMtime);
  // Starts at a value other than 0, so that success has to be reported by run and is not assumed.
  int status = -1;
  std::string out = e2e::run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-z", ref,
                              url(server, "/k.bin")},
                             &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "304");
}

TEST_F(StaticFiles, WithCurl) {
  e2e::Server server(dir_.path());
  std::string out = dir_.path() + "/out";
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string want_code, want_body;
  } cases[] = {
      {"whole file", {}, "200", data_},
      {"range with both ends", {"-r", "100-199"}, "206", data_.substr(100, 100)},
      {"range to the end", {"-r", "900-"}, "206", data_.substr(900)},
      {"suffix range", {"-r", "-10"}, "206", data_.substr(990)},
      {"unsatisfiable range", {"-r", "2000-"}, "416", "416 Range Not Satisfiable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The body goes to the file out, so standard output holds only what -w prints: the code, a
    // space and the type.
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-o", out, "-w", "%{http_code} %{content_type}"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(url(server, "/k.bin"));
    int status = -1;
    std::string got = e2e::run(argv, &status);
    // Without -f, curl exits with 0 for a 416 as well. This checks that the transfer itself
    // worked; the code is compared separately.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got.substr(0, 3), c.want_code);
    EXPECT_EQ(e2e::read_file(out), c.want_body);
  }

  int status = -1;
  std::string head = e2e::run({"/usr/bin/curl", "-s", "-I", url(server, "/a/Page.HTML")}, &status);
  EXPECT_EQ(status, 0);
  // "<p>x</p>" is 8 bytes long; with -I curl sends HEAD and prints the head, which must still
  // announce that length.
  EXPECT_NE(head.find("\r\nContent-Type: text/html\r\nContent-Length: 8\r\n"), std::string::npos) << head;
}

TEST_F(StaticFiles, LargeFileByteForByte) {
  // Larger than many `local` buffers, and not a multiple of their size.
  const std::string big = random_bytes((5u << 20) + 12345, 2);
  dir_.write("big.bin", big);
  dir_.write("mid.bin", big.substr(0, 200000));
  e2e::Server server(dir_.path());

  std::string out = dir_.path() + "/out";
  int status = -1;
  std::string code = e2e::run({"/usr/bin/curl", "-s", "-o", out, "-w", "%{http_code}", url(server, "/big.bin")}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(code, "200");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of binary data on a
  // mismatch.
  EXPECT_TRUE(e2e::read_file(out) == big) << "curl's copy differs";

  std::string raw = e2e::exchange(server.port, "GET /mid.bin HTTP/1.1\r\n\r\n");
  EXPECT_NE(raw.find("\r\nContent-Length: 200000\r\n"), std::string::npos);
  EXPECT_TRUE(e2e::body_of(raw) == big.substr(0, 200000)) << "body of " << raw.size() << " bytes differs";

  // A range deep inside, across buffer boundaries.
  raw = e2e::exchange(server.port, "GET /big.bin HTTP/1.1\r\nRange: bytes=65000-300000\r\n\r\n");
  EXPECT_NE(raw.find("\r\nContent-Range: bytes 65000-300000/" + std::to_string(big.size()) + "\r\n"),
            std::string::npos);
  EXPECT_TRUE(e2e::body_of(raw) == big.substr(65000, 235001)) << "range body differs";

  // Around the size where a file and its head stop fitting in one 64 KiB
  // buffer: read whole at once below, a buffer at a time above.
  for (size_t size : {63487u, 63488u, 63489u, 65000u, 65535u, 65536u, 65537u, 131072u}) {
    SCOPED_TRACE("size " + std::to_string(size));
    // The same name is rewritten while the server runs, so each reply must show the new size and
    // content. The time is not stamped here, which is why only the length and body are checked,
    // not the whole head.
    dir_.write("edge.bin", big.substr(0, size));
    raw = e2e::exchange(server.port, "GET /edge.bin HTTP/1.0\r\n\r\n");
    EXPECT_NE(raw.find("\r\nContent-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
    EXPECT_TRUE(e2e::body_of(raw) == big.substr(0, size)) << "body of " << raw.size() << " bytes differs";
  }
}

TEST_F(StaticFiles, FileTooLargeForThirtyTwoBitCounts) {
  // Sparse: no data is written. Its length cannot be told in the response's
  // 32-bit counts, so it is refused rather than announced wrongly.
  std::string path = dir_.path() + "/huge.bin";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // 5 GiB is 5368709120 bytes, above the 4294967295 that 32 bits can hold. The LL matters:
  // shifting a plain int this far would overflow.
  ASSERT_EQ(ftruncate(fd, (5LL << 30)), 0);
  close(fd);
  e2e::Server server(dir_.path());
  // The status line says "Error" while the body says "500 File too large", and that body is
  // expected even though the request is a HEAD.
  EXPECT_EQ(e2e::exchange(server.port, "HEAD /huge.bin HTTP/1.1\r\n\r\n"), reply(500, "Error", "File too large"));
}

TEST_F(StaticFiles, IndexFiles) {
  dir_.write("site/index.html", "<h1>home</h1>");
  set_mtime(dir_.path() + "/site/index.html", kMtime);
  dir_.write("plain/a.txt", "a");
  dir_.mkdir("odd/index.html");  // an index entry that is itself a folder
  // "<h1>home</h1>" is 13 bytes, the length both the GET and the HEAD cases expect.
  const std::string home = file_head(200, "OK", "text/html", 13) + "<h1>home</h1>";
  struct Case {
    const char* label;
    std::string request;
    std::string want;  // whole reply; with listings on, the first line only
  };
  {
    e2e::Server server(dir_.path());
    const Case cases[] = {
        {"index found", "GET /site/ HTTP/1.1\r\n\r\n", home},
        {"index found by HEAD", "HEAD /site/ HTTP/1.1\r\n\r\n", file_head(200, "OK", "text/html", 13)},
        {"no index: a listing", "GET /plain/ HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"},
        {"index that is a folder: its listing", "GET /odd/ HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      std::string got = without_date(e2e::exchange(server.port, c.request));
      // The reply is cut to the length of the expected text, because the rest of a listing is not
      // fixed here. A shorter reply stays whole and so differs.
      EXPECT_EQ(got.substr(0, std::min(got.size(), c.want.size())), c.want);
    }
    // The path in the title shows which folder was listed: the one named index.html, not /odd/
    // around it. The "<" makes sure the path ends there.
    EXPECT_NE(e2e::exchange(server.port, "GET /odd/ HTTP/1.1\r\n\r\n").find("Index of /odd/index.html<"),
              std::string::npos);
  }
  {
    e2e::Server server(dir_.path(), {"-D", "0"});
    // The two refusals differ in capitals: "Directory Listing Denied" when there is no index,
    // "Directory listing denied" when the index is a folder. The comparison is exact, so it tells
    // the two cases apart.
    const Case cases[] = {
        {"listings off, index found", "GET /site/ HTTP/1.1\r\n\r\n", home},
        {"listings off, no index", "GET /plain/ HTTP/1.1\r\n\r\n",
         reply(403, "Forbidden", "Directory Listing Denied")},
        {"listings off, index that is a folder", "GET /odd/ HTTP/1.1\r\n\r\n",
         reply(403, "Forbidden", "Directory listing denied")},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      EXPECT_EQ(without_date(e2e::exchange(server.port, c.request)), c.want);
    }
  }
}

TEST_F(StaticFiles, MimeTypesFile) {
  // Each line gives a type and then its extensions. "#" starts a comment only in the first column:
  // after blanks it is read as a type, so "note" gets the type "#". Were the first line read the
  // same way, css would get "#" too.
  dir_.write("types",
             "# text/plain css\n"
             "text/html html htm\n"
             "\n"
             "text/x-mine html\n"
             "  # note\n"
             "image/x-dotted .dot\n");
  // One byte in each file, which is the length 1 expected below.
  for (const char* f : {"p.html", "p.htm", "p.note", "p.dot", "p..dot", "p.gif", "p.css"}) {
    dir_.write(f, "x");
    set_mtime(dir_.path() + "/" + f, kMtime);
  }
  // The file given with -m replaces the built-in table instead of adding to it: css, served as
  // text/css in ResponsesByteForByte, falls back to text/plain here.
  e2e::Server server(dir_.path(), {"-m", dir_.path() + "/types"});
  struct Case {
    const char* label;
    const char* path;
    const char* type;
  } cases[] = {
      {"the later line wins", "/p.html", "text/x-mine"},
      {"an earlier extension stays", "/p.htm", "text/html"},
      {"'#' after blanks is a type", "/p.note", "#"},
      {"an extension written with a dot", "/p.dot", "text/plain"},
      {"... matches only after two dots", "/p..dot", "image/x-dotted"},
      {"no built-in type is left", "/p.gif", "text/plain"},
      {"a comment line adds nothing", "/p.css", "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(without_date(e2e::exchange(server.port, std::string("GET ") + c.path + " HTTP/1.1\r\n\r\n")),
              file_head(200, "OK", c.type, 1) + "x");
  }
}

TEST_F(StaticFiles, MissingMimeTypesFileEndsTheServer) {
  int port = e2e::free_port();
  e2e::Process proc({TORNEL_BIN, "-d", dir_.path(), "-p", std::to_string(port), "-m", dir_.path() + "/nope"},
                    dir_.path());
  int st = proc.wait_exit();
  // WEXITSTATUS means something only after a normal exit, so this is an assertion that ends the
  // test. The -1 of a server that kept running fails here too, because its low bits do not read as
  // an exit.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  // Searched for rather than compared whole, so other output on standard error does no harm. The
  // message must name the path and give the system's reason.
  EXPECT_NE(proc.err().find("setmimetypes: fopen(" + dir_.path() + "/nope): No such file or directory\n"),
            std::string::npos)
      << proc.err();
}

}  // namespace
