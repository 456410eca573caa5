// Page templates: placeholders replaced by values that may come from a
// client, straight and through a template file.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "tornel/embed/template.h"
#include "tornel/tornel.h"

using namespace tornel;

namespace {

// The input is "text NUL placeholder NUL value"; missing parts take a
// usual form.
struct Parts {
  std::string text, placeholder = "$x", value = "v";
};

Parts split(const uint8_t* data, size_t size) {
  std::string all(reinterpret_cast<const char*>(data), size);
  Parts p;
  size_t a = all.find('\0');
  p.text = all.substr(0, a);
  if (a == std::string::npos) return p;
  size_t b = all.find('\0', a + 1);
  // The length leaves out both NULs: in "hi", NUL, "$n", NUL, "Bob", a is 2 and b is 5, so 2
  // characters are taken from index 3.
  p.placeholder = all.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  // Going through c_str ends the value at a further NUL, if the input has one.
  if (b != std::string::npos) p.value = all.substr(b + 1).c_str();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* root = fuzz::setup_once();
  Parts p = split(data, size);
  // One byte is kept for the terminator, which the copy below includes through size() + 1.
  if (p.text.size() >= kTemplateSize) p.text.resize(kTemplateSize - 1);

  // An empty placeholder skips only this direct call; the template file below still gets it.
  if (!p.placeholder.empty()) {
    auto buf = std::make_unique<char[]>(kTemplateSize);
    memcpy(buf.get(), p.text.c_str(), p.text.size() + 1);
    substitute(buf.get(), p.placeholder.c_str(), p.value.c_str());
    // The text is replaced in place, so its length must stay below the buffer size to leave room
    // for the NUL; the trap turns a breach into a crash the fuzzer reports.
    if (strlen(buf.get()) >= kTemplateSize) __builtin_trap();
  }

  std::string file = std::string(root) + "/template.html";
  FILE* fp = fopen(file.c_str(), "w");
  if (!fp) return 0;
  fwrite(p.text.data(), 1, p.text.size(), fp);
  fclose(fp);
  tornel::Connection* c = fuzz::new_connection();
  // The same value also goes to a fixed second placeholder, $y, and the null pointer ends the list
  // of pairs.
  int n = tornel_template(public_handle(c), "Content-Type: text/html\r\n", file.c_str(),
                          p.placeholder.c_str(), p.value.c_str(), "$y", p.value.c_str(), nullptr);
  if (n < 0 || static_cast<uint32_t>(n) >= kIoBufferSize) __builtin_trap();
  fuzz::release(c);
  remove(file.c_str());
  return 0;
}
