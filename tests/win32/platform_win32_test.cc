// The Windows side of the platform layer, run under Wine: paths that would
// lead around the server's rules are refused, the wait and its wake, the
// listener's exclusive port and dual stack, nameless files, scripts as
// processes, and a missing DLL.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "tornel/platform/platform.h"
#include "tornel/platform/win32.h"

namespace pf = tornel::platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A folder of its own in the system's temporary folder, with '/' between
// the parts as the server writes its paths.
class Folder {
 public:
  Folder() {
    path_ = (fs::temp_directory_path() / ("tornel-win32-" + std::to_string(std::random_device{}()))).generic_string();
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  void write(const std::string& rel, const std::string& bytes) const {
    fs::create_directories(fs::path(path_ + "/" + rel).parent_path());
    std::ofstream(path_ + "/" + rel, std::ios::binary) << bytes;
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.insert(e.path().filename().string());
    return out;
  }

 private:
  std::string path_;
};

// The 8.3 name the system gives a part, or "" when it keeps none.
std::string short_name(const std::string& path) {
  std::wstring wide;
  if (!pf::win32::widen(path.c_str(), &wide)) return "";
  wchar_t buf[1024];
  DWORD n = GetShortPathNameW(wide.c_str(), buf, 1024);
  if (n == 0 || n >= 1024) return "";
  std::string full = pf::win32::narrow(buf, n);
  size_t at = full.find_last_of("\\/");
  return at == std::string::npos ? full : full.substr(at + 1);
}

TEST(Win32Paths, WaysAroundAFoldersNameAreRefused) {
  Folder f;
  f.write("a.txt", "file a");
  f.write("longfoldername/secret.txt", "secret");
  const std::string root = f.path();
  pf::FileInfo info;
  // What the server is meant to reach.
  ASSERT_EQ(pf::stat_file((root + "/a.txt").c_str(), &info), 0);
  EXPECT_EQ(info.size, 6u);
  EXPECT_FALSE(info.is_dir);
  ASSERT_EQ(pf::stat_file((root + "/longfoldername/secret.txt").c_str(), &info), 0);
  // The root given with '\' (as a Windows user writes it) before the
  // server's '/'.
  std::string native = root;
  std::replace(native.begin(), native.end(), '/', '\\');
  EXPECT_EQ(pf::stat_file((native + "/a.txt").c_str(), &info), 0) << native;

  struct Case {
    const char* label;
    std::string rel;
  } cases[] = {
      {"alternate data stream", "/a.txt::$DATA"},
      {"named stream", "/a.txt:hidden"},
      {"device", "/aux"},
      {"device with an extension", "/aux.txt"},
      {"device in another case", "/Con"},
      {"device with spaces before the dot", "/nul  .txt"},
      {"numbered device", "/COM1.log"},
      {"numbered device with a superscript", "/lpt\xc2\xb9"},
      {"console input", "/conin$"},
      {"trailing dot", "/a.txt."},
      {"trailing space", "/a.txt "},
      {"backslash parent", "/longfoldername\\..\\a.txt"},
      {"backslash into the folder", "/longfoldername\\secret.txt"},
      {"parent after a part", "/longfoldername/../a.txt"},
      {"another case", "/LongFolderName/secret.txt"},
      {"wildcard", "/a.tx?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string p = root + c.rel;
    errno = 0;
    EXPECT_EQ(pf::stat_file(p.c_str(), &info), -1) << p;
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(pf::open_file(p.c_str(), pf::kOpenReadOnly, 0), -1) << p;
    EXPECT_EQ(pf::open_read_stream(p.c_str()), nullptr) << p;
  }
  // The short name, where the file system keeps one, is another name of the
  // folder that a rule written for its long name would not match.
  std::string alias = short_name(root + "/longfoldername");
  if (!alias.empty() && alias != "longfoldername") {
    SCOPED_TRACE("short name " + alias);
    std::string p = root + "/" + alias + "/secret.txt";
    EXPECT_EQ(pf::stat_file(p.c_str(), &info), -1) << p;
    EXPECT_EQ(pf::open_file(p.c_str(), pf::kOpenReadOnly, 0), -1) << p;
    pf::FindData d;
    EXPECT_EQ(pf::find_first((root + "/" + alias + "/*").c_str(), &d), -1);
  } else {
    ADD_FAILURE() << "no short name for a long folder name: the 8.3 case went untested";
  }
}

TEST(Win32Files, ReadAtAnOffsetAndListWithTheServersPatterns) {
  Folder f;
  f.write("a.txt", "0123456789");
  f.write("b.TXT", "b");
  f.write("c.txt.bak", "c");
  f.write("[x].txt", "x");
  int fd = pf::open_file((f.path() + "/a.txt").c_str(), pf::kOpenReadOnly, 0);
  ASSERT_GE(fd, 0);
  char buf[8] = {};
  EXPECT_EQ(pf::read_file_at(fd, buf, 3, 4), 3);
  EXPECT_EQ(std::string(buf, 3), "456");
  EXPECT_EQ(pf::read_file_at(fd, buf, 8, 10), 0);  // at the end
  ASSERT_EQ(pf::seek_file(fd, 8), 0);
  EXPECT_EQ(pf::read_file(fd, buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "89");
  pf::close_fd(fd);
  EXPECT_EQ(pf::read_file(fd, buf, 1), -1);  // the number is gone with its file

  // fnmatch's rules, not FindFirstFileW's: case counts, "*.txt" is not
  // "*.txt*", and '[' opens a set.
  auto listed = [&](const char* pattern) {
    std::set<std::string> out;
    pf::FindData d;
    intptr_t h = pf::find_first((f.path() + "/" + pattern).c_str(), &d);
    if (h == -1) return out;
    do out.insert(d.name);
    while (pf::find_next(h, &d) == 0);
    EXPECT_EQ(pf::find_close(h), 0);
    return out;
  };
  EXPECT_EQ(listed("*.txt"), (std::set<std::string>{"[x].txt", "a.txt"}));
  EXPECT_EQ(listed("[ab].*"), (std::set<std::string>{"a.txt", "b.TXT"}));
  EXPECT_EQ(listed("*"), (std::set<std::string>{".", "..", "[x].txt", "a.txt", "b.TXT", "c.txt.bak"}));

  pf::FindData d;
  intptr_t h = pf::find_first((f.path() + "/*.bak").c_str(), &d);
  ASSERT_NE(h, -1);
  pf::FileInfo info;
  pf::EntryKind kind;
  ASSERT_EQ(pf::find_status_entry(h, d.name, &info, &kind), 0);
  EXPECT_EQ(kind, pf::EntryKind::kFile);
  EXPECT_EQ(info.size, 1u);
  EXPECT_EQ(pf::find_status(h, "..\\a.txt", &info), -1);  // a name, not a path
  pf::find_close(h);
}

TEST(Win32Files, NamelessFileLeavesNothingBehind) {
  Folder f;
  int fd = pf::open_unnamed_file(f.path().c_str());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pf::write_at(fd, "hello", 5, 1000), 0);
  char buf[5];
  EXPECT_EQ(pf::read_at(fd, buf, 5, 1000), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(pf::read_at(fd, buf, 5, 1005), 0);
  pf::close_fd(fd);
  EXPECT_TRUE(f.names().empty());
  EXPECT_EQ(pf::open_unnamed_file((f.path() + "/no-such-folder").c_str()), -1);
}

TEST(Win32Sockets, ExclusivePortAndDualStack) {
  const char* step = "";
  int any = pf::listen_tcp(nullptr, 0, &step);
  ASSERT_GE(any, 0) << step << ": " << pf::error_text(errno);
  int port = pf::socket_port(any);
  ASSERT_GT(port, 0);
  EXPECT_TRUE(pf::is_nonblocking(any));
  // No second program, nor this one, takes the port while it is held.
  errno = 0;
  EXPECT_EQ(pf::listen_tcp("127.0.0.1", static_cast<uint16_t>(port), &step), -1);
  EXPECT_STREQ(step, "bind");
  EXPECT_EQ(errno, EADDRINUSE);

  // An IPv4 client of the listener on every address reads as IPv4.
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<u_short>(port));
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  pf::EventWait w;
  ASSERT_EQ(w.watch(any, true, false), 0);
  ASSERT_EQ(w.wait(5000), 1);
  EXPECT_TRUE(w.readable(any));
  pf::PeerAddress peer;
  int s = pf::accept_client(any, &peer);
  ASSERT_GE(s, 0);
  char text[pf::kPeerTextSize];
  pf::format_peer(peer, text, sizeof text);
  EXPECT_FALSE(peer.ipv6);
  EXPECT_STREQ(text, "127.0.0.1");
  // Non-blocking: nothing to read is "try again", not a wait.
  char b;
  EXPECT_EQ(pf::recv_some(s, &b, 1), -1);
  EXPECT_TRUE(pf::would_block(pf::last_error()));
  pf::close_fd(s);
  closesocket(client);
  w.forget(any);
  pf::close_fd(any);
  // Once closed, the port is free again.
  int again = pf::listen_tcp("127.0.0.1", static_cast<uint16_t>(port), &step);
  EXPECT_GE(again, 0) << step;
  pf::close_fd(again);
}

TEST(Win32Wait, PairAndWakeFromAnotherThread) {
  int pair[2];
  ASSERT_EQ(pf::make_socket_pair(pair), 0);
  pf::EventWait w;
  ASSERT_EQ(w.watch(pair[0], true, false), 0);
  EXPECT_EQ(w.wait(0), 0);
  ASSERT_EQ(pf::send_some(pair[1], "x", 1), 1);
  ASSERT_EQ(w.wait(5000), 1);
  EXPECT_TRUE(w.readable(pair[0]));
  char b;
  EXPECT_EQ(pf::recv_some(pair[0], &b, 1), 1);
  // A file's number is no socket: the wait refuses it.
  EXPECT_EQ(w.watch(pf::win32::kFileBase, true, false), -1);

  int wake = pf::make_wake_fd();
  ASSERT_GE(wake, 0);
  ASSERT_EQ(w.watch(wake, true, false), 0);
  auto began = std::chrono::steady_clock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    pf::signal_wake_fd(wake);
    pf::signal_wake_fd(wake);
  });
  int n = w.wait(-1);
  waker.join();
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(w.readable(wake));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  std::this_thread::sleep_for(50ms);  // both wakes have arrived
  pf::drain_wake_fd(wake);
  EXPECT_EQ(w.wait(0), 0);  // quiet again
  w.forget(wake);
  w.forget(pair[0]);
  pf::close_fd(wake);
  pf::close_fd(pair[0]);
  pf::close_fd(pair[1]);
}

