// Query strings and form bodies: their split into variables and the
// decoding of each value.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "tornel/core/text.h"
#include "tornel/tornel.h"

using namespace tornel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzz::text_of(data, size);

  // Decoding never lengthens a text, in place or into a copy.
  std::string copy = text;
  url_decode(copy.data(), copy.data());
  if (strlen(copy.c_str()) > text.size()) __builtin_trap();

  // Only the query and its table are used: one connection serves every
  // input, with the table gone as a new request finds it (it is made
  // when a variable is first asked for).
  static tornel::Connection* c = fuzz::new_connection();
  c->req.vars.reset();
  c->req.query.reset(strdup(text.c_str()));
  const char* first_name = c->req.query.get();
  std::string name(first_name, strcspn(first_name, "="));
  tornel_get_var(public_handle(c), name.c_str());
  tornel_get_var(public_handle(c), "a");
  tornel_get_var(public_handle(c), "");
  return 0;
}
