#include "tornel/embed/template.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "tornel/core/connection.h"
#include "tornel/tornel.h"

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
    for (const char* f : {"page", "empty", "big"}) unlink((dir_ + "/" + f).c_str());
    rmdir(dir_.c_str());
  }
  std::string write(const char* name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string dir_;
};

TEST_F(Template, WritesTheWholeResponse) {
  auto c = std::make_unique<Connection>();
  std::string path = write("page", "hi");
  int n = tornel_template(c.get(), "Content-Type: text/html\r\n", path.c_str(), nullptr);
  EXPECT_EQ(n, 46);
  EXPECT_EQ(std::string(c->local.buf, n), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\nhi");
  EXPECT_EQ(c->local.nread, 0u);  // the caller adds the count
}

TEST_F(Template, PairsInOrderUntilTheFirstNull) {
  auto c = std::make_unique<Connection>();
  std::string path = write("page", "[P][Q][R]");
  const char* none = nullptr;
  int n = tornel_template(c.get(), "", path.c_str(), "[P]", "x", "[Q]", none, "[R]", "z", none);
  EXPECT_EQ(std::string(c->local.buf, n), "HTTP/1.1 200 OK\r\n\r\nx[Q][R]");

  path = write("page", "[P]");
  n = tornel_template(c.get(), "", path.c_str(), "[P]", "[Q]", "[Q]", "z", none);
  EXPECT_EQ(std::string(c->local.buf, n), "HTTP/1.1 200 OK\r\n\r\nz");
  n = tornel_template(c.get(), "", path.c_str(), "[Q]", "z", "[P]", "[Q]", none);
  EXPECT_EQ(std::string(c->local.buf, n), "HTTP/1.1 200 OK\r\n\r\n[Q]");
  n = tornel_template(c.get(), "", path.c_str(), "", "skipped", "[P]", "y", none);
  EXPECT_EQ(std::string(c->local.buf, n), "HTTP/1.1 200 OK\r\n\r\ny");
}

TEST_F(Template, MissingEmptyAndOversizedFiles) {
  auto c = std::make_unique<Connection>();
  EXPECT_EQ(tornel_template(c.get(), "", (dir_ + "/missing").c_str(), nullptr), 0);
  EXPECT_EQ(tornel_template(c.get(), "", write("empty", "").c_str(), nullptr), 0);
  // Only the first 65,535 bytes of a file are used, and the response is cut
  // to 65,535 bytes.
  std::string big(70000, 'b');
  int n = tornel_template(c.get(), "", write("big", big).c_str(), nullptr);
  EXPECT_EQ(n, 65535);
}

}  // namespace