// Reads what the child writes until it closes its end, for up to 20 s.
std::string read_child(int sock) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + 20s;
  char buf[256];
  while (std::chrono::steady_clock::now() < end) {
    long n = pf::recv_some(sock, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool ends_within(int pid, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pf::process_ended(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Win32Processes, BatchFileWithItsEnvironmentAndEnd) {
  Folder f;
  f.write("say.bat", "@echo off\r\necho said %GREETING% [%UNSET_HERE%]\r\n");
  f.write("loop.bat", "@echo off\r\n:again\r\ngoto again\r\n");
  const char env[] = "GREETING=hello there\0";
  std::string script = f.path() + "/say.bat";
  const char* argv[] = {script.c_str(), nullptr};
  int pair[2];
  ASSERT_EQ(pf::make_socket_pair(pair), 0);
  int pid = pf::spawn_process(argv, env, f.path().c_str(), pair[1]);
  ASSERT_GT(pid, 0) << pf::error_text(errno);
  pf::close_fd(pair[1]);
  EXPECT_EQ(read_child(pair[0]), "said hello there []\r\n");
  EXPECT_TRUE(ends_within(pid, 20s));
  pf::close_fd(pair[0]);

  // One that never ends is ended.
  std::string looping = f.path() + "/loop.bat";
  const char* loop_argv[] = {looping.c_str(), nullptr};
  ASSERT_EQ(pf::make_socket_pair(pair), 0);
  pid = pf::spawn_process(loop_argv, env, f.path().c_str(), pair[1]);
  ASSERT_GT(pid, 0);
  pf::close_fd(pair[1]);
  EXPECT_FALSE(pf::process_ended(pid));
  pf::terminate_process(pid);
  EXPECT_TRUE(ends_within(pid, 20s));
  pf::close_fd(pair[0]);

  // A batch file the command interpreter would read as more than a name,
  // and a program that is not there, are not started.
  f.write("a&b.bat", "@echo off\r\necho ran\r\n");
  std::string odd = f.path() + "/a&b.bat";
  const char* odd_argv[] = {odd.c_str(), nullptr};
  std::string missing = f.path() + "/missing.exe";
  const char* missing_argv[] = {missing.c_str(), nullptr};
  ASSERT_EQ(pf::make_socket_pair(pair), 0);
  EXPECT_EQ(pf::spawn_process(odd_argv, env, f.path().c_str(), pair[1]), -1);
  EXPECT_EQ(pf::spawn_process(missing_argv, env, f.path().c_str(), pair[1]), -1);
  pf::close_fd(pair[0]);
  pf::close_fd(pair[1]);
}

TEST(Win32Libraries, MissingDllIsNullAndPathsAreAbsoluteByTheirForm) {
  EXPECT_EQ(pf::library_open("libssl-absent-3-x64.dll"), nullptr);
  void* kernel = pf::library_open("kernel32.dll");
  ASSERT_NE(kernel, nullptr);
  EXPECT_NE(pf::library_symbol(kernel, "GetTickCount64"), nullptr);
  EXPECT_EQ(pf::library_symbol(kernel, "no_such_function_here"), nullptr);
  for (const char* p : {"/tmp/x", "\\\\server\\share", "C:/www", "c:\\www"}) EXPECT_TRUE(pf::is_absolute_path(p)) << p;
  for (const char* p : {"www", "C:www", "./x", ""}) EXPECT_FALSE(pf::is_absolute_path(p)) << p;
}

}  // namespace
