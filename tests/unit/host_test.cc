/*
 * Checks host_names_loopback against a table of Host values, each paired with a port and the
 * expected verdict. The rows move from accepted spellings, through the rules for the port, to
 * names and addresses that only resemble the loopback. One loop copies each value into a
 * GuardedBytes and passes pointer and length, so a wrong verdict fails its row while an overread
 * ends the whole run.
 */
#include "tornel/http/host.h"

#include <gtest/gtest.h>

#include <string_view>

#include "guarded.h"

using namespace tornel;

namespace {

// Which Host values name the loopback address at a port. Each value ends
// right before an unreadable page: the judgement reads only its bytes.
TEST(LoopbackHost, NamesTheLoopbackAddressAtItsPort) {
  // A value without a port matches at 80 only: "localhost" is true at 80 and false at 9000. A
  // written port must match digit for digit, so "09000" is not 9000.
  struct Case {
    std::string_view value;
    int port;
    bool want;
  } cases[] = {
      {"127.0.0.1:9000", 9000, true},
      {"localhost:9000", 9000, true},
      {"LOCALHOST:9000", 9000, true},
      {"LocalHost:1", 1, true},
      {"[::1]:9000", 9000, true},
      {"127.0.0.1:65535", 65535, true},
      // The port a browser leaves out.
      {"127.0.0.1", 80, true},
      {"localhost", 80, true},
      {"[::1]", 80, true},
      {"127.0.0.1:80", 80, true},
      {"127.0.0.1", 9000, false},
      {"localhost", 9000, false},
      {"[::1]", 9000, false},
      // Another port, or this one written otherwise.
      {"127.0.0.1:9001", 9000, false},
      {"127.0.0.1:900", 9000, false},
      {"127.0.0.1:90000", 9000, false},
      {"127.0.0.1:09000", 9000, false},
      {"127.0.0.1:+9000", 9000, false},
      {"127.0.0.1:9000 ", 9000, false},
      {"127.0.0.1:", 9000, false},
      {"127.0.0.1:", 80, false},
      {"127.0.0.1:0", 0, false},
      {"127.0.0.1:9000:9000", 9000, false},
      {"127.0.0.1:9000000009000", 9000, false},
      // Another host, or this one inside another name.
      {"attacker.example:9000", 9000, false},
      {"attacker.example", 80, false},
      {"localhost.:9000", 9000, false},
      {"localhost.", 80, false},
      {"127.0.0.1.:9000", 9000, false},
      {"127.0.0.1.attacker.example:9000", 9000, false},
      {"localhost.attacker.example", 80, false},
      {"localhostx:9000", 9000, false},
      {"127.0.0.1:9000@attacker.example", 9000, false},
      {"attacker.example@127.0.0.1:9000", 9000, false},
      {"127.0.0.1:9000.attacker.example", 9000, false},
      {"127.0.0.2:9000", 9000, false},
      {"127.1:9000", 9000, false},
      {"0x7f000001:9000", 9000, false},
      {"2130706433:9000", 9000, false},
      {"[::1:9000", 9000, false},
      {"[::1]9000", 9000, false},
      {"[0:0:0:0:0:0:0:1]:9000", 9000, false},
      {"[::ffff:127.0.0.1]:9000", 9000, false},
      {"::1:9000", 9000, false},
      {" 127.0.0.1:9000", 9000, false},
      {"", 9000, false},
      {"", 80, false},
      {"127.0.0.", 80, false},
      {"localhos", 80, false},
      {"[::1", 80, false},
  };
  for (const auto& k : cases) {
    // Built from k.value, which carries its length. A string made from g.data() alone would search
    // for a NUL and run into the guard page.
    SCOPED_TRACE(std::string(k.value) + " at " + std::to_string(k.port));
    // A new mapping per row, released at the end of the pass. The cut-off rows need it: for "[::1"
    // a comparison that goes on to the closing bracket faults, and for "" the pointer is the guard
    // page itself.
    GuardedBytes g(k.value);
    EXPECT_EQ(host_names_loopback(g.data(), k.value.size(), k.port), k.want);
  }
}

}  // namespace
