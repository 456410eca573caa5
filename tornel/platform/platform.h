// The seam between the server and the operating system. Everything above this
// header is portable; only the files of this folder include OS headers.
// Each function says which call of the platform the server was first written
// for it stands in for, so the two can be read side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

namespace tornel::platform {

// ---- sockets -------------------------------------------------------------

// The value of "no socket"; stands in for INVALID_SOCKET.
inline constexpr int kNoSocket = -1;

// A client's address as accept() gave it. An IPv4 client of a dual-stack
// listener (an IPv4-mapped IPv6 address, ::ffff:a.b.c.d) is stored as the
// IPv4 address it is, so it reads the same whichever socket took it.
struct PeerAddress {
  int32_t len = 0;        // length of the address accept() filled in
  bool ipv6 = false;      // addr holds an IPv6 address; else its first 4 bytes IPv4
  uint16_t port = 0;      // network byte order
  uint8_t addr[16] = {};  // network byte order
};

// Longest text format_peer writes, its NUL included (INET6_ADDRSTRLEN).
inline constexpr size_t kPeerTextSize = 46;

// Switches a socket to non-blocking mode; stands in for ioctlsocket(FIONBIO).
// Returns 0 on success, non-zero on failure (errno tells why).
int set_nonblocking(int sock);

// The last socket error of this thread; stands in for WSAGetLastError().
int last_error();

// True when `err` means "try again later"; stands in for the WSAEWOULDBLOCK test.
bool would_block(int err);

// True when `err` says the process or the system ran out of descriptors or
// of memory for a new socket (EMFILE, ENFILE, ENOBUFS, ENOMEM): the failure
// lasts until something is released, so retrying at once only spins.
bool out_of_resources(int err);

// Text of an error number (strerror), never null.
const char* error_text(int err);

// Creates a TCP listener, non-blocking and close-on-exec, with SO_REUSEADDR,
// listening with the system's largest backlog (SOMAXCONN). `address` null or
// empty: every local address, IPv6 and IPv4 on one socket (IPV6_V6ONLY
// off), or IPv4 alone where the system has no IPv6. Otherwise a numeric
// IPv4 or IPv6 address ("127.0.0.1", "::1", "0.0.0.0", "::"), bound alone:
// an IPv6 one takes IPv6 clients only. On failure returns -1 and sets
// *failed_step to "address" (errno EINVAL: not a numeric address),
// "socket", "nonblock", "setsockopt", "bind" or "listen"; errno holds the
// cause. Stands in for socket(), bind() and listen() on an IPv4 address.
int listen_tcp(const char* address, uint16_t port, const char** failed_step);

// Asks the kernel to hand a listener's new connections to accept() only
// once their first bytes have come, or once about `seconds` have passed
// without any (TCP_DEFER_ACCEPT; Linux rounds the time up to its schedule
// of handshake retransmissions, 1, 3, 7, 15, 31 s and so on, and then
// hands the connection over at the client's next acknowledgement). Until
// then such a connection holds no descriptor of the process. 0 on success,
// -1 with errno. Where the system has no such option, nothing changes and
// 0 is returned: the connections then come at once, as without it, which
// costs a wake-up per connection and changes no reply.
int defer_accept(int listener, int seconds);

// True when the descriptor is in non-blocking mode (fcntl F_GETFL). Windows
// cannot be asked: there it is true for the listeners of listen_tcp and the
// sockets given to set_nonblocking, which it notes.
bool is_nonblocking(int fd);

// Accepts one pending client; -1 when none or on failure. The new socket is
// non-blocking already (the server makes every client socket so) and
// close-on-exec. Stands in for accept().
int accept_client(int listener, PeerAddress* peer);

// Bytes sent on a connected TCP socket that the peer has not acknowledged
// yet (ioctl SIOCOUTQ): when it falls, the peer is taking data. -1 when the
// system cannot tell. The first platform had no counterpart.
long unacked_bytes(int sock);

// Bytes that have arrived on a connected socket and not been read yet
// (ioctl FIONREAD); 0 when none or when the system cannot tell. Closing a
// TCP socket with such bytes makes the kernel send a reset.
long unread_bytes(int sock);

// recv()/send() with EINTR retried; same results as the system calls.
long recv_some(int sock, void* buf, size_t len);
long send_some(int sock, const void* buf, size_t len);

// Sends each write at once, not held back while an earlier segment is
// unacknowledged (TCP_NODELAY): 0, or -1.
int set_no_delay(int sock);

// Sends up to len bytes of the file fd from `offset` on a connected socket
// (sendfile), without moving the file's read position: the bytes sent, 0
// when the file has nothing at offset, or -1 with errno set (EAGAIN: the
// socket is full; EPIPE: the peer has gone, which never raises SIGPIPE).
// The first platform had no counterpart.
long send_file_part(int sock, int fd, uint64_t offset, size_t len);

// Closes a socket or file descriptor keeping errno intact; stands in for
// closesocket() and _close().
void close_fd(int fd);

// Closes *fd when it is open (>= 0) and writes -1 into it. Refuses 0-2: a
// record that was zero-filled instead of initialised would otherwise close
// the standard streams.
void close_if_open(int* fd);

// The text of a client address: dotted decimal for IPv4 ("127.0.0.1"), the
// RFC 5952 form for IPv6 ("::1"); empty when it does not fit in size bytes.
void format_peer(const PeerAddress& peer, char* out, size_t size);

// The local port a socket is bound to (getsockname), or -1.
int socket_port(int sock);

// Shuts down the sending side of a socket (shutdown(SHUT_WR)): the peer
// reads the end of the stream once it has read what was sent. 0, or -1 with
// errno set.
int shutdown_send(int sock);

// A connected pair of stream sockets; stands in for the loopback-TCP pair the
// server used where the OS had no socketpair(). Both ends blocking and
// close-on-exec. Returns 0, or -1 with errno set.
int make_socket_pair(int pair[2]);

// ---- the wait ------------------------------------------------------------

// The wait of a poll pass: an interest set that changes only when a
// descriptor's needs change, and a wait that reports the descriptors that
// are ready. Two back-ends behind one contract: epoll (level-triggered), whose
// wait costs what the ready descriptors cost however many are watched, and
// poll(), portable, whose wait looks at every watched descriptor. Stands in
// for fd_set and select(). On Windows both kinds are WSAPoll, poll()'s
// counterpart (wait_win32.cc), which watches sockets only.
//
// The contract, which both back-ends keep:
// - watch(fd, read, write) sets what fd is watched for; both false stops
//   watching it. A descriptor must stop being watched before it is closed,
//   so that a later descriptor of the same number starts clean.
// - wait() fills ready(): each descriptor with an event at most once. An
//   error or hang-up makes a descriptor readable and writable as far as it
//   is watched for them, so that the next read or write reports it.
// - readable()/writable() answer for the last wait, and say false for a
//   descriptor that stopped being watched, or was watched anew, since then:
//   an event pending for a removed descriptor never reaches a newcomer that
//   took its number.
enum class WaitKind { kEpoll, kPoll };

// The back-end servers use: epoll, or poll() when the environment variable
// TORNEL_WAIT is "poll" (to test the fallback, or where epoll misbehaves).
WaitKind default_wait_kind();

class EventWait {
 public:
  explicit EventWait(WaitKind kind = default_wait_kind());
  ~EventWait();
  EventWait(const EventWait&) = delete;
  EventWait& operator=(const EventWait&) = delete;

