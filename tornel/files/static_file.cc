// A file response is its head, put in `local` at once, and then the file,
// read into `local` once per pass while the service step sends it. The
// decision that a file is served belongs to the router.
#include "tornel/files/static_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tornel/core/connection.h"
#include "tornel/core/date.h"
#include "tornel/core/fs_cache.h"
#include "tornel/core/log.h"
#include "tornel/core/options.h"
#include "tornel/core/text.h"
#include "tornel/files/coded_file.h"
#include "tornel/files/file_head.h"
#include "tornel/http/answer_lines.h"
#include "tornel/http/mime.h"
#include "tornel/http/path.h"
#include "tornel/http/reply.h"
#include "tornel/platform/platform.h"

namespace pf = tornel::platform;

namespace tornel {

namespace {

// The response counts bytes in 32 bits (Content-Length, the send limit and
// bytes sent, head included): a larger file cannot be described truthfully.
constexpr uint64_t kMaxFileSize = UINT32_MAX - kIoBufferSize;

// Reads decimal digits at *p, saturating at UINT64_MAX; false when there
// are none.
bool read_number(const char** p, uint64_t* out) {
  const char* s = *p;
  uint64_t v = 0;
  while (*s >= '0' && *s <= '9') {
    unsigned d = static_cast<unsigned>(*s - '0');
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    ++s;
  }
  if (s == *p) return false;
  *p = s;
  *out = v;
  return true;
}

}  // namespace

ByteRange read_range(const char* value, uint64_t size) {
  ByteRange r{ByteRange::kIgnored, 0, 0};
  if (ncasecmp(value, "bytes=", 6) != 0) return r;
  const char* p = value + 6;
  while (*p == ' ' || *p == '\t') ++p;

  uint64_t first = 0, last = 0;
  bool has_first = read_number(&p, &first);
  if (*p != '-') return r;
  ++p;
  bool has_last = read_number(&p, &last);
  // The first range ends at the end of the text or at the list's comma.
  while (*p == ' ' || *p == '\t') ++p;
  if ((*p != '\0' && *p != ',') || (!has_first && !has_last)) return r;

  r.kind = ByteRange::kUnsatisfiable;
  if (!has_first) {
    // Suffix form: the last `last` bytes, or the whole file when it is shorter.
    if (last == 0 || size == 0) return r;
    r.first = last >= size ? 0 : size - last;
    r.last = size - 1;
  } else {
    if (first >= size || (has_last && last < first)) return r;
    r.first = first;
    r.last = has_last && last < size - 1 ? last : size - 1;
  }
  r.kind = ByteRange::kSatisfiable;
  return r;
}

void release_file(Connection* c) {
  if (c->resp.held) {
    // The cache's descriptor: it closes with its last holder.
    c->resp.rfd = -1;
    c->resp.held.reset();
    return;
  }
  pf::close_if_open(&c->resp.rfd);
}

Refusal start_file(Connection* c, const char* path) {
  const char* type = "text/plain";
  if (const char* t = find_mime_type(server_of(c), &c->loop->mime_memo, c->req.uri.get())) type = t;
  // An answer that may be coded: a precompressed sibling is sent in the
  // file's place, as any file is (the cache keeps it alike), or the file is
  // coded as it goes.
  FileCoding coding;
  bool codable = opt_int(c, kCompression) && choose_file_coding(c, path, type, &coding);
  if (codable && coding.has_sibling) {
    path = coding.sibling;
    c->resp.file_stat.size = coding.sibling_size;
  }
  const bool on_the_fly = codable && coding.on_the_fly;

  // What the file cache holds stands for what the file system would say:
  // the bytes of a small file, or an open descriptor of a larger one. Any
  // change to the file or its folders has dropped them, so the open (and
  // its permission check) is made again then.
  const bool cached = fs_cache::active(files_of(c));
  const bool small = c->resp.file_stat.size <= fs_cache::kMaxFileBytes;
  const char* bytes = nullptr;
  size_t bytes_len = 0;
  if (!(cached && small && fs_cache::file_bytes(files_of(c), path, &bytes, &bytes_len) && bytes_len == c->resp.file_stat.size)) {
    bytes = nullptr;
    if (cached && !small) {
      if (fs_cache::KeptFile* kept = fs_cache::kept_file(files_of(c), path)) {
        c->resp.held = fs_cache::Hold(kept);
        c->resp.rfd = kept->fd.get();
      }
    }
  }
  if (!bytes && c->resp.rfd == -1) {
    c->resp.rfd = open_path(path, pf::kOpenReadOnly, 0644);
    if (c->resp.rfd == -1) {
      // A file the server may not read is the client's answer to know, not a
      // fault of the server's.
      int err = pf::last_error();
      if (err == EACCES || err == EPERM) return Refusal(ReplyKind::kPermissionDenied);
      if (err == ENOENT) return Refusal(ReplyKind::kNotFound);  // gone since its status was taken
      return Refusal(ReplyKind::kInternalError);
    }
    if (cached && !small)
      if (fs_cache::KeptFile* kept = fs_cache::keep_file(files_of(c), path, c->resp.rfd)) c->resp.held = fs_cache::Hold(kept);
  }
  c->resp.release = release_file;

  int status = 200;
  const char* reason = "OK";
  char range_line[64] = "";  // a whole header line, or empty

  const uint64_t size = c->resp.file_stat.size;

  if (size > kMaxFileSize) {
    logmsg(c, kWarningLevel, "get_file: %s: %llu bytes is too large", c->req.uri.get(),
           static_cast<unsigned long long>(size));
    return Refusal(ReplyKind::kFileTooLarge);
  }
  // Set on the connection only once a file response is certain: the send
  // limit it makes would also cut an error reply.
  uint32_t send_length = static_cast<uint32_t>(size);

  if (c->req.range) {
    ByteRange r = read_range(c->req.range.get(), size);
    if (r.kind == ByteRange::kUnsatisfiable) {
      char line[64];
      Snprintf(log_target(c), line, sizeof line, "Content-Range: bytes */%llu", static_cast<unsigned long long>(size));
      return refusal_with_line(ReplyKind::kRangeNotSatisfiable, line);
    }
    if (r.kind == ByteRange::kSatisfiable) {
      // A shared descriptor, or bytes held, are read at the range's start;
      // a descriptor of this response's own is moved there.
      c->resp.file_at = r.first;
      if (!c->resp.held && !bytes && pf::seek_file(c->resp.rfd, r.first) != 0)
        return Refusal(ReplyKind::kInternalError);
      status = 206;
      reason = "Partial Content";
      send_length = static_cast<uint32_t>(r.last - r.first + 1);
      Snprintf(log_target(c), range_line, sizeof range_line, "Content-Range: bytes %llu-%llu/%llu",
               static_cast<unsigned long long>(r.first), static_cast<unsigned long long>(r.last),
               static_cast<unsigned long long>(size));
    }
  }

  c->resp.send_length = send_length;
  char date[64];
  format_http_date(now_of(c), date, sizeof date, &c->loop->dates);
  if (!reserve_local(c)) return Refusal();
  if (on_the_fly) return start_coded_file(c, coding, type, date, bytes);
  // A kept connection's client finds the end of the file by its length.
  c->resp.keep = c->req.keep_alive;
  std::string_view file_lines;
  if (status == 200 && strlen(type) < kMaxHeadType && !codable)
    file_lines = file_head_lines(*c->loop, c->resp.file_stat.mtime, type, c->resp.send_length);
  if (!file_lines.empty()) {
    // The whole file: its status line and Connection line are one of two
    // texts, and the lines after the Date are the file's own, made once.
    static const char kKeep[] = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nDate: ";
    static const char kClose[] = "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: ";
    TextOut head(c->local.buf, kIoBufferSize);
    if (c->resp.keep)
      head.add(kKeep, sizeof kKeep - 1);
    else
      head.add(kClose, sizeof kClose - 1);
    head.add(date).add("\r\n").add(file_lines.data(), file_lines.size()).add("\r\n");
    c->resp.header_length = c->local.nread = static_cast<uint32_t>(head.length());
  } else {
    char modified[64];
    format_http_date(c->resp.file_stat.mtime, modified, sizeof modified, &c->loop->dates);
    HeadOut head(c->local.buf, kIoBufferSize, static_cast<unsigned>(status), reason);
    head.header("Connection", c->resp.keep ? "keep-alive" : "close")
        .header("Date", date)
        .header("Last-Modified", modified)
        .header("Content-Type", type)
        .lines(coding.lines)
        .header("Content-Length", c->resp.send_length)
        .line(range_line);
    c->resp.header_length = c->local.nread = static_cast<uint32_t>(head.end());
  }
  c->resp.status = status;
  add_program_lines(c);
  logmsg(c, kDebugLevel, "get_file: [%s]", c->local.buf);

  // The request bytes are not needed any more: what comes into `remote`
  // from here on is what the client sent past this request. A kept
  // connection holds on to what follows the request: the next one.
  if (!c->resp.keep) c->remote.nread = c->remote.nwritten = 0;

  // Only the head goes out for HEAD. An empty file has no body either: with
  // a send length of 0 (no limit) a file that grew meanwhile would be sent
  // beyond the Content-Length of 0 it was announced with. The router
  // refuses POST before it gets here; any other method is a GET.
  if (c->req.method == kHead || c->resp.send_length == 0) {
    c->resp.complete = true;
    return Refusal();
  }
  char* body = c->local.buf + c->local.nread;
  if (!bytes && cached && small) {
    // Read whole, one byte more asked than its status says: a file that
    // has changed since is sent as it always was, piece by piece.
    long n = pf::read_file_at(c->resp.rfd, body, c->resp.file_stat.size + 1, 0);
    if (n >= 0 && static_cast<uint64_t>(n) == c->resp.file_stat.size) {
      fs_cache::keep_bytes(files_of(c), path, body, static_cast<size_t>(n));
      memmove(body, body + c->resp.file_at, c->resp.send_length);
      bytes = body;
    }
  } else if (bytes) {
    memcpy(body, bytes + c->resp.file_at, c->resp.send_length);
  }
  if (bytes) {
    // Head and body go out in one send.
    c->local.nread += c->resp.send_length;
    c->resp.complete = true;
  } else if (cached && !small && !c->ssl) {
    // The kernel moves the body from the file to the socket.
    c->resp.send_from_file = true;
  } else {
    c->resp.fill = fill_file;
    c->resp.ready = true;  // a file has its next bytes without waiting
  }
  return Refusal();
}

Refusal fill_file(Connection* c) {
  TORNEL_ASSERT(c->resp.rfd != -1);
  uint32_t room = kIoBufferSize - c->local.nread;
  long n = c->resp.held ? pf::read_file_at(c->resp.rfd, c->local.buf + c->local.nread, room, c->resp.file_at)
                                   : pf::read_file(c->resp.rfd, c->local.buf + c->local.nread, room);
  if (n > 0) {
    c->local.nread += static_cast<uint32_t>(n);
    c->resp.file_at += static_cast<uint64_t>(n);
    // Once all the client is to get has been read, the response is
    // complete: no pass is spent on reading the end of the file.
    uint64_t produced = uint64_t{c->resp.bytes_sent} + (c->local.nread - c->local.nwritten);
    if (produced < uint64_t{c->resp.header_length} + c->resp.send_length) return Refusal();
  } else {
    // The file ended before the length its head announced (it shrank while
    // being sent) or cannot be read on: the body cannot be sent whole. What
    // was read goes out and then the connection ends, so the client sees the
    // body cut short; kept, it would take the next response for the rest.
    logmsg(c, kWarningLevel, "get_file: %s: the file ended before its length", c->req.uri.get());
    c->resp.keep = false;
  }
  c->resp.complete = true;
  c->resp.fill = nullptr;
  c->resp.ready = false;
  return Refusal();
}

}  // namespace tornel
