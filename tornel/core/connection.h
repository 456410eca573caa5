// The per-client record, its two buffers and the server-wide list of live
// connections. Every part of the server reads or writes these fields; their
// meaning is fixed here.
#pragma once


#include <cstdint>
#include <cstdlib>
#include <memory>

#include "tornel/platform/platform.h"

struct DirStream;
struct Connection;

inline constexpr uint32_t kIoBufferSize = 65536;
inline constexpr int kTimeToLive = 30;   // seconds of life after the accept or the last bytes moved
inline constexpr int kMaxVars = 128;
inline constexpr int kWordSize = 16;     // method and protocol words
inline constexpr int kUriSize = 65536;
inline constexpr int kPathSize = 260;    // translated paths: at most 259 characters
inline constexpr int kHeaderLineSize = 1024;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
// A heap text owned by a record (strdup/malloc allocated).
using HeapText = std::unique_ptr<char, FreeDeleter>;

struct IoBuffer {
  char buf[kIoBufferSize];
  int done = 0;            // non-zero once the stream it describes has ended
  uint32_t nread = 0;      // bytes stored in buf from its start
  uint32_t nwritten = 0;   // of those, bytes consumed; buf[nwritten, nread) is pending
};

// Marks n pending bytes consumed; an emptied buffer starts again at 0.
// Breaking nwritten <= nread <= sizeof(buf) is an internal error.
void io_consume(IoBuffer* io, uint32_t n);

// The file status that dispatch takes and the file response uses.
struct FileStat {
  bool is_dir = false;
  uint64_t size = 0;    // st_size
  int64_t mtime = 0;    // st_mtime
};

using IoHandler = void (*)(Connection*);

enum ConnectionFlags : uint8_t {
  kFinished = 1,     // release at the end of this pass
  kHeadParsed = 2,   // the request head was parsed and dispatched
  kCgiHeadSent = 4,  // the script's output head has been handled
  kTlsAccepted = 8,  // a handshake step returned non-zero
};

// The two URI fields and the two buffers (about 256 KiB) carry no
// initializer: newconnection() makes a record without zeroing them and only
// ends their texts at the first byte, as every reader goes by length or by
// the terminator. A record made with make_unique<Connection>() is all zeros.
struct Connection {
  Connection* next = nullptr;              // next (older) connection in the list
  tornel::platform::PeerAddress peer;      // client address as accept() gave it
  int64_t expire_time = 0;                 // dropped in the first pass later than this
  int64_t ims_time = 0;                    // If-Modified-Since, 0 when none
  int sock = -1;                           // the client socket
  int reqlen = 0;                          // length of the request head in remote
  uint32_t head_scanned = 0;               // where the next look for the head's end starts
  int status = 0;                          // HTTP status of the response, 0 until set
  int method = 0;                          // 0 GET, 1 POST, 4 HEAD
  uint32_t content_length = 0;             // request Content-Length, 0 when absent
  uint32_t send_length = 0;                // body bytes allowed after the head; 0: no limit
  uint32_t header_length = 0;              // length of the response head
  uint32_t bytes_sent = 0;                 // bytes sent so far, head included
  IoBuffer local;                          // response bytes waiting to be sent
  IoBuffer remote;                         // bytes from the client; last byte always free
  IoHandler io_handler = nullptr;          // fills local once per pass, or null
  char method_name[kWordSize] = {};        // method word as received
  char uri[kUriSize];                      // request URI, decoded in place by dispatch
  char saved_uri[kUriSize];                // request URI exactly as received
  char protocol[kWordSize] = {};           // protocol word
  HeapText user;                           // authenticated user name
  HeapText auth_header;                    // Authorization header
  HeapText user_agent;                     // User-Agent header
  HeapText dir_path;                       // directory being listed
  HeapText referer;                        // Referer header
  HeapText cookie;                         // Cookie header
  HeapText content_type;                   // Content-Type header
  HeapText location;                       // Location header
  HeapText query;                          // query string or POST body
  HeapText range;                          // Range header
  uint32_t posted_length = 0;              // POST body bytes collected
  struct RegisteredUrl* user_url = nullptr;  // registration matched, or null
  char* vars[kMaxVars] = {};               // pointers into query: name NUL value NUL
  int rfd = -1;                            // file being sent, -1 when none
  int cgisock = -1;                        // socket to the CGI child, -1 when none
  int wakeup[2] = {-1, -1};                // wake-up pair; [0] is watched
  FileStat file_stat;                      // status of the file being served
  DirStream* dirp = nullptr;               // open listing, or null
  uint8_t flags = 0;                       // ConnectionFlags
  void* ssl = nullptr;                     // TLS object, or null
  int cgi_process = -1;                    // CGI child's process id, -1 when none
  int cgi_peer = -1;                       // the child's end of the CGI pair
  bool body_started = false;               // the POST body collection has begun
  bool cgi_input_ended = false;            // the script's standard input has been shut
  HeapText cgi_body;                       // a script's request body, gathered before it starts
  uint32_t cgi_body_sent = 0;              // of cgi_body, bytes the script's input has taken
  HeapText cgi_env;                        // a script's environment block, kept while its body comes
  HeapText cgi_path;                       // the script to start once its body has come
  bool body_unread = false;                // the request announced a body not (yet) taken whole
  int64_t linger_until_ms = 0;             // closing: client bytes dropped until then; 0 when not
  uint32_t linger_dropped = 0;             // bytes dropped while closing
};

// Head of the live connections, newest first.
extern Connection* connections;
// Seconds since the epoch, taken at the start of every pass.
extern int64_t current_time;

// Takes an accepted socket: makes its record, or closes it.
void newconnection(int sock, const tornel::platform::PeerAddress& peer);
// Unlinks and releases a connection; *prev_link is the link that points at it.
void disconnect(Connection* c, Connection** prev_link);
// Writes the connection's access-log line.
void log_access(const Connection* c);
// Releases every connection (orderly stop of a program).
void close_all_connections();

// The service step and its socket reads and writes.
void serve(Connection* c, const tornel::platform::WaitSet& sets);
int readremote(Connection* c, char* place, uint32_t allowed);
int writeremote(Connection* c, const char* bytes, uint32_t count);
