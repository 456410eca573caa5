// The per-client record and its two buffers. Every part of the server reads
// or writes these fields; their meaning is fixed here.
#pragma once


#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "tornel/core/fs_cache.h"
#include "tornel/core/refusal.h"
#include "tornel/core/server.h"
#include "tornel/platform/platform.h"
#include "tornel/tornel.h"

namespace tornel {

struct DirStream;
struct Connection;
struct TemplateAreas;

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

// A text of the request that is its own heap block, or a part of a block
// that another field owns and that lives as long as it: the URI as
// received and the copy the router decodes share one block, so that a
// request pays one allocation for both.
class RequestText {
 public:
  char* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator==(std::nullptr_t) const { return p_ == nullptr; }
  // Takes a heap text of its own (or none).
  void reset(char* owned = nullptr) {
    own_.reset(owned);
    p_ = owned;
  }
  RequestText& operator=(HeapText&& owned) {
    own_ = std::move(owned);
    p_ = own_.get();
    return *this;
  }
  // Points into a block owned elsewhere.
  void borrow(char* inside) {
    own_.reset();
    p_ = inside;
  }

 private:
  HeapText own_;
  char* p_ = nullptr;
};

// remote's first block: a request head of this size or less (nearly every
// one) never takes a full buffer.
inline constexpr uint32_t kFirstBlockSize = 1024;

// A connection that waits (for its request, for the next one on a kept
// connection) holds no buffer block: the blocks are taken when bytes come
// or a response begins, and given back when the request is over. So an idle
// connection costs its record alone.
struct IoBuffer {
  char* buf = nullptr;     // `size` bytes, or null while none is held
  bool done = false;       // `remote`: the client's stream has ended (or nothing more can reach it)
  uint32_t nread = 0;      // bytes stored in buf from its start
  uint32_t nwritten = 0;   // of those, bytes consumed; buf[nwritten, nread) is pending
  uint32_t size = 0;       // bytes at buf: kFirstBlockSize or kIoBufferSize; 0 with none
                           // nwritten <= nread <= size <= kIoBufferSize

