// The items example end to end, with the clients such a program has: raw
// sockets for the REST API byte for byte (kept and pipelined), curl and
// Python's decoders for the coded report, Python's http.client for JSON,
// uploads streamed from a generator and events, Node's ws for the chat and
// the close on a stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Programs by full path: the harness starts them without a PATH search.
// Debian's Python has the brotli module the decoder needs.
const char kCurl[] = "/usr/bin/curl";
const char kPython[] = "/usr/bin/python3";
const char kNode[] = "/usr/bin/node";
const char kSha256[] = "/usr/bin/sha256sum";
const std::string kClients = std::string(SOURCE_DIR) + "/tests/e2e/items_clients.py";
const std::string kDecoder = std::string(SOURCE_DIR) + "/tests/e2e/decode_coded.py";
const std::string kChat = std::string(SOURCE_DIR) + "/tests/browser/items_chat.mjs";

const char kFrontEnd[] = "http://localhost:5173";
const char kShapeError[] = R"({"error":"expected {\"name\": string, \"qty\": integer}"})";
const char kNoSuchItem[] = R"({"error":"no such item"})";

// The example serving FOLDER (dir/srv, so that a file name climbing two
// folders up from FOLDER/uploads would land in dir itself) on a free port.
struct Items {
  Items()
      : folder(dir.path() + "/srv"),
        port(e2e::free_port()),
        proc({ITEMS_EXAMPLE_BIN, std::to_string(port), folder}, dir.path()) {
    if (!proc.wait_listening(port)) throw std::runtime_error("items did not start: " + proc.err());
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string url(const std::string& target) const { return "http://" + host() + target; }
  // A request with the Host the program takes (its loopback_host is its port).
  std::string request(const std::string& method, const std::string& target, const std::string& body = "",
                      const std::string& lines = "", bool last = true) const {
    return method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + lines +
           (body.empty() && method != "POST" && method != "PUT" ? ""
                                                                : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
           (last ? "Connection: close\r\n" : "") + "\r\n" + body;
  }
  std::string exchange(const std::string& bytes, std::chrono::milliseconds timeout = 20s) const {
    return e2e::exchange(port, bytes, timeout);
  }
  e2e::TempDir dir;
  std::string folder;
  int port;
  e2e::Process proc;
};

// The lines the program's head hook adds: CORS for its front end alone,
// and Vary: Origin on every answer.
std::string cors_lines(bool front_end) {
  return std::string(front_end ? "Access-Control-Allow-Origin: http://localhost:5173\r\n"
                                 "Access-Control-Expose-Headers: Location\r\n"
                               : "") +
         "Vary: Origin\r\n";
}

// An answer as the example sends it: the hook's lines first, then the
// answer's own, its length, and "Connection: close" on the last one.
std::string reply(const std::string& status, const std::string& lines, const std::string& body, bool last = true) {
  return "HTTP/1.1 " + status + "\r\n" + cors_lines(false) + lines + "Content-Length: " +
         std::to_string(body.size()) + "\r\n" + (last ? "Connection: close\r\n" : "") + "\r\n" + body;
}
std::string json(const std::string& status, const std::string& body, bool last = true, const std::string& lines = "") {
  return reply(status, "Content-Type: application/json\r\n" + lines, body, last);
}
std::string no_content(bool last = true) {
  return "HTTP/1.1 204 No Content\r\n" + cors_lines(false) + (last ? "Connection: close\r\n" : "") + "\r\n";
}
std::string item(int id, const std::string& name_json, long long qty) {
  return "{\"id\":" + std::to_string(id) + ",\"name\":" + name_json + ",\"qty\":" + std::to_string(qty) + "}";
}
std::string created(int id, const std::string& name_json, long long qty, bool last = true) {
  return json("201 Created", item(id, name_json, qty), last, "Location: /items/" + std::to_string(id) + "\r\n");
}

std::string head_of(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? response : response.substr(0, at + 4);
}
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }
// Every value of a header line in a head, joined by "|"; "" for none.
std::string header(const std::string& response, const std::string& name) {
  std::string head = head_of(response), out;
  for (size_t at = head.find("\r\n" + name + ": "); at != std::string::npos; at = head.find("\r\n" + name + ": ", at + 2)) {
    size_t from = at + name.size() + 4;
    out += (out.empty() ? "" : "|") + head.substr(from, head.find("\r\n", from) - from);
  }
  return out;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  for (auto end = Clock::now() + limit; !cond();) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The story of a few items, each request with its whole answer: sent one at
// a time on one kept connection, and all at once (pipelined) on another
// server's; either way every answer comes, in order, byte for byte, the
// library's own 404 in the middle keeping the connection too.
TEST(ItemsExample, RestApiKeptAndPipelined) {
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "one at a time");
    Items ex;
    const bool last = false;  // all but the final one keep the connection
    struct Step {
      std::string request, answer;
    } steps[] = {
        {ex.request("GET", "/items", "", "", last), json("200 OK", "[]", last)},
        {ex.request("POST", "/items", R"({"name":"pear","qty":3})", "Content-Type: application/json\r\n", last),
         created(1, "\"pear\"", 3, last)},
        {ex.request("POST", "/items", R"({"name":"fig","qty":10})", "", last), created(2, "\"fig\"", 10, last)},
        {ex.request("POST", "/items", R"({"qty":0,"name":"kiwi"})", "", last), created(3, "\"kiwi\"", 0, last)},
        {ex.request("GET", "/items", "", "", last),
         json("200 OK", "[" + item(1, "\"pear\"", 3) + "," + item(2, "\"fig\"", 10) + "," + item(3, "\"kiwi\"", 0) + "]", last)},
        {ex.request("PUT", "/items/2", R"({"qty":11,"name":"figs"})", "", last), json("200 OK", item(2, "\"figs\"", 11), last)},
        {ex.request("GET", "/items/2", "", "", last), json("200 OK", item(2, "\"figs\"", 11), last)},
        {ex.request("DELETE", "/items/1", "", "", last), no_content(last)},
        {ex.request("GET", "/items/1", "", "", last), json("404 Not Found", kNoSuchItem, last)},
        {ex.request("DELETE", "/items/1", "", "", last), json("404 Not Found", kNoSuchItem, last)},
        {ex.request("PUT", "/items/1", R"({"name":"pear","qty":3})", "", last), json("404 Not Found", kNoSuchItem, last)},
        {ex.request("GET", "/nothing", "", "", last), json("404 Not Found", R"({"error":"Not Found"})", last)},
        // Ids are never given twice.
        {ex.request("POST", "/items", R"({"name":"plum","qty":1})", "", last), created(4, "\"plum\"", 1, last)},
        {ex.request("HEAD", "/items", "", "", last),
         head_of(json("200 OK", "[" + item(2, "\"figs\"", 11) + "," + item(3, "\"kiwi\"", 0) + "," + item(4, "\"plum\"", 1) + "]", last))},
        {ex.request("GET", "/items"),
         json("200 OK", "[" + item(2, "\"figs\"", 11) + "," + item(3, "\"kiwi\"", 0) + "," + item(4, "\"plum\"", 1) + "]")},
    };
    e2e::Client c(ex.port);
    ASSERT_TRUE(c.connected());
    if (pipelined) {
      std::string all, want;
      for (const Step& s : steps) all += s.request, want += s.answer;
      ASSERT_TRUE(c.send(all));
      EXPECT_EQ(c.read_all(20s), want);
    } else {
      for (const Step& s : steps) {
        SCOPED_TRACE(s.request);
        ASSERT_TRUE(c.send(s.request));
        EXPECT_EQ(c.read_some(20s, s.answer.size()), s.answer);
      }
      EXPECT_TRUE(c.closed_within(10s));
    }
  }
}

