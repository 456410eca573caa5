// Directory listings through the standalone server: the page byte for byte,
// hostile names shown as they are and fetched through their links, entries
// whose status cannot be read, and a directory of thousands of entries
// streamed whole in bounded memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

constexpr time_t kMtime = 1000000000;  // 09-Sep-2001 01:46 in UTC
const char kDate[] = "09-Sep-2001 01:46";
// Listing dates are local time: the server runs in UTC here.
const std::vector<std::string> kUtc = {"TZ=UTC"};

void set_mtime(const std::string& path, time_t t) {
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string top(const std::string& title) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><head><title>Index of " + title +
         "</title></head><body><h1>Index of " + title +
         "</h1><pre><table><tr><th align=\"left\">Name</th><th align=\"left\">&nbsp;&nbsp;Modified</th>"
         "<th align=\"right\">Size</th></tr>";
}

std::string row(const std::string& link, const std::string& text, const std::string& date, const std::string& size) {
  return "<tr><td><a href=\"" + link + "\">" + text + "</a></td><td>&nbsp;&nbsp;" + date + "</td><td><pre>" +
         size + "</pre></td></tr>\n";
}

struct Row {
  std::string link, text, date, size;
};

// Splits a listing body into its rows; *rest gets whatever is not a row
// (the top of the page included), so a cut or stray byte shows there.
std::vector<Row> rows_of(const std::string& page, std::string* rest) {
  static const std::regex re(
      "<tr><td><a href=\"([^\"<>]*)\">([^<]*)</a></td><td>&nbsp;&nbsp;([^<]*)</td><td><pre>([^<]*)</pre></td></tr>\n");
  std::vector<Row> rows;
  rest->clear();
  auto begin = std::sregex_iterator(page.begin(), page.end(), re);
  size_t at = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    rest->append(page, at, static_cast<size_t>(it->position()) - at);
    at = static_cast<size_t>(it->position() + it->length());
    rows.push_back({(*it)[1], (*it)[2], (*it)[3], (*it)[4]});
  }
  rest->append(page, at, std::string::npos);
  return rows;
}

std::string html_unescape(const std::string& s) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool matched = false;
    for (auto [entity, ch] : kEntities) {
      if (s.compare(i, strlen(entity), entity) == 0) {
        out += ch;
        i += strlen(entity);
        matched = true;
        break;
      }
    }
    if (!matched) out += s[i++];
  }
  return out;
}

std::string reply(int status, const std::string& reason, const std::string& message) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n\r\n" + std::to_string(status) + " " + message;
}

TEST(Listing, PageByteForByte) {
  e2e::TempDir dir;
  dir.write("d/a.txt", std::string(1536, 'a'));
  dir.write("d/empty", "");
  dir.write("d/.HTPASSWD", "x");  // only ".htpasswd" itself is left out
  dir.mkdir("d/sub");
  ASSERT_EQ(symlink("/nonexistent/target", (dir.path() + "/d/dangling").c_str()), 0);
  const std::string long_name(250, 'L');  // its path is longer than a path can be
  dir.write("d/" + long_name, "x");
  e2e::Server server(dir.path(), {}, kUtc);
  // After the start: the server's output files are made in the root.
  for (const char* p : {"d/a.txt", "d/empty", "d/.HTPASSWD", "d/sub", "d", ""})
    set_mtime(dir.path() + "/" + p, kMtime);
  set_mtime(dir.path() + "/d/" + long_name, kMtime);

  std::string page = e2e::exchange(server.port, "GET /d/ HTTP/1.1\r\n\r\n");
  std::string rest;
  std::vector<Row> rows = rows_of(page, &rest);
  // The head and the top of the page, then nothing but rows: no length, no
  // closing tags; the closing of the connection ends the page.
  EXPECT_EQ(rest, top("/d/"));

  std::multiset<std::string> got, want = {
      row("/d/a.txt", "a.txt", kDate, "      1.50 kB"),
      row("/d/empty", "empty", kDate, "      0.00 kB"),
      row("/d/.HTPASSWD", ".HTPASSWD", kDate, "      0.00 kB"),
      row("/d/sub", "sub/", kDate, "        &lt;DIR&gt;"),
      row("/d/..", "../", kDate, "        &lt;DIR&gt;"),
      row("/d/dangling", "dangling", "-", "-"),
      row("/d/" + long_name, long_name, "-", "-"),
  };
  for (const Row& r : rows) got.insert(row(r.link, r.text, r.date, r.size));
  EXPECT_EQ(got, want);

  // Without the trailing '/', links still get one separator.
  dir.mkdir("idx/index.html");
  dir.write("idx/index.html/in.txt", "");
  page = e2e::exchange(server.port, "GET /idx/ HTTP/1.1\r\n\r\n");
  EXPECT_NE(page.find("<a href=\"/idx/index.html/in.txt\">in.txt</a>"), std::string::npos) << page;
}