  IoBuffer() = default;
  IoBuffer(const IoBuffer&) = delete;
  IoBuffer& operator=(const IoBuffer&) = delete;
  ~IoBuffer();
};

// A buffer's blocks come from a pool (a loop's, which keeps a few given back
// for the next taker) or, without one, from the allocator; a block goes back
// where it came from. A buffer that goes with its block frees it.

// Marks n pending bytes consumed; an emptied buffer starts again at 0.
// Breaking nwritten <= nread <= kIoBufferSize is an internal error.
void io_consume(IoBuffer* io, uint32_t n);

// Makes buf hold at least `size` bytes (kFirstBlockSize or kIoBufferSize),
// keeping the nread bytes stored. False, with the buffer as it was, when
// memory runs out.
bool io_reserve(IoBuffer* io, uint32_t size, BlockPool* pool = nullptr);

// Gives the block back; what it held is dropped (nread and nwritten become
// 0, done stays). Asked of every buffer as its request ends: one without a
// block costs a test.
void io_give_back(IoBuffer* io, BlockPool* pool);
inline void io_release(IoBuffer* io, BlockPool* pool = nullptr) {
  if (io->buf)
    io_give_back(io, pool);
  else
    io->nread = io->nwritten = 0;
}

// The file status that the router takes and the file response uses.
struct FileStat {
  bool is_dir = false;
  uint64_t size = 0;    // st_size
  int64_t mtime = 0;    // st_mtime
};

// A response source is three functions: its start (called by the router,
// which installs the other two), its fill, which adds what it has to
// `local` while there is room (or returns a refusal when what it found must
// be answered instead), and its release, which gives back what it holds.
using FillFunction = Refusal (*)(Connection*);
using ReleaseFunction = void (*)(Connection*);

// A response produced piece by piece by an embedding program
// (tornel_stream): its fill and release functions and their state. fill is
// null when the response has no stream; release_stream() ends it.
struct ResponseStream {
  int (*fill)(void* state, char* buf, int len) = nullptr;
  void* state = nullptr;
  void (*release)(void* state) = nullptr;
};

// The request method; the values are the codes the server has always used.
// kOther is any other method token, which only a route may take.
enum Method : int { kGet = 0, kPost = 1, kOther = 2, kHead = 4 };

enum ConnectionFlags : uint8_t {
  kFinished = 1,     // release at the end of this pass
  kPipelined = 2,    // a next request waits in remote: the pass must not sleep
  kQueued = 4,       // on a list of connections served next pass without an event
  kTlsAccepted = 8,  // a handshake step returned non-zero
  kAsked = 16,       // on the list of sources asked again at a wake or the wait's timeout
  kOnPool = 32,      // its handler runs on the handler pool: the loop leaves the record alone
  kDrained = 64,     // a read of this step took all the socket held (it asked for more)
};

// Where the decoding of a chunked request body stands between two pieces
// of it (http/chunked.h moves it on; a fresh record is the start of a body).
struct ChunkedState {
  uint64_t left = 0;   // the chunk's size as it is read, then its data bytes not yet passed
  uint32_t line = 0;   // bytes of the chunk-size line, or of the trailer section, so far
  uint8_t step = 0;    // what the next byte is expected to be
};

// A body handed to a route's program piece by piece as it comes
// (http/body.h's streamed body, embed/body_route.cc's callbacks), where it
// stands. Nothing of it is kept.
struct StreamedBody {
  uint64_t length = 0;       // a sized body's bytes; a chunked one's once whole
  uint64_t passed = 0;       // decoded bytes handed over so far
  uint64_t limit = 0;        // the route's most decoded bytes, 0: none
  void* state = nullptr;     // the program's own pointer for the request
  bool on = false;           // the request's body goes this way
  bool paused = false;       // the program paused it: the socket is not read
  bool begun = false;        // the program has heard of the request
  bool over = false;         // the program has heard its end or its failure
};

// What one request brought: the request line, the headers the server reads,
// the body of a POST to a registered URL and its variables. It lives from
// the first byte of a head to the end of its response; reset_request() makes
// it new for the next request on the same connection.
struct Request {
  int64_t ims_time = 0;                    // If-Modified-Since, 0 when none
  int reqlen = 0;                          // length of the request head in remote
  uint32_t head_scanned = 0;               // where the next look for the head's end starts
  uint32_t headers_at = 0;                 // where the header lines start in the head
  Method method = kGet;
  uint32_t content_length = 0;             // request Content-Length, 0 when absent; once a chunked
                                           // body is whole, its decoded length
  uint32_t body_taken = 0;                 // body bytes gathered into `body` or `body_file`
  uint32_t body_room = 0;                  // bytes the `body` block holds
  size_t body_limit = 0;                   // most body bytes its reader takes
  ChunkedState chunks;                     // a chunked body's decoding
  bool head_parsed = false;                // the head was parsed and routed (or refused for its Host)
  bool keep_alive = false;                 // the connection may carry a request after this one
  bool body_unread = false;                // the request announced a body not (yet) taken whole
  // What the parse noted of the headers for later steps, so that none reads
  // the head again.
  bool head_allows_keep = false;           // the head lets the connection stay (keep_alive.h's rules)
  bool has_transfer_encoding = false;      // a "Transfer-Encoding:" line
  bool chunked = false;                    // HTTP/1.1 or later whose Transfer-Encoding is "chunked"
                                           // alone: its body comes in chunks
  bool has_content_length = false;         // a Content-Length line, read or not
  bool expects_continue = false;           // an HTTP/1.1 "Expect: 100-continue"
  bool misdirected = false;                // with the loopback_host option: a Host it does not
                                           // answer, an empty one or more than one Host line
  char method_name[kWordSize] = {};        // method word as received
  HeapText uri_block;                      // the URI as received, a NUL, and the URI again
  RequestText uri;                         // request URI, decoded in place by the router; null before
  RequestText saved_uri;                   // request URI exactly as received; null before the
                                           // head is parsed
  char protocol[kWordSize] = {};           // protocol word
  HeapText user;                           // authenticated user name
  bool nonce_stale = false;                // its credentials failed only on their nonce's age
  HeapText auth_header;                    // Authorization header
  HeapText user_agent;                     // User-Agent header
  HeapText referer;                        // Referer header
  HeapText cookie;                         // Cookie header
  HeapText content_type;                   // Content-Type header
  HeapText query;                          // query string or POST body
  HeapText range;                          // Range header
  HeapText body;                           // a small request body being gathered (then a NUL)
  tornel::platform::OwnedFd body_file;     // a larger one, gathered into a file without a name
  HeapText body_copy;                      // that file's bytes and a NUL, read back once a
                                           // handler reads the body
  struct RegisteredUrl* user_url = nullptr;  // registration or route matched, or null
  // kMaxVars pointers into query or vars_text (name NUL value NUL), the
  // table ending at its first null; made when a handler first asks for a
  // variable, so that no other request pays for clearing it.
  std::unique_ptr<char*[]> vars;
  HeapText vars_text;                      // a copy of a POST body that its variables are decoded in
  // What a handler reads of the head (tornel_header): the header lines,
  // copied when a body will overwrite them in `remote` before the handler
  // runs, and, once asked, read into "name NUL value NUL" pairs.
  HeapText head_copy;                      // header lines through the empty line, NUL-terminated
  HeapText header_table;                   // header_count pairs
  HeapText remote_text;                    // the client's address as text, once a handler asked
  int header_count = -1;                   // -1 until the table is made
  // Made when a handler first asks: the route's path parameters as
  // "name NUL value NUL" pairs (tornel_path_param), and the Cookie lines'
  // cookies the same way (tornel_cookie); each ends with an empty name.
  HeapText path_params;
  HeapText cookie_pairs;
  StreamedBody streamed;                   // a body handed over as it comes, or none (on false)
};

// A body coded on its way out (http/compress.h makes and knows it): the
// record goes with the response, whatever ends it.
struct CodedBody;
struct CodedHold {
  CodedBody* body = nullptr;
  void (*release)(CodedBody*) = nullptr;
  CodedHold() = default;
  CodedHold(const CodedHold&) = delete;
  CodedHold& operator=(const CodedHold&) = delete;
  ~CodedHold() {
    if (body && release) release(body);
  }
};

// The response being produced and what its source holds. Every source
// (a registered call, a file, a listing, a script, an error reply) is a
// pair: fill adds to `local` while it has room, and release gives back
// what the source holds. The core calls release once, when the response is
// over or the connection goes, and knows nothing else of the source.
struct Response {
  int status = 0;                          // HTTP status of the response, 0 until set
  uint32_t send_length = 0;                // body bytes allowed after the head; 0: no limit
  uint32_t header_length = 0;              // length of the response head
  uint32_t bytes_sent = 0;                 // bytes sent so far, head included
  uint32_t announced_end = 0;              // a response whose source wrote its own head: the bytes,
                                           // head included, that its Content-Length allows; the
                                           // source's bytes beyond are dropped. 0: no such bound
  FillFunction fill = nullptr;             // fills local once per pass, or null
  ReleaseFunction release = nullptr;       // gives back what the source holds, or null
  int wait_fd = -1;                        // the source's descriptor the wait watches, or -1
  bool wait_write = false;                 // the wait also watches wait_fd for writing
  bool ready = false;                      // the source has more without waiting: do not sleep
  bool ask_again = false;                  // the source has nothing now, and no descriptor to wake
                                           // it: it is called again when the loop is woken
                                           // (tornel_wake) or the wait's timeout has passed
  bool complete = false;                   // the source has given its last byte: once `local`
                                           // has gone, the response is over
  bool keep = false;                       // its end is known without the close: the connection may stay
  bool cgi_head_sent = false;              // the script's output head has been handled
  bool chunked = false;                    // a stream's body goes in chunks the server frames
  bool by_length = false;                  // a stream's head announced its length to a client
                                           // whose connection may stay after it
  HeapText dir_path;                       // directory being listed
  int rfd = -1;                            // file being sent, -1 when none
  int cgisock = -1;                        // socket to the CGI child, -1 when none
  int cgi_process = -1;                    // CGI child's process id, -1 when none
  FileStat file_stat;                      // status of the file being served
  DirStream* dirp = nullptr;               // open listing, or null
  ResponseStream stream;                   // streamed response source, or none (fill null)
  bool cgi_input_ended = false;            // the script's standard input has been shut
  uint32_t cgi_body_sent = 0;              // of the request body, bytes the script's input has taken
  HeapText cgi_env;                        // a script's environment block, kept while its body comes
  HeapText cgi_path;                       // the script to start once its body has come
  int pool_result = 0;                     // what the handler returned on the pool
  TemplateAreas* pool_areas = nullptr;     // while on the pool: its thread's template areas
  // A response framed by the server (tornel_respond): the bytes its call put
  // in `local` (-1 when there was no such call), and the body's part that
  // did not fit there, given out as `local` has room.
  int framed_length = -1;
  int framed_status = 0;                   // its status
  uint32_t framed_head = 0;                // its head's length
  HeapText framed_rest;
  size_t framed_rest_len = 0;
  size_t framed_rest_at = 0;
  // While the program's error page is asked for a refusal: the header
  // lines the refusal carries, which tornel_respond adds to the page's head
  // ("" for none); null at any other time.
  const char* refusal_lines = nullptr;
  // What the file cache lent this response (a file's descriptor, which rfd
  // then is, read at file_at), held until the response is over.
  fs_cache::Hold held;
  uint64_t file_at = 0;
  // The file's body goes from rfd straight to the socket (not TLS) once the
  // head in `local` has gone: the service step sends it, no fill.
  bool send_from_file = false;
  // Its body coded as it goes (compression): a file's, or a stream's.
  CodedHold coded;
};

// A connection that has become a WebSocket holds its socket's record,
// which embed/ makes and knows. The release is the maker's: the record
// goes with the connection whatever becomes of it (the loop ends a socket
// in order before, so that its program hears of it).
struct WsSocket;
struct WsHold {
  WsSocket* socket = nullptr;
  void (*release)(WsSocket*) = nullptr;
  WsHold() = default;
  WsHold(const WsHold&) = delete;
  WsHold& operator=(const WsHold&) = delete;
  ~WsHold() {
    if (socket && release) release(socket);
  }
};

// One client connection: the socket and what lives as long as it does.
struct Connection {
  Loop* loop = nullptr;                    // the loop that serves it
  Server* server = nullptr;                // the loop's server: asked on every step, one load away
  Connection* next = nullptr;              // next (older) connection in the loop's list
  Connection* prev = nullptr;              // previous (newer) one, or null for the first
  uint64_t serial = 0;                     // order of the accepts: newer ones are larger
  int expiry_place = -1;                   // place in the expiry order, -1 when not in it
  int watched_source = -1;                 // the source descriptor the wait watches, or -1
  uint64_t served_pass = 0;                // the last pass that served it
  tornel::platform::PeerAddress peer;      // client address as accept() gave it
  int64_t expire_time = 0;                 // dropped in the first pass later than this
  int sock = -1;                           // the client socket
  void* ssl = nullptr;                     // TLS object, or null
  uint8_t flags = 0;                       // ConnectionFlags
  uint32_t responses = 0;                  // responses completed on a kept connection
  int64_t head_deadline = 0;               // the head must be complete by then; 0 until its first byte
  long unacked = -1;                       // unacknowledged bytes at the last look while blocked, -1: none
  int64_t linger_until_ms = 0;             // closing: client bytes dropped until then; 0 when not
  uint32_t linger_dropped = 0;             // bytes dropped while closing
  IoBuffer local;                          // response bytes waiting to be sent; held from the
                                           // first response byte to the end of the response
  IoBuffer remote;                         // bytes from the client; last byte always free; held
                                           // from the first byte of a request to its end
  Request req;
  Response resp;
  WsHold ws;                               // the WebSocket it has become, or none
};

// The public header's struct Connection is only a name the embedding
// program holds: no such record exists, and a handle is this record's
// address under that name.
inline ::Connection* public_handle(Connection* c) { return reinterpret_cast<::Connection*>(c); }
inline Connection* record_of(::Connection* handle) { return reinterpret_cast<Connection*>(handle); }

// Makes the request part new: its texts are freed and every field takes
// its first value.
void reset_request(Request* r);

// Makes `local` a full buffer before a response's first byte is written.
// When memory runs out the connection is marked finished (a warning is
// written) and the result is false: the caller writes nothing.
bool reserve_local(Connection* c);

// The response source stops: it fills no more, and its release runs (once)
// to give back what it holds. The response's other fields stay.
void release_source(Connection* c);

// Ends the response: the source is released and the response part is made
// new.
void end_response(Connection* c);

// What a template's rendering works in (embed/template.cc): the file as
// read, and the pages between two pairs. A loop has one; a thread of the
// handler pool has its own.
struct TemplateAreas {
  char text[kIoBufferSize];
  char work[2][kIoBufferSize];
};

// Work areas of a loop's thread, each used within one call (never across
// a call of the program's code), too large for a small stack.
struct LoopScratch {
  char read[kIoBufferSize];            // loop/serve.cc: a read before its bytes take a block
  char reply[kIoBufferSize];           // http/reply.cc: a closing reply, put together apart from `local`
  char header_value[kUriSize];         // http/request.cc: a header's value being read
  char cgi_env_var[kIoBufferSize];     // cgi/cgi_env.cc: one variable of a script's environment
  char cgi_head_value[kIoBufferSize];  // cgi/cgi_process.cc: a value of a script's head
  TemplateAreas templates;             // embed/template.cc
};
inline LoopScratch& scratch_of(const Connection* c) { return *c->loop->scratch; }

// The file cache of c's loop.
inline fs_cache::Cache& files_of(const Connection* c) { return *c->loop->files; }

// The pool c's buffers take their blocks from: its loop's.
inline BlockPool* blocks_of(const Connection* c) { return &c->loop->blocks; }

// The server and the clock of the loop that serves c.
inline Server& server_of(const Connection* c) { return *c->server; }
inline int64_t now_of(const Connection* c) { return c->loop->current_time; }
// The option accessors for the server of a connection.
inline int opt_int(const Connection* c, int index) { return opt_int(c->server->options, index); }
inline const char* opt_text(const Connection* c, int index) { return opt_text(c->server->options, index); }

}  // namespace tornel
