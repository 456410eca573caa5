// Test harness for end-to-end tests: a temporary folder, a server program
// started in it on a free loopback port, and raw socket clients.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file (relative path; parent folders are made) with these bytes.
  void write(const std::string& rel, const std::string& bytes) const;
  void mkdir(const std::string& rel) const;
 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

// A port on 127.0.0.1 that nothing listens on right now.
int free_port();

// A program started with its output captured in files of the folder it runs
// in. The destructor stops it (SIGTERM, then SIGKILL) and reaps it.
//
// With TORNEL_E2E_WINDOWS set to the Windows build's folder, our programs
// run as their .exe there under Wine ("wine tornel.exe ..."), stopped with
// SIGINT (the Ctrl-C of a console) instead of SIGTERM.
//
// Programs of this build run with the sanitizers when the build has them, and
// report on their standard error, most often only at exit (leaks). So once a
// process is reaped, by whatever path, its standard error is searched for a
// sanitizer report and the running test fails with it. One of our server
// programs that the destructor stops must end by itself, with status 0,
// within kStopGrace of SIGTERM: a SIGKILL or a death by the signal would skip
// the leak check at exit.
class Process {
 public:
  // argv[0] is the program path. env entries are "NAME=value", added to ours
  // (replacing ours of the same name).
  Process(const std::vector<std::string>& argv, const std::string& cwd,
          const std::vector<std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t pid() const { return pid_; }
  // Waits until 127.0.0.1:port accepts connections; false after the timeout
  // or when the program ended first.
  bool wait_listening(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the program to end; its exit status as waitpid gives it, or -1
  // after the timeout.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool running();
  // Sends a signal (SIGTERM as SIGINT to a Windows program under Wine).
  void signal(int sig);
  std::string out() const;   // standard output so far
  std::string err() const;   // standard error so far

  // Time from SIGTERM to SIGKILL in the destructor. A sanitizer build ends
  // with a scan of its heap for leaks, slow on a loaded two-core machine; a
  // kill before the scan is over loses its report.
  static constexpr std::chrono::seconds kStopGrace{20};

 private:
  // Runs once, when the process has been reaped.
  void check_after_exit();
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  bool checked_ = false;
  bool ours_ = false;  // one of this build's server programs runs in it
  bool windows_ = false;  // the Windows build's .exe of it, under Wine
  bool text_mode_ = false;  // and its standard streams write "\r\n" for "\n"
  std::string name_;
  std::string out_path_, err_path_;
};

// The examples written in both faces are tested on their C form, or, with
// TORNEL_EXAMPLE_FORM=cpp in the environment, on their C++ form:
// E2E_EXAMPLE(HANDLERS) is HANDLERS_EXAMPLE_BIN or HANDLERS_CPP_EXAMPLE_BIN.
bool cpp_form();
#define E2E_EXAMPLE(NAME) (::e2e::cpp_form() ? NAME##_CPP_EXAMPLE_BIN : NAME##_EXAMPLE_BIN)

// The first sanitizer report in a program's standard error, from the line
// that starts it; empty when there is none.
std::string sanitizer_report(const std::string& err);

// The tornel program serving `root` on a free port with extra options; it
// answers one request per connection ("-k 0") unless args say otherwise.
struct Server {
  explicit Server(const std::string& root, std::vector<std::string> args = {},
                  const std::vector<std::string>& env = {});
  int port;
  Process proc;
};

// A raw client socket to 127.0.0.1:port.
class Client {
 public:
  explicit Client(int port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Sends all the bytes (blocking).
  bool send(const std::string& bytes);
  // Half-closes the sending side.
  void shutdown_write();
  // Reads until the server closes or the timeout passes.
  std::string read_all(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads what arrives within the timeout, at most max bytes.
  std::string read_some(std::chrono::milliseconds timeout, size_t max = 1 << 20);
  // Reads until what arrived contains marker, the server closes or the
  // timeout passes; returns what arrived.
  std::string read_until(const std::string& marker,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server closed the connection within the timeout (reading
  // and discarding whatever came first).
  bool closed_within(std::chrono::milliseconds timeout);
  // True once a read failed (a reset) instead of reading the server's FIN.
  bool was_reset() const { return reset_; }
  void close();
 private:
  // The one read loop: appends to *out until max bytes, the marker (when
  // given) has arrived, or the time is up. True when the server closed.
  bool read_loop(std::string* out, std::chrono::milliseconds timeout, size_t max,
                 const std::string* marker);
  int fd_ = -1;
  bool reset_ = false;
};

// Sends request and returns everything the server sends until it closes.
std::string exchange(int port, const std::string& request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Bytes that the server's side of its connections on 127.0.0.1:port (and
// ::1) has received and not yet read: the receive queues of /proc/net/tcp
// and tcp6.
long unread_by_server(int port);

// Threads that the run-time of this build adds to a program once it makes a
// thread of its own: ThreadSanitizer starts one beside the program's first.
#ifdef __SANITIZE_THREAD__
constexpr long kRuntimeThreads = 1;
#else
constexpr long kRuntimeThreads = 0;
#endif

// Resident memory of a process in KiB (VmRSS from /proc); -1 when it cannot
// be read.
long resident_kib(pid_t pid);

// Raises this process's descriptor limit (which the servers it starts
// inherit) to at least `need` where the hard limit allows; true when the
// limit is at least `need` now.
bool allow_descriptors(unsigned long need);

// Runs a command (no shell) and returns its standard output; *status gets the
// exit status (-1 when it could not run).
std::string run(const std::vector<std::string>& argv, int* status = nullptr,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Makes a self-signed certificate for 127.0.0.1 in dir: cert.pem (for a
// client to trust), key.pem, and server.pem (the two in one file, as the
// servers read it). Returns server.pem's path, or "" when openssl failed.
std::string self_signed_certificate(const TempDir& dir);

// The body of an HTTP response (what follows the first empty line).
std::string body_of(const std::string& response);

}  // namespace e2e
