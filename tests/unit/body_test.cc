#include "tornel/http/body.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tornel/core/connection.h"
#include "tornel/core/options.h"
#include "../common/test_server.h"

using namespace tornel;

namespace {

namespace fs = std::filesystem;

// The limit the tests give the reader: the max_request_body option's default.
constexpr uint32_t kLimit = 16u << 20;

// The temp_folder option set to a fresh folder for the test, and put back.
class BodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tornel-body-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    test_server::set(kTempFolder, folder_.c_str(), 0);
  }
  void TearDown() override {
    test_server::set(kTempFolder, nullptr, 0);
    fs::remove_all(folder_);
  }

  // A record whose head (of a POST with this Content-Length) has been read
  // with `first` after it.
  static std::unique_ptr<tornel::Connection> posted(uint32_t length, const std::string& first, bool keep) {
    auto c = test_server::connection();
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

  // The same with a chunked body: its head and `first` of the coded bytes.
  static std::unique_ptr<tornel::Connection> chunked(const std::string& first, bool keep) {
    auto c = posted(0, "", keep);
    const std::string head = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string bytes = head + first;
    memcpy(c->remote.buf, bytes.data(), bytes.size());
    c->remote.nread = static_cast<uint32_t>(bytes.size());
    c->req.reqlen = static_cast<int>(head.size());
    c->req.has_transfer_encoding = c->req.chunked = true;
    return c;
  }

  std::string folder_;
};

// A body in the chunked coding: chunks of the sizes given in turn, with an
// extension now and then, and a trailer field.
std::string chunked_coding(const std::string& body, const std::vector<size_t>& sizes) {
  std::string out;
  char line[64];
  size_t at = 0;
  for (size_t i = 0; at < body.size(); ++i) {
    size_t n = std::min(sizes[i % sizes.size()], body.size() - at);
    snprintf(line, sizeof line, i % 3 == 1 ? "%zX;ext=\"v\"\r\n" : "%zx\r\n", n);
    out += line + body.substr(at, n) + "\r\n";
    at += n;
  }
  return out + "0\r\nTrailer: dropped\r\n\r\n";
}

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
      ASSERT_FALSE(start_body(c.get(), kLimit));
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

// A body in a file is read back whole for its reader, never mapped: a file
// cut short before the read gives no text (the request gets 500), and one
// cut short after it leaves the reader's text whole. Sizes of whole pages
// too, where a mapping's NUL would lie on a page of its own.
TEST_F(BodyTest, AFileCutShortGivesNoTextAndCannotHurtOneAlreadyRead) {
  for (uint32_t length : {kBodyInMemory + 1, 69632u, 17u * 4096 + 1}) {
    for (bool cut_before : {true, false}) {
      SCOPED_TRACE(std::to_string(length) + (cut_before ? " cut before" : " cut after"));
      std::string body(length, '\0');  // no NUL inside: the reader takes it as a C text
      for (uint32_t i = 0; i < length; ++i) body[i] = static_cast<char>('a' + i % 26);
      auto c = posted(length, body.substr(0, 60000), false);
      ASSERT_FALSE(start_body(c.get(), kLimit));
      arrive(c.get(), body.substr(60000));
      Refusal refused;
      ASSERT_TRUE(take_body(c.get(), &refused));
      ASSERT_TRUE(c->req.body_file.is_open());
      if (cut_before) {
        for (off_t to : {off_t{length} - 1, off_t{4096}, off_t{0}}) {
          ASSERT_EQ(ftruncate(c->req.body_file.get(), to), 0);
          EXPECT_EQ(body_text(c.get()), nullptr) << "cut to " << to;
        }
        continue;
      }
      const char* text = body_text(c.get());
      ASSERT_NE(text, nullptr);
      ASSERT_EQ(ftruncate(c->req.body_file.get(), 0), 0);
      EXPECT_EQ(strlen(text), length);  // reads the NUL after the body
      EXPECT_EQ(std::string(text, length), body);
    }
  }
}

