#ifndef FIXTURE_LOOP_PASS_H
#define FIXTURE_LOOP_PASS_H
namespace tornel {
// Its vtable is made beside step, in pass.cc, and nowhere else.
struct Task {
  virtual int step();
};
}
#endif
