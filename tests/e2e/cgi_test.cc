// CGI scripts through the standalone server: real scripts in sh, perl and
// python3, written into a temporary folder by each test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Client;
using e2e::Server;
using e2e::TempDir;

// Writes a script at rel below the test's folder and sets its mode. By default the owner may run
// it. A test passes another mode when the file must not be executable.
void script(const TempDir& dir, const std::string& rel, const std::string& text,
            fs::perms mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read) {
  dir.write(rel, text);
  // Without an options argument this replaces the whole mode, so the result doesn't depend on the
  // umask or on the mode the file was created with.
  fs::permissions(fs::path(dir.path()) / rel, mode);
}

// Polls cond every 20 ms until it holds or the time is up.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  // The steady clock keeps the limit right even if the system's time is set while a test runs.
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tested before the time, so it is tried at least once, even with a limit of
    // zero, and once more after the last sleep.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Field 3 (state) and 4 (parent) of /proc/PID/stat; false when there is none.
bool proc_stat(int pid, char* state, int* ppid) {
  std::string s = e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
  // Field 2 is the program's name in parentheses, and the name may itself hold blanks and ")".
  // Only the last ")" surely ends it: in "42 (a) b) S 7" that is index 8, so the state "S" is at
  // 10 and the parent "7" starts at 12.
  size_t close = s.rfind(')');
  // An empty text has no ")" and ends here. The length test keeps both reads below inside the
  // string. On false, state and ppid are left unset, so callers must look at the result first.
  if (close == std::string::npos || close + 4 > s.size()) return false;
  *state = s[close + 2];
  *ppid = atoi(s.c_str() + close + 4);
  return true;
}

// Ended: no process, or a zombie (of whoever adopted it).
bool ended(int pid) {
  char state;
  int ppid;
  // The order matters: state has a value only once proc_stat has returned true.
  return !proc_stat(pid, &state, &ppid) || state == 'Z';
}

// Lists the direct children of a process by asking each process in /proc for its parent. Zombies
// count too, so an empty list means that the parent has also reaped its children, not just that
// they have ended. Grandchildren are not listed.
std::vector<int> children_of(int parent) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Only names made wholly of digits are processes; entries such as "self" or "meminfo" are
    // passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state;
    int ppid;
    // A process may end between the listing and this read; proc_stat then gives false and it is
    // left out.
    if (proc_stat(atoi(name.c_str()), &state, &ppid) && ppid == parent) out.push_back(atoi(name.c_str()));
  }
  return out;
}

// Sends one request without a body and returns the whole reply, head included, so that tests can
// compare it byte for byte.
std::string get(int port, const std::string& uri, const std::string& method = "GET") {
  return e2e::exchange(port, method + " " + uri + " HTTP/1.1\r\nHost: x\r\n\r\n");
}

const char kCannotExec[] = "HTTP/1.1 500 Server Error\r\n\r\n500 Cannot exec CGI";