// Bodies that are not exactly {"name": string, "qty": integer} get 400,
// whether posted or put, and neither make an item (ids stay from 1) nor
// change one; the edge cases of valid JSON are taken, the name going back
// as it came (its escapes, its UTF-8).
TEST(ItemsExample, OnlyTheItemShapeIsTaken) {
  Items ex;
  struct Bad {
    const char* label;
    std::string body;
  } bad[] = {
      {"empty", ""},
      {"not JSON", "pear, 3"},
      {"an empty object", "{}"},
      {"an array of it", R"([{"name":"a","qty":1}])"},
      {"qty missing", R"({"name":"a"})"},
      {"name missing", R"({"qty":1})"},
      {"an extra key", R"({"name":"a","qty":1,"price":2})"},
      {"a duplicate key", R"({"name":"a","qty":1,"name":"b"})"},
      {"a trailing comma", R"({"name":"a","qty":1,})"},
      {"no comma", R"({"name":"a" "qty":1})"},
      {"qty 1.5", R"({"name":"a","qty":1.5})"},
      {"qty 1e2", R"({"name":"a","qty":1e2})"},
      {"qty \"3\"", R"({"name":"a","qty":"3"})"},
      {"qty 01", R"({"name":"a","qty":01})"},
      {"qty +1", R"({"name":"a","qty":+1})"},
      {"qty true", R"({"name":"a","qty":true})"},
      {"qty past the top", R"({"name":"a","qty":9223372036854775808})"},
      {"qty past the bottom", R"({"name":"a","qty":-9223372036854775809})"},
      {"name a number", R"({"name":5,"qty":1})"},
      {"name null", R"({"name":null,"qty":1})"},
      {"a bad escape", R"({"name":"a\x","qty":1})"},
      {"a short \\u", R"({"name":"a\u00e","qty":1})"},
      {"a control byte", "{\"name\":\"a\tb\",\"qty\":1}"},
      {"invalid UTF-8", "{\"name\":\"a\xff\",\"qty\":1}"},
      {"an overlong UTF-8 form", "{\"name\":\"\xc0\xaf\",\"qty\":1}"},
      {"a UTF-8 surrogate", "{\"name\":\"\xed\xa0\x80\",\"qty\":1}"},
      {"past U+10FFFF", "{\"name\":\"\xf4\x90\x80\x80\",\"qty\":1}"},
      {"trailing garbage", R"({"name":"a","qty":1}x)"},
      {"a second object", R"({"name":"a","qty":1}{})"},
      {"a NUL after it", std::string(R"({"name":"a","qty":1})") + '\0'},
      {"cut short", R"({"name":"a","qty":1)"},
  };
  const std::string bad_request = json("400 Bad Request", kShapeError);
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.label);
    EXPECT_EQ(ex.exchange(ex.request("POST", "/items", b.body, "Content-Type: application/json\r\n")), bad_request);
  }

  struct Good {
    const char* label;
    std::string body, name_json;
    long long qty;
  } good[] = {
      {"keys reversed", R"({"qty":2,"name":"b"})", "\"b\"", 2},
      {"blanks everywhere", " \t\r\n{ \"name\" : \"c\" ,\n\"qty\" : 0 } \n", "\"c\"", 0},
      {"every escape", R"({"name":"q\"\\\/\b\f\n\r\t\u00e9\ud834\udd1e","qty":-7})",
       R"("q\"\\\/\b\f\n\r\t\u00e9\ud834\udd1e")", -7},
      {"UTF-8 of two, three and four bytes", "{\"name\":\"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9d\x84\x9e\",\"qty\":1}",
       "\"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9d\x84\x9e\"", 1},
      {"an empty name, the lowest qty", R"({"name":"","qty":-9223372036854775808})", "\"\"", -9223372036854775807LL - 1},
      {"the highest qty", R"({"name":"max","qty":9223372036854775807})", "\"max\"", 9223372036854775807LL},
  };
  int id = 0;
  std::string all;
  for (const Good& g : good) {
    SCOPED_TRACE(g.label);
    ++id;
    EXPECT_EQ(ex.exchange(ex.request("POST", "/items", g.body)), created(id, g.name_json, g.qty));
    EXPECT_EQ(ex.exchange(ex.request("GET", "/items/" + std::to_string(id))), json("200 OK", item(id, g.name_json, g.qty)));
    all += (all.empty() ? "" : ",") + item(id, g.name_json, g.qty);
  }
  // PUT refuses the same bodies and leaves the item as it was.
  for (const Bad& b : bad) {
    SCOPED_TRACE(std::string("PUT, ") + b.label);
    EXPECT_EQ(ex.exchange(ex.request("PUT", "/items/1", b.body)), bad_request);
  }
  EXPECT_EQ(ex.exchange(ex.request("GET", "/items")), json("200 OK", "[" + all + "]"));
}

