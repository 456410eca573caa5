#include "tornel/http/reply.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tornel/core/connection.h"

using namespace tornel;

namespace {

std::string local_of(const tornel::Connection& c) { return std::string(c.local.buf, c.local.nread); }

TEST(Reply, Format) {
  auto c = std::make_unique<tornel::Connection>();
  senderr(c.get(), 404, "Not Found", "", "Not Found");
  EXPECT_EQ(local_of(*c), "HTTP/1.1 404 Not Found\r\n\r\n404 Not Found");
  EXPECT_EQ(c->local.nread, 39u);
  EXPECT_EQ(c->resp.header_length, 30u);
  EXPECT_EQ(c->resp.status, 404);
  EXPECT_EQ(c->local.done, 1);

  senderr(c.get(), 301, "Moved Permanently", "Location: /d/", "Moved, %s", "Location: /d/");
  EXPECT_EQ(local_of(*c), "HTTP/1.1 301 Moved Permanently\r\nLocation: /d/\r\n\r\n301 Moved, Location: /d/");
  EXPECT_EQ(c->local.nread, 73u);
  EXPECT_EQ(c->resp.header_length, 53u);
  EXPECT_EQ(c->local.done, 2);  // each reply adds one

  senderr(c.get(), 304, "Not Modified", "", "%s", "");
  EXPECT_EQ(local_of(*c), "HTTP/1.1 304 Not Modified\r\n\r\n304 ");
}

TEST(Reply, ReplacesUnsentBytesAndIsBounded) {
  auto c = std::make_unique<tornel::Connection>();
  c->local.nread = 500;
  c->local.nwritten = 100;
  std::string big(70000, 'm');
  senderr(c.get(), 400, "Bad Request", "", "%s", big.c_str());
  EXPECT_EQ(c->local.nread, 65535u);
  EXPECT_EQ(c->local.nwritten, 0u);
  EXPECT_EQ(std::string(c->local.buf, 30), "HTTP/1.1 400 Bad Request\r\n\r\n40");
}

TEST(Reply, MessageMayQuoteTheBufferItReplaces) {
  // A script's bad head is quoted from `local` itself.
  auto c = std::make_unique<tornel::Connection>();
  std::string out = "Content-Type: text/plain\n";
  ASSERT_TRUE(io_reserve(&c->local, kIoBufferSize));
  out.copy(c->local.buf, out.size());
  c->local.nread = static_cast<uint32_t>(out.size());
  senderr(c.get(), 500, "CGI Error", "", "Bad headers sent:\n\"%.*s\"\n", static_cast<int>(c->local.nread),
          c->local.buf);
  EXPECT_EQ(local_of(*c), "HTTP/1.1 500 CGI Error\r\n\r\n500 Bad headers sent:\n\"" + out + "\"\n");
}

TEST(Reply, IoConsumeStartsAgainWhenEmptied) {
  IoBuffer io{};
  io.nread = 10;
  io_consume(&io, 4);
  EXPECT_EQ(io.nwritten, 4u);
  io_consume(&io, 6);
  EXPECT_EQ(io.nread, 0u);
  EXPECT_EQ(io.nwritten, 0u);
}

TEST(ReplyDeathTest, IoConsumeBeyondWhatIsPendingIsAnInternalError) {
  IoBuffer io{};
  io.nread = 3;
  EXPECT_DEATH(io_consume(&io, 4), "io->nwritten <= io->nread");
}

}  // namespace
