// Records of the library made for unit tests and fuzz targets: a
// connection served by the default server's loop, whose options the tests
// set, and a way to set them.
#pragma once

#include <memory>

#include "tornel/core/connection.h"
#include "tornel/core/options.h"
#include "tornel/core/server.h"

namespace test_server {

// A new connection record, served by the default server's first loop (no
// socket: the test plays the loop's part).
inline std::unique_ptr<tornel::Connection> connection() {
  auto c = std::make_unique<tornel::Connection>();
  c->loop = &tornel::default_loop();
  c->server = c->loop->server;
  return c;
}

// Sets an option of the default server, as the program's start-up would.
inline void set(int index, const char* value, int mark = 0) {
  tornel::set_option(&tornel::the_default_server().options, index, value, mark);
}

// The default server's options.
inline tornel::OptionValues& options() { return tornel::the_default_server().options; }

}  // namespace test_server