// Ids that name no item and paths that name nothing get 404, methods a path
// does not take 405 with its Allow line, a method nothing takes 501, a Host
// under another name 421: all of them JSON.
TEST(ItemsExample, MissingThingsAndWrongMethods) {
  Items ex;
  ASSERT_EQ(ex.exchange(ex.request("POST", "/items", R"({"name":"pear","qty":3})")), created(1, "\"pear\"", 3));
  const std::string not_found = json("404 Not Found", R"({"error":"Not Found"})");
  const std::string no_item = json("404 Not Found", kNoSuchItem);
  auto not_allowed = [](const std::string& allow) {
    return json("405 Method Not Allowed", R"({"error":"Method Not Allowed"})", true, "Allow: " + allow + "\r\n");
  };
  const std::string one = "OPTIONS, DELETE, PUT, GET, HEAD", all = "OPTIONS, POST, GET, HEAD", read = "OPTIONS, GET, HEAD";
  struct Case {
    std::string method, target, want;
  } cases[] = {
      {"GET", "/items/2", no_item},
      {"GET", "/items/0", no_item},
      {"GET", "/items/abc", no_item},
      {"GET", "/items/-1", no_item},
      {"GET", "/items/1.0", no_item},
      {"GET", "/items/18446744073709551617", no_item},
      {"PUT", "/items/abc", no_item},
      {"DELETE", "/items/0", no_item},
      {"GET", "/items/1/x", not_found},
      {"GET", "/items/", not_found},
      {"GET", "/Items", not_found},
      {"GET", "/nothing", not_found},
      {"POST", "/", not_found},
      {"DELETE", "/items", not_allowed(all)},
      {"PUT", "/items", not_allowed(all)},
      {"POST", "/items/1", not_allowed(one)},
      {"POST", "/report", not_allowed(read)},
      {"DELETE", "/upload", not_allowed(all)},
      {"PUT", "/events", not_allowed(read)},
      {"PATCH", "/items/1", not_allowed(one)},
      {"PATCH", "/nothing", json("501 Not Implemented", R"({"error":"Not Implemented"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(ex.exchange(ex.request(c.method, c.target)), c.want);
  }
  const std::string misdirected = json("421 Misdirected Request", R"({"error":"Misdirected Request"})");
  for (const std::string& host : {"example.com:" + std::to_string(ex.port), std::string("127.0.0.1")}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(ex.exchange("GET /items HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"), misdirected);
  }
  // The item is still there, unchanged by all of it.
  EXPECT_EQ(ex.exchange(ex.request("GET", "/items/1")), json("200 OK", item(1, "\"pear\"", 3)));
}

// The body of a response read whole off a socket (the report has a length).
std::string body_after_head(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// The body decoded by Python's decoders; *status 0 when it decoded whole.
std::string python_decoded(const std::string& coding, const std::string& body, int* status) {
  e2e::TempDir d;
  d.write("body", body);
  return e2e::run({kPython, kDecoder, coding, d.path() + "/body"}, status);
}

// The report: 20,000 objects as Python parses them; coded as each
// Accept-Encoding asks (q-values, "*", refusals), Vary on every answer,
// the decoded body the plain one; HEAD gives the GET's head; curl's
// --compressed decodes it too.
TEST(ItemsExample, ReportParsedAndCodedAsAsked) {
  Items ex;
  int status = -1;
  std::string parsed = e2e::run({kPython, kClients, "report", std::to_string(ex.port)}, &status);
  EXPECT_EQ(status, 0) << parsed;
  EXPECT_EQ(parsed, "status 200 objects 20000 keys id,name,qty\n");

  const std::string plain_answer = ex.exchange(ex.request("GET", "/report"));
  const std::string plain = body_after_head(plain_answer);
  ASSERT_GT(plain.size(), 20000u * 30);
  const std::string start = R"([{"id":1,"name":"item 1","qty":1},{"id":2,)";
  EXPECT_EQ(plain.substr(0, start.size()), start);
  const std::string end = R"(,{"id":20000,"name":"item 20000","qty":18}])";
  EXPECT_EQ(plain.substr(plain.size() - end.size()), end);
  EXPECT_EQ(header(plain_answer, "Content-Length"), std::to_string(plain.size()));

  struct Case {
    const char* accept;  // nullptr: no Accept-Encoding line
    const char* coding;  // "": sent as it is
  } cases[] = {
      {nullptr, ""},
      {"gzip", "gzip"},
      {"br", "br"},
      {"deflate", "deflate"},
      {"gzip, deflate, br", "br"},                 // equal q: the server's choice
      {"deflate, gzip", "gzip"},
      {"gzip;q=0.5, br;q=0.8", "br"},
      {"br;q=0.1, gzip", "gzip"},
      {"deflate;q=0.001, gzip;q=0.002", "gzip"},
      {"GZIP", "gzip"},                           // names are case-insensitive
      {"*", "br"},
      {"gzip;q=0, *", "br"},
      {"br;q=0, *;q=0.5", "gzip"},
      {"gzip;q=0", ""},
      {"*;q=0", ""},
      {"identity", ""},
      {"identity;q=0", ""},                       // nothing else offered: plain all the same
      {"compress", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept ? c.accept : "(none)");
    const std::string lines = c.accept ? std::string("Accept-Encoding: ") + c.accept + "\r\n" : "";
    const std::string got = ex.exchange(ex.request("GET", "/report", "", lines));
    EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK");
    EXPECT_EQ(header(got, "Content-Encoding"), c.coding);
    EXPECT_EQ(header(got, "Vary"), "Origin|Accept-Encoding");
    EXPECT_EQ(header(got, "Content-Type"), "application/json");
    const std::string body = body_after_head(got);
    EXPECT_EQ(header(got, "Content-Length"), std::to_string(body.size()));
    if (*c.coding) {
      EXPECT_LT(body.size(), plain.size() / 4);
      int st = -1;
      EXPECT_TRUE(python_decoded(c.coding, body, &st) == plain && st == 0) << "decoder status " << st;
    } else {
      EXPECT_TRUE(body == plain) << body.size() << " bytes";
    }
    // HEAD: the GET's head, no body.
    EXPECT_EQ(ex.exchange(ex.request("HEAD", "/report", "", lines)), head_of(got));
  }
  // curl as a user runs it.
  std::string decoded = e2e::run({kCurl, "-s", "--max-time", "20", "--compressed", ex.url("/report")});
  EXPECT_TRUE(decoded == plain) << decoded.size() << " bytes";
  std::string coded = e2e::run({kCurl, "-s", "--max-time", "20", "--compressed", "-o", "/dev/null", "-w",
                                "%{size_download} %header{content-encoding}", ex.url("/report")});
  EXPECT_EQ(coded.substr(coded.find(' ')), " br") << coded;
  EXPECT_LT(std::stoul(coded), plain.size() / 4) << coded;
}

// A multipart body as a browser sends it.
struct Part {
  std::string name;
  const char* filename;  // nullptr: a field
  std::string data;
};
const char kBoundary[] = "----WebKitFormBoundaryItems42";
std::string multipart(const std::vector<Part>& parts, const std::string& boundary = kBoundary) {
  std::string out;
  for (const Part& p : parts) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) out += std::string("; filename=\"") + p.filename + "\"\r\nContent-Type: application/octet-stream";
    out += "\r\n\r\n" + p.data + "\r\n";
  }
  return out + "--" + boundary + "--\r\n";
}
std::string form_type(const std::string& boundary = kBoundary) {
  return "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
}

// The files of a folder, by name with their bytes.
std::map<std::string, std::string> files_in(const std::string& folder) {
  std::map<std::string, std::string> out;
  std::error_code e;
  for (const auto& entry : fs::directory_iterator(folder, e)) out[entry.path().filename()] = e2e::read_file(entry.path());
  return out;
}

// "name (size)" of each file, for a short message.
std::string names_and_sizes(const std::map<std::string, std::string>& files) {
  std::string out;
  for (const auto& [name, bytes] : files) out += name + " (" + std::to_string(bytes.size()) + ") ";
  return out;
}

// Malformed forms get 400 as JSON, one after another, the server serving
// on; and a refused form leaves no file behind, not even one that was
// whole before the fault came.
TEST(ItemsExample, MalformedFormsRefusedLeavingNothing) {
  Items ex;
  const std::string uploads = ex.folder + "/uploads";
  const std::string b = kBoundary;
  const std::string part_head = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
  const std::string whole = part_head + "whole.txt\"\r\n\r\nwhole\r\n";  // a file that ends at the next delimiter
  struct Bad {
    const char* label;
    std::string type, body;
  } bad[] = {
      {"not multipart at all", "Content-Type: application/json\r\n", R"({"name":"a","qty":1})"},
      {"no Content-Type", "", multipart({{"file", "none.txt", "x"}})},
      {"no boundary", "Content-Type: multipart/form-data\r\n", multipart({{"file", "nob.txt", "x"}})},
      {"a boundary line cut", form_type(), part_head + "cut.txt\"\r\n\r\nbytes\r\n--" + b.substr(0, 10)},
      {"a part head past its bound", form_type(),
       part_head + "long.txt\"\r\nX-Padding: " + std::string(20000, 'p') + "\r\n\r\nbytes\r\n--" + b + "--\r\n"},
      {"a part head that names no field", form_type(),
       "--" + b + "\r\nContent-Disposition: form-data; filename=\"nameless.txt\"\r\n\r\nx\r\n--" + b + "--\r\n"},
      {"the closing boundary missing", form_type(), part_head + "unended.txt\"\r\n\r\n" + std::string(100000, 'u') + "\r\n"},
      // The same faults after a file that was whole.
      {"a whole file, then junk after its boundary", form_type(), whole + "--" + b + "junk\r\n"},
      {"a whole file, then a part head past its bound", form_type(),
       whole + part_head + "long.txt\"\r\nX-Padding: " + std::string(20000, 'p') + "\r\n\r\nbytes\r\n--" + b + "--\r\n"},
      {"a whole file, then no closing boundary", form_type(), whole + part_head + "unended.txt\"\r\n\r\nu\r\n"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.label);
    std::string got = ex.exchange(ex.request("POST", "/upload", c.body, c.type));
    EXPECT_EQ(status_line(got), "HTTP/1.1 400 Bad Request") << got;
    EXPECT_EQ(header(got, "Content-Type"), "application/json");
    EXPECT_EQ(body_after_head(got).rfind("{\"error\":\"", 0), 0u) << got;
    EXPECT_EQ(ex.exchange(ex.request("GET", "/items")), json("200 OK", "[]"));
    auto left = files_in(uploads);
    EXPECT_EQ(names_and_sizes(left), "") << "left behind by a refused form";
    for (const auto& [name, bytes] : left) fs::remove(uploads + "/" + name);
  }
}

// The form page; uploads saved under their base names inside
// FOLDER/uploads (nothing outside it), other parts passed over, names taken
// never written over, the 201 naming what was saved.
TEST(ItemsExample, UploadsSavedSafely) {
  Items ex;
  const std::string uploads = ex.folder + "/uploads";
  std::string page = ex.exchange(ex.request("GET", "/upload"));
  EXPECT_EQ(head_of(page), head_of(reply("200 OK", "Content-Type: text/html; charset=utf-8\r\n", body_after_head(page))));
  for (const char* part : {"<form method=post enctype=multipart/form-data>", "<input type=file name=file multiple>"})
    EXPECT_NE(page.find(part), std::string::npos) << part;

  const std::string b = kBoundary;
  // A NUL, line ends and the delimiter but its last byte inside the data.
  const std::string binary =
      std::string(1, '\0') + "\r\n--" + b.substr(0, b.size() - 1) + "x\r\n\xff" + std::string(70000, 'b');
  struct Form {
    std::vector<Part> parts;
    std::string names;  // the 201's JSON
  } forms[] = {
      {{{"note", nullptr, "a field, passed over"},
        {"file", "../../escape.txt", "climbed"},
        {"file", "a.txt", "first a"},
        {"other", "other.txt", "a file of another field, passed over"},
        {"file", "b.bin", binary},
        {"file", "", ""},  // a file input left empty, as browsers send it: no file
        {"file", "r\xc3\xa9sum\xc3\xa9.txt", "utf-8"}},
       "[\"escape.txt\",\"a.txt\",\"b.bin\",\"r\xc3\xa9sum\xc3\xa9.txt\"]"},
      {{{"file", "escape.txt", "second escape"}, {"file", "C:\\Users\\me\\a.txt", "second a"}}, R"(["escape-1.txt","a-1.txt"])"},
      {{{"file", "/etc/escape.txt", "third escape"}, {"file", ".hidden", "dot"}}, R"(["escape-2.txt","hidden"])"},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.names);
    EXPECT_EQ(ex.exchange(ex.request("POST", "/upload", multipart(f.parts), form_type())), json("201 Created", f.names));
  }
  std::map<std::string, std::string> want = {
      {"escape.txt", "climbed"},   {"a.txt", "first a"},         {"b.bin", binary},
      {"r\xc3\xa9sum\xc3\xa9.txt", "utf-8"}, {"escape-1.txt", "second escape"}, {"a-1.txt", "second a"},
      {"escape-2.txt", "third escape"},      {"hidden", "dot"}};
  const auto saved = files_in(uploads);
  EXPECT_EQ(names_and_sizes(saved), names_and_sizes(want));
  EXPECT_TRUE(saved == want);
  // Nothing beside FOLDER/uploads: FOLDER holds only it, dir only FOLDER.
  EXPECT_EQ(files_in(ex.folder).size(), 1u);
  EXPECT_FALSE(fs::exists(ex.dir.path() + "/escape.txt"));
  EXPECT_FALSE(fs::exists(ex.folder + "/escape.txt"));
}

