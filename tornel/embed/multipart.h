// multipart/form-data (RFC 7578, on the multipart syntax of RFC 2046,
// section 5.1.1) read as the bytes come, in pieces split anywhere: the
// boundary from the request's Content-Type, then each part's head and its
// data handed to a sink. Nothing but a part's head is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tornel {

// What a part's head says of it.
struct PartHead {
  std::string name;          // Content-Disposition's name
  std::string filename;      // its filename, as sent
  bool has_filename = false; // a file part (filename given, even empty)
  std::string content_type;  // the part's Content-Type
  bool has_type = false;
};

// Where the parts go. Each call returns 0 to go on; any other result
// stops the reading (feed returns kStopped).
class MultipartSink {
 public:
  virtual int part_begin(const PartHead& head) = 0;
  virtual int part_data(const char* data, size_t len) = 0;
  virtual int part_end() = 0;

 protected:
  ~MultipartSink() = default;
};

// The boundary of a Content-Type of multipart/form-data (media type and
// parameter names in any case, the value a token or a quoted string, 1 to
// 70 bytes with no CR, LF or NUL): true with *boundary set; false for any
// other type or one without such a boundary.
bool form_boundary(const char* content_type, std::string* boundary);

class MultipartReader {
 public:
  enum class Result : uint8_t {
    kMore,       // every byte was taken; the form goes on (or has ended: done())
    kMalformed,  // not the multipart syntax: a boundary line followed by other than its line end or
                 // "--", a part head that is not header lines or names no form-data field
    kHeadTooLong,  // a part's head longer than its bound
    kStopped,    // the sink said stop
  };

  MultipartReader(std::string boundary, size_t max_head);

  // Reads data[0, len): parts' heads and data go to the sink. Once
  // anything but kMore, the reader stays so and takes nothing more.
  Result feed(const char* data, size_t len, MultipartSink& sink);

  // The closing boundary has come (what follows it is ignored).
  bool done() const { return step_ == Step::kEpilogue; }

 private:
  enum class Step : uint8_t { kPreamble, kData, kAfterDelimiter, kDash, kPadding, kLineEnd, kHead, kEpilogue, kFailed };
  Result head_done(MultipartSink& sink);

  std::string delimiter_;  // CRLF "--" boundary
  size_t max_head_;
  Step step_ = Step::kPreamble;
  size_t matched_ = 2;     // delimiter bytes matched; the body's start counts as a line end
  std::string head_;
  Result failed_ = Result::kMore;
};

// Reads a part's header lines (without the empty line) into *head: false
// when they are not header lines or name no form-data field.
bool read_part_head(const std::string& lines, PartHead* head);

}  // namespace tornel
