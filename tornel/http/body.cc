#include "tornel/http/body.h"

#include <cstdlib>
#include <cstring>

#include "tornel/core/connection.h"
#include "tornel/core/log.h"
#include "tornel/core/options.h"
#include "tornel/http/chunked.h"
#include "tornel/http/request.h"

namespace pf = tornel::platform;

namespace tornel {

namespace {

const char* spool_folder(const Connection* c) {
  const char* folder = opt_text(c, kTempFolder);
  return folder && folder[0] != '\0' ? folder : pf::system_temp_folder();
}

// A body's length, its NUL and its offsets are 32-bit counts.
constexpr size_t kMostBodyBytes = UINT32_MAX - 1;

// The block a chunked body starts in, whose length nobody knows yet: it
// doubles as the body grows, up to the largest body held in memory.
constexpr uint32_t kFirstChunkedBlock = 1024;

bool whole(const Request& r) {
  if (r.chunked) return chunked_done(r.chunks);
  return r.streamed.on ? r.streamed.passed >= r.streamed.length : r.body_taken >= r.content_length;
}

Refusal write_failed(const Connection* c) {
  logmsg(c, kWarningLevel, "body: cannot write to a file in %s: %s", spool_folder(c), pf::error_text(pf::last_error()));
  return Refusal(ReplyKind::kInternalError);
}

// The body goes on in a file without a name; 500 when none can be made.
Refusal open_file(Connection* c) {
  Request& r = c->req;
  const char* folder = spool_folder(c);
  r.body_file.reset(pf::open_unnamed_file(folder));
  if (r.body_file.is_open()) return Refusal();
  logmsg(c, kWarningLevel, "body: cannot make a file in %s: %s", folder, pf::error_text(pf::last_error()));
  return Refusal(ReplyKind::kInternalError);
}

// A chunked body outgrows memory: what the block holds goes first into the
// file, which takes the rest.
Refusal move_to_file(Connection* c) {
  Request& r = c->req;
  if (Refusal refused = open_file(c)) return refused;
  if (r.body_taken != 0 && pf::write_at(r.body_file.get(), r.body.get(), r.body_taken, 0) != 0)
    return write_failed(c);
  r.body.reset();
  r.body_room = 0;
  return Refusal();
}

// Adds n bytes to the body, in the block while it and its NUL fit there
// (a chunked body's block grows, and past the memory bound the file takes
// over), else in the file.
Refusal store(Connection* c, const char* from, uint32_t n) {
  Request& r = c->req;
  if (n == 0) return Refusal();
  if (!r.body_file.is_open()) {
    uint64_t need = uint64_t{r.body_taken} + n + 1;
    const uint64_t most = uint64_t{body_memory_bound(c)} + 1;
    if (need > most) {
      if (Refusal refused = move_to_file(c)) return refused;
    } else if (need > r.body_room) {
      uint64_t room = uint64_t{r.body_room} * 2;
      if (room < need) room = need;
      if (room > most) room = most;
      char* grown = static_cast<char*>(std::realloc(r.body.get(), room));
      if (!grown) return Refusal(ReplyKind::kBodyTooLarge);  // as when the first block cannot be had
      (void)r.body.release();
      r.body.reset(grown);
      r.body_room = static_cast<uint32_t>(room);
    }
  }
  if (r.body_file.is_open()) {
    if (pf::write_at(r.body_file.get(), from, n, r.body_taken) != 0) return write_failed(c);
  } else {
    memcpy(r.body.get() + r.body_taken, from, n);
  }
  r.body_taken += n;
  return Refusal();
}

// n bytes at the start of what `remote` holds were the body's.
void consume(Connection* c, uint32_t n) {
  if (c->req.keep_alive || !whole(c->req))
    io_consume(&c->remote, n);  // what follows the body is the next request
  else
    c->remote.nread = c->remote.nwritten = 0;
  // A body that waits in a file holds no read block between its pieces: a
  // slow client sending a large body costs its record, not 64 KiB.
  if (c->req.body_file.is_open() && c->remote.nread == 0) io_release(&c->remote, blocks_of(c));
}

// Moves what `remote` holds of a body of Content-Length bytes into it.
Refusal take_length(Connection* c) {
  Request& r = c->req;
  uint32_t n = c->remote.nread - c->remote.nwritten;
  if (n > r.content_length - r.body_taken) n = r.content_length - r.body_taken;
  if (Refusal refused = store(c, c->remote.buf + c->remote.nwritten, n)) return refused;
  consume(c, n);
  return Refusal();
}

// Decodes what `remote` holds of a chunked body, in place, and moves the
// data into it. The limit counts decoded bytes, and also those that the
// chunk being read announces: a chunk that would carry the body past the
// limit is refused before its data come.
Refusal take_chunks(Connection* c) {
  Request& r = c->req;
  char* from = c->remote.buf + c->remote.nwritten;
  size_t used = 0, produced = 0;
  ChunkedResult result = decode_chunked(&r.chunks, from, c->remote.nread - c->remote.nwritten, from, &used, &produced);
  if (result == ChunkedResult::kMalformed) return Refusal(ReplyKind::kBadChunks);
  uint64_t have = uint64_t{r.body_taken} + produced;
  if (have > r.body_limit || r.chunks.left > r.body_limit - have) return Refusal(ReplyKind::kBodyTooLarge);
  if (Refusal refused = store(c, from, static_cast<uint32_t>(produced))) return refused;
  if (result == ChunkedResult::kDone) r.content_length = r.body_taken;
  consume(c, static_cast<uint32_t>(used));
  return Refusal();
}

Refusal take_pending(Connection* c) { return c->req.chunked ? take_chunks(c) : take_length(c); }

}  // namespace

bool request_has_body(const Request& r) { return r.content_length != 0 || r.has_transfer_encoding; }

Refusal body_framing_refusal(const Request& r) {
  if (!r.has_transfer_encoding) return Refusal();
  if (!r.chunked) return Refusal(ReplyKind::kLengthRequired);
  if (r.has_content_length) return Refusal(ReplyKind::kLengthInDoubt);
  return Refusal();
}

uint32_t body_memory_bound(const Connection* c) {
  int bound = opt_int(c, kMaxBodyInMemory);
  if (bound < 0 || static_cast<uint32_t>(bound) < kBodyInMemory) return kBodyInMemory;
  // The block holds the body and its NUL, counted in 32 bits.
  return static_cast<uint32_t>(bound) < kMostBodyBytes ? static_cast<uint32_t>(bound) : kMostBodyBytes;
}

size_t request_body_limit(const Connection* c) {
  int limit = opt_int(c, kMaxRequestBody);
  return limit > 0 ? static_cast<size_t>(limit) : 0;
}

Refusal start_body(Connection* c, size_t limit) {
  Request& r = c->req;
  if (Refusal refused = body_framing_refusal(r)) return refused;
  r.body_limit = limit < kMostBodyBytes ? limit : kMostBodyBytes;
  r.body_taken = 0;
  r.chunks = ChunkedState{};
  if (!r.chunked && r.content_length > r.body_limit) return Refusal(ReplyKind::kBodyTooLarge);
  if (r.chunked || r.content_length <= body_memory_bound(c)) {
    uint32_t size = r.chunked ? kFirstChunkedBlock : r.content_length + 1;
    r.body.reset(static_cast<char*>(std::malloc(size)));
    if (!r.body) return Refusal(ReplyKind::kBodyTooLarge);
    r.body_room = size;
  } else if (Refusal refused = open_file(c)) {
    return refused;
  }
  // The head is taken; what follows it in `remote` is the body.
  c->remote.nwritten = static_cast<uint32_t>(r.reqlen);
  if (Refusal refused = take_pending(c)) {
    drop_body(&r);
    return refused;
  }
  if (!whole(r) && r.expects_continue) queue_continue(c);
  return Refusal();
}

bool take_body(Connection* c, Refusal* refused) {
  Request& r = c->req;
  if (!whole(r)) {
    if (Refusal failed = take_pending(c)) {
      drop_body(&r);
      *refused = failed;
      return false;
    }
    if (!whole(r)) return false;
  }
  if (r.body) r.body.get()[r.body_taken] = '\0';
  r.body_unread = false;
  // The interim reply goes out first, and is no part of the response.
  if (c->local.nread != 0) return false;
  c->resp.bytes_sent = 0;
  return true;
}

bool body_read_place(Connection* c, char** place, uint32_t* room) {
  const Request& r = c->req;
  // Over TLS a read gives one record at most: the copy saved is small, and
  // the library's buffered bytes are read through `remote` as ever.
  if (c->ssl || !r.body || r.chunked || r.streamed.on || r.body_taken >= r.content_length) return false;
  if (c->remote.nread != c->remote.nwritten) return false;
  *place = r.body.get() + r.body_taken;
  *room = r.content_length - r.body_taken;
  return true;
}

void body_bytes_read(Connection* c, uint32_t n) { c->req.body_taken += n; }

bool has_body(const Request& r) { return r.body || r.body_file.is_open(); }

char* body_text(Connection* c) {
  Request& r = c->req;
  if (r.body) return r.body.get();
  if (!r.body_file.is_open()) return nullptr;
  if (!r.body_copy) {
    // The file's bytes are read back into memory rather than mapped: a
    // mapping faults (SIGBUS) when the file system has no page for a hole
    // (a full tmpfs) or the file is cut short while the handler reads it.
    // A copy that cannot be made or read whole refuses the request here.
    size_t size = static_cast<size_t>(r.content_length);
    HeapText copy(static_cast<char*>(std::malloc(size + 1)));
    if (!copy) {
      logmsg(c, kWarningLevel, "body: no memory to read a body of %zu bytes", size);
      return nullptr;
    }
    for (size_t at = 0; at < size;) {
      long n = pf::read_at(r.body_file.get(), copy.get() + at, size - at, at);
      if (n <= 0) {
        logmsg(c, kWarningLevel, "body: cannot read a file in %s: %s", spool_folder(c),
               n < 0 ? pf::error_text(pf::last_error()) : "it ends early");
        return nullptr;
      }
      at += static_cast<size_t>(n);
    }
    copy.get()[size] = '\0';
    r.body_copy = std::move(copy);
  }
  return r.body_copy.get();
}

long body_piece(Connection* c, uint32_t at, const char** piece, char* scratch, size_t size) {
  Request& r = c->req;
  if (at >= r.content_length) return 0;
  uint32_t left = r.content_length - at;
  if (r.body) {
    *piece = r.body.get() + at;
    return static_cast<long>(left);
  }
  if (!r.body_file.is_open()) return 0;
  long n = pf::read_at(r.body_file.get(), scratch, left < size ? left : size, at);
  if (n <= 0) {
    // The file held the body whole: coming short is a failure of the disk.
    logmsg(c, kWarningLevel, "body: cannot read a file in %s: %s", spool_folder(c),
           n < 0 ? pf::error_text(pf::last_error()) : "it ends early");
    return -1;
  }
  *piece = scratch;
  return n;
}

void drop_body(Request* r) {
  r->body.reset();
  r->body_room = 0;
  r->body_copy.reset();
  r->body_file.reset();
}

bool body_awaited(const Connection* c) {
  const Request& r = c->req;
  if (r.streamed.on) return !r.streamed.paused && !whole(r);
  return has_body(r) && !whole(r);
}

Refusal start_streamed_body(Connection* c, uint64_t length, uint64_t limit) {
  Request& r = c->req;
  if (Refusal refused = body_framing_refusal(r)) return refused;
  r.streamed.on = true;
  r.streamed.paused = false;
  r.streamed.passed = 0;
  r.streamed.limit = limit;
  r.streamed.length = r.chunked ? 0 : length;
  r.chunks = ChunkedState{};
  if (!r.chunked && limit != 0 && length > limit) return Refusal(ReplyKind::kBodyTooLarge);
  // The head is taken; what follows it in `remote` is the body.
  c->remote.nwritten = static_cast<uint32_t>(r.reqlen);
  // A client that waits for the interim reply has sent nothing of its body.
  uint32_t at_hand = c->remote.nread - c->remote.nwritten;
  if (r.expects_continue && (r.chunked ? at_hand == 0 : at_hand < length)) queue_continue(c);
  return Refusal();
}

Refusal next_streamed_piece(Connection* c, const char** piece, size_t* len) {
  Request& r = c->req;
  *len = 0;
  while (!whole(r) && c->remote.nread > c->remote.nwritten) {
    char* from = c->remote.buf + c->remote.nwritten;
    uint32_t at_hand = c->remote.nread - c->remote.nwritten;
    if (!r.chunked) {
      uint64_t left = r.streamed.length - r.streamed.passed;
      uint32_t n = left < at_hand ? static_cast<uint32_t>(left) : at_hand;
      r.streamed.passed += n;
      consume(c, n);
      *piece = from;
      *len = n;
      return Refusal();
    }
    size_t used = 0, produced = 0;
    ChunkedResult result = decode_chunked(&r.chunks, from, at_hand, from, &used, &produced);
    if (result == ChunkedResult::kMalformed) return Refusal(ReplyKind::kBadChunks);
    uint64_t have = r.streamed.passed + produced;
    if (r.streamed.limit != 0 && (have > r.streamed.limit || r.chunks.left > r.streamed.limit - have))
      return Refusal(ReplyKind::kBodyTooLarge);
    r.streamed.passed = have;
    if (result == ChunkedResult::kDone) r.streamed.length = have;
    consume(c, static_cast<uint32_t>(used));
    if (produced != 0) {
      *piece = from;
      *len = produced;
      return Refusal();
    }
  }
  return Refusal();
}

bool streamed_body_whole(const Request& r) { return r.streamed.on && whole(r); }

}  // namespace tornel
