// Content codings: the reading of Accept-Encoding, the options that say
// which answers are coded, and the encoders of the libraries this build
// found.
#include "tornel/http/compress.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "tornel/core/connection.h"
#include "tornel/core/options.h"
#include "tornel/core/text.h"
#include "tornel/http/header_line.h"

#ifdef TORNEL_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef TORNEL_HAVE_BROTLI
#include <brotli/encode.h>
#endif

namespace tornel {

namespace {

// A qvalue (RFC 9110, 12.4.2): "0" or "1" with up to three decimals, 1 at
// most. -1 when the text is none.
int read_qvalue(const char* p, const char* end) {
  if (p == end || (*p != '0' && *p != '1')) return -1;
  int whole = *p++ - '0';
  int thousandths = 0, scale = 100;
  if (p < end && *p == '.') {
    ++p;
    for (int digits = 0; p < end && *p >= '0' && *p <= '9'; ++p, ++digits) {
      if (digits == 3) return -1;
      thousandths += (*p - '0') * scale;
      scale /= 10;
    }
  }
  if (p != end || (whole == 1 && thousandths != 0)) return -1;
  return whole * 1000 + thousandths;
}

const char* skip_blanks(const char* p, const char* end) {
  while (p < end && is_blank(*p)) ++p;
  return p;
}

const char* trim_end(const char* start, const char* p) {
  while (p > start && is_blank(p[-1])) --p;
  return p;
}

// The header lines of the request being answered (NUL-terminated): the
// copy a gathered body left, else where they lie in `remote`.
const char* request_lines(const Connection* c) {
  if (c->req.head_copy) return c->req.head_copy.get();
  if (!c->remote.buf || c->req.reqlen <= 0) return "";
  return c->remote.buf + c->req.headers_at;
}

}  // namespace

unsigned built_codings() {
  unsigned mask = 0;
#ifdef TORNEL_HAVE_ZLIB
  mask |= coding_bit(Coding::kGzip) | coding_bit(Coding::kDeflate);
#endif
#ifdef TORNEL_HAVE_BROTLI
  mask |= coding_bit(Coding::kBrotli);
#endif
  return mask;
}

const char* coding_name(Coding k) {
  switch (k) {
    case Coding::kGzip:
      return "gzip";
    case Coding::kDeflate:
      return "deflate";
    case Coding::kBrotli:
      return "br";
    default:
      return "identity";
  }
}

void AcceptEncoding::read(const char* value, size_t len) {
  present = true;
  const char* end = value + len;
  for (const char* p = value; p < end;) {
    p = skip_blanks(p, end);
    const char* element = p;
    while (p < end && *p != ',') ++p;
    const char* element_end = trim_end(element, p);
    if (p < end) ++p;  // the comma
    if (element == element_end) continue;

    const char* semi = static_cast<const char*>(memchr(element, ';', static_cast<size_t>(element_end - element)));
    const char* name_end = trim_end(element, semi ? semi : element_end);
    size_t n = static_cast<size_t>(name_end - element);
    int q = 1000;
    if (semi) {
      // The one parameter a coding takes: "q=" (any case) and a qvalue.
      const char* w = skip_blanks(semi + 1, element_end);
      if (element_end - w < 2 || (w[0] != 'q' && w[0] != 'Q') || w[1] != '=') continue;
      q = read_qvalue(w + 2, element_end);
      if (q < 0) continue;
    }
    int16_t* slot = nullptr;
    if (n == 1 && element[0] == '*')
      slot = &any;
    else if ((n == 4 && ncasecmp(element, "gzip", 4) == 0) || (n == 6 && ncasecmp(element, "x-gzip", 6) == 0))
      slot = &weight[static_cast<int>(Coding::kGzip)];  // x-gzip is gzip (RFC 9110, 8.4.1.3)
    else if (n == 7 && ncasecmp(element, "deflate", 7) == 0)
      slot = &weight[static_cast<int>(Coding::kDeflate)];
    else if (n == 2 && ncasecmp(element, "br", 2) == 0)
      slot = &weight[static_cast<int>(Coding::kBrotli)];
    else if (n == 8 && ncasecmp(element, "identity", 8) == 0)
      slot = &weight[static_cast<int>(Coding::kIdentity)];
    // A coding named twice keeps the weight it was last given.
    if (slot) *slot = static_cast<int16_t>(q);
  }
}

int AcceptEncoding::weight_of(Coding k) const {
  int own = weight[static_cast<int>(k)];
  if (own >= 0) return own;
  if (any >= 0) return any;
  return k == Coding::kIdentity ? 1000 : 0;
}

Coding AcceptEncoding::choose(unsigned offered) const {
  if (!present) return Coding::kIdentity;
  static constexpr Coding kOrder[] = {Coding::kBrotli, Coding::kGzip, Coding::kDeflate};
  Coding best = Coding::kIdentity;
  int best_weight = 0;
  for (Coding k : kOrder) {
    if (!(offered & coding_bit(k))) continue;
    int w = weight_of(k);
    if (w > best_weight) {
      best = k;
      best_weight = w;
    }
  }
  if (best == Coding::kIdentity) return best;
  // Identity named (or "*" given) with a greater weight is what the
  // client would rather have; not named, it is only the fallback.
  bool identity_named = weight[static_cast<int>(Coding::kIdentity)] >= 0 || any >= 0;
  if (identity_named && weight_of(Coding::kIdentity) > best_weight) return Coding::kIdentity;
  return best;
}

AcceptEncoding accepted_codings(const Connection* c) {
  AcceptEncoding a;
  for (const char* line = request_lines(c); !at_empty_line(line);) {
    HeaderLine h;
    line = read_header_line(line, nullptr, &h);
    if (h.value && h.name_len == 15 && same_folded(h.name, "Accept-Encoding")) a.read(h.value, h.value_len);
  }
  return a;
}

bool type_listed(const char* list, const char* type, size_t len) {
  if (!list) return false;
  const char* semi = static_cast<const char*>(memchr(type, ';', len));
  const char* type_end = trim_end(type, semi ? semi : type + len);
  type = skip_blanks(type, type_end);
  size_t n = static_cast<size_t>(type_end - type);
  const char* slash = static_cast<const char*>(memchr(type, '/', n));
  for (const char* p = list; *p != '\0';) {
    const char* end = strchr(p, ',');
    if (!end) end = p + strlen(p);
    const char* entry = skip_blanks(p, end);
    const char* entry_end = trim_end(entry, end);
    size_t m = static_cast<size_t>(entry_end - entry);
    p = *end == ',' ? end + 1 : end;
    if (m == n && ncasecmp(entry, type, n) == 0) return true;
    // "major/*": every type of that major type.
    if (slash && m >= 2 && entry[m - 2] == '/' && entry[m - 1] == '*' &&
        static_cast<size_t>(slash - type) == m - 2 && ncasecmp(entry, type, m - 2) == 0)
      return true;
  }
  return false;
}

unsigned answer_codings(const Connection* c, const char* type, size_t len, uint64_t length) {
  if (!opt_int(c, kCompression)) return 0;
  if (length != kUnknownLength && length < static_cast<uint64_t>(opt_int(c, kCompressMinSize) > 0 ? opt_int(c, kCompressMinSize) : 0))
    return 0;
  if (!type || !type_listed(opt_text(c, kCompressTypes), type, len)) return 0;
  // An answer that qualifies says that it varies even from a build with no
  // coding: a cache must not hand it to clients of another build's server.
  return built_codings() | coding_bit(Coding::kIdentity);
}

size_t coding_lines(Coding k, char* out) {
  size_t n = 0;
  if (k != Coding::kIdentity) {
    static const char kHead[] = "Content-Encoding: ";
    const char* name = coding_name(k);
    memcpy(out, kHead, sizeof kHead - 1);
    n = sizeof kHead - 1;
    size_t m = strlen(name);
    memcpy(out + n, name, m);
    n += m;
    memcpy(out + n, "\r\n", 2);
    n += 2;
  }
  memcpy(out + n, kVaryLine, sizeof kVaryLine);  // with its NUL
  return n + sizeof kVaryLine - 1;
}

// ---- The encoder -----------------------------------------------------------

namespace {
// zlib at level 1 and brotli at quality 1: answers coded on the fly are
// coded on every request, so the cheapest levels, which already make text
// and JSON several times smaller; a file worth more is precompressed once
// (a.js.br, a.js.gz beside it).
constexpr int kZlibLevel = 1;
constexpr int kBrotliQuality = 1;
// Brotli's window: 256 KiB, so that a connection's encoder stays small.
constexpr int kBrotliWindowBits = 18;
}  // namespace

Encoder::~Encoder() {
#ifdef TORNEL_HAVE_ZLIB
  if (state_ && (coding_ == Coding::kGzip || coding_ == Coding::kDeflate)) {
    auto* z = static_cast<z_stream*>(state_);
    deflateEnd(z);
    std::free(z);
  }
#endif
#ifdef TORNEL_HAVE_BROTLI
  if (state_ && coding_ == Coding::kBrotli) BrotliEncoderDestroyInstance(static_cast<BrotliEncoderState*>(state_));
#endif
  std::free(out_);
}

bool Encoder::start(Coding k, uint64_t size_hint) {
  if (state_ || !(built_codings() & coding_bit(k)) || k == Coding::kIdentity) return false;
  (void)size_hint;
#ifdef TORNEL_HAVE_ZLIB
  if (k == Coding::kGzip || k == Coding::kDeflate) {
    auto* z = static_cast<z_stream*>(std::calloc(1, sizeof(z_stream)));
    if (!z) return false;
    // 15 window bits: the zlib format, which is what "deflate" names (RFC
    // 9110, 8.4.1.2); 16 more: the gzip format.
    int bits = k == Coding::kGzip ? 15 + 16 : 15;
    if (deflateInit2(z, kZlibLevel, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      std::free(z);
      return false;
    }
    state_ = z;
  }
#endif
#ifdef TORNEL_HAVE_BROTLI
  if (k == Coding::kBrotli) {
    BrotliEncoderState* b = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    if (!b) return false;
    BrotliEncoderSetParameter(b, BROTLI_PARAM_QUALITY, kBrotliQuality);
    BrotliEncoderSetParameter(b, BROTLI_PARAM_LGWIN, kBrotliWindowBits);
    if (size_hint != 0 && size_hint < (1u << 30))
      BrotliEncoderSetParameter(b, BROTLI_PARAM_SIZE_HINT, static_cast<uint32_t>(size_hint));
    state_ = b;
  }
#endif
  coding_ = k;
  return state_ != nullptr;
}

// Makes room for at least `want` more bytes after out_len_.
bool Encoder::room(size_t want) {
  if (out_at_ == out_len_) out_at_ = out_len_ = 0;
  if (out_cap_ - out_len_ >= want) return true;
  if (out_at_ != 0) {
    memmove(out_, out_ + out_at_, out_len_ - out_at_);
    out_len_ -= out_at_;
    out_at_ = 0;
    if (out_cap_ - out_len_ >= want) return true;
  }
  size_t cap = out_cap_ ? out_cap_ : 16384;
  while (cap - out_len_ < want) cap *= 2;
  char* grown = static_cast<char*>(std::realloc(out_, cap));
  if (!grown) return false;
  out_ = grown;
  out_cap_ = cap;
  return true;
}

bool Encoder::put(const char* in, size_t n, Mode mode) {
  if (!state_ || ended_) return false;
#ifdef TORNEL_HAVE_ZLIB
  if (coding_ == Coding::kGzip || coding_ == Coding::kDeflate) {
    auto* z = static_cast<z_stream*>(state_);
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    z->avail_in = static_cast<uInt>(n);
    int flush = mode == kEnd ? Z_FINISH : mode == kFlush ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    for (;;) {
      if (!room(deflateBound(z, z->avail_in) + 64)) return false;
      z->next_out = reinterpret_cast<Bytef*>(out_ + out_len_);
      z->avail_out = static_cast<uInt>(out_cap_ - out_len_);
      int r = deflate(z, flush);
      out_len_ = out_cap_ - z->avail_out;
      if (r == Z_STREAM_END) {
        ended_ = true;
        return true;
      }
      if (r != Z_OK && r != Z_BUF_ERROR) return false;
      // All taken and, for a flush, all given: the output had room left.
      if (z->avail_in == 0 && z->avail_out != 0 && flush != Z_FINISH) return true;
    }
  }
#endif
#ifdef TORNEL_HAVE_BROTLI
  if (coding_ == Coding::kBrotli) {
    auto* b = static_cast<BrotliEncoderState*>(state_);
    const auto* next_in = reinterpret_cast<const uint8_t*>(in);
    size_t avail_in = n;
    BrotliEncoderOperation op = mode == kEnd     ? BROTLI_OPERATION_FINISH
                                : mode == kFlush ? BROTLI_OPERATION_FLUSH
                                                 : BROTLI_OPERATION_PROCESS;
    for (;;) {
      if (!room(BrotliEncoderMaxCompressedSize(avail_in) + 64)) return false;
      auto* next_out = reinterpret_cast<uint8_t*>(out_ + out_len_);
      size_t avail_out = out_cap_ - out_len_;
      if (!BrotliEncoderCompressStream(b, op, &avail_in, &next_in, &avail_out, &next_out, nullptr)) return false;
      out_len_ = out_cap_ - avail_out;
      if (BrotliEncoderHasMoreOutput(b)) continue;
      if (op == BROTLI_OPERATION_FINISH) {
        if (BrotliEncoderIsFinished(b)) {
          ended_ = true;
          return true;
        }
        continue;
      }
      if (avail_in == 0) return true;
    }
  }
#endif
  (void)in;
  (void)n;
  (void)mode;
  return false;
}

void Encoder::take(size_t n) {
  out_at_ += n < pending_size() ? n : pending_size();
  if (out_at_ == out_len_) out_at_ = out_len_ = 0;
}

CodedBody* new_coded_body(Coding k, uint64_t size_hint, bool chunked) {
  auto* b = static_cast<CodedBody*>(std::malloc(sizeof(CodedBody)));
  if (!b) return nullptr;
  ::new (static_cast<void*>(b)) CodedBody;
  b->chunked = chunked;
  if (!b->encoder.start(k, size_hint)) {
    free_coded_body(b);
    return nullptr;
  }
  return b;
}

void free_coded_body(CodedBody* b) {
  if (!b) return;
  b->~CodedBody();
  std::free(b);
}

uint32_t give_coded(CodedBody* b, char* out, uint32_t room) {
  // A chunk's size line is at most "ffff\r\n" (no chunk is larger than
  // `local`), its data then ends in CRLF; the last chunk is "0\r\n\r\n".
  constexpr uint32_t kChunkHead = 6, kChunkTail = 2;
  static constexpr char kLastChunk[] = "0\r\n\r\n";
  constexpr uint32_t kLastChunkLen = sizeof kLastChunk - 1;
  uint32_t written = 0;
  size_t pending = b->encoder.pending_size();
  if (pending != 0) {
    if (!b->chunked) {
      uint32_t n = pending < room ? static_cast<uint32_t>(pending) : room;
      memcpy(out, b->encoder.pending(), n);
      b->encoder.take(n);
      written = n;
    } else if (room > kChunkHead + kChunkTail) {
      uint32_t most = room - kChunkHead - kChunkTail;
      if (most > 0xffff) most = 0xffff;
      uint32_t n = pending < most ? static_cast<uint32_t>(pending) : most;
      static const char kHex[] = "0123456789abcdef";
      uint32_t digits = 0;
      for (uint32_t v = n; v != 0; v >>= 4) ++digits;
      for (uint32_t i = 0; i < digits; ++i) out[digits - 1 - i] = kHex[(n >> (4 * i)) & 15];
      memcpy(out + digits, "\r\n", 2);
      memcpy(out + digits + 2, b->encoder.pending(), n);
      memcpy(out + digits + 2 + n, "\r\n", 2);
      b->encoder.take(n);
      written = digits + 2 + n + kChunkTail;
    }
  }
  if (b->encoder.ended() && b->encoder.pending_size() == 0 && !b->last_given) {
    if (!b->chunked) {
      b->last_given = true;
    } else if (room - written >= kLastChunkLen) {
      memcpy(out + written, kLastChunk, kLastChunkLen);
      written += kLastChunkLen;
      b->last_given = true;
    }
  }
  return written;
}

}  // namespace tornel
