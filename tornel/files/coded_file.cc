// Files in a content coding: the sibling looked up beside the file, and
// the fill that codes a file's bytes as it reads them.
#include "tornel/files/coded_file.h"

#include <cstring>

#include "tornel/core/connection.h"
#include "tornel/core/date.h"
#include "tornel/core/fs_cache.h"
#include "tornel/core/log.h"
#include "tornel/core/text.h"
#include "tornel/http/answer_lines.h"
#include "tornel/http/reply.h"
#include "tornel/platform/platform.h"

namespace pf = tornel::platform;

namespace tornel {

namespace {

void free_body(CodedBody* b) { free_coded_body(b); }

Refusal fill_coded_file(Connection* c) {
  CodedBody* b = c->resp.coded.body;
  const uint64_t size = c->resp.file_stat.size;
  for (;;) {
    uint32_t room = kIoBufferSize - c->local.nread;
    uint32_t n = give_coded(b, c->local.buf + c->local.nread, room);
    c->local.nread += n;
    if (b->last_given) {
      c->resp.complete = true;
      c->resp.fill = nullptr;
      c->resp.ready = false;
      return Refusal();
    }
    // `local` is full (or nearly): the rest goes once the client has taken
    // bytes.
    if (b->encoder.pending_size() != 0 || b->encoder.ended() || room - n < 64) {
      c->resp.ready = true;
      return Refusal();
    }
    uint64_t left = size - c->resp.file_at;
    long got = 0;
    if (left != 0) {
      size_t want = left < CodedBody::kPiece ? static_cast<size_t>(left) : CodedBody::kPiece;
      got = pf::read_file_at(c->resp.rfd, b->in, want, c->resp.file_at);
      if (got <= 0) {
        // Shrunk or unreadable: what was coded goes, and the connection
        // ends, so that the client sees the body cut short.
        logmsg(c, kWarningLevel, "get_file: %s: the file ended before its length", c->req.uri.get());
        c->resp.keep = false;
        c->resp.complete = true;
        c->resp.fill = nullptr;
        c->resp.ready = false;
        return Refusal();
      }
      c->resp.file_at += static_cast<uint64_t>(got);
    }
    Encoder::Mode mode = c->resp.file_at == size ? Encoder::kEnd : Encoder::kMore;
    if (!b->encoder.put(b->in, static_cast<size_t>(got), mode)) {
      logmsg(c, kWarningLevel, "get_file: %s: out of memory coding the file", c->req.uri.get());
      c->flags |= kFinished;
      c->resp.fill = nullptr;
      c->resp.ready = false;
      return Refusal();
    }
  }
}

}  // namespace

bool choose_file_coding(Connection* c, const char* path, const char* type, FileCoding* out) {
  // A range is of the file's own bytes, and is sent as it always was.
  if (!opt_int(c, kCompression) || c->req.range) return false;
  unsigned offered = answer_codings(c, type, strlen(type), c->resp.file_stat.size);
  if (offered == 0) return false;
  AcceptEncoding accept = accepted_codings(c);
  // A sibling made from the file is as new as it or newer; an older one is
  // left from an earlier version of the file. The file's times are whole
  // seconds here, as Last-Modified tells them.
  unsigned siblings = 0;
  uint64_t sizes[4] = {};
  size_t path_len = strlen(path);
  static constexpr struct {
    Coding coding;
    const char* suffix;
  } kSiblings[] = {{Coding::kBrotli, ".br"}, {Coding::kGzip, ".gz"}};
  if (accept.present && path_len + 4 <= sizeof out->sibling)
    for (const auto& s : kSiblings) {
      if (accept.weight_of(s.coding) <= 0) continue;
      char name[sizeof out->sibling];
      memcpy(name, path, path_len);
      memcpy(name + path_len, s.suffix, 4);
      pf::FileInfo info;
      if (fs_cache::stat(files_of(c), name, &info) == 0 && !info.is_dir && info.mtime >= c->resp.file_stat.mtime) {
        siblings |= coding_bit(s.coding);
        sizes[static_cast<int>(s.coding)] = info.size;
      }
    }
  Coding pre = accept.choose(siblings);
  if (pre != Coding::kIdentity) {
    out->coding = pre;
    out->has_sibling = true;
    memcpy(out->sibling, path, path_len);
    memcpy(out->sibling + path_len, pre == Coding::kBrotli ? ".br" : ".gz", 4);
    out->sibling_size = sizes[static_cast<int>(pre)];
  } else {
    out->coding = accept.choose(offered & ~coding_bit(Coding::kIdentity));
    out->on_the_fly = out->coding != Coding::kIdentity;
  }
  coding_lines(out->coding, out->lines);
  return true;
}

Refusal start_coded_file(Connection* c, const FileCoding& fc, const char* type, const char* date,
                         const char* bytes) {
  // The body's end is told by its last chunk to a client that keeps the
  // connection and reads chunks; to any other, by the close.
  const bool chunked = c->req.keep_alive && ncasecmp(c->req.protocol, "HTTP/1.0", 9) != 0;
  c->resp.keep = chunked;
  c->resp.send_length = 0;
  char modified[64];
  format_http_date(c->resp.file_stat.mtime, modified, sizeof modified, &c->loop->dates);
  HeadOut head(c->local.buf, kIoBufferSize, 200, "OK");
  head.header("Connection", chunked ? "keep-alive" : "close")
      .header("Date", date)
      .header("Last-Modified", modified)
      .header("Content-Type", type)
      .lines(fc.lines);
  if (chunked) head.lines("Transfer-Encoding: chunked\r\n");
  c->resp.header_length = c->local.nread = static_cast<uint32_t>(head.end());
  c->resp.status = 200;
  add_program_lines(c);
  logmsg(c, kDebugLevel, "get_file: [%s]", c->local.buf);
  if (!c->resp.keep) c->remote.nread = c->remote.nwritten = 0;
  // HEAD gets the head the GET would have.
  if (c->req.method == kHead) {
    c->resp.complete = true;
    return Refusal();
  }
  CodedBody* b = new_coded_body(fc.coding, c->resp.file_stat.size, chunked);
  if (!b) return Refusal(ReplyKind::kNoMemory);
  c->resp.coded.body = b;
  c->resp.coded.release = free_body;
  if (bytes) {
    // The cache's copy is whole now; it may be gone by the next pass.
    if (!b->encoder.put(bytes, c->resp.file_stat.size, Encoder::kEnd)) return Refusal(ReplyKind::kNoMemory);
    c->resp.file_at = c->resp.file_stat.size;
  }
  c->resp.fill = fill_coded_file;
  c->resp.ready = true;
  return fill_coded_file(c);
}

}  // namespace tornel