// The access log counts the page after its head, as for any response.
TEST(Listing, AccessLogCountsThePageAlone) {
  e2e::TempDir dir;
  dir.write("d/a.txt", "a");
  const std::string log = dir.path() + "/access.log";
  e2e::Server server(dir.path(), {"-l", log});
  std::string page = e2e::exchange(server.port, "GET /d/ HTTP/1.1\r\n\r\n");
  size_t head = page.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << page;
  const std::string want = "\"GET /d/ HTTP/1.1\" 200 " + std::to_string(page.size() - head - 4) + " ";
  std::string text;
  for (int i = 0; i < 100 && text.find("GET /d/") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = e2e::read_file(log);
  }
  EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

TEST(Listing, PasswordsFileIsNotListed) {
  e2e::TempDir dir;
  // HA1 of user "u", realm "example.org" (the default) and password "p".
  dir.write("p/.htpasswd", "u:example.org:731c4df8fa2eb7b67b515c9fda622a0f\n");
  dir.write("p/a.txt", "a");
  e2e::Server server(dir.path());
  const std::string out = dir.path() + "/out";
  int status = -1;
  std::string code = e2e::run({"/usr/bin/curl", "-s", "--digest", "-u", "u:p", "-o", out, "-w", "%{http_code}",
                               "http://127.0.0.1:" + std::to_string(server.port) + "/p/"},
                              &status);
  EXPECT_EQ(code, "200");
  std::string rest;
  std::set<std::string> shown;
  for (const Row& r : rows_of(e2e::read_file(out), &rest)) shown.insert(r.text);
  EXPECT_EQ(shown, (std::set<std::string>{"../", "a.txt"}));
}

TEST(Listing, HeadAndRefusals) {
  e2e::TempDir dir;
  dir.write("d/a.txt", "a");
  {
    e2e::Server server(dir.path());
    // A reply to HEAD has no content.
    EXPECT_EQ(e2e::exchange(server.port, "HEAD /d/ HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n");
    // Runs of slashes reach the folder, but the page would repeat the URI in
    // every row.
    EXPECT_EQ(e2e::exchange(server.port, "GET /d" + std::string(1100, '/') + " HTTP/1.1\r\n\r\n"),
              reply(414, "URI Too Long", "URI Too Long"));
  }
  {
    e2e::Server server(dir.path(), {"-D", "0"});
    EXPECT_EQ(e2e::exchange(server.port, "GET /d/ HTTP/1.1\r\n\r\n"),
              reply(403, "Forbidden", "Directory Listing Denied"));
  }
}

TEST(Listing, HostileNamesAreShownAsTheyAreAndTheirLinksFetchThem) {
  e2e::TempDir dir;
  const std::vector<std::string> files = {
      "<img src=x onerror=alert(1)>.txt", "a b.txt", "hash#tag.txt", "what?.txt", "100%.txt", "%41.txt",
      "fish&chips.txt", "say \"hi\".txt", "it's.txt", "1+1=2.txt", "semi;colon.txt", "back\\slash.txt",
      "tab\there.txt", "caf\xC3\xA9.txt", "raw\xFF.txt", ".hidden", "-", "~tilde", "[x]{y}.txt", "&amp;.txt"};
  const std::vector<std::string> folders = {"dir with space & <b>", "q?#"};
  for (const auto& f : files) dir.write("h/" + f, "content of " + f);
  for (const auto& f : folders) dir.mkdir("h/" + f);
  e2e::Server server(dir.path());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
  const std::string out = dir.path() + "/out";

  std::string page = e2e::exchange(server.port, "GET /h/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  std::string rest;
  std::vector<Row> rows = rows_of(page, &rest);
  EXPECT_EQ(rest, top("/h/"));

  std::set<std::string> shown;
  std::map<std::string, std::string> link_of;
  for (const Row& r : rows) {
    std::string name = html_unescape(r.text);
    shown.insert(name);
    link_of[name] = r.link;
  }
  std::set<std::string> want = {"../"};
  for (const auto& f : files) want.insert(f);
  for (const auto& f : folders) want.insert(f + "/");
  EXPECT_EQ(shown, want);

  for (const auto& f : files) {
    SCOPED_TRACE(f);
    int status = -1;
    std::string code = e2e::run(
        {"/usr/bin/curl", "-s", "-g", "--path-as-is", "-o", out, "-w", "%{http_code}", base + link_of[f]}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(code, "200");
    EXPECT_EQ(e2e::read_file(out), "content of " + f);
  }
  for (const auto& f : folders) {
    SCOPED_TRACE(f);
    const std::string link = link_of[f + "/"];
    int status = -1;
    std::string code = e2e::run(
        {"/usr/bin/curl", "-s", "-g", "--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", base + link}, &status);
    EXPECT_EQ(code, "301");  // a folder's link has no trailing '/'
    code = e2e::run({"/usr/bin/curl", "-s", "-g", "--path-as-is", "-o", out, "-w", "%{http_code}", base + link + "/"},
                    &status);
    EXPECT_EQ(code, "200");
    std::string title;
    for (char ch : "/h/" + f + "/") title += ch == '&' ? "&amp;" : ch == '<' ? "&lt;" : ch == '>' ? "&gt;" : std::string(1, ch);
    EXPECT_NE(e2e::read_file(out).find("<title>Index of " + title + "</title>"), std::string::npos)
        << e2e::read_file(out);
  }
}

long high_water_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(Listing, ThousandsOfEntriesStreamWholeInBoundedMemory) {
  e2e::TempDir dir;
  dir.mkdir("many");
  // Names of many lengths, so that rows end everywhere in `local`.
  constexpr int kEntries = 20000;
  std::set<std::string> names;
  for (int i = 0; i < kEntries; ++i) {
    std::string name = "entry-" + std::to_string(i) + "-" + std::string(static_cast<size_t>(i % 240), 'n');
    names.insert(name);
    int fd = open((dir.path() + "/many/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    close(fd);
  }
  dir.write("small/a", "");
  e2e::Server server(dir.path());

  // Once, so that the high-water mark includes what any request needs.
  e2e::exchange(server.port, "GET /small/ HTTP/1.1\r\n\r\n");
  long before = high_water_kib(server.proc.pid());
  ASSERT_GT(before, 0);

  std::string page = e2e::exchange(server.port, "GET /many/ HTTP/1.1\r\n\r\n", std::chrono::seconds(30));
  std::string rest;
  std::vector<Row> rows = rows_of(page, &rest);
  EXPECT_EQ(rest, top("/many/"));
  std::set<std::string> listed;
  for (const Row& r : rows) {
    if (r.text == "../") continue;
    EXPECT_EQ(r.link, "/many/" + r.text);
    EXPECT_TRUE(listed.insert(r.text).second) << "listed twice: " << r.text;
  }
  EXPECT_EQ(listed, names);

  // The page is several MiB; the server never holds more than a buffer of it.
  ASSERT_GT(page.size(), 5u << 20);
  long growth = high_water_kib(server.proc.pid()) - before;
  EXPECT_LT(growth * 1024, static_cast<long>(page.size() / 4)) << "high-water mark grew by " << growth << " KiB";
}

}  // namespace
