/*
 * Starts programs for end-to-end tests, talks to them over loopback sockets and turns bad endings
 * into test failures. A Server takes a free port, spawns its Process in the served folder and
 * probes the port with short-lived Clients until one connects; the test then opens Clients of its
 * own. A Process sends its output to files in its working folder, and these are read again each
 * time the output is asked for, so that folder must outlive the Process. Once a child is reaped,
 * its standard error is searched once for a sanitizer report. The smaller helpers build on these
 * types or read figures from /proc.
 */
#include <sys/resource.h>
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TempDir::TempDir() {
  char tmpl[] = "/tmp/tornel-e2e-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// The walk adds the owner's rights to a folder before the increment that descends into it, so a
// folder left with mode 000 can still be opened and emptied. The error_code overloads keep file
// system errors from being thrown out of a destructor. An error ends the walk early, and
// remove_all still removes what it can.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave unreadable folders behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& rel, const std::string& bytes) const {
  fs::path p = fs::path(path_) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

void TempDir::mkdir(const std::string& rel) const { fs::create_directories(fs::path(path_) / rel); }

// An unreadable file and an empty one both give "", so a caller that must tell them apart needs
// another check.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Port 0, left by the zeroed address, makes the kernel choose a free port at bind, and getsockname
// reads back which one. The socket never listens and is closed before the return, so the program
// under test can bind the port itself.
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);
  ::close(s);
  return port;
}

