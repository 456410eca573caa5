#ifndef FIXTURE_CORE_RECORD_H
#define FIXTURE_CORE_RECORD_H
namespace tornel {
struct Record {
  int born;
};
int record_age(const Record& r);

// Instantiated for int in record.cc, so that its users call that copy
// by name instead of making their own.
template <class T>
struct Box {
  T value;
  T get() const { return value; }
};
extern template struct Box<int>;
}  // namespace tornel
#endif