// The 201 is JSON a client can parse whatever names the files came with
// (quotes, control bytes, names cut at their bound), and it names the
// files as saved; a name that is not UTF-8 refuses the form.
TEST(ItemsExample, SavedNamesAnswerAsJson) {
  Items ex;
  const std::string b = kBoundary;
  std::string body;
  for (const std::string& name : {std::string(R"(q\"uote.txt)"), std::string("C:\\temp\\back\\slash.txt"),
                                 std::string("tab\there.txt"),
                                 "a" + std::string(300, 'x') + ".txt", "b" + [] {
                                   std::string e;
                                   for (int i = 0; i < 120; ++i) e += "\xc3\xa9";
                                   return e;
                                 }()})
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n\r\ndata\r\n";
  body += "--" + b + "--\r\n";
  std::string got = ex.exchange(ex.request("POST", "/upload", body, form_type()));
  ASSERT_EQ(status_line(got), "HTTP/1.1 201 Created") << got;
  e2e::TempDir scratch;
  scratch.write("names.json", body_after_head(got));
  int status = -1;
  std::string names = e2e::run({kPython, "-c",
                                "import json, sys\n"
                                "names = json.load(open(sys.argv[1], 'rb'))\n"
                                "sys.stdout.buffer.write(''.join(n + '\\n' for n in sorted(names)).encode())\n",
                                scratch.path() + "/names.json"},
                               &status);
  EXPECT_EQ(status, 0) << "not JSON: " << body_after_head(got);
  std::string saved;
  for (const auto& [name, bytes] : files_in(ex.folder + "/uploads")) saved += name + "\n";
  EXPECT_EQ(names, saved);

  // A name that is not UTF-8 could not be told back as JSON: the form is
  // refused, and the file saved before it in the same form is taken back.
  std::string mixed = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fine.txt\"\r\n\r\nok\r\n" +
                      "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"not utf-8 \xff\xfe.txt\"\r\n\r\n" +
                      "data\r\n--" + b + "--\r\n";
  got = ex.exchange(ex.request("POST", "/upload", mixed, form_type()));
  EXPECT_EQ(status_line(got), "HTTP/1.1 400 Bad Request") << got;
  std::string after;
  for (const auto& [name, bytes] : files_in(ex.folder + "/uploads")) after += name + "\n";
  EXPECT_EQ(after, saved);
}