// The file and its copy go with the body, the request or the record,
// whichever goes first; the folder never shows a name.
TEST_F(BodyTest, TheFileGoesWithTheRequestOrTheRecord) {
  auto open_descriptor = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
  const std::string body = bytes_of(100000);
  enum { kDropped, kRequestMadeNew, kRecordGone } ends[] = {kDropped, kRequestMadeNew, kRecordGone};
  for (auto end : ends) {
    for (bool whole : {false, true}) {
      SCOPED_TRACE(std::to_string(end) + (whole ? " whole" : " mid-body"));
      auto c = posted(100000, body.substr(0, 30000), false);
      ASSERT_FALSE(start_body(c.get(), kLimit));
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
        EXPECT_EQ(c->req.body_copy, nullptr);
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
  test_server::set(kTempFolder, (folder_ + "/missing").c_str(), 0);
  // A body held in memory needs no folder.
  auto small = posted(kBodyInMemory, "abc", false);
  EXPECT_FALSE(start_body(small.get(), kLimit));
  auto large = posted(kBodyInMemory + 1, "abc", false);
  Refusal r = start_body(large.get(), kLimit);
  EXPECT_EQ(r.kind, ReplyKind::kInternalError);
  EXPECT_FALSE(has_body(large->req));
  // The limit is looked at first, as ever: a body of the limit passes it.
  auto at_limit = posted(kLimit, "", false);
  EXPECT_EQ(start_body(at_limit.get(), kLimit).kind, ReplyKind::kInternalError);
  auto too_large = posted(kLimit + 1, "", false);
  EXPECT_EQ(start_body(too_large.get(), kLimit).kind, ReplyKind::kBodyTooLarge);
}

// A chunked body is gathered decoded into the same storage, which moves
// from memory to a file as it grows past kBodyInMemory; once whole, its
// length is the request's content_length, and what follows its last chunk
// is the next request's.
TEST_F(BodyTest, ChunkedBodiesAreGatheredDecoded) {
  struct Case {
    size_t length;
    std::vector<size_t> chunks;  // chunk sizes, in turn
    size_t piece;                // the coded bytes come in pieces of this size
    bool in_file;
  } cases[] = {
      {0, {1}, 1, false},
      {10, {3}, 1, false},
      {kBodyInMemory, {1000, 1}, 4096, false},
      {kBodyInMemory + 1, {kBodyInMemory}, 4096, true},
      {kBodyInMemory + 1, {7, 70000}, 65000, true},
      {300001, {100000, 17}, 777, true},
  };
  for (bool keep : {false, true}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::to_string(k.length) + " bytes in chunks of " + std::to_string(k.chunks[0]) +
                   (keep ? ", kept" : ""));
      const std::string body = bytes_of(k.length);
      const std::string coded = chunked_coding(body, k.chunks);
      const std::string next = "GET /next HTTP/1.1\r\n\r\n";
      size_t first = std::min<size_t>(k.piece, coded.size());
      auto c = chunked(coded.substr(0, first) + (first == coded.size() ? next : ""), keep);
      ASSERT_FALSE(start_body(c.get(), kLimit));
      EXPECT_TRUE(has_body(c->req));
      Refusal refused;
      size_t at = first;
      int rounds = 0;
      while (!take_body(c.get(), &refused)) {
        ASSERT_FALSE(refused);
        ASSERT_TRUE(body_awaited(c.get()));
        ASSERT_LT(at, coded.size()) << "whole, and not said so";
        ASSERT_LT(++rounds, 400000);
        size_t n = std::min(k.piece, coded.size() - at);
        arrive(c.get(), coded.substr(at, n) + (at + n == coded.size() ? next : ""));
        at += n;
      }
      EXPECT_FALSE(body_awaited(c.get()));
      EXPECT_EQ(c->req.body_file.is_open(), k.in_file);
      EXPECT_EQ(c->req.content_length, k.length);
      EXPECT_FALSE(c->req.body_unread);
      EXPECT_EQ(std::string(c->remote.buf + c->remote.nwritten, c->remote.nread - c->remote.nwritten),
                keep ? next : "");
      EXPECT_EQ(pieces_of(c.get(), 4096), body);
      char* text = body_text(c.get());
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::string(text, k.length), body);
      EXPECT_EQ(text[k.length], '\0');
    }
  }
  EXPECT_TRUE(fs::is_empty(folder_));
}

// The limit counts decoded bytes, and a chunk that announces more than the
// limit leaves is refused before its data come. A malformed body, and one
// whose end no reader could agree on, are refused too.
TEST_F(BodyTest, ChunkedBodiesRefused) {
  constexpr uint32_t kSmall = 100;
  const std::string hundred(100, 'x');
  struct Case {
    const char* label;
    std::string first;       // coded bytes with the head
    std::string then;        // coded bytes after (none: the refusal comes at the start)
    ReplyKind want;          // kNone: taken whole
  } cases[] = {
      {"the limit, in two chunks", "32\r\n" + hundred.substr(50) + "\r\n", "32\r\n" + hundred.substr(50) + "\r\n0\r\n\r\n",
       ReplyKind::kNone},
      {"one byte over, in the last chunk", "32\r\n" + hundred.substr(50) + "\r\n",
       "33\r\n" + hundred.substr(49) + "\r\n0\r\n\r\n", ReplyKind::kBodyTooLarge},
      {"announced over the limit, refused before its data", "65\r\nx", "", ReplyKind::kBodyTooLarge},
      {"a size too large for any body, before its line ends", "FFFFFFFFFFFF", "", ReplyKind::kBodyTooLarge},
      {"malformed at once", "5\r\nhelloX", "", ReplyKind::kBadChunks},
      {"malformed later", "5\r\nhello\r\n", "0\r\n\n", ReplyKind::kBadChunks},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    auto c = chunked(k.first, true);
    Refusal r = start_body(c.get(), kSmall);
    if (k.then.empty()) {
      EXPECT_EQ(r.kind, k.want);
      EXPECT_FALSE(has_body(c->req));
      continue;
    }
    ASSERT_FALSE(r);
    arrive(c.get(), k.then);
    Refusal refused;
    EXPECT_EQ(take_body(c.get(), &refused), k.want == ReplyKind::kNone);
    EXPECT_EQ(refused.kind, k.want);
    if (k.want != ReplyKind::kNone) {
      EXPECT_FALSE(has_body(c->req));
      EXPECT_FALSE(body_awaited(c.get()));  // nothing more is read for it
      EXPECT_TRUE(c->req.body_unread);      // and the connection does not stay
    }
  }

  // Framings refused before anything is read, whatever comes with them.
  auto coded = chunked("5\r\nhello\r\n0\r\n\r\n", true);
  coded->req.chunked = false;  // a coding other than chunked alone
  EXPECT_EQ(start_body(coded.get(), kLimit).kind, ReplyKind::kLengthRequired);
  auto both = chunked("5\r\nhello\r\n0\r\n\r\n", true);
  both->req.has_content_length = true;
  EXPECT_EQ(start_body(both.get(), kLimit).kind, ReplyKind::kLengthInDoubt);
  EXPECT_FALSE(has_body(coded->req) || has_body(both->req));
}

}  // namespace