namespace {

// Lines that begin a sanitizer's report. UBSan's begin with the source
// position, so its marker is the words after it.
const char* const kSanitizerMarkers[] = {
    "ERROR: AddressSanitizer",
    "WARNING: AddressSanitizer",
    "AddressSanitizer:DEADLYSIGNAL",
    "ERROR: LeakSanitizer",
    "LeakSanitizer has encountered a fatal error",  // the leak check itself failed
    "ERROR: UndefinedBehaviorSanitizer",
    "runtime error:",
    "WARNING: ThreadSanitizer",  // a data race, a lock misused, a signal handler's unsafe call
    "ThreadSanitizer:DEADLYSIGNAL",
    "FATAL: ThreadSanitizer",  // the run-time could not start (its memory map)
    "Sanitizer CHECK failed",
};

// The programs of this build whose stop the destructor holds to account.
bool is_our_program(const std::string& path) {
  // The path text must match exactly: another spelling of the same file, such as a relative path,
  // does not count as ours.
  return path == TORNEL_BIN || path == KALMTR_BIN || path == AUTH_SERVER_BIN ||
         path == EMBED_SERVER_BIN || path == STREAM_EXAMPLE_BIN || path == WORKER_EXAMPLE_BIN ||
         path == HANDLERS_EXAMPLE_BIN || path == FAULTS_SERVER_BIN || path == TWO_SERVERS_EXAMPLE_BIN ||
         path == TWO_ROOTS_SERVER_BIN || path == ROUTE_SERVER_BIN || path == WS_ECHO_EXAMPLE_BIN ||
         path == LISTEN_FD_EXAMPLE_BIN || path == TLS_DEVICE_EXAMPLE_BIN || path == HANDLERS_CPP_EXAMPLE_BIN ||
         path == WS_ECHO_CPP_EXAMPLE_BIN || path == WORKER_CPP_EXAMPLE_BIN || path == COMPARE_EXAMPLE_BIN;
}

bool has_setting(const std::vector<std::string>& env, const std::string& name) {
  // The "=" is part of the comparison, so the name PATH matches "PATH=/bin" but not "PATHEXT=x".
  for (const auto& e : env)
    if (e.compare(0, name.size() + 1, name + "=") == 0) return true;
  return false;
}

// The Windows build's folder when TORNEL_E2E_WINDOWS names one: our
// programs then run as its .exe files under Wine, and the same tests speak
// to them over the same sockets.
const char* windows_build() {
  const char* dir = getenv("TORNEL_E2E_WINDOWS");
  return dir && dir[0] != '\0' ? dir : nullptr;
}

// The .exe that stands for one of our Linux programs in the Windows build:
// the same name, in its top folder (the programs, the examples) or its
// tests folder. Empty when there is none.
std::string windows_program(const std::string& linux_path) {
  // Call this only when windows_build() is not null, since its result goes straight into a
  // std::string. A path ending in /tornel is looked for as tornel.exe, and the first folder that
  // has it wins.
  std::string base = fs::path(linux_path).filename().string() + ".exe";
  for (const char* sub : {"", "tests/", "examples/"}) {
    std::string p = std::string(windows_build()) + "/" + sub + base;
    if (fs::exists(p)) return p;
  }
  return "";
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

}  // namespace

bool cpp_form() {
  const char* form = getenv("TORNEL_EXAMPLE_FORM");
  return form && std::string(form) == "cpp";
}

std::string sanitizer_report(const std::string& err) {
  size_t first = std::string::npos;
  // npos is the largest size_t, so a marker that is not found never wins the minimum, and first
  // stays npos only when none is present.
  for (const char* m : kSanitizerMarkers) first = std::min(first, err.find(m));
  if (first == std::string::npos) return "";
  // Steps back to the start of the marker's line, to keep the source position that UBSan prints
  // first. In "a\nx.cc:3: runtime error: y" the marker is at 10 and the newline before it at 1, so
  // the report starts at 2, with "x.cc:3:".
  size_t line = err.rfind('\n', first);
  size_t start = line == std::string::npos ? 0 : line + 1;
  // A leak report lists every leaked block; the first few stacks are enough
  // to tell what it is about.
  const size_t kMaxShown = 24000;
  std::string report = err.substr(start, kMaxShown);
  if (err.size() - start > kMaxShown) report += "\n[... report cut]";
  return report;
}

Process::Process(const std::vector<std::string>& argv, const std::string& cwd,
                 const std::vector<std::string>& env) {
  static int counter = 0;
  if (!argv.empty()) name_ = argv[0];
  // Looks at all the arguments, so one of our programs started through a wrapper command is held
  // to account too. The switch to Wine further down looks at the first argument only.
  ours_ = std::any_of(argv.begin(), argv.end(), is_our_program);
  // The pid and the counter together give each Process its own output files, even when several run
  // in the same folder.
  std::string tag = std::to_string(getpid()) + "-" + std::to_string(++counter);
  out_path_ = cwd + "/.stdout-" + tag;
  err_path_ = cwd + "/.stderr-" + tag;

  // The caller's settings replace ours of the same name.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (!has_setting(env, entry.substr(0, entry.find('=')))) envs.push_back(std::move(entry));
  }
  for (const auto& e : env) envs.push_back(e);
  // Stacks with UBSan's reports, unless the caller chose its own settings.
  if (!has_setting(envs, "UBSAN_OPTIONS")) envs.emplace_back("UBSAN_OPTIONS=print_stacktrace=1");
  std::vector<std::string> args = argv;
  if (windows_build() && !args.empty() && is_our_program(args[0])) {
    windows_ = true;
    text_mode_ = args[0] != TORNEL_BIN && args[0] != KALMTR_BIN;
    std::string exe = windows_program(args[0]);
    if (exe.empty()) ADD_FAILURE() << "no Windows build of " << args[0] << " in " << windows_build();
    args[0] = exe;
    args.insert(args.begin(), "wine");
  }
  std::vector<char*> cargv, cenv;
  // These arrays point into the strings of args and envs, so neither vector may change between
  // here and the spawn.
  for (auto& a : args) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the child in the order they were added, so the output files are opened
  // after the change of folder. cwd should be absolute, as TempDir's path is: a relative one would
  // name a different place for the child than for out() and err() here.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawnp searches PATH, which is how the bare name "wine" is found. After a failure pid_
  // is -1, and the other methods take that as no process to wait for or signal.
  if (posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Process::~Process() {
  if (pid_ <= 0) return;
  // running() also reaps a child that has already ended. Such a child skips this block, so its
  // exit status is not judged here, only its standard error.
  if (running()) {
    // A Windows program has no SIGTERM: it stops on Ctrl-C, which Wine
    // makes of SIGINT.
    kill(pid_, windows_ ? SIGINT : SIGTERM);
    bool ended = wait_exit(kStopGrace) != -1;
    if (!ended) {
      kill(pid_, SIGKILL);
      // This wait bypasses running(), so reaped_ is set by hand; without it check_after_exit()
      // below would return at once and the report would go unread.
      waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    if (ours_ && !ended) {
      ADD_FAILURE() << name_ << " (pid " << pid_ << ") did not end within " << kStopGrace.count()
                    << " s of SIGTERM and was killed: no leak check ran.\n" << err();
    } else if (ours_ && !(WIFEXITED(status_) && WEXITSTATUS(status_) == 0)) {
      ADD_FAILURE() << name_ << " (pid " << pid_ << ") ended on SIGTERM with "
                    << describe_status(status_) << ", not 0.\n" << err();
    }
  }
  check_after_exit();
}

void Process::check_after_exit() {
  // Both running() and the destructor come here, and checked_ keeps one report from failing the
  // test twice. Before the reaping, the child could still be writing its report.
  if (checked_ || !reaped_) return;
  checked_ = true;
  std::string report = sanitizer_report(err());
  if (!report.empty())
    ADD_FAILURE() << "sanitizer report from " << name_ << " (pid " << pid_ << "):\n" << report;
}

bool Process::running() {
  if (pid_ <= 0 || reaped_) return false;
  // WNOHANG makes this a poll. A successful waitpid frees the pid, so reaped_ must be set at once
  // to keep later calls from waiting for or signalling a pid that may belong to another process.
  pid_t r = waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    check_after_exit();
  }
  return !reaped_;
}

bool Process::wait_listening(int port, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    // Checked before each probe, so a program that dies at startup ends the wait at once instead
    // of using up the timeout. The probe that succeeds is a real connection, which the server sees
    // open and then close without a request.
    if (!running()) return false;
    Client c(port);
    if (c.connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int Process::wait_exit(std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  while (!reaped_) {
    // Polled before the clock is read, so even a zero timeout notices a child that has already
    // ended. When the spawn failed, the loop ends here and the result is the initial status 0, so
    // callers must check pid() as well, as run() does.
    if (!running()) break;
    if (Clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void Process::signal(int sig) {
  // The stop a test asks of a Windows program is its Ctrl-C.
  if (windows_ && sig == SIGTERM) sig = SIGINT;
  // A child that has ended but is not yet reaped still holds its pid, so the signal cannot reach a
  // stranger.
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

namespace {

// A Windows program's standard streams are in text mode unless it says
// otherwise ("\n" written as "\r\n"): the examples' and the test servers'
// lines are read back as Linux gives them. The tornel command and the
// calculator write bytes (standard_streams_as_bytes), checked as they are.
std::string as_written(const std::string& text, bool text_mode) {
  if (!text_mode) return text;
  // Drops a "\r" only when "\n" follows directly: "a\r\r\nb" becomes "a\r\nb", and a lone "\r"
  // stays.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

}  // namespace

std::string Process::out() const { return as_written(read_file(out_path_), text_mode_); }
std::string Process::err() const { return as_written(read_file(err_path_), text_mode_); }

static std::vector<std::string> server_argv(const std::string& root, int port,
                                            std::vector<std::string> args) {
  // One response per connection unless a test asks for kept connections
  // ("-k", "1" in args, which comes later and wins).
  std::vector<std::string> argv = {TORNEL_BIN, "-d", root, "-p", std::to_string(port), "-k", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// port is declared before proc in the struct, so it is already set when proc's arguments are built
// from it; swapping the two members would pass an uninitialised port. If the server does not
// start, the throw still destroys proc, which stops and reaps the child.
Server::Server(const std::string& root, std::vector<std::string> args, const std::vector<std::string>& env)
    : port(free_port()), proc(server_argv(root, port, std::move(args)), root, env) {
  if (!proc.wait_listening(port)) throw std::runtime_error("server did not start: " + proc.err());
}

Client::Client(int port) {
  // SOCK_CLOEXEC keeps programs spawned later from inheriting the socket. An inherited copy would
  // hold the connection open after close(), and the server would not see its end.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) close();
}

Client::~Client() { close(); }

void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Client::send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole test program. A send may take only part of the bytes, so off moves on by
    // what was accepted.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void Client::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

bool Client::read_loop(std::string* out, std::chrono::milliseconds timeout, size_t max,
                       const std::string* marker) {
  auto end = Clock::now() + timeout;
  char buf[65536];
  // The marker is searched for in all the bytes gathered so far, so one split across two reads is
  // still found. The last read can bring bytes beyond the marker, and these stay in *out.
  while (out->size() < max && !(marker && out->find(*marker) != std::string::npos)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    // Never asks for more than max leaves room for. With max at npos the difference is huge and
    // the buffer size decides.
    ssize_t n = recv(fd_, buf, std::min(sizeof buf, max - out->size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) reset_ = true;
    // Both an orderly close (0) and a failed read count as closed by the server; only reset_ tells
    // them apart.
    if (n <= 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
  return false;
}

std::string Client::read_some(std::chrono::milliseconds timeout, size_t max) {
  std::string out;
  read_loop(&out, timeout, max, nullptr);
  return out;
}

std::string Client::read_until(const std::string& marker, std::chrono::milliseconds timeout) {
  std::string out;
  read_loop(&out, timeout, std::string::npos, &marker);
  return out;
}

std::string Client::read_all(std::chrono::milliseconds timeout) {
  std::string out;
  read_loop(&out, timeout, std::string::npos, nullptr);
  return out;
}

bool Client::closed_within(std::chrono::milliseconds timeout) {
  // What arrives first is read and dropped, a piece at a time.
  auto end = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    std::string piece;
    // A false result has two meanings here: a full piece means more may be waiting, so the loop
    // goes round again, while a shorter one means the deadline passed.
    if (read_loop(&piece, left, 65536, nullptr)) return true;
    if (piece.size() < 65536) return false;  // the time ran out
  }
}

std::string exchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
  Client c(port);
  // A failed connect or send gives "", the same as a server that closes without answering.
  if (!c.connected() || !c.send(request)) return "";
  return c.read_all(timeout);
}

std::string run(const std::vector<std::string>& argv, int* status, std::chrono::milliseconds timeout) {
  // scratch is declared before p and so destroyed after it: the output files must still exist when
  // p's destructor reads standard error.
  TempDir scratch;
  Process p(argv, scratch.path());
  int st = p.wait_exit(timeout);
  // A death by signal is reported as shells do it, so SIGKILL (9) gives 137. A timeout gives -1 as
  // well as a failed start; the output so far is still returned, and p's destructor then stops the
  // program.
  if (status) *status = (st == -1 || p.pid() <= 0) ? -1 : (WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
  return p.out();
}

std::string self_signed_certificate(const TempDir& dir) {
  int status = -1;
  std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  // openssl runs in run()'s own scratch folder, so the key and certificate are named by their full
  // paths in dir.
  run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
       "subjectAltName=IP:127.0.0.1,DNS:localhost"},
      &status);
  std::string c = read_file(cert), k = read_file(key);
  if (status != 0 || c.empty() || k.empty()) return "";
  dir.write("server.pem", c + k);
  return dir.path() + "/server.pem";
}

std::string body_of(const std::string& response) {
  // The CRLF form is tried first, so a "\n\n" inside the body of an ordinary response is not taken
  // for the end of the headers. "HTTP/1.1 200 OK\r\n\r\nhi" has it at 15, and the body starts at
  // 19.
  size_t at = response.find("\r\n\r\n");
  if (at != std::string::npos) return response.substr(at + 4);
  at = response.find("\n\n");
  return at == std::string::npos ? "" : response.substr(at + 2);
}

long unread_by_server(int port) {
  long total = 0;
  char want[8];
  // The tables write ports as four upper-case hex digits, so 8080 is looked for as ":1F90".
  snprintf(want, sizeof want, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues;
      f >> slot >> local >> remote >> state >> queues;
      // State 01 is an established connection, which leaves out the listening socket's own row.
      // Only the local address is compared: on the client's end of the same connection the
      // server's port is in the remote column, so that row is not counted.
      if (state != "01" || local.size() < 5 || local.substr(local.size() - 5) != want) continue;
      // The field is the send queue, a colon and the receive queue, both in hex:
      // "00000000:00000010" adds 16.
      total += strtol(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16);
    }
  }
  return total;
}

long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // atol skips the blanks after the six characters of "VmRSS:" and stops at the unit, so "VmRSS:
  // 1234 kB" gives 1234.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

bool allow_descriptors(unsigned long need) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  // Only the soft limit is ever changed, and only upwards. With soft 1024 and hard 4096, a need of
  // 2000 raises soft to 2000 and gives true, while a need of 5000 changes nothing and gives false.
  if (lim.rlim_cur < need && lim.rlim_max >= need) {
    lim.rlim_cur = need;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  }
  return lim.rlim_cur >= need;
}

}  // namespace e2e
