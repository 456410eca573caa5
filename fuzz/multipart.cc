// multipart/form-data bodies: the reader fed the input whole and in pieces
// (their sizes taken from the input's first byte) must hear the same parts,
// heads and data alike, and come to the same end; and every part's data
// must be bytes of the input, none of the delimiter's.
#include <cstdint>
#include <string>

#include "tornel/embed/multipart.h"

using namespace tornel;

namespace {

// What the reader said, as one text.
struct Heard final : MultipartSink {
  std::string text;
  size_t data_bytes = 0;
  int part_begin(const PartHead& h) override {
    text += "\n[" + h.name + "|" + (h.has_filename ? h.filename : "-") + "|" + (h.has_type ? h.content_type : "-") +
            "]";
    return 0;
  }
  int part_data(const char* data, size_t len) override {
    if (len == 0) __builtin_trap();  // an empty piece is no piece
    text.append(data, len);
    data_bytes += len;
    return 0;
  }
  int part_end() override {
    text += "\n[end]";
    return 0;
  }
};

struct Outcome {
  std::string heard;
  MultipartReader::Result result;
  bool done;
  size_t data_bytes;
};

Outcome read(const std::string& boundary, const std::string& body, size_t step) {
  MultipartReader reader(boundary, 256);
  Heard h;
  MultipartReader::Result r = MultipartReader::Result::kMore;
  for (size_t at = 0; at < body.size() && r == MultipartReader::Result::kMore;) {
    size_t n = step == 0 ? body.size() - at : std::min(step, body.size() - at);
    r = reader.feed(body.data() + at, n, h);
    at += n;
  }
  return {h.text, r, reader.done(), h.data_bytes};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t step = 1 + data[0] % 13;
  // A boundary of 1 to 16 bytes from the input, the rest the body; or the
  // usual one.
  size_t blen = data[1] % 17;
  std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string boundary = "bound";
  if (blen > 0 && blen <= rest.size()) {
    std::string type = "multipart/form-data; boundary=\"" + rest.substr(0, blen) + "\"";
    rest.erase(0, blen);
    if (!form_boundary(type.c_str(), &boundary)) boundary = "bound";
  }
  Outcome whole = read(boundary, rest, 0);
  Outcome pieces = read(boundary, rest, step);
  if (whole.heard != pieces.heard || whole.result != pieces.result || whole.done != pieces.done) __builtin_trap();
  // A part's data is never longer than the body that carried it.
  if (whole.data_bytes > rest.size()) __builtin_trap();
  return 0;
}
