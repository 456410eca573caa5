// Page templates: a text file whose placeholders are replaced by values,
// answered as a whole "200 OK" response. The file's text is kept in memory
// and read again only when the file has changed, so a page costs one status
// call; the caller's handler decides what the values are.
#include "tornel/embed/template.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tornel/core/connection.h"
#include "tornel/core/fs_cache.h"
#include "tornel/core/log.h"
#include "tornel/core/text.h"
#include "tornel/http/reply.h"
#include "tornel/platform/platform.h"
#include "tornel/tornel.h"

namespace pf = tornel::platform;

namespace tornel {

namespace {

// A program has a few templates; more names than this take turns.
constexpr size_t kKeptTemplates = 16;

struct KeptTemplate {
  std::string name;     // the file name as the caller gave it; empty: slot free
  pf::FileInfo status;  // the file's status taken before it was read
  int64_t read_at = 0;  // the second in which that status was taken
  uint64_t last_use = 0;
  std::string text;     // the file's text up to its first NUL
  // Where the placeholder of the first pair last asked for occurs in text
  // (offsets, left to right, not overlapping): a page asked for again is put
  // together from the kept pieces without searching. Empty placeholder: not
  // looked for yet.
  std::string placeholder;
  std::vector<uint32_t> hits;
};

}  // namespace

// A loop's kept templates: a program has a few; more names than this take
// turns.
struct TemplateCache {
  KeptTemplate kept[kKeptTemplates];
  uint64_t use_count = 0;
};

namespace {

static_assert(kTemplateSize == kIoBufferSize, "the loop's work areas hold a template");

void free_cache(TemplateCache* cache) { std::unique_ptr<TemplateCache> gone(cache); }

// The loop's kept templates, made at the first page; null when no memory
// can be had for them (the page is read each time then), and for a handler
// on the pool: the loop's thread may use them meanwhile.
TemplateCache* cache_of(const Connection* c) {
  if (c->flags & kOnPool) return nullptr;
  Part<TemplateCache>& part = c->loop->templates;
  if (!part.get()) {
    try {
      part.set(std::make_unique<TemplateCache>().release(), free_cache);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return part.get();
}

// The loop's areas, or on the pool its thread's.
TemplateAreas* areas_of(const Connection* c) {
  return (c->flags & kOnPool) ? c->resp.pool_areas : &scratch_of(c).templates;
}

bool same_file(const pf::FileInfo& a, const pf::FileInfo& b) {
  return a.size == b.size && a.mtime == b.mtime && a.mtime_nsec == b.mtime_nsec && a.inode == b.inode &&
         a.device == b.device;
}

KeptTemplate* find_kept(TemplateCache* cache, const char* name) {
  if (!cache) return nullptr;
  for (KeptTemplate& k : cache->kept)
    if (!k.name.empty() && k.name == name) return &k;
  return nullptr;
}

void forget(KeptTemplate* k) {
  if (!k) return;
  k->name.clear();
  k->text.clear();
  k->placeholder.clear();
  k->hits.clear();
}

// The free slot, or else the one used longest ago.
KeptTemplate* slot_for_new(TemplateCache* cache) {
  KeptTemplate* oldest = &cache->kept[0];
  for (KeptTemplate& k : cache->kept) {
    if (k.name.empty()) return &k;
    if (k.last_use < oldest->last_use) oldest = &k;
  }
  return oldest;
}

// The text of file_name, read now or kept from an earlier request: *len
// bytes at the result, no NUL among them, a NUL after them. *kept is its
// record, or null when it could not be kept. Null, after the debug message,
// when the file cannot be opened or gives nothing to read.
const char* template_text(const Connection* c, const char* file_name, size_t* len, KeptTemplate** kept) {
  *kept = nullptr;
  TemplateCache* cache = cache_of(c);
  KeptTemplate* k = find_kept(cache, file_name);
  int64_t now = pf::now_seconds();
  pf::FileInfo status;
  // The file cache is the loop's: a handler on the pool asks the system.
  int looked = (c->flags & kOnPool) ? pf::stat_file(file_name, &status) : fs_cache::stat(files_of(c), file_name, &status);
  if (looked != 0) {
    int err = errno;
    forget(k);
    logmsg(c, kDebugLevel, "%s: fopen(%s): %s", "tornl_template", file_name, pf::error_text(err));
    return nullptr;
  }
  // A file changed twice within one tick of the file system's clock keeps
  // its time and may keep its size; a text read in the second its file was
  // written is therefore not trusted, and read again, until that second has
  // passed.
  if (k && same_file(k->status, status) && status.mtime < k->read_at) {
    k->last_use = ++cache->use_count;
    *len = k->text.size();
    *kept = k;
    return k->text.c_str();
  }

  // Binary: the page goes out as its bytes are, on a system whose text
  // mode would drop a '\r' before each '\n' as well.
  FILE* fp = fopen(file_name, "rb");
  if (!fp) {
    int err = errno;
    forget(k);
    logmsg(c, kDebugLevel, "%s: fopen(%s): %s", "tornl_template", file_name, pf::error_text(err));
    return nullptr;
  }
  char* text = areas_of(c)->text;
  size_t n = fread(text, 1, kTemplateSize - 1, fp);
  if (n == 0) {
    logmsg(c, kDebugLevel, "%s: fread(%s): %s", "tornel_template", file_name, pf::error_text(errno));
    fclose(fp);
    forget(k);
    return nullptr;
  }
  fclose(fp);
  // The page is a NUL-terminated text: a NUL in the file ends it.
  text[n] = '\0';
  *len = strlen(text);

  // The status was taken before the read: a change made meanwhile gives the
  // next request another status, and the file is read again.
  if (!cache) return text;
  if (!k) k = slot_for_new(cache);
  try {
    forget(k);
    k->name = file_name;
    k->text.assign(text, *len);
    k->status = status;
    k->read_at = now;
    k->last_use = ++cache->use_count;
    *kept = k;
    return k->text.c_str();
  } catch (const std::bad_alloc&) {
    forget(k);  // served from the read above, kept next time
  }
  return text;
}

// Finds where placeholder occurs in the kept text, once per text and
// placeholder. False when the places could not be kept.
bool find_hits(KeptTemplate* k, const char* placeholder) {
  if (k->placeholder == placeholder) return true;
  const size_t plen = strlen(placeholder);
  try {
    k->placeholder.clear();
    k->hits.clear();
    const char* text = k->text.c_str();
    for (const char* hit = strstr(text, placeholder); hit; hit = strstr(hit + plen, placeholder))
      k->hits.push_back(static_cast<uint32_t>(hit - text));
    k->placeholder = placeholder;
    return true;
  } catch (const std::bad_alloc&) {
    k->placeholder.clear();
    k->hits.clear();
    return false;
  }
}

// substitute_into on the kept text through its found places: the pieces
// and values in the order a search would give them, by the same rule (what
// would not fit is dropped whole). Returns out's length; out is terminated.
size_t substitute_kept(const KeptTemplate* k, const char* value, char* out) {
  const size_t plen = k->placeholder.size(), vlen = strlen(value);
  size_t out_len = 0;
  auto append = [&](const char* piece, size_t n) {
    if (out_len + n <= kTemplateSize - 1) {
      memcpy(out + out_len, piece, n);
      out_len += n;
    }
  };
  const char* text = k->text.data();
  size_t at = 0;
  for (uint32_t hit : k->hits) {
    append(text + at, hit - at);
    append(value, vlen);
    at = hit + plen;
  }
  if (at < k->text.size()) append(text + at, k->text.size() - at);
  out[out_len] = '\0';
  return out_len;
}

}  // namespace

size_t substitute_into(const char* text, size_t len, const char* placeholder, const char* value, char* out) {
  size_t out_len = 0;
  const size_t plen = strlen(placeholder), vlen = strlen(value);
  auto append = [&](const char* piece, size_t n) {
    if (out_len + n <= kTemplateSize - 1) {
      memcpy(out + out_len, piece, n);
      out_len += n;
    }
  };
  const char* src = text;
  const char* end = text + len;
  while (src < end) {
    const char* hit = strstr(src, placeholder);
    if (hit) {
      append(src, static_cast<size_t>(hit - src));
      append(value, vlen);
      src = hit + plen;
    } else {
      append(src, static_cast<size_t>(end - src));
      src = end;
    }
  }
  out[out_len] = '\0';
  return out_len;
}

void substitute(char* text, const char* placeholder, const char* value) {
  auto out = std::make_unique_for_overwrite<char[]>(kTemplateSize);
  size_t n = substitute_into(text, strlen(text), placeholder, value, out.get());
  memcpy(text, out.get(), n + 1);
}

extern "C" int tornel_template(::Connection* handle, const char* header, const char* file_name,
                               ...) {
  Connection* c = record_of(handle);
  size_t len = 0;
  KeptTemplate* kept = nullptr;
  const char* page = template_text(c, file_name, &len, &kept);
  if (!page) return 0;

  if (!reserve_local(c)) return 0;
  HeadOut out(c->local.buf, kIoBufferSize, 200, "OK");
  const size_t head = out.lines(header).end();

  // Each pair reads the page as the pair before it left it and writes the
  // other work area; the kept text itself is never written. The last pair
  // writes the response's content in place when nothing can be dropped or
  // cut on the way: the text with every occurrence replaced fits.
  char (&work)[2][kIoBufferSize] = areas_of(c)->work;
  int next = 0;
  va_list ap;
  va_start(ap, file_name);
  const char* placeholder = va_arg(ap, const char*);
  while (placeholder) {
    const char* value = va_arg(ap, const char*);
    if (!value) break;
    // A non-null value is followed by at least the list's closing null.
    const char* following = va_arg(ap, const char*);
    if (placeholder[0] != '\0') {
      if (kept && page == kept->text.c_str() && find_hits(kept, placeholder)) {
        if (!following && kept->text.size() + kept->hits.size() * strlen(value) <= kIoBufferSize - 1 - head) {
          va_end(ap);
          return static_cast<int>(head + substitute_kept(kept, value, c->local.buf + head));
        }
        len = substitute_kept(kept, value, work[next]);
      } else {
        len = substitute_into(page, len, placeholder, value, work[next]);
      }
      page = work[next];
      next ^= 1;
    }
    placeholder = following;
  }
  va_end(ap);
  return static_cast<int>(out.add(page, len).length());
}

}  // namespace tornel
