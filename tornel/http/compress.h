// Content codings of answers (RFC 9110, 8.4.1): which one a client
// accepts (Accept-Encoding, 12.5.3), whether an answer qualifies, and an
// encoder that codes a body whole or piece by piece. Where the coded bytes
// go (a file's fill, a stream's, a framed answer) is the callers' to say.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tornel {

struct Connection;

enum class Coding : uint8_t { kIdentity = 0, kGzip = 1, kDeflate = 2, kBrotli = 3 };
inline constexpr unsigned coding_bit(Coding k) { return 1u << static_cast<unsigned>(k); }

// The codings this build can make: gzip and deflate with zlib, brotli with
// libbrotlienc, each where the build found it (0 without either).
unsigned built_codings();

// The coding's name in Content-Encoding: "gzip", "deflate", "br"
// ("identity" for none).
const char* coding_name(Coding k);

// What a request's Accept-Encoding lines say: each coding's weight in
// thousandths (q=0.5 is 500), -1 where the coding is not named.
struct AcceptEncoding {
  int16_t weight[4] = {-1, -1, -1, -1};  // by Coding, identity included
  int16_t any = -1;                       // "*": every coding not named
  bool present = false;                   // a line was read (an empty one too)

  // Reads one line's value (len bytes); a request's lines add up. An
  // element whose weight is no qvalue is passed over.
  void read(const char* value, size_t len);
  // The weight the client gives k: its own, else "*"'s, else 0 (not
  // acceptable; identity is acceptable unless refused, as 1000).
  int weight_of(Coding k) const;
  // The coding to answer in among `offered` (a mask of coding_bit): the
  // accepted one of the greatest weight, br before gzip before deflate
  // when two weigh the same; identity when the request has no
  // Accept-Encoding, when none offered is accepted, or when the client
  // weighs identity (by its own name or by "*") above them.
  Coding choose(unsigned offered) const;
};

// Reads the Accept-Encoding lines of the request c answers.
AcceptEncoding accepted_codings(const Connection* c);

// Whether the list (comma-separated media types; "text/*" takes every
// text type) holds the type of a Content-Type value (len bytes; its
// parameters, "; charset=...", do not count), in any case.
bool type_listed(const char* list, const char* type, size_t len);

// What an answer of Content-Type `type` (len bytes) and body length
// `length` (kUnknownLength for a stream's) may be coded in, by the
// server's options: 0 when it goes as it is in every case (compression
// off, a type not listed, a body below compress_min_size); else a mask of
// the built codings, and the answer says "Vary: Accept-Encoding" whatever
// the client accepts.
inline constexpr uint64_t kUnknownLength = UINT64_MAX;
unsigned answer_codings(const Connection* c, const char* type, size_t len, uint64_t length);

// The lines an answer that could have been coded adds to its head: the
// Content-Encoding line when coded in k, and the Vary line.
inline constexpr const char kVaryLine[] = "Vary: Accept-Encoding\r\n";
// "Content-Encoding: NAME\r\nVary: Accept-Encoding\r\n" into out (at
// least 64 bytes); its length. Identity gives the Vary line alone.
size_t coding_lines(Coding k, char* out);

// Codes a body as it comes. Each put() codes its bytes; a flush makes all
// put so far decodable from what was made (a stream's piece arrives at
// once), the end finishes the coded body. What is made waits until taken.
class Encoder {
 public:
  enum Mode { kMore, kFlush, kEnd };
  Encoder() = default;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder();
  // Starts coding in k (one of built_codings()); size_hint is the body's
  // length when known, else 0. False when k is not built or memory runs
  // out.
  bool start(Coding k, uint64_t size_hint);
  // Codes n bytes. False on failure (memory); after kEnd no more may come.
  bool put(const char* in, size_t n, Mode mode);
  const char* pending() const { return out_ + out_at_; }
  size_t pending_size() const { return out_len_ - out_at_; }
  void take(size_t n);
  bool ended() const { return ended_; }

 private:
  bool room(size_t want);
  Coding coding_ = Coding::kIdentity;
  void* state_ = nullptr;  // zlib's z_stream or brotli's encoder
  char* out_ = nullptr;    // made bytes: [out_at_, out_len_) not yet taken
  size_t out_at_ = 0, out_len_ = 0, out_cap_ = 0;
  bool ended_ = false;
};

// A body coded on its way out: its encoder, an area its source's bytes are
// put in before they are coded, and where its giving out stands.
struct CodedBody {
  static constexpr size_t kPiece = 16384;
  Encoder encoder;
  bool chunked = false;      // given out as chunks of the HTTP/1.1 framing
  bool last_given = false;   // the last chunk (or, not chunked, the end) is out
  char in[kPiece];
};

// Makes a body record coded in k; null when it cannot be (memory).
CodedBody* new_coded_body(Coding k, uint64_t size_hint, bool chunked);
void free_coded_body(CodedBody* b);

// Writes into out (room bytes) what b's encoder holds, as one chunk when
// chunked; once the encoder has ended and all it made is out, the last
// chunk too (chunked), and last_given is set. Returns the bytes written
// (0 when room is too small for a chunk).
uint32_t give_coded(CodedBody* b, char* out, uint32_t room);

}  // namespace tornel
