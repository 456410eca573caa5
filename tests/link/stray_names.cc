// A small library for the test of the symbol check: names it must list
// (outside namespace tornel) beside names it must pass.
#include <vector>

// Stray: global variables, C++ functions and members, and C functions.
int options = 1;
int connections[4];
extern const char kStrayText[] = "stray";
void logmsg(int) {}
struct Stray {
  void run();
};
void Stray::run() {}
extern "C" void io_consume(void) {}

// Passed: the public C functions and everything of namespace tornel,
// with the vtable, typeinfo and inline function statics the compiler makes
// for it and the standard templates it instantiates.
extern "C" void tornel_fixture(void) {}
namespace tornel {
int kept = 2;
struct Widget {
  virtual ~Widget();
};
Widget::~Widget() = default;
inline int& shared_count() {
  static int n = 0;
  return n;
}
int kept_too() {
  std::vector<int> v(3, 1);
  v.push_back(shared_count()++);
  return static_cast<int>(v.size());
}
}  // namespace tornel
