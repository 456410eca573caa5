// Directory listings of entries whose names anyone who can write to the
// folder chose, under a URI the client chose.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <string>

#include "fuzz_support.h"
#include "tornel/files/dir_listing.h"
#include "tornel/http/reply.h"

using namespace tornel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* root = fuzz::setup_once();
  // "uri NUL name": a name is whatever a file system takes (no '/', no NUL,
  // at most 255 bytes, not "." or "..").
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t cut = all.find('\0');
  std::string uri = "/" + all.substr(0, cut);
  std::string name = cut == std::string::npos ? std::string("f") : all.substr(cut + 1);
  if (name.empty() || name.size() > 255 || name == "." || name == ".." ||
      name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    return 0;
  if (uri.size() >= kUriSize) return 0;

  std::string dir = std::string(root) + "/list";
  static bool made = mkdir(dir.c_str(), 0700) == 0;
  (void)made;
  std::string file = dir + "/" + name;
  FILE* fp = fopen(file.c_str(), "w");
  if (!fp) return 0;
  fclose(fp);

  tornel::Connection* c = fuzz::new_connection();
  c->req.uri.reset(strdup(uri.c_str()));
  c->resp.dir_path.reset(strdup(dir.c_str()));
  if (Refusal r = start_listing(c)) send_own_reply(c, r);
  // The page is taken away as fast as it is made; a few passes list the
  // folder's three entries.
  for (int pass = 0; pass < 16 && c->resp.fill && !c->resp.complete; ++pass) {
    c->local.nread = c->local.nwritten = 0;
    if (Refusal r = c->resp.fill(c)) send_own_reply(c, r);
  }
  fuzz::release(c);
  remove(file.c_str());
  return 0;
}
