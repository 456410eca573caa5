// The server started with standard descriptors closed, as a service manager
// or a careless shell may start it: no client, file or script socket may
// take their place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What descriptor fd of process pid is, as /proc shows it ("socket:[...]",
// a path), or "closed".
std::string what_is(int pid, int fd) {
  char buf[256];
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return "closed";
  return std::string(buf, static_cast<size_t>(n));
}

size_t open_descriptors(int pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

TEST(StandardDescriptors, ServerWorksWithThemClosed) {
  struct Case {
    const char* label;
    const char* closing;  // shell redirections applied before exec
  } cases[] = {
      {"standard input and output closed", "<&- >&-"},
      {"all three closed", "<&- >&- 2>&-"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    e2e::TempDir dir;
    dir.write("site/page.txt", "a file\n");
    dir.write("site/sub/t.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nscript\\n'\n");
    fs::permissions(dir.path() + "/site/sub/t.cgi", fs::perms::owner_all);
    int port = e2e::free_port();
    // exec keeps the process id: the shell becomes the server.
    e2e::Process proc({"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + k.closing, TORNEL_BIN, "-d",
                       dir.path() + "/site", "-p", std::to_string(port)},
                      dir.path());
    ASSERT_TRUE(proc.wait_listening(port)) << proc.err();
    size_t before = 0;
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      struct Request {
        std::string request, want;
      } requests[] = {
          {"GET /page.txt HTTP/1.1\r\n\r\n", "\r\n\r\na file\n"},
          {"GET /sub/t.cgi HTTP/1.1\r\n\r\n", "\r\n\r\nscript\n"},
          {"GET /sub/ HTTP/1.1\r\n\r\n", "t.cgi</a>"},
      };
      for (const auto& r : requests) {
        e2e::Client c(port);
        ASSERT_TRUE(c.send(r.request));
        // A client on descriptor 0-2 would never be closed: it would wait
        // for the 30-second timeout instead.
        std::string got = c.read_until(r.want, 10s);
        EXPECT_NE(got.find(r.want), std::string::npos) << got;
        EXPECT_TRUE(c.closed_within(10s));
      }
      for (int fd = 0; fd <= 2; ++fd)
        EXPECT_EQ(what_is(proc.pid(), fd).rfind("socket:", 0), std::string::npos) << fd;
      // Nothing is left open per request.
      if (round == 0) before = open_descriptors(proc.pid());
      else EXPECT_EQ(open_descriptors(proc.pid()), before);
    }
  }
}

}  // namespace
