#include "tornel/files/file_head.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tornel/core/date.h"
#include "tornel/http/reply.h"
#include "../common/test_server.h"

using namespace tornel;

namespace {

// What the head writer makes of the same three header lines.
std::string written_by_head_writer(int64_t mtime, const char* type, uint64_t length) {
  char modified[64];
  format_http_date(mtime, modified, sizeof modified);
  char buf[1024];
  HeadOut head(buf, sizeof buf, 200, "OK");
  size_t status_line = head.length();
  head.header("Last-Modified", modified).header("Content-Type", type).header("Content-Length", length);
  return std::string(buf + status_line, head.length() - status_line);
}

// More sets than are kept, asked in turns and again out of order: each
// answer is the head writer's bytes for its own values, never a kept set
// of other values.
TEST(FileHead, LinesAreTheHeadWritersForTheirOwnValues) {
  struct Values {
    int64_t mtime;
    const char* type;
    uint64_t length;
  };
  std::vector<Values> sets;
  const char* types[] = {"text/plain", "text/html", "image/png"};
  for (int i = 0; i < 12; ++i) sets.push_back({1700000000 + i % 4, types[i % 3], static_cast<uint64_t>(i % 5) * 1000});
  sets.push_back({0, "application/octet-stream", 0});
  sets.push_back({2147483647, "text/plain", 4294967295u});
  for (int round = 0; round < 3; ++round) {
    for (size_t k = 0; k < sets.size(); ++k) {
      const Values& v = sets[(k * 5 + static_cast<size_t>(round)) % sets.size()];
      SCOPED_TRACE(std::to_string(v.mtime) + " " + v.type + " " + std::to_string(v.length));
      EXPECT_EQ(std::string(file_head_lines(default_loop(), v.mtime, v.type, v.length)), written_by_head_writer(v.mtime, v.type, v.length));
    }
  }
}

// The type is compared by its text: a buffer that is used again for another
// type does not get the first one's lines.
TEST(FileHead, ATypeIsKnownByItsTextNotItsAddress) {
  char type[32] = "text/plain";
  std::string first(file_head_lines(default_loop(), 1700000000, type, 10));
  EXPECT_NE(first.find("Content-Type: text/plain\r\n"), std::string::npos);
  std::snprintf(type, sizeof type, "text/css");
  EXPECT_EQ(std::string(file_head_lines(default_loop(), 1700000000, type, 10)), written_by_head_writer(1700000000, "text/css", 10));
}

}  // namespace