// VmHWM, the most resident memory a process has had, in KiB; -1 unread.
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// A 200 MiB upload, made by Python piece by piece as it is sent, is saved
// byte for byte while the server's resident memory at its highest grows by
// a few MiB at most: the file goes to disk as it comes.
TEST(ItemsExample, LargeUploadInBoundedMemory) {
  Items ex;
  constexpr long kSize = 200L << 20;
  // A first small upload makes the buffers an upload needs.
  std::string warm = e2e::run({kPython, kClients, "upload", std::to_string(ex.port), "warm.bin", "100000"});
  ASSERT_NE(warm.find("status 201\n"), std::string::npos) << warm;
  const long before = peak_kib(ex.proc.pid());
  ASSERT_GT(before, 0);
  int status = -1;
  auto start = Clock::now();
  std::string out = e2e::run({kPython, kClients, "upload", std::to_string(ex.port), "big.bin", std::to_string(kSize)}, &status, 120s);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long after = peak_kib(ex.proc.pid());
  std::printf("200 MiB upload: %.1f s, server peak resident %ld -> %ld KiB\n", seconds, before, after);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("status 201\nbody [\"big.bin\"]\n"), std::string::npos) << out;
  const std::string saved = ex.folder + "/uploads/big.bin";
  EXPECT_EQ(fs::file_size(saved), static_cast<uintmax_t>(kSize));
  std::string sum = e2e::run({kSha256, saved}, nullptr, 60s);
  size_t at = out.find("sha256 ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(sum.substr(0, 64), out.substr(at + 7, 64));
  EXPECT_LE(after - before, 4096) << "the server's peak grew from " << before << " to " << after << " KiB";
}

