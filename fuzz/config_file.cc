// The configuration file. A bad line or an unknown keyword ends the program
// on purpose, so the input is cut down to the lines the reader takes (the
// same test it makes) and the reader must then get through all of them.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "tornel/core/options.h"

using namespace tornel;

namespace {

bool accepted(const std::string& line) {
  if (line.empty() || line[0] == '#') return true;
  char keyword[260], value[260];
  if (sscanf(line.c_str(), "%259s %259s", keyword, value) != 2) return false;
  for (const Option* row = options; row->letter != 0; ++row)
    if (strcmp(row->name, keyword) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* root = fuzz::setup_once();
  std::string in(reinterpret_cast<const char*>(data), size), out;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t nl = in.find('\n', pos);
    std::string line = in.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? in.size() : nl + 1;
    // Lines that the reader would take in pieces, or cut at a NUL, are left
    // out: their pieces are not lines anyone wrote.
    if (line.size() > 250 || line.find('\0') != std::string::npos) continue;
    if (accepted(line)) out += line + "\n";
  }

  std::string file = std::string(root) + "/tornel.conf";
  FILE* fp = fopen(file.c_str(), "wb");
  if (!fp) return 0;
  fwrite(out.data(), 1, out.size(), fp);
  fclose(fp);
  char error[1024];
  read_config_file(&the_default_server(), &test_server::options(), file.c_str(), error, sizeof error);
  remove(file.c_str());
  // Back to a quiet server with the empty root for the next input.
  test_server::set(kDebug, "0", 0);
  test_server::set(kDocumentRoot, root, kExplicit);
  return 0;
}