  WaitKind kind() const { return kind_; }
  // Returns 0, or -1 with errno set (the descriptor is then not watched).
  // `shared`, for a listening socket that several waits of one process
  // watch for reading: a connection that arrives wakes one of them rather
  // than all (EPOLLEXCLUSIVE; poll() wakes all, and the others find nothing
  // to accept). It counts only when the descriptor starts being watched.
  int watch(int fd, bool read, bool write, bool shared = false) {
    // Asked after every step of every connection, and mostly unchanged.
    uint8_t want = static_cast<uint8_t>((read ? kWantRead : 0) | (write ? kWantWrite : 0));
    if (fd >= 0 && static_cast<size_t>(fd) < state_.size() && (state_[fd] & (kWantRead | kWantWrite)) == want) return 0;
    return change_watch(fd, read, write, shared);
  }
  void forget(int fd) { watch(fd, false, false); }
  // The descriptor is about to be closed by its only holder, which takes it
  // out of the kernel's set by itself: only the wait's own account of it
  // goes, without a system call.
  void closing(int fd);
  bool watched_for_read(int fd) const { return test(fd, kWantRead); }
  bool watched_for_write(int fd) const { return test(fd, kWantWrite); }

  // Waits up to timeout_ms; negative: no limit. Returns the number of ready
  // descriptors, 0 on timeout or when a signal arrived, -1 on failure
  // (errno set).
  int wait(int timeout_ms);
  // The descriptors the last wait found ready, in no particular order.
  const std::vector<int>& ready() const { return ready_; }
  bool readable(int fd) const { return test(fd, kReadable); }
  bool writable(int fd) const { return test(fd, kWritable); }