// CORS: every answer to the front end's origin carries its lines (the
// handlers', the library's own 404, 405, 413, 426, 501, a malformed form's
// 400);
// other origins and none get Vary alone; the preflight answers the front
// end with the methods and headers, others with a bare 204.
TEST(ItemsExample, CorsForTheFrontEndOnly) {
  Items ex;
  struct Case {
    const char* label;
    std::string method, target, body, lines, status;
  };
  int made = 0;
  for (const char* origin : {kFrontEnd, "http://evil.example", "http://localhost:5174", static_cast<const char*>(nullptr)}) {
    bool ours = origin == kFrontEnd;
    ++made;
    ASSERT_EQ(ex.exchange(ex.request("POST", "/items", R"({"name":"pear","qty":3})")), created(made, "\"pear\"", 3));
    const std::string mine = "/items/" + std::to_string(made);
    const Case cases[] = {
        {"GET", "GET", mine, "", "", "200 OK"},
        {"POST", "POST", "/items", R"({"name":"fig","qty":1})", "Content-Type: application/json\r\n", "201 Created"},
        {"PUT", "PUT", mine, R"({"name":"figs","qty":2})", "", "200 OK"},
        {"DELETE", "DELETE", mine, "", "", "204 No Content"},
        {"the handler's 404", "GET", mine, "", "", "404 Not Found"},
        {"the handler's 400", "POST", "/items", "{}", "", "400 Bad Request"},
        {"the library's 404", "GET", "/nothing", "", "", "404 Not Found"},
        {"the library's 405", "DELETE", "/items", "", "", "405 Method Not Allowed"},
        {"the library's 413", "POST", "/items", "", "Content-Length: 16777217\r\n", "413 Content Too Large"},
        {"the library's 426", "GET", "/chat", "", "", "426 Upgrade Required"},
        {"the library's 501", "PATCH", "/nothing", "", "", "501 Not Implemented"},
        {"a malformed form's 400", "POST", "/upload", "--x\r\n", "Content-Type: multipart/form-data; boundary=x\r\n",
         "400 Bad Request"},
        {"the report", "GET", "/report", "", "Accept-Encoding: gzip\r\n", "200 OK"},
    };
    ++made;  // the POST case's
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + ", Origin " + (origin ? origin : "(none)"));
      std::string lines = (origin ? std::string("Origin: ") + origin + "\r\n" : "") + c.lines;
      bool sized = c.lines.find("Content-Length") != std::string::npos || (c.method != "POST" && c.method != "PUT");
      std::string request = c.method + " " + c.target + " HTTP/1.1\r\nHost: " + ex.host() + "\r\n" + lines +
                            (sized ? "" : "Content-Length: " + std::to_string(c.body.size()) + "\r\n") +
                            "Connection: close\r\n\r\n" + c.body;
      std::string got = ex.exchange(request);
      EXPECT_EQ(status_line(got), "HTTP/1.1 " + c.status) << got;
      EXPECT_EQ(header(got, "Access-Control-Allow-Origin"), ours ? kFrontEnd : "") << got;
      EXPECT_EQ(header(got, "Access-Control-Expose-Headers"), ours ? "Location" : "") << got;
      // The hook's lines lead the head, right after the status line.
      const std::string lead = "HTTP/1.1 " + c.status + "\r\n" + cors_lines(ours);
      EXPECT_EQ(got.substr(0, lead.size()), lead) << got;
    }
  }

  // Preflights: a kept connection answers them all.
  const std::string preflight = "OPTIONS %s HTTP/1.1\r\nHost: " + ex.host() +
                                "\r\nOrigin: %s\r\nAccess-Control-Request-Method: PUT\r\n"
                                "Access-Control-Request-Headers: content-type\r\n%s\r\n";
  const std::string allowed = "HTTP/1.1 204 No Content\r\n" + cors_lines(true) +
                              "Access-Control-Allow-Methods: GET, POST, PUT, DELETE\r\n"
                              "Access-Control-Allow-Headers: Content-Type\r\n";
  for (const char* origin : {kFrontEnd, "http://evil.example"}) {
    SCOPED_TRACE(origin);
    bool ours = origin == kFrontEnd;
    std::string requests, want;
    const char* paths[] = {"/items", "/items/1", "/items/abc", "/report", "/upload", "/events"};
    for (const char* path : paths) {
      bool last = path == paths[std::size(paths) - 1];
      char text[512];
      std::snprintf(text, sizeof text, preflight.c_str(), path, origin, last ? "Connection: close\r\n" : "");
      requests += text;
      want += (ours ? allowed : "HTTP/1.1 204 No Content\r\n" + cors_lines(false)) +
              (last ? "Connection: close\r\n" : "") + "\r\n";
    }
    EXPECT_EQ(ex.exchange(requests), want);
  }
}

