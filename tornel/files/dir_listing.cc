// A listing is an HTML page of one table row per entry, sent as it grows;
// the closing of the connection ends it. Names reach the page escaped for
// HTML, and links percent-encoded, so that any name shows as it is and its
// link fetches it.
#include "tornel/files/dir_listing.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tornel/core/connection.h"
#include "tornel/core/date.h"
#include "tornel/core/log.h"
#include "tornel/core/text.h"
#include "tornel/http/answer_lines.h"
#include "tornel/http/reply.h"
#include "tornel/platform/platform.h"

namespace pf = tornel::platform;

namespace tornel {

namespace {

// A row's worst case: the link (URI, separator and name, each byte
// percent-encoded to three), the name HTML-escaped (six per byte at most),
// the fixed markup (under 96 bytes) and the date and size texts.
static_assert(96 + 3 * (kMaxListedUri + 1 + sizeof(pf::FindData::name)) +
                  6 * sizeof(pf::FindData::name) + 64 + 64 <
              kListingRowSize);
static_assert(kListingRowSize < kIoBufferSize);
static_assert(sizeof(DirStream::link) > 3 * kMaxListedUri + 1);

// TextOut with the two escapings a listing needs; what does not fit is
// dropped (the bounds above keep that from happening).
struct Writer : TextOut {
  using TextOut::TextOut;

  // Text for HTML content and attribute values. Runs of plain characters
  // are copied whole.
  void html(const char* s) {
    for (;;) {
      size_t plain = strcspn(s, "&<>\"'");
      add(s, plain);
      s += plain;
      switch (*s) {
        case '\0': return;
        case '&': add("&amp;"); break;
        case '<': add("&lt;"); break;
        case '>': add("&gt;"); break;
        case '"': add("&quot;"); break;
        default: add("&#39;"); break;
      }
      ++s;
    }
  }