TEST(Cgi, ScriptsAnswerThroughTheRelay) {
  TempDir dir;
  script(dir, "plain.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nhello'\n");
  script(dir, "status.cgi", "#!/usr/bin/perl\nprint \"Status: 404\\r\\nContent-Type: text/plain\\r\\n\\r\\nnope\";\n");
  script(dir, "location.cgi", "#!/usr/bin/perl\nprint \"Location: /x\\r\\n\\r\\n\";\n");
  // Status comes before Location here, so the 302 wanted below can't come from the first header
  // winning.
  script(dir, "both.cgi", "#!/usr/bin/python3\nimport sys\nsys.stdout.write(\"Status: 301\\r\\nLocation: /x\\r\\n\\r\\n\")\n");
  script(dir, "lf.cgi", "#!/usr/bin/python3\nprint('Content-Type: text/plain\\n\\nbare LF', end='')\n");
  script(dir, "silent.cgi", "#!/bin/sh\nexit 0\n");
  // The script exits after one header line, without the blank line that would end the head.
  script(dir, "partial.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n'\n");
  script(dir, "tab.cgi", "#!/bin/sh\nprintf 'Content-Type:\\ttext/plain\\r\\n\\r\\nbody'\n");
  // A head that can never be complete within the relay's buffer.
  script(dir, "long-head.cgi",
         "#!/usr/bin/python3\nimport sys, time\nsys.stdout.write('X-Long: ' + 'a' * 70000 + '\\r\\n')\n"
         "sys.stdout.flush()\ntime.sleep(30)\n");
  // Perl's $^W is 1 only if the -w of the "#!" line reached it, so the output proves that the
  // argument was passed on.
  script(dir, "warn.cgi", "#!/usr/bin/perl -w\nprint \"Content-Type: text/plain\\r\\n\\r\\nwarnings=$^W\";\n");
  script(dir, "bare.cgi", "#!perl\nprint \"Content-Type: text/plain\\r\\n\\r\\nfound in PATH\";\n");
  // An interpreter that shows the words it was given.
  script(dir, "args.sh", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  // All that follows the interpreter is one argument, trimmed at both ends but not within: "  one
  // two \r" becomes "one  two". The script's own path comes second. args.sh only prints its
  // arguments, so the line "not run" is never carried out.
  script(dir, "split.cgi", "#!" + dir.path() + "/args.sh  one  two \r\nnot run\n");
  Server server(dir.path());

  // want is a std::string, not a literal like the others, because the last row is built from the
  // temporary folder's path.
  struct Case {
    const char* label;
    const char* method;
    const char* uri;
    std::string want;
  } cases[] = {
      {"sh: status line, then exactly the output", "GET", "/plain.cgi",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello"},
      {"HEAD gets the whole output", "HEAD", "/plain.cgi", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello"},
      {"perl: Status sets the code and is passed on", "GET", "/status.cgi",
       "HTTP/1.1 404 OK\r\nStatus: 404\r\nContent-Type: text/plain\r\n\r\nnope"},
      {"perl: Location gives 302", "GET", "/location.cgi", "HTTP/1.1 302 OK\r\nLocation: /x\r\n\r\n"},
      {"python3: Location wins over Status", "GET", "/both.cgi",
       "HTTP/1.1 302 OK\r\nStatus: 301\r\nLocation: /x\r\n\r\n"},
      {"a head with bare LF line ends", "GET", "/lf.cgi", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\n\nbare LF"},
      {"silent exit quotes an empty output", "GET", "/silent.cgi",
       "HTTP/1.1 500 CGI Error\r\n\r\n500 Bad headers sent:\n\"\"\n"},
      {"exit inside the head quotes what came", "GET", "/partial.cgi",
       "HTTP/1.1 500 CGI Error\r\n\r\n500 Bad headers sent:\n\"Content-Type: text/plain\r\n\"\n"},
      {"a TAB in the head", "GET", "/tab.cgi", "HTTP/1.1 500 CGI Error\r\n\r\n500 Script sent invalid headers"},
      {"a head larger than the buffer", "GET", "/long-head.cgi",
       "HTTP/1.1 500 CGI Error\r\n\r\n500 Script sent invalid headers"},
      {"\"#!\" with one argument", "GET", "/warn.cgi", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nwarnings=1"},
      {"an interpreter without a folder is looked up in PATH", "GET", "/bare.cgi",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nfound in PATH"},
      {"\"#!\" line split like the kernel, CR dropped", "GET", "/split.cgi",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n[one  two][" + dir.path() + "/split.cgi]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(get(server.port, c.uri, c.method), c.want);
  }
  // A script is run whatever the request's If-Modified-Since says.
  EXPECT_EQ(e2e::exchange(server.port,
                          "GET /plain.cgi HTTP/1.1\r\nIf-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello");
}

// Covers what stops a start: no right to execute, no "#!" line, an interpreter that doesn't exist,
// and a command line that is too long. Two files that do run mark the other side of these limits.
TEST(Cgi, WhatCannotBeRunGets500) {
  TempDir dir;
  const std::string answer = "printf 'Content-Type: text/plain\\r\\n\\r\\nran'\n";
  script(dir, "plain-text.cgi", answer, fs::perms::owner_read | fs::perms::owner_write);
  script(dir, "no-shell.cgi", answer);  // executable, but no "#!": never handed to a shell
  script(dir, "missing.cgi", "#!/nonexistent/interpreter\n");
  // "/bin/sh", a space and the path: 259 characters run, 260 do not.
  std::string folder(251 - dir.path().size() - 2 - 5, 'f');
  // The folder's name is sized so that this path has 251 characters: the 2 taken off are the
  // slashes and the 5 are "a.cgi". With "/bin/sh" (7) and a space that makes 7 + 1 + 251 = 259.
  // The name "ab.cgi" below adds one and gives 260.
  script(dir, folder + "/a.cgi", "#!/bin/sh\n" + answer);
  script(dir, folder + "/ab.cgi", "#!/bin/sh\n" + answer);
  // Checks the sum above, since the length of the temporary folder's path varies and the two cases
  // mean nothing if it is off by one.
  ASSERT_EQ((dir.path() + "/" + folder + "/a.cgi").size(), 251u);
  // A program without "#!" is run by its own path (and shows its environment).
  dir.write("env.cgi", e2e::read_file("/usr/bin/env"));
  // The copy of env has to be made executable, or it would fail for its mode like plain-text.cgi.
  fs::permissions(dir.path() + "/env.cgi", fs::perms::owner_all);
  Server server(dir.path());

  EXPECT_EQ(get(server.port, "/plain-text.cgi"), kCannotExec);
  EXPECT_EQ(get(server.port, "/no-shell.cgi"), kCannotExec);
  EXPECT_EQ(get(server.port, "/missing.cgi"), kCannotExec);
  EXPECT_EQ(get(server.port, "/" + folder + "/a.cgi"), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nran");
  EXPECT_EQ(get(server.port, "/" + folder + "/ab.cgi"), kCannotExec);
  std::string env = get(server.port, "/env.cgi");
  // env prints variables, not a head, so the server quotes them in its error. Searching back from
  // position 0 makes this a test of the start only; the rest depends on the machine.
  EXPECT_EQ(env.rfind("HTTP/1.1 500 CGI Error\r\n\r\n500 Bad headers sent:\n\"GATEWAY_INTERFACE=CGI/1.1\n", 0), 0u)
      << env;
}

// Compares the script's whole environment, order included, so a variable that is added, lost or
// moved fails the test. The script reads /proc/$$/environ, which holds what it was started with,
// before the shell could set variables of its own; the entries there end in NUL, which tr turns
// into line ends.
TEST(Cgi, EnvironmentAsTheScriptSeesIt) {
  TempDir dir;
  script(dir, "cgi/t.cgi",
         "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\npwd\ntr '\\0' '\\n' < /proc/$$/environ\n");
  std::vector<std::string> extra;
  // Where the test's own environment has no COMSPEC, the server is given one, so that there is
  // always a value to find in the script. The same text is expected below.
  if (!getenv("COMSPEC")) extra.push_back("COMSPEC=C:\\WINDOWS\\system32\\cmd.exe");
  Server server(dir.path(), {}, extra);

  // The first line is pwd's output: a script runs in its own folder, not in the document root.
  std::string want = dir.path() + "/cgi\n";
  for (const std::string& v :
       {std::string("GATEWAY_INTERFACE=CGI/1.1"), std::string("SERVER_PROTOCOL=HTTP/1.1"),
        std::string("REDIRECT_STATUS=200"), "SERVER_PORT=" + std::to_string(server.port),
        std::string("SERVER_NAME=example.org"), "DOCUMENT_ROOT=" + dir.path(), std::string("REQUEST_METHOD=GET"),
        std::string("QUERY_STRING=a=1"), std::string("REMOTE_ADDR=127.0.0.1"),
        std::string("SCRIPT_NAME=/cgi/t.cgi"), "PATH_TRANSLATED=" + dir.path() + "/cgi/t.cgi"})
    want += v + "\n";
  // These come from the server's own environment, so each is expected only if the test has it too.
  // A variable that is set but empty still gives a line, "NAME=".
  for (const char* name : {"PATH", "COMSPEC", "LD_LIBRARY_PATH", "PERLLIB"}) {
    const char* ours = getenv(name);
    if (!ours && std::string(name) == "COMSPEC") ours = "C:\\WINDOWS\\system32\\cmd.exe";
    if (ours) want += std::string(name) + "=" + ours + "\n";
  }
  want += "HTTP_HOST=x\nHTTP_USER_AGENT=y\n";

  // Host and User-Agent are sent in this order, and the HTTP_ lines are expected last, in the same
  // order.
  std::string got = e2e::exchange(server.port, "GET /cgi/t.cgi?a=1 HTTP/1.1\r\nHost: x\r\nUser-Agent: y\r\n\r\n");
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + want);
}

TEST(Cgi, IndexCgiAnswersForItsFolder) {
  TempDir dir;
  // The script prints SCRIPT_NAME, which shows that it is given the index file's path and not the
  // folder that was asked for.
  script(dir, "d/index.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n%s' \"$SCRIPT_NAME\"\n");
  Server server(dir.path());
  EXPECT_EQ(get(server.port, "/d/"), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n/d/index.cgi");
}

// A script may start only when its whole body has come, so slow clients tie up no processes. The
// script's second read ends only at the end of its input, so a reply also proves that the input
// was closed after the body.
TEST(Cgi, PostBodyGatheredBeforeTheScriptStarts) {
  TempDir dir;
  // Reads its input in two parts, the second to the end.
  script(dir, "post.cgi",
         "#!/usr/bin/python3\nimport os, sys\n"
         "first = sys.stdin.buffer.read(40)\n"
         "sys.stdout.write('Content-Type: text/plain\\r\\n\\r\\n' + os.environ['CONTENT_LENGTH'] + ' first:' + "
         "first.decode() + '\\n')\n"
         "sys.stdout.flush()\n"
         "rest = sys.stdin.buffer.read()\n"
         "sys.stdout.write('rest:' + rest.decode() + '\\n')\n");
  Server server(dir.path());

  std::string body;
  // Each piece, such as "<0-body-->", is 10 bytes, so ten of them give the 100 that Content-Length
  // announces.
  for (int i = 0; i < 10; ++i) body += "<" + std::to_string(i) + "-body-->";
  ASSERT_EQ(body.size(), 100u);
  // Slow clients, each with 40 bytes of its body sent: they hold no script.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<Client>(server.port));
    ASSERT_TRUE(clients.back()->send("POST /post.cgi?" + std::to_string(i) +
                                     " HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + body.substr(0, 40)));
  }
  // No reply may come yet. The 300 ms also give the server time to start a script wrongly, so the
  // count of its children must come after this wait.
  EXPECT_EQ(clients.back()->read_some(300ms), "");
  EXPECT_TRUE(children_of(server.proc.pid()).empty()) << children_of(server.proc.pid()).size() << " started";
  // The rest of each body, with more after it that is no one's.
  for (auto& client : clients) {
    // 60 bytes complete the body and "EXTRA" lies beyond Content-Length. If it reached the script,
    // it would show up after "rest:".
    ASSERT_TRUE(client->send(body.substr(40) + "EXTRA"));
    EXPECT_EQ(client->read_all(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n100 first:" + body.substr(0, 40) + "\nrest:" +
                  body.substr(40) + "\n");
  }
}

TEST(Cgi, BodyBeyondTheLimitRefused) {
  TempDir dir;
  script(dir, "count.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nwc -c | tr -d ' \\n'\n");
  Server server(dir.path());
  const std::string too_large = "HTTP/1.1 413 Too Large\r\n\r\n413 ";
  // Beyond the max_request_body option's 16 MiB.
  for (const char* length : {"16777217", "4294967295", "99999999999"}) {
    SCOPED_TRACE(length);
    // Only 4 bytes of body are sent, so the refusal has to come from the announced length alone,
    // without waiting for the rest.
    EXPECT_EQ(e2e::exchange(server.port, std::string("POST /count.cgi HTTP/1.1\r\nContent-Length: ") + length +
                                             "\r\n\r\nsome"),
              too_large);
  }
  // The largest body taken, sent in one go.
  std::string big(16777216, 'x');
  // Exactly the limit, so it must be accepted. The script counts its input, which shows that all
  // of it arrived.
  EXPECT_EQ(e2e::exchange(server.port, "POST /count.cgi HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n" + big, 60s),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n16777216");
}

TEST(Cgi, SeveralMegabytesStreamed) {
  TempDir dir;
  // Each block is all 256 byte values 4096 times over, 1 MiB, and six are sent. NUL, CR and LF are
  // among them, so a relay that treats the body as text would change it.
  script(dir, "big.cgi",
         "#!/usr/bin/perl\nbinmode STDOUT;\n$| = 0;\n"
         "print \"Content-Type: application/octet-stream\\r\\n\\r\\n\";\n"
         "my $mib = join('', map { chr } 0..255) x 4096;\n"
         "print $mib for 1..6;\n");
  Server server(dir.path());

  std::string mib;
  for (int i = 0; i < 4096; ++i)
    for (int b = 0; b < 256; ++b) mib += static_cast<char>(b);
  std::string want = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
  for (int i = 0; i < 6; ++i) want += mib;
  std::string got = get(server.port, "/big.cgi");
  // Stops at a wrong length first. The comparison below is EXPECT_TRUE on ==, as EXPECT_EQ would
  // print megabytes on a difference.
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the streamed bytes differ";
}

// The test and the script take turns through two files: the script makes "wrote" once half its
// head is out, then waits for "go". It gives up after 200 rounds of 0.05 s, about 10 s, so a
// failed test leaves no script waiting forever.
TEST(Cgi, HeadHeldBackUntilComplete) {
  TempDir dir;
  script(dir, "slow-head.cgi",
         "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n'\n: > wrote\n"
         "i=0\nwhile [ ! -e go ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
         "printf '\\r\\nbody'\n");
  Server server(dir.path());

  Client client(server.port);
  ASSERT_TRUE(client.send("GET /slow-head.cgi HTTP/1.1\r\n\r\n"));
  // Without this wait, the silence checked next could just mean that the script hadn't written
  // yet.
  ASSERT_TRUE(eventually([&] { return fs::exists(dir.path() + "/wrote"); }));
  EXPECT_EQ(client.read_some(300ms), "") << "part of the script's head went out";
  dir.write("go", "");
  EXPECT_EQ(client.read_all(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nbody");
}

// The script lists its open descriptors and what each points to. Anything the server leaked to it,
// such as the log file or the idle client's socket, would be an extra line.
TEST(Cgi, ScriptGetsOnlyItsStandardStreams) {
  TempDir dir;
  script(dir, "fds.cgi",
         "#!/usr/bin/python3\nimport os, sys\nlines = []\n"
         "for fd in sorted(os.listdir('/proc/self/fd'), key=int):\n"
         "    try:\n        lines.append(fd + ' ' + os.readlink('/proc/self/fd/' + fd) + '\\n')\n"
         "    except OSError:\n        pass  # the listing's own descriptor, closed by now\n"
         "sys.stdout.write('Content-Type: text/plain\\r\\n\\r\\n' + ''.join(lines))\n");
  // A log file opened without close-on-exec, and another client's socket.
  Server server(dir.path(), {"-l", dir.path() + "/access.log"});
  // Connected before the script is asked for and kept open until the test ends, so the server
  // holds this socket while it starts the script.
  Client idle(server.port);
  ASSERT_TRUE(idle.connected());

  std::string body = e2e::body_of(get(server.port, "/fds.cgi"));
  char own_stderr[4096] = {};
  // readlink writes no terminating NUL. The zeroed buffer and the size less one make sure that
  // there is one.
  ASSERT_GT(readlink(("/proc/" + std::to_string(server.proc.pid()) + "/fd/2").c_str(), own_stderr,
                     sizeof own_stderr - 1),
            0);
  size_t nl = body.find('\n');
  ASSERT_NE(nl, std::string::npos) << body;
  // Takes the target out of the first line: in "0 socket:[81]" the line end is at 13, so 11
  // characters from index 2 are kept.
  std::string sock = body.substr(2, nl - 2);
  EXPECT_EQ(sock.rfind("socket:[", 0), 0u) << body;
  // Input and output are the same socket, and the error stream is the server's own. The socket's
  // number differs on each run, so it is taken from the reply.
  EXPECT_EQ(body, "0 " + sock + "\n1 " + sock + "\n2 " + own_stderr + "\n");
}

TEST(Cgi, InvalidHeadAnsweredOnceAndScriptEnded) {
  TempDir dir;
  // Both process numbers are written before the head, so the files are complete once the reply is
  // there. The TAB makes the head invalid, while wait and the 30 s sleep would keep both processes
  // alive if nothing ended them.
  script(dir, "bad.cgi",
         "#!/bin/sh\necho $$ > pid\nsleep 30 &\necho $! > child\n"
         "printf 'Content-Type:\\ttext/plain\\r\\n\\r\\nbody that must not be seen'\nwait\n");
  Server server(dir.path());

  EXPECT_EQ(get(server.port, "/bad.cgi"), "HTTP/1.1 500 CGI Error\r\n\r\n500 Script sent invalid headers");
  int pid = atoi(e2e::read_file(dir.path() + "/pid").c_str());
  int child = atoi(e2e::read_file(dir.path() + "/child").c_str());
  // A number of 0 would name no process, and ended() would then hold without proving anything.
  ASSERT_GT(pid, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(eventually([&] { return ended(pid) && ended(child); }));
  // ended() accepts a zombie, so this also checks that the server has reaped the script.
  EXPECT_TRUE(eventually([&] { return children_of(server.proc.pid()).empty(); }));
}

// A client that closes its connection looks, to the server, like one that
// only shut its sending side and still reads (both send their end of
// input): it is found gone when a send to it fails. A script that goes on
// writing after its client left is then ended, with what it started.
TEST(Cgi, AbandonedScriptsEndedAndNoZombiesLeft) {
  TempDir dir;
  // The script starts a sleeper, prints its process number up to ";", then writes a dot every half
  // second. Those writes are what let the server notice that the client is gone.
  script(dir, "slow.cgi",
         "#!/bin/sh\nsleep 30 &\nprintf 'Content-Type: text/plain\\r\\n\\r\\n%s;' \"$!\"\n"
         "while :; do sleep 0.5; printf .; done\n");
  script(dir, "quick.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nquick'\n");
  Server server(dir.path());
  const std::string quick = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nquick";

  std::vector<int> sleepers;
  for (int i = 0; i < 6; ++i) {
    Client client(server.port);
    ASSERT_TRUE(client.send("GET /slow.cgi HTTP/1.1\r\n\r\n"));
    // Reading up to ";" makes sure that the number has come in full; atoi stops at the ";".
    std::string got = client.read_until(";");
    sleepers.push_back(atoi(e2e::body_of(got).c_str()));
    ASSERT_GT(sleepers.back(), 0) << got;
    client.close();  // gone before its script
    // New requests must still be answered while abandoned scripts are being found and ended.
    EXPECT_EQ(get(server.port, "/quick.cgi"), quick);
  }

  EXPECT_TRUE(eventually([&] { return children_of(server.proc.pid()).empty(); }))
      << "children left: " << children_of(server.proc.pid()).size();
  // The sleepers are children of the scripts, not of the server, so the check above can't see
  // them. Each is looked up by its number.
  for (int pid : sleepers) EXPECT_TRUE(eventually([&] { return ended(pid); })) << "pid " << pid;
  EXPECT_EQ(get(server.port, "/quick.cgi"), quick);
  // The last quick script ended by itself, and it too must be reaped.
  EXPECT_TRUE(eventually([&] { return children_of(server.proc.pid()).empty(); }));
}

}  // namespace