// The chat with Node's ws: three clients each get every text, a page of
// another origin is refused. And the events: Python reads three, counted
// up by one, as they are and coded.
TEST(ItemsExample, ChatAndEvents) {
  Items ex;
  int status = -1;
  std::string chat = e2e::run({kNode, kChat, "chat", "ws://" + ex.host()}, &status, 90s);
  EXPECT_EQ(status, 0) << chat;
  EXPECT_NE(chat.find(" passed, 0 failed"), std::string::npos) << chat;

  // Three readers at once: plain, and coded as a browser's EventSource
  // asks, each event decoding from what came so far.
  e2e::TempDir scratch;
  std::vector<std::unique_ptr<e2e::Process>> readers;
  const char* codings[] = {"identity", "gzip", "br"};
  for (const char* coding : codings)
    readers.push_back(std::make_unique<e2e::Process>(
        std::vector<std::string>{kPython, kClients, "events", std::to_string(ex.port), "3", coding}, scratch.path()));
  for (size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE(codings[i]);
    int st = readers[i]->wait_exit(60s);
    const std::string events = readers[i]->out();
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << events << readers[i]->err();
    long first = 0, second = 0, third = 0;
    char type[64] = "", coding[16] = "";
    ASSERT_EQ(std::sscanf(events.c_str(), "type %63s coding %15s\n%ld\n%ld\n%ld\n", type, coding, &first, &second, &third), 5)
        << events;
    EXPECT_STREQ(type, "text/event-stream");
    EXPECT_STREQ(coding, codings[i]);
    EXPECT_GE(first, 1);
    EXPECT_EQ(second, first + 1) << events;
    EXPECT_EQ(third, second + 1) << events;
  }
}

