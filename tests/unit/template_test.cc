#include "tornel/embed/template.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tornel/core/connection.h"
#include "tornel/core/log.h"
#include "tornel/tornel.h"
#include "../common/test_server.h"

using namespace tornel;

namespace {

std::string sub(std::string text, const char* ph, const char* value) {
  static char buf[kTemplateSize];
  strcpy(buf, text.c_str());
  substitute(buf, ph, value);
  return buf;
}

TEST(Substitute, Cases) {
  struct Case {
    const char* label;
    const char* text;
    const char* ph;
    const char* value;
    const char* want;
  } cases[] = {
      {"every occurrence", "a[X]b[X]c", "[X]", "1", "a1b1c"},
      {"no repeated expansion", "a[X]b", "[X]", "[X][X]", "a[X][X]b"},
      {"ends with an occurrence", "ab[X]", "[X]", "z", "abz"},
      {"only an occurrence", "[X]", "[X]", "", ""},
      {"no occurrence", "abc", "[X]", "z", "abc"},
      {"empty text", "", "[X]", "z", ""},
      {"case-sensitive", "[x]", "[X]", "z", "[x]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sub(c.text, c.ph, c.value), c.want);
  }
}

TEST(Substitute, PiecesThatDoNotFitAreDroppedWhole) {
  std::string huge(70000, 'v');
  EXPECT_EQ(sub("a[X]b", "[X]", huge.c_str()), "ab");
  std::string big(40000, 'v');
  std::string out = sub("[X]-[X]-[X]", "[X]", big.c_str());
  EXPECT_EQ(out, big + "--");  // the second value no longer fits; the dashes do
  EXPECT_LE(out.size(), 65535u);
}

class Template : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tornel-template-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    for (const char* f : {"page", "empty", "big", "new"}) unlink((dir_ + "/" + f).c_str());
    rmdir(dir_.c_str());
  }
  std::string write(const char* name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The page that file `path` gives with "[X]" replaced by "1".
  static std::string render(const std::string& path) {
    auto c = test_server::connection();
    int n = tornel_template(public_handle(c.get()), "", path.c_str(), "[X]", "1",
                            static_cast<const char*>(nullptr));
    return n == 0 ? "(none)" : std::string(c->local.buf, static_cast<size_t>(n)).substr(19);
  }
  std::string dir_;
};

void set_mtime(const std::string& path, time_t sec, long nsec) {
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST_F(Template, WritesTheWholeResponse) {
  auto c = test_server::connection();
  std::string path = write("page", "hi");
  int n = tornel_template(public_handle(c.get()), "Content-Type: text/html\r\n", path.c_str(),
                          nullptr);
  EXPECT_EQ(n, 46);
  EXPECT_EQ(std::string(c->local.buf, n), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\nhi");
  EXPECT_EQ(c->local.nread, 0u);  // the caller adds the count
}

TEST_F(Template, PairsInOrderUntilTheFirstNull) {
  auto c = test_server::connection();
  std::string path = write("page", "[P][Q][R]");
  const char* none = nullptr;
  int n = tornel_template(public_handle(c.get()), "", path.c_str(), "[P]", "x", "[Q]", none, "[R]",
                          "z", none);
  EXPECT_EQ(std::string(c->local.buf, n), "HTTP/1.1 200 OK\r\n\r\nx[Q][R]");

  path = write("page", "[P]");
  n = tornel_template(public_handle(c.get()), "", path.c_str(), "[P]", "[Q]", "[Q]", "z", none);
  EXPECT_EQ(std::string(c->local.buf, n), "HTTP/1.1 200 OK\r\n\r\nz");
  n = tornel_template(public_handle(c.get()), "", path.c_str(), "[Q]", "z", "[P]", "[Q]", none);
  EXPECT_EQ(std::string(c->local.buf, n), "HTTP/1.1 200 OK\r\n\r\n[Q]");
  n = tornel_template(public_handle(c.get()), "", path.c_str(), "", "skipped", "[P]", "y", none);
  EXPECT_EQ(std::string(c->local.buf, n), "HTTP/1.1 200 OK\r\n\r\ny");
}

TEST_F(Template, MissingEmptyAndOversizedFiles) {
  auto c = test_server::connection();
  EXPECT_EQ(tornel_template(public_handle(c.get()), "", (dir_ + "/missing").c_str(), nullptr), 0);
  EXPECT_EQ(tornel_template(public_handle(c.get()), "", write("empty", "").c_str(), nullptr), 0);
  // Only the first 65,535 bytes of a file are used, and the response is cut
  // to 65,535 bytes.
  std::string big(70000, 'b');
  int n = tornel_template(public_handle(c.get()), "", write("big", big).c_str(), nullptr);
  EXPECT_EQ(n, 65535);
}

// The text of a file is kept between calls while the file's size,
// modification time (to the nanosecond), inode and device stay as they were;
// any change of one of them is seen by the next call. Each row changes the
// file as it says, with its time set explicitly, and gives the page the next
// call shows. The rows run in order on one file.
TEST_F(Template, KeptTextFollowsTheFile) {
  const time_t past = 1000000000;
  const time_t future = time(nullptr) + 100000;
  enum Change { kWrite, kReplace, kRemove };
  struct Case {
    const char* label;
    Change change;
    const char* content;
    time_t sec;
    long nsec;
    const char* want;
  } cases[] = {
      {"first read", kWrite, "one [X]", past, 0, "one 1"},
      {"same size, time and inode: the kept text", kWrite, "two [X]", past, 0, "one 1"},
      {"only the nanoseconds differ", kWrite, "two [X]", past, 1, "two 1"},
      {"size differs, same time", kWrite, "three [X]", past, 1, "three 1"},
      {"replaced by rename: same size and time, new inode", kReplace, "four! [X]", past, 1, "four! 1"},
      {"removed", kRemove, "", 0, 0, "(none)"},
      {"made again with the removed file's size and time", kWrite, "five! [X]", past, 1, "five! 1"},
      // A file whose time is not yet past is read on every call: it may
      // still change within its time's tick.
      {"time not yet past", kWrite, "six!! [X]", future, 0, "six!! 1"},
      {"changed within that time", kWrite, "seven [X]", future, 0, "seven 1"},
      {"emptied", kWrite, "", past, 0, "(none)"},
      {"filled again", kWrite, "eight [X]", past, 0, "eight 1"},
  };
  const std::string path = dir_ + "/page";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.change == kWrite) {
      write("page", c.content);
      set_mtime(path, c.sec, c.nsec);
    } else if (c.change == kReplace) {
      std::string fresh = write("new", c.content);
      set_mtime(fresh, c.sec, c.nsec);
      ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
    } else {
      ASSERT_EQ(unlink(path.c_str()), 0);
    }
    EXPECT_EQ(render(path), c.want);
  }
}

// Pages put together from the kept text (its occurrences found once) or in
// place give what substitute gives on the text read, pair after pair, with
// the response cut to 65,535 bytes; asked again from the kept text, the same.
TEST_F(Template, KeptPagesAsSubstituteMakesThem) {
  const std::string big_value(70000, 'v');
  const char* none = nullptr;
  struct Case {
    const char* label;
    std::string page;
    const char *p1, *v1, *p2, *v2;
  } cases[] = {
      {"one pair, in place", "a[X]b[X]c", "[X]", "1", none, none},
      {"no occurrence", "abc", "[X]", "1", none, none},
      {"occurrences side by side", "[X][X]", "[X]", "", none, none},
      {"not searched again after a hit", "[[X]X]]", "[X]", "", none, none},
      {"two pairs, the second over the first's value", "[P]-[Q]", "[P]", "[Q]", "[Q]", "z"},
      {"empty placeholder skipped", "[X]", "", "zz", "[X]", "1"},
      {"a value too long is dropped", "a[X]b", "[X]", big_value.c_str(), none, none},
      {"the response cut", std::string(65500, 'p') + "[X]", "[X]", "0123456789012345678901234567890", none, none},
      {"dropped in the second pair", "[P][Q]", "[P]", "x", "[Q]", big_value.c_str()},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string name = "case" + std::to_string(i++);
    std::string path = write(name.c_str(), c.page);
    set_mtime(path, 1000000000, 0);  // kept after the first call

    static char text[kTemplateSize];
    strcpy(text, c.page.c_str());
    if (c.p1[0] != '\0') substitute(text, c.p1, c.v1);
    if (c.p2 && c.v2 && c.p2[0] != '\0') substitute(text, c.p2, c.v2);
    std::string want = ("HTTP/1.1 200 OK\r\nX: y\r\n\r\n" + std::string(text)).substr(0, 65535);

    for (const char* round : {"read", "kept"}) {
      SCOPED_TRACE(round);
      auto conn = test_server::connection();
      int n = tornel_template(public_handle(conn.get()), "X: y\r\n", path.c_str(), c.p1, c.v1, c.p2,
                              c.v2, none);
      EXPECT_EQ(std::string(conn->local.buf, static_cast<size_t>(n)), want);
    }
    unlink(path.c_str());
  }
}

// A file that cannot be read gives 0 and its debug message on every call,
// kept text or not.
TEST_F(Template, MessagesOfFilesThatGiveNothing) {
  const std::string path = write("page", "[X]");
  set_mtime(path, 1000000000, 0);
  ASSERT_EQ(render(path), "1");  // kept from here on

  FILE* log = tmpfile();
  ASSERT_NE(log, nullptr);
  FILE* saved = the_default_server().error_log;
  the_default_server().error_log = log;
  tornel_setopt("debug", "1");
  unlink(path.c_str());
  std::string empty = write("empty", "");
  std::string results = render(path);
  results += render(path);
  results += render(empty);
  tornel_setopt("debug", nullptr);
  the_default_server().error_log = saved;

  EXPECT_EQ(results, "(none)(none)(none)");
  rewind(log);
  std::vector<std::string> lines;
  char line[600];
  while (fgets(line, sizeof line, log)) {
    const char* text = strstr(line, " torn");  // after the time stamp
    lines.push_back(text ? text + 1 : line);
  }
  fclose(log);
  // The error text of the last one is whatever errno held: nothing failed.
  const std::string want[] = {
      "tornl_template: fopen(" + path + "): No such file or directory\n",
      "tornl_template: fopen(" + path + "): No such file or directory\n",
      "tornel_template: fread(" + empty + "): ",
  };
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(lines[i].substr(0, want[i].size()), want[i]) << i;
}

}  // namespace
