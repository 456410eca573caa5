// A MIME types file as an administrator (or anyone who can write it) gives
// it, and the look-up of file names against what it holds.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "tornel/http/mime.h"

using namespace tornel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* root = fuzz::setup_once();
  std::string file = std::string(root) + "/mime.types";
  FILE* fp = fopen(file.c_str(), "wb");
  if (!fp) return 0;
  fwrite(data, 1, size, fp);
  fclose(fp);

  Server& s = the_default_server();
  MimeMemo* memo = &default_loop().mime_memo;
  free_mime_types(s);
  // The file exists, so the reader's one fatal case (a file it cannot open)
  // does not arise.
  setmimetypes(s, file.c_str());
  find_mime_type(s, memo, "/index.html");
  find_mime_type(s, memo, "/a.tar.gz");
  find_mime_type(s, memo, ".");
  find_mime_type(s, memo, "");
  std::string uri = "/x." + fuzz::text_of(data, size < 16 ? size : 16);
  find_mime_type(s, memo, uri.c_str());
  free_mime_types(s);
  setbuiltinmimetypes(s);
  remove(file.c_str());
  return 0;
}