// SIGINT and SIGTERM alike: WebSocket clients get a close with 1001 (going
// away), an open event stream ends, and the program exits 0. The time from
// the signal to the exit is printed and held to a bound a loaded machine
// keeps (the program means to take under a second).
TEST(ItemsExample, SignalsStopCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    Items ex;
    e2e::Process clients({kNode, kChat, "hold", "ws://" + ex.host(), "3"}, ex.dir.path());
    ASSERT_TRUE(eventually([&] { return clients.out().find("open 3\n") != std::string::npos || !clients.running(); }, 30s))
        << clients.out();
    ASSERT_NE(clients.out().find("open 3\n"), std::string::npos) << clients.out() << clients.err();
    e2e::Client events(ex.port);
    ASSERT_TRUE(events.send(ex.request("GET", "/events", "", "", false)));
    std::string first = events.read_until("data: ", 20s);
    ASSERT_NE(first.find("Content-Type: text/event-stream\r\n"), std::string::npos) << first;

    auto signalled = Clock::now();
    ex.proc.signal(sig);
    int st = ex.proc.wait_exit(30s);
    double seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
    std::printf("%s: exit %d after %.3f s\n", sig == SIGINT ? "SIGINT" : "SIGTERM",
                st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1, seconds);
    ASSERT_NE(st, -1) << "still running 30 s after the signal";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << ex.proc.err();
    EXPECT_LE(seconds, 5.0);

    EXPECT_NE(clients.wait_exit(20s), -1) << clients.out();
    EXPECT_EQ(clients.out(), "open 3\nclose 1001\nclose 1001\nclose 1001\n") << clients.err();
    EXPECT_TRUE(events.closed_within(10s));
  }
}

}  // namespace
