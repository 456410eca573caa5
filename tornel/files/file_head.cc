// A few sets of file head lines, each kept with the three values it was
// made from: the same values always give the same bytes, so a set needs no
// other reason to go than room for a newer one.
#include "tornel/files/file_head.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "tornel/core/date.h"
#include "tornel/core/server.h"
#include "tornel/core/text.h"

namespace tornel {

namespace {

struct HeadLines {
  int64_t mtime = 0;
  uint64_t length = 0;
  std::string type;
  std::string text;  // empty while unused
};

// A handful of files that take turns (a page and its images) each keep
// theirs.
constexpr int kSlots = 8;

}  // namespace

// A loop's kept sets.
struct FileHeads {
  HeadLines slots[kSlots];
  int next_slot = 0;
};

namespace {

void free_heads(FileHeads* heads) { std::unique_ptr<FileHeads> gone(heads); }

}  // namespace

std::string_view file_head_lines(Loop& loop, int64_t mtime, const char* type, uint64_t length) {
  if (!loop.file_heads.get()) {
    try {
      loop.file_heads.set(std::make_unique<FileHeads>().release(), free_heads);
    } catch (const std::bad_alloc&) {
      return {};  // the caller writes the lines itself
    }
  }
  FileHeads& heads = *loop.file_heads.get();
  for (const HeadLines& h : heads.slots)
    if (!h.text.empty() && h.mtime == mtime && h.length == length && h.type == type) return h.text;
  HeadLines& h = heads.slots[heads.next_slot];
  heads.next_slot = (heads.next_slot + 1) % kSlots;
  char modified[64];
  format_http_date(mtime, modified, sizeof modified, &loop.dates);
  // The pieces in the order and form of the head writer's header lines.
  char buf[512];
  TextOut out(buf, sizeof buf);
  out.add("Last-Modified").add(": ").add(modified).add("\r\n");
  out.add("Content-Type").add(": ").add(type).add("\r\n");
  out.add("Content-Length").add(": ").add_uint(length).add("\r\n");
  h.text.clear();  // while it is being made the slot counts as unused
  try {
    h.type = type;
    h.text.assign(buf, out.length());
  } catch (const std::bad_alloc&) {
    h.text.clear();
    return {};  // the caller writes the lines itself
  }
  h.mtime = mtime;
  h.length = length;
  return h.text;
}

}  // namespace tornel
