// A small library for the test of the globals check: writable variables it
// must list beside constant tables and allowed names it must pass.
#include <string>
#include <vector>

namespace tornel {

// Listed: state of a server or a loop kept in the library.
int connections_count = 0;
std::vector<int> ready_list;
namespace {
int pass_number = 7;
}
int next_serial() {
  static int serial = 0;
  return ++serial + pass_number;
}
const std::string& kept_text() {
  static const std::string text = "made at first use";  // const, but written once at run time
  return text;
}

// Passed: tables the compiler makes constant, and the allowed names.
extern const int kMonths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr const char* kNames[] = {"a", "b"};
const char* name_of(int i) { return kNames[i & 1]; }
struct Server;
Server* default_server = nullptr;

}  // namespace tornel