 private:
  static constexpr uint8_t kWantRead = 1, kWantWrite = 2, kReadable = 4, kWritable = 8;
  bool test(int fd, uint8_t bit) const {
    return fd >= 0 && static_cast<size_t>(fd) < state_.size() && (state_[fd] & bit) != 0;
  }
  int change_watch(int fd, bool read, bool write, bool shared);
  void mark_ready(int fd, bool in, bool out);
  int wait_epoll(int timeout_ms);
  int wait_poll(int timeout_ms);

  WaitKind kind_;
  int epoll_fd_ = -1;
  std::vector<uint8_t> state_;     // by descriptor number: watched and ready bits
  std::vector<int> ready_;         // descriptors with an event in the last wait
  // poll() only: the watched descriptors, and each one's place among them.
  std::vector<int> watched_;
  std::vector<int> place_;
  // What the system call fills: epoll's events, or poll()'s records.
  std::vector<unsigned char> scratch_;
};

// A descriptor that ends a wait when another thread or a signal handler
// asks (an eventfd; on Windows the receiving end of a loopback socket pair,
// and the console's control handler, a thread, in place of the signal
// handler): made readable by signal_wake_fd, a single write that is safe in
// a signal handler, and made quiet again by drain_wake_fd. -1 when the
// system refuses one.
int make_wake_fd();
void signal_wake_fd(int fd);
void drain_wake_fd(int fd);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no socket or file the server opens later lands there: a descriptor
// there would be taken for a standard stream (never closed by
// close_if_open, written to by printf). Returns 0, or -1 with errno set when
// one could not be opened. No counterpart on the first platform, whose
// sockets were never numbered like the standard handles.
int reserve_standard_descriptors();

// ---- time and files ------------------------------------------------------

// Seconds since the epoch.
int64_t now_seconds();
// Milliseconds since the epoch, from the clock now_seconds() reads.
int64_t now_ms();

// Milliseconds from some fixed point in the past; never goes backwards when
// the wall clock is set.
int64_t monotonic_ms();

// Hands the heap's free pages back to the system (malloc_trim): after a
// burst of connections has gone, the memory they held would otherwise stay
// with the process.
void give_back_memory();

// Broken-down time; local = true for the local zone, else UTC.
bool break_down(int64_t t, bool local, struct tm* out);

struct FileInfo {
  bool is_dir = false;
  uint64_t size = 0;
  int64_t mtime = 0;       // seconds since the epoch
  int64_t mtime_nsec = 0;  // and nanoseconds within that second
  uint64_t device = 0;     // device and inode: which file this is, so that a
  uint64_t inode = 0;      // file replaced by another (rename) is told apart
};

// Flags for open_file: read-only (binary: this platform has no text mode).
extern const int kOpenReadOnly;

// open() with O_CLOEXEC added; -1 on failure. Stands in for _open().
int open_file(const char* path, int flags, int mode);

// fopen(path, "r"), close-on-exec, that costs only the failed open() when
// the file is missing (asked on every request for per-folder passwords
// files). Null with errno set on failure.
FILE* open_read_stream(const char* path);

// Makes a new file at path for writing (0644 before the umask), never
// one that exists: -1 with errno EEXIST when the name is taken (or another
// error). The descriptor is close-on-exec.
int create_new_file(const char* path);
// The error a create_new_file of a taken name gives.
bool already_exists(int err);
// Removes the file's name; 0, or -1 with errno set.
int remove_file(const char* path);

// Status of a path; 0, or -1 on failure. Stands in for _stat().
int stat_file(const char* path, FileInfo* info);

// read() with EINTR retried: bytes read, 0 at the end, -1 on failure (errno
// set). Stands in for _read() on a file opened in binary mode.
long read_file(int fd, void* buf, size_t len);

// read_file at `offset`, leaving the read position alone (pread), so that
// several readers may share one descriptor. Stands in for _lseek and _read
// made in one.
long read_file_at(int fd, void* buf, size_t len, uint64_t offset);

// Moves the read position to `offset` bytes from the start; 0, or -1 with
// errno set. Stands in for _lseek(fd, offset, SEEK_SET).
int seek_file(int fd, uint64_t offset);

// ---- changes in folders --------------------------------------------------
// What lets the server remember what it asked of the file system and ask
// again only when something may have changed (inotify). The first platform
// had no counterpart; where the system has none, open_folder_events fails
// and nothing is remembered.

// A descriptor, non-blocking and close-on-exec, that becomes readable when
// a watched folder reports a change; -1 with errno set when the system has
// none or refuses one.
int open_folder_events();

// Watches the folder at path for every change that can alter what the
// server would see through it: an entry made, removed, renamed, written or
// its attributes (mode, owner, times) changed, and the folder itself
// renamed, removed or its attributes changed. A symbolic link is refused
// (ENOTDIR): a change behind it would not be reported. Returns the watch's
// number (>= 0) or -1 with errno set (ENOSPC: the system's limit on watches
// is reached).
//
// A folder watched only because something below it is remembered
// (`contents` false) needs to report only what can change the way to it:
// the folder itself renamed, removed or its attributes changed, and an
// entry renamed in or out (a folder of its own is watched, and reports its
// own removal). Files made, written and removed in it are not reported, so
// that a busy folder above the document root (/tmp, a home folder) does
// not wake the server. Asked again for the same folder with `contents`
// true, the watch (the same number) reports everything from then on.
int watch_folder(int events_fd, const char* path, bool contents);

// Watches one file (anything but a folder or a symbolic link, which is
// not followed) for what its folder's watch cannot hear: a change made
// through another of its names or through a descriptor opened by one (a
// name since removed, a file made without a name and linked in later).
// Its contents written or cut, its attributes changed (mode, owner, times,
// its count of names: a name added anywhere) and its end are reported,
// with an empty name. The system gives one file one number however many of
// its names are watched. The path is what is watched: should it name a
// folder by then (replaced since its status was read), that folder's watch
// keeps what it reported and gains the file's changes. Returns the watch's
// number or -1 with errno set.
int watch_file(int events_fd, const char* path);

// Ends a watch, a folder's or a file's; a watch the system already ended
// (its folder removed, its file gone) is passed over.
void unwatch_folder(int events_fd, int watch);

// One change as read: the watch it came from, and the entry's name within
// the folder (empty for the folder itself).
struct FolderEvent {
  int watch = -1;        // -1 with `overflow`: changes were lost
  bool overflow = false; // the system's queue overflowed: anything may have changed
  bool ended = false;    // the system has ended the watch (its folder gone, or unwatched)
  const char* name = ""; // the entry concerned, or "" for the folder itself
};

// Reads the changes that are waiting, without blocking, and hands each to
// fn. Returns the number read, or -1 with errno set when reading failed.
int read_folder_events(int events_fd, void (*fn)(void* arg, const FolderEvent& event), void* arg);

// What a path names, for what may be remembered of it: nothing (no entry
// of that name could be read); a folder, which its own watch follows; a
// symbolic link, whose target can change unheard (the status given is the
// target's, and a link that leads nowhere fails); or a file (anything
// else), which watch_file follows.
enum class EntryKind { kNone, kFolder, kLink, kFile };

// Status of a path as stat_file takes it, and what it names. 0, or -1 with
// errno set.
int stat_entry(const char* path, FileInfo* info, EntryKind* kind);

// ---- files without a name -------------------------------------------------
// Where a request body too large to hold in memory waits for its reader.
// The first platform had no counterpart.

// The system's folder for temporary files: $TMPDIR when it is set and not
// empty, else /tmp.
const char* system_temp_folder();

// A new file in `folder` that no name leads to, readable and writable by
// its owner alone, close-on-exec: made nameless (O_TMPFILE), or where the
// file system cannot, made under a unique name that is removed at once. It
// goes with its last descriptor, whatever ends the process. Returns the
// descriptor, or -1 with errno set.
int open_unnamed_file(const char* folder);

// Writes all len bytes at `offset` (pwrite, with EINTR retried and short
// writes continued): 0, or -1 with errno set.
int write_at(int fd, const void* buf, size_t len, uint64_t offset);

// Reads up to len bytes at `offset` (pread with EINTR retried): the count
// read, 0 at the end of the file, -1 with errno set.
long read_at(int fd, void* buf, size_t len, uint64_t offset);

// A descriptor with one owner, closed when the owner goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// ---- directories ---------------------------------------------------------

// One entry as an enumeration delivers it. The old find-data record also
// carried attributes, three times and a size; the listing takes each entry's
// status itself, so only the name travels here.
struct FindData {
  char name[260];  // the entry name, terminated; NAME_MAX is 255
};

// Starts an enumeration of the entries of a directory whose names match the
// last component of `pattern` ("dir/*"; '*', '?' and '[...]' as fnmatch
// reads them, a leading '.' included, so "*" delivers "." and ".." too).
// Returns a handle (not -1; the caller's until find_close) with the first
// match in *data, or -1 with errno set (ENOENT when nothing matches).
// Stands in for _findfirst (FindFirstFileA).
intptr_t find_first(const char* pattern, FindData* data);

// The next match into *data: 0, or -1 when there is none (errno ENOENT) or
// reading failed (errno says why). Stands in for _findnext (FindNextFileA).
int find_next(intptr_t handle, FindData* data);

// Status of the entry `name` of the directory an enumeration reads, looked
// up relative to that directory (fstatat on its descriptor, a symbolic link
// followed): no path is put together and the directory is not looked up
// again. 0, or -1 with errno set (EBADF for the handle -1). A handle is
// used only until its find_close.
// Stands in for the attributes, size and times that the old find-data
// record carried.
int find_status(intptr_t handle, const char* name, FileInfo* info);

// find_status, and what the entry is (see stat_entry; a link's status is
// its target's).
int find_status_entry(intptr_t handle, const char* name, FileInfo* info, EntryKind* kind);

// Ends the enumeration and frees its handle: 0, or -1 with errno EBADF for
// the handle -1. Stands in for _findclose (FindClose).
int find_close(intptr_t handle);

// Current working directory as a heap text the caller frees, or null.
// Its parts are separated by '/' on either system.
char* current_directory();

// True when path does not depend on the working directory: it starts with
// '/' (on Windows also '\', or a drive letter, ':' and a separator).
bool is_absolute_path(const char* path);

// ---- child processes -----------------------------------------------------

// Starts argv[0] with the arguments argv (null-terminated); a name without
// '/' is searched in PATH. env_block holds the whole environment as
// "NAME=value" texts, each ended by a NUL, the last followed by one more NUL.
// The child starts in dir, with stdio_fd as its standard input and output
// and the server's standard error (or /dev/null when the server has none);
// no other descriptor of the server reaches it. It gets default signal
// handling and an empty signal mask, and leads a new process group, so that
// ending it also ends what it started. Returns the process id, or -1 with
// errno set (an exec failure included). Stands in for CreateProcessA with
// inherited standard handles, and the CloseHandle of its thread handle.
int spawn_process(const char* const* argv, const char* env_block, const char* dir, int stdio_fd);

// True when the process has ended; it is then reaped and its id must not be
// used again. Never waits. Stands in for WaitForSingleObject on the process
// handle with a 1 ms time-out.
bool process_ended(int pid);

// Ends the process and its process group at once (SIGKILL). The id stays
// valid until process_ended() or release_process(). Stands in for
// TerminateProcess(process, 0).
void terminate_process(int pid);

// Ends the process and its group if it still runs, and reaps it; the id must
// not be used again. A child that does not die at once (stuck in the kernel)
// is reaped by a later call of any function of this group. Stands in for
// TerminateProcess followed by CloseHandle of the process handle.
void release_process(int pid);

// ---- run-time libraries --------------------------------------------------

// The file of OpenSSL 3's libssl as this system's loader names it.
#ifdef _WIN32
#define TORNEL_TLS_LIBRARY_FILE "libssl-3-x64.dll"
#else
#define TORNEL_TLS_LIBRARY_FILE "libssl.so.3"
#endif

// Loads a shared library by file name, searched where the system's loader
// looks; an opaque handle, or null. The library stays loaded for the life of
// the process. Stands in for LoadLibraryA.
void* library_open(const char* file);

// The address of the function `name` exported by the library or by one it
// depends on, or null. Stands in for GetProcAddress (which looks in the
// library alone: on Windows the modules loaded with it are asked next).
void* library_symbol(void* library, const char* name);

// Makes a write to a socket whose peer has gone fail with EPIPE instead of
// ending the process, for libraries that write to sockets themselves (the
// server's own sends ask for that per call). Children get the default back.
void ignore_broken_pipe();

// Calls handler (which may only set a flag) on SIGINT and SIGTERM: how the
// programs on this library stop their loop and end cleanly.
void on_stop_signals(void (*handler)(int));

// Calls handler (which may only set a flag and wake) on SIGHUP: how the
// tornel command is told to read its certificates again.
void on_reload_signal(void (*handler)(int));

// ---- console -------------------------------------------------------------

// Takes and gives back a stream's lock, so that a line written with several
// calls is not mixed with another thread's (flockfile and funlockfile;
// _lock_file and _unlock_file on Windows).
void lock_stream(FILE* f);
void unlock_stream(FILE* f);

// Shows a fatal message to the user; stands in for MessageBoxA. On a console
// the caller's write to standard error is the box, so this only makes sure
// that standard output is flushed before the message appears.
void show_fatal_box(const char* title, const char* text);

// Makes standard output and standard error write their bytes as given:
// no '\n' becomes "\r\n" on the way (_setmode(_O_BINARY) on Windows, whose
// C library writes a console program's streams in text mode; nothing to do
// on POSIX). For programs whose console lines carry their own line ends.
void standard_streams_as_bytes();

// Asks the user's browser to open `url` without waiting for it; stands in for
// system("start URL"). Uses the command in $BROWSER when set, else xdg-open.
// Every failure is ignored.
void launch_browser(const char* url);

// ---- terminal and private files ------------------------------------------
// For the passwords tool of the tornel command; the first platform had no
// counterpart.

// True when standard input is a terminal.
bool stdin_is_terminal();

// Reads one line from standard input into buf (room for size bytes), without
// its line end ("\n" or "\r\n"). When standard input is a terminal, prompt
// goes to standard error first and what is typed is not shown (a signal that
// ends the program meanwhile still gives the terminal its echo back).
// Returns the line's length; -1 at end of input or on a failure; -2 when the
// line does not fit (the rest of it is read and dropped).
int read_password(const char* prompt, char* buf, size_t size);

// Replaces the file at path by the len bytes at bytes, so that readers see
// either the old or the new contents: written to a new file beside it with
// the old file's permission bits (owner read and write only when there was
// none), flushed to disk, then renamed over it. Returns 0, or -1 with errno
// set and path unchanged.
int replace_file(const char* path, const char* bytes, size_t len);

}  // namespace tornel::platform
