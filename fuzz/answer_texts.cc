// The texts of a program's answers that come from a client or go to one:
// route patterns with parameters against a path (and the parameters read),
// the Cookie lines read by name, Set-Cookie lines and Server-Sent Events.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "tornel/embed/url_call.h"
#include "tornel/route/path_params.h"
#include "tornel/tornel.h"

using namespace tornel;

namespace {

// The data an event stream's client reads back from an event, by the HTML
// standard's rules: the "data:" lines' values joined with LF.
std::string data_read_back(const std::string& event) {
  std::string data;
  bool first = true;
  for (size_t at = 0; at < event.size();) {
    size_t eol = event.find('\n', at);
    if (eol == std::string::npos) __builtin_trap();  // every line ends in LF
    std::string line = event.substr(at, eol - at);
    if (line.find('\r') != std::string::npos) __builtin_trap();
    if (line.rfind("data: ", 0) == 0) {
      if (!first) data += '\n';
      data += line.substr(6);
      first = false;
    }
    at = eol + 1;
  }
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzz::text_of(data, size);
  // The input's first line is a pattern, the rest a path or a text.
  size_t nl = text.find('\n');
  std::string pattern = text.substr(0, nl);
  std::string rest = nl == std::string::npos ? "" : text.substr(nl + 1);

  static tornel::Connection* c = fuzz::new_connection();
  if (read_param_pattern(pattern.c_str(), pattern.size()) == 1) {
    static RegisteredUrl route;
    route.uri = pattern.data();
    route.uri_len = pattern.size();
    route.is_route = true;
    route.params = true;
    c->req.user_url = &route;
    c->req.uri.reset(strdup(("/" + rest).c_str()));
    c->req.path_params.reset();
    uint64_t rank = param_fit(pattern.c_str(), pattern.size(), c->req.uri.get(), strlen(c->req.uri.get()));
    // Every parameter of a pattern that fits has a value within the path.
    for (size_t open = pattern.find('{'); open != std::string::npos; open = pattern.find('{', open + 1)) {
      std::string name = pattern.substr(open + 1, pattern.find('}', open) - open - 1);
      if (name.size() > 3 && name.compare(name.size() - 3, 3, "...") == 0) name.resize(name.size() - 3);
      const char* v = tornel_path_param(public_handle(c), name.c_str());
      if ((rank != 0) != (v != nullptr)) __builtin_trap();
      if (v && strlen(v) > rest.size()) __builtin_trap();
    }
    c->req.user_url = nullptr;
    c->req.uri.reset();
  }

  // The rest as a Cookie line's value, each of its names looked up.
  c->req.head_copy.reset(strdup(("Cookie: " + rest + "\r\n\r\n").c_str()));
  c->req.header_table.reset();
  c->req.header_count = -1;
  c->req.cookie_pairs.reset();
  tornel_cookie(public_handle(c), pattern.c_str());
  tornel_cookie(public_handle(c), "a");
  c->req.head_copy.reset();

  // A Set-Cookie line is one line, or refused.
  char line[512];
  int n = tornel_cookie_line(line, sizeof line, pattern.c_str(), rest.c_str(), "/", 1, TORNEL_COOKIE_SECURE);
  if (n >= 0 && (strpbrk(line, "\r\n") != line + n - 2 || strcmp(line + n - 2, "\r\n") != 0)) __builtin_trap();

  // An event's data reads back as it was given, its line ends made LF.
  std::string event(rest.size() * 8 + 64, '\0');
  int m = tornel_sse_event(event.data(), static_cast<int>(event.size()), nullptr, nullptr, rest.c_str());
  if (m <= 0) __builtin_trap();
  std::string want = rest;
  for (size_t i = 0; (i = want.find('\r', i)) != std::string::npos;)
    want.replace(i, i + 1 < want.size() && want[i + 1] == '\n' ? 2 : 1, "\n");
  if (data_read_back(event.substr(0, static_cast<size_t>(m))) != want) __builtin_trap();
  return 0;
}
