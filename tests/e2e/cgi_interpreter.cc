// A script interpreter for the Windows build's tests of scripts, where no
// sh, perl or python is at hand: "#!...cgi_interpreter.exe" on a script's
// first line makes the server start this program with the script's path as
// its last argument. It writes the script's other lines to its standard
// output, each "$NAME" replaced by that environment variable's value, and
// "$ARGC" by how many arguments it got, so that a test sees the command
// line, the environment and the standard handles the script was given.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv) {
  if (argc < 2) return 2;
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);  // the script's bytes, "\r\n" as written
#endif
  FILE* f = std::fopen(argv[argc - 1], "rb");
  if (!f) return 3;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  size_t start = text.find('\n');
  text = start == std::string::npos ? "" : text.substr(start + 1);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$') {
      out += text[i];
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
    std::string name = text.substr(i + 1, j - i - 1);
    if (name == "ARGC") {
      out += std::to_string(argc - 1);
    } else if (const char* v = std::getenv(name.c_str())) {
      out += v;
    }
    i = j - 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