  // A path for a link: every byte but the unreserved ones of RFC 3986 and
  // '/' is percent-encoded, so that the server's own decoding ('+' included)
  // gives the bytes back.
  void url(const char* s) {
    static const char kHex[] = "0123456789ABCDEF";
    while (*s != '\0') {
      const char* run = s;
      while (unreserved(static_cast<unsigned char>(*s))) ++s;
      add(run, static_cast<size_t>(s - run));
      if (*s == '\0') break;
      unsigned char ch = static_cast<unsigned char>(*s++);
      char enc[3] = {'%', kHex[ch >> 4], kHex[ch & 15]};
      add(enc, 3);
    }
  }
  static bool unreserved(unsigned char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == '.' || ch == '_' || ch == '~' || ch == '/';
  }
};

const char* separator_after(const char* text) {
  size_t n = strlen(text);
  return n > 0 && text[n - 1] == '/' ? "" : "/";
}

// Formats the row of one entry into dir->row, from its status when known.
void format_row(DirStream* dir, const char* name, const pf::FileInfo* status) {
  // An entry whose status cannot be read (it vanished, or is a dangling
  // link) is listed with '-' for what is not known.
  char size_text[64] = "-", date_text[64] = "-";
  if (status) {
    if (status->is_dir)
      copy_string(size_text, "        &lt;DIR&gt;", sizeof size_text);
    else
      format_listing_size(status->size, size_text, sizeof size_text);
    format_listing_time(status->mtime, date_text, sizeof date_text, dir->dates);
  }

  Writer w{dir->row, sizeof dir->row};
  w.add("<tr><td><a href=\"");
  w.add(dir->link, dir->link_len);
  w.url(name);
  w.add("\">");
  w.html(name);
  w.add(status && status->is_dir ? "/" : "");
  w.add("</a></td><td>&nbsp;&nbsp;");
  w.add(date_text);
  w.add("</td><td><pre>");
  w.add(size_text);
  w.add("</pre></td></tr>\n");
  dir->row_len = static_cast<uint32_t>(w.length());
  dir->row_sent = 0;
}

// One whose path would not fit a path is not looked up at all: the server
// refuses to fetch it as too long, and the listing shows only its name.
bool fits_a_path(const DirStream* dir, const char* name) {
  return dir->dir_path_len + 1 + strlen(name) < static_cast<size_t>(kPathSize);
}

// The row of an entry read from the open folder: looked up relative to it,
// without its path. A listing being kept takes the row too: a file's once
// the file is watched (a change through any of its names is then heard),
// with the status the watch came with; else the entry's name, so that its
// row is made again each time.
void row_from_folder(DirStream* dir, const char* name) {
  pf::FileInfo st;
  if (!dir->build) {
    bool known = fits_a_path(dir, name) && pf::find_status(dir->find_handle, name, &st) == 0;
    format_row(dir, name, known ? &st : nullptr);
    return;
  }
  pf::EntryKind kind = pf::EntryKind::kNone;
  bool known = fits_a_path(dir, name) && pf::find_status_entry(dir->find_handle, name, &st, &kind) == 0;
  bool keep = known && kind == pf::EntryKind::kFile && fs_cache::watch_listed_file(dir->build, name, st, &st);
  format_row(dir, name, known ? &st : nullptr);
  if (keep)
    fs_cache::add_listing_row(dir->build, dir->row, dir->row_len, false);
  else
    fs_cache::add_listing_row(dir->build, name, strlen(name), true);
}

// The next row of a kept listing; false after the last.
bool row_from_kept(DirStream* dir, const char* folder) {
  if (dir->kept_row >= dir->kept->rows()) return false;
  const fs_cache::ListingRow row = dir->kept->row(dir->kept_row++);
  if (!row.ask) {
    memcpy(dir->row, row.text.data(), row.text.size());
    dir->row_len = static_cast<uint32_t>(row.text.size());
    dir->row_sent = 0;
    return true;
  }
  const char* name = row.text.data();  // followed by its '\0'
  pf::FileInfo st;
  bool known = false;
  if (fits_a_path(dir, name)) {
    char path[2 * kPathSize];
    Snprintf(nullptr, path, sizeof path, "%s%s%s", folder, separator_after(folder), name);
    known = pf::stat_file(path, &st) == 0;
  }
  format_row(dir, name, known ? &st : nullptr);
  return true;
}

}  // namespace

char* format_listing_size(uint64_t size, char* out, size_t out_size) {
  // Up to 2^53 a size is exact as a double and size / 1024 exact in binary,
  // so its rounding to hundredths is that of size * 25 / 256: to the
  // nearest, and a tie to the even neighbour, as printf rounds in the
  // default mode. Larger sizes are rounded to a double first: printf's.
  if (size > (uint64_t{1} << 53) || out_size < 32) {
    snprintf(out, out_size, "%10.2f kB", static_cast<double>(size) / 1024.0);
    return out;
  }
  uint64_t scaled = size * 25;
  uint64_t hundredths = scaled / 256, rest = scaled % 256;
  if (rest > 128 || (rest == 128 && (hundredths & 1) != 0)) ++hundredths;
  char digits[32];
  size_t n = 0;
  digits[n++] = static_cast<char>('0' + hundredths % 10);
  digits[n++] = static_cast<char>('0' + hundredths / 10 % 10);
  digits[n++] = '.';
  uint64_t whole = hundredths / 100;
  do {
    digits[n++] = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  size_t o = 0;
  for (size_t pad = n; pad < 10; ++pad) out[o++] = ' ';
  while (n > 0) out[o++] = digits[--n];
  memcpy(out + o, " kB", 4);
  return out;
}

char* format_listing_time(int64_t t, char* out, size_t out_size, DateMemo* memo) {
  // Files made together share their time: the last one is kept, as written.
  constexpr size_t kText = sizeof memo->listing_text;
  if (memo && memo->listing_text[0] != '\0' && t == memo->listing_time && out_size >= kText) {
    memcpy(out, memo->listing_text, kText);
    return out;
  }
  struct tm tm{};
  copy_string(out, "-", out_size);
  if (!pf::break_down(t, true, &tm)) return out;
  if (tm.tm_year + 1900 < 1000 || tm.tm_year + 1900 > 9999 || tm.tm_mon < 0 || tm.tm_mon > 11 ||
      out_size < kText) {
    strftime(out, out_size, "%d-%b-%Y %H:%M", &tm);
    return out;
  }
  // "DD-Mon-YYYY HH:MM"
  int year = tm.tm_year + 1900;
  char* p = out;
  *p++ = static_cast<char>('0' + tm.tm_mday / 10);
  *p++ = static_cast<char>('0' + tm.tm_mday % 10);
  *p++ = '-';
  memcpy(p, month_abbrev(tm.tm_mon), 3);
  p += 3;
  *p++ = '-';
  *p++ = static_cast<char>('0' + year / 1000);
  *p++ = static_cast<char>('0' + year / 100 % 10);
  *p++ = static_cast<char>('0' + year / 10 % 10);
  *p++ = static_cast<char>('0' + year % 10);
  *p++ = ' ';
  *p++ = static_cast<char>('0' + tm.tm_hour / 10);
  *p++ = static_cast<char>('0' + tm.tm_hour % 10);
  *p++ = ':';
  *p++ = static_cast<char>('0' + tm.tm_min / 10);
  *p++ = static_cast<char>('0' + tm.tm_min % 10);
  *p = '\0';
  if (memo) {
    memo->listing_time = t;
    memcpy(memo->listing_text, out, static_cast<size_t>(p - out) + 1);
  }
  return out;
}

DirStream* myopendir(const char* path) {
  if (!path || path[0] == '\0') {
    errno = EINVAL;
    return nullptr;
  }
  size_t len = strlen(path);
  const char* suffix = path[len - 1] == '/' || path[len - 1] == '\\' ? "*" : "/*";

  auto* dir = static_cast<DirStream*>(std::calloc(1, sizeof(DirStream)));
  char* pattern = static_cast<char*>(std::malloc(len + strlen(suffix) + 1));
  if (!dir || !pattern) {
    std::free(dir);
    std::free(pattern);
    errno = ENOMEM;
    return nullptr;
  }
  snprintf(pattern, len + strlen(suffix) + 1, "%s%s", path, suffix);

  dir->find_handle = pf::find_first(pattern, &dir->find_data);
  if (dir->find_handle == -1) {
    int saved = errno;
    std::free(pattern);
    std::free(dir);
    errno = saved;
    return nullptr;
  }
  dir->pattern = pattern;
  dir->entry_name = nullptr;
  return dir;
}

const char* myreaddir(DirStream* dir) {
  if (!dir || dir->find_handle == -1) {
    errno = EBADF;
    return nullptr;
  }
  // The first entry was found when the stream was opened.
  if (!dir->entry_name || pf::find_next(dir->find_handle, &dir->find_data) == 0) {
    dir->entry_name = dir->find_data.name;
    return dir->entry_name;
  }
  return nullptr;
}

int myclosedir(DirStream* dir) {
  int result = 0;
  if (!dir) {
    result = -1;
  } else {
    if (dir->find_handle == -1 || pf::find_close(dir->find_handle) != 0) result = -1;
    std::free(dir->pattern);
    std::free(dir);
  }
  if (result == -1) errno = EBADF;
  return result;
}

void release_listing(Connection* c) {
  if (DirStream* dir = c->resp.dirp) {
    // A listing cut short (the client went) is not kept.
    fs_cache::end_listing(dir->build, false);
    dir->build = nullptr;
    if (dir->kept)
      std::free(dir);
    else
      myclosedir(dir);
  }
  c->resp.dirp = nullptr;
  c->resp.held.reset();
}

namespace {

// A stream over the rows of a kept listing: no folder is opened.
DirStream* open_kept(const fs_cache::Listing* kept) {
  auto* dir = static_cast<DirStream*>(std::calloc(1, sizeof(DirStream)));
  if (!dir) return nullptr;
  dir->find_handle = -1;
  dir->kept = kept;
  return dir;
}

}  // namespace

Refusal start_listing(Connection* c) {
  if (strlen(c->req.uri.get()) > kMaxListedUri) return Refusal(ReplyKind::kUriTooLong);
  // Every row's link starts alike, and a kept listing is for one such start.
  char link_text[sizeof DirStream::link];
  Writer link{link_text, sizeof link_text};
  link.url(c->req.uri.get());
  link.add(separator_after(c->req.uri.get()));
  const char* folder = c->resp.dir_path.get();
  // A listing the file cache kept stands for the folder read again: any
  // change in it (its mode included) has dropped it. One being made is
  // begun before the folder is read, so that a change made meanwhile stops
  // it from being kept.
  fs_cache::Listing* kept = nullptr;
  fs_cache::ListingBuild* build = nullptr;
  if (fs_cache::active(files_of(c))) {
    kept = fs_cache::listing(files_of(c), folder, link_text, link.length());
    if (!kept && c->req.method != kHead) build = fs_cache::begin_listing(files_of(c), folder, link_text, link.length());
  }
  c->resp.dirp = kept ? open_kept(kept) : myopendir(folder);
  if (!c->resp.dirp) {
    int err = errno;
    fs_cache::end_listing(build, false);
    if (err == EACCES || err == EPERM)
      return Refusal(ReplyKind::kPermissionDenied);  // a folder the server may not read
    return Refusal(ReplyKind::kCannotOpenFolder);
  }
  c->resp.release = release_listing;
  DirStream* dir = c->resp.dirp;
  dir->build = build;
  dir->dates = &c->loop->dates;
  if (kept) c->resp.held = fs_cache::Hold(kept);
  dir->dir_path_len = static_cast<uint32_t>(strlen(folder));
  memcpy(dir->link, link_text, link.length());
  dir->link_len = static_cast<uint32_t>(link.length());
  if (!reserve_local(c)) return Refusal();

  size_t head = HeadOut(c->local.buf, kIoBufferSize, 200, "OK").header("Content-Type", "text/html").end();
  c->resp.header_length = static_cast<uint32_t>(head);  // the access log counts the page alone
  c->local.nread = c->resp.header_length;
  c->resp.status = 200;
  add_program_lines(c);
  head = c->resp.header_length;
  Writer w{c->local.buf + head, kIoBufferSize - head};
  if (c->req.method == kHead) {
    // A reply to HEAD carries no content (RFC 9110, 9.3.2).
    c->resp.complete = true;
  } else {
    w.add("<html><head><title>Index of ");
    w.html(c->req.uri.get());
    w.add("</title></head><body><h1>Index of ");
    w.html(c->req.uri.get());
    w.add("</h1><pre><table><tr><th align=\"left\">Name</th><th align=\"left\">&nbsp;&nbsp;Modified"
          "</th><th align=\"right\">Size</th></tr>");
    c->resp.fill = fill_listing;
    c->resp.ready = true;  // the next rows come without waiting
  }
  c->local.nread = static_cast<uint32_t>(head + w.length());
  // The request bytes are not needed any more.
  c->remote.nread = c->remote.nwritten = 0;
  c->resp.status = 200;
  return Refusal();
}

Refusal fill_listing(Connection* c) {
  TORNEL_ASSERT(c->resp.dirp != NULL);
  TORNEL_ASSERT(c->req.uri.get()[0] != '\0');
  DirStream* dir = c->resp.dirp;

  for (;;) {
    // Append what is left of the current row; a row cut at the end of
    // `local` goes on at the start of the next fill.
    uint32_t room = kIoBufferSize - c->local.nread;
    uint32_t n = dir->row_len - dir->row_sent;
    if (n > room) n = room;
    memcpy(c->local.buf + c->local.nread, dir->row + dir->row_sent, n);
    c->local.nread += n;
    dir->row_sent += n;
    if (c->local.nread == kIoBufferSize) return Refusal();

    if (dir->kept) {
      if (row_from_kept(dir, c->resp.dir_path.get())) continue;
    } else if (const char* name = myreaddir(dir)) {
      if (strcmp(name, ".") == 0 || strcmp(name, ".htpasswd") == 0) continue;
      row_from_folder(dir, name);
      continue;
    } else {
      // The end of the folder, or a failure to read on: only a whole
      // listing is kept.
      fs_cache::end_listing(dir->build, errno == ENOENT);
      dir->build = nullptr;
    }
    c->resp.complete = true;
    c->resp.fill = nullptr;
    c->resp.ready = false;
    return Refusal();
  }
}

}  // namespace tornel
