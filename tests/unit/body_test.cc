#include "tornel/http/body.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "tornel/core/connection.h"
#include "tornel/core/options.h"

using namespace tornel;

namespace {

namespace fs = std::filesystem;

// The temp_folder option set to a fresh folder for the test, and put back.
class BodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tornel-body-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    set_option(&options[kTempFolder], folder_.c_str(), 0);
  }
  void TearDown() override {
    set_option(&options[kTempFolder], nullptr, 0);
    fs::remove_all(folder_);
  }

  // A record whose head (of a POST with this Content-Length) has been read
  // with `first` after it.
  static std::unique_ptr<tornel::Connection> posted(uint32_t length, const std::string& first, bool keep) {
    auto c = std::make_unique<tornel::Connection>();
    const std::string head = "POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    EXPECT_TRUE(io_reserve(&c->remote, kIoBufferSize));
    std::string bytes = head + first;
    memcpy(c->remote.buf, bytes.data(), bytes.size());
    c->remote.nread = static_cast<uint32_t>(bytes.size());
    c->req.reqlen = static_cast<int>(head.size());
    c->req.method = kPost;
    c->req.content_length = length;
    c->req.keep_alive = keep;
    c->req.body_unread = true;
    return c;
  }

  // What the service step does when more bytes come: they are read into
  // `remote` after what is still pending there (taking a block again when a
  // body waiting in a file let it go).
  static void arrive(tornel::Connection* c, const std::string& bytes) {
    ASSERT_LE(c->remote.nread + bytes.size(), kIoBufferSize - 1);
    ASSERT_TRUE(io_reserve(&c->remote, kIoBufferSize));
    memcpy(c->remote.buf + c->remote.nread, bytes.data(), bytes.size());
    c->remote.nread += static_cast<uint32_t>(bytes.size());
  }

  // The whole body as body_piece gives it, scratch of `scratch_size`.
  static std::string pieces_of(tornel::Connection* c, size_t scratch_size) {
    std::string out;
    std::string scratch(scratch_size, '\0');
    for (;;) {
      const char* piece = nullptr;
      long n = body_piece(c, static_cast<uint32_t>(out.size()), &piece, scratch.data(), scratch.size());
      if (n <= 0) {
        EXPECT_EQ(n, 0);
        return out;
      }
      out.append(piece, static_cast<size_t>(n));
    }
  }

  std::string folder_;
};

std::string bytes_of(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

TEST_F(BodyTest, SmallBodiesInMemoryLargeOnesInAFileEachReadWhole) {
  struct Case {
    uint32_t length;
    size_t first;   // body bytes that come with the head
    size_t piece;   // then in pieces of this size
    bool in_file;
  } cases[] = {
      {1, 0, 1, false},
      {kBodyInMemory, 100, 4096, false},
      {kBodyInMemory + 1, 100, 4096, true},
      {1000, 1000, 1, false},                           // all of it with the head
      {kBodyInMemory + 1, 60000, 1, true},
      {300001, 0, 7, true},                             // many small pieces
      {300001, 1000, 65000, true},
  };
  for (bool keep : {false, true}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::to_string(k.length) + " bytes, pieces of " + std::to_string(k.piece) +
                   (keep ? ", kept" : ""));
      const std::string body = bytes_of(k.length);
      const std::string next = "GET /next HTTP/1.1\r\n\r\n";
      size_t first = std::min<size_t>(k.first, body.size());
      // A next request may follow the body in the same read.
      auto c = posted(k.length, body.substr(0, first) + (first == body.size() ? next : ""), keep);
      ASSERT_FALSE(start_body(c.get(), kMaxPostBody));
      EXPECT_EQ(c->req.body_file.is_open(), k.in_file);
      EXPECT_TRUE(has_body(c->req));
      Refusal refused;
      size_t at = first;
      int rounds = 0;
      while (!take_body(c.get(), &refused)) {
        ASSERT_FALSE(refused);
        ASSERT_LT(at, body.size()) << "whole, and not said so";
        ASSERT_LT(++rounds, 400000);
        size_t n = std::min(k.piece, body.size() - at);
        arrive(c.get(), body.substr(at, n) + (at + n == body.size() ? next : ""));
        at += n;
      }
      EXPECT_FALSE(c->req.body_unread);
      // What followed the body is the next request's, when there may be one.
      EXPECT_EQ(std::string(c->remote.buf + c->remote.nwritten, c->remote.nread - c->remote.nwritten),
                keep ? next : "");

      EXPECT_EQ(pieces_of(c.get(), 4096), body);
      char* text = body_text(c.get());
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::string(text, k.length), body);
      EXPECT_EQ(text[k.length], '\0');
      // The reader may change the text (a form is decoded in place): what
      // it changes is its own, and the file's bytes stay the body.
      memset(text, '%', k.length);
      EXPECT_EQ(body_text(c.get()), text);
      if (k.in_file) {
        EXPECT_EQ(pieces_of(c.get(), 1000), body);
      }
    }
  }
  EXPECT_TRUE(fs::is_empty(folder_));
}

// The file and its mapping go with the body, the request or the record,
// whichever goes first; the folder never shows a name.
TEST_F(BodyTest, TheFileGoesWithTheRequestOrTheRecord) {
  auto open_descriptor = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
  const std::string body = bytes_of(100000);
  enum { kDropped, kRequestMadeNew, kRecordGone } ends[] = {kDropped, kRequestMadeNew, kRecordGone};
  for (auto end : ends) {
    for (bool whole : {false, true}) {
      SCOPED_TRACE(std::to_string(end) + (whole ? " whole" : " mid-body"));
      auto c = posted(100000, body.substr(0, 30000), false);
      ASSERT_FALSE(start_body(c.get(), kMaxPostBody));
      int fd = c->req.body_file.get();
      ASSERT_TRUE(open_descriptor(fd));
      Refusal refused;
      EXPECT_FALSE(take_body(c.get(), &refused));
      if (whole) {
        arrive(c.get(), body.substr(30000, 40000));
        EXPECT_FALSE(take_body(c.get(), &refused));
        arrive(c.get(), body.substr(70000));
        EXPECT_TRUE(take_body(c.get(), &refused));
      }
      if (whole) {
        ASSERT_NE(body_text(c.get()), nullptr);
      }
      EXPECT_TRUE(fs::is_empty(folder_));
      if (end == kDropped) {
        drop_body(&c->req);
        EXPECT_FALSE(has_body(c->req));
        EXPECT_EQ(c->req.body_map.data(), nullptr);
      } else if (end == kRequestMadeNew) {
        reset_request(&c->req);
      } else {
        c.reset();
      }
      EXPECT_FALSE(open_descriptor(fd));
    }
  }
}

TEST_F(BodyTest, AFolderWithoutRoomGetsA500) {
  set_option(&options[kTempFolder], (folder_ + "/missing").c_str(), 0);
  // A body held in memory needs no folder.
  auto small = posted(kBodyInMemory, "abc", false);
  EXPECT_FALSE(start_body(small.get(), kMaxPostBody));
  auto large = posted(kBodyInMemory + 1, "abc", false);
  Refusal r = start_body(large.get(), kMaxPostBody);
  EXPECT_EQ(r.kind, ReplyKind::kInternalError);
  EXPECT_FALSE(has_body(large->req));
  // The limit is looked at first, as ever.
  auto too_large = posted(static_cast<uint32_t>(kMaxPostBody), "", false);
  EXPECT_EQ(start_body(too_large.get(), kMaxPostBody).kind, ReplyKind::kBodyTooLarge);
}

}  // namespace
