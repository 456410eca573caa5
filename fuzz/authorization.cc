// The Authorization header as a client sends it: its fields, their check
// against a stored secret, the nonce and the URI it names.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "tornel/auth/digest.h"

using namespace tornel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setup_once();
  // Only the header and the method are read: one connection serves every
  // input.
  static tornel::Connection* c = fuzz::new_connection();
  std::string header = fuzz::text_of(data, size);
  c->req.auth_header.reset(strdup(header.c_str()));
  strcpy(c->req.method_name, size % 2 ? "GET" : "POST");
  DigestParams dp{};
  if (parse_authorization(c, &dp) == 1) {
    checkpass(c, "939e7578ed9e3c518a452acee763bce9", &dp);
    nonce_is_fresh(dp.nonce, 1700000000);
    char normal[kPathSize];
    normalize_uri_path(dp.uri, normal, sizeof normal);
  }
  return 0;
}
