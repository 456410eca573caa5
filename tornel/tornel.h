/* tornel: a small embedded HTTP/1.1 server.
 *
 * Conventions of this interface:
 *  1. Servers are values (struct tornel_server): a program may make several,
 *     each with its own options, registrations, listeners and logs, and run
 *     each on threads of its own. A server runs as many loops as its
 *     `workers` option says, one per thread, which share its listeners; what
 *     a loop does (its connections, their handlers, streams and WebSockets)
 *     happens on its thread. The short calls at the end of this header
 *     (tornel_init, tornel_poll, ...) act on one default server, whose one
 *     loop runs on the thread that calls tornel_poll.
 *  2. Threads: a server's options and registrations are set before it runs,
 *     from any one thread; once it runs, a request, a stream or a socket is
 *     touched only on the thread that serves it (its loop's, or a pool
 *     thread's for a handler run on the pool). These may be called from any
 *     thread at any time: tornel_server_stop, tornel_server_ws_broadcast,
 *     tornel_loop_run, tornel_loop_wake, tornel_run_on_loop, tornel_wake,
 *     tornel_version; and from a signal handler: tornel_server_stop,
 *     tornel_loop_wake and tornel_wake alone.
 *  3. Results are of four kinds, and each call says which it gives:
 *     - an int: 0 (or a count) on success, -1 on failure with errno set;
 *       a server value's calls also leave a text for tornel_server_error;
 *     - a pointer: null when there is none, or on failure (errno set);
 *     - nothing (void): calls that cannot fail, or whose failure goes to
 *       the error log (tornel_setopt, tornel_addalias, tornel_protect,
 *       tornel_poll, tornel_fini);
 *     - the end of the program: tornel_init (a bad configuration file,
 *       logs, MIME types or certificate) and tornel_open_port end it with
 *       exit code 1 after their message, as the short form's start always
 *       has; no other call ends the program, and none throws.
 *  4. Texts handed in are copied when the server keeps them; the caller keeps
 *     ownership of what it passed. Texts handed out stay owned by the server.
 *  5. This header is the whole API. Nothing else in the library is.
 */
#ifndef TORNEL_TORNEL_H
#define TORNEL_TORNEL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this header, the same as the library's package. A
 * program built with one version may run with a shared library of
 * another; tornel_version() tells which. */
#define TORNEL_VERSION_MAJOR 0
#define TORNEL_VERSION_MINOR 1
#define TORNEL_VERSION_PATCH 0
/* One number to compare: 0.1.0 is 100, 1.2.3 is 10203. */
#define TORNEL_VERSION \
  (TORNEL_VERSION_MAJOR * 10000 + TORNEL_VERSION_MINOR * 100 + TORNEL_VERSION_PATCH)

/* The version of the library the program runs with, as TORNEL_VERSION
 * gives it (major * 10000 + minor * 100 + patch). May be called at any
 * time, from any thread. */
int tornel_version(void);

/* ---- Servers and options ------------------------------------------------ */

/* A server: its options, registrations, listeners, logs and loops; opaque. */
struct tornel_server;

/* Makes a server with every option at its default (the defaults of the
 * options table; listen_port is not used: tornel_server_listen names its
 * ports), no registration and no listener. Returns it, or null with errno
 * ENOMEM. The server is the caller's: free it with tornel_server_free. */
struct tornel_server* tornel_server_new(void);

/* Frees the server and everything it holds: its listeners, registrations,
 * logs and loops. A server that runs is stopped first (tornel_server_stop)
 * and the call waits for tornel_server_run to return; so it must not be
 * called from the server's own loops or handlers. Null does nothing. */
void tornel_server_free(struct tornel_server* server);

/* The text of the server's last failure ("" when none), for the program to
 * print; valid until the next call on the server. */
const char* tornel_server_error(const struct tornel_server* server);

/* Sets option `name` (the names of tornel_setopt and the configuration
 * file) to value (copied; null gives it no value: its default at the
 * start). Returns 0; or -1 with errno EINVAL for an unknown name or a value
 * the option cannot take (an integer option's value that is not a decimal
 * number, a switch other than 0 or 1), EBUSY once the server runs, ENOMEM. */
int tornel_server_setopt(struct tornel_server* server, const char* name, const char* value);

/* Reads a configuration file of "name value" lines into the server's
 * options, as tornel_init reads one (a file that cannot be opened is
 * passed over). Returns 0; or -1 with errno EINVAL and the error text
 * naming the file and its bad line or unknown name, EBUSY once it runs. */
int tornel_server_config(struct tornel_server* server, const char* path);

/* Opens a listening TCP socket for the server now, on a numeric address
 * ("127.0.0.1", "::1", "0.0.0.0", "::"; null or "" for every local address,
 * IPv6 and IPv4 on one socket) and port (1 to 65535, or 0 for one the
 * system chooses: tornel_server_port tells which). certificate null serves
 * plain HTTP there (or TLS when the ssl_certificate option is set, as for
 * the short form); else it names a PEM file holding the certificate and
 * its private key, and that listener speaks TLS with it. A server may
 * listen on several addresses and ports, each plain or TLS. Returns the
 * listener's number (0 for the first); or -1 with errno set and the error
 * text: EADDRINUSE (the port is taken), EINVAL (not a numeric address,
 * port out of range, a certificate that cannot be used), EBUSY once the
 * server runs, ENOMEM. */
int tornel_server_listen(struct tornel_server* server, const char* address, int port, const char* certificate);

/* The port listener number `index` is bound to, or -1 for no such listener. */
int tornel_server_port(const struct tornel_server* server, int index);

/* Runs the server until tornel_server_stop: starts it (the options' defaults,
 * the log files, the MIME types), then runs its `workers` loops, one on the
 * calling thread and each other on a thread of its own (workers 0: one per
 * core), all sharing the listeners, and the handler pool when a route asks
 * for it. Returns 0 once stopped, every loop having closed its connections
 * (each with its access-log line); or -1 with errno set and the error text
 * when it cannot start (no listener: EINVAL; a log file, the MIME types
 * file: ENOENT or the reason; a thread the system refuses: EAGAIN), or
 * when the server ran before (EBUSY: a server runs once). */
int tornel_server_run(struct tornel_server* server);

/* Stops the server: each loop ends its pass, refuses calls handed to it
 * from now on (tornel_loop_run returns -1), waits for the handlers it has
 * out on the pool, closes its connections (WebSockets get a close frame
 * with 1001) and ends; then tornel_server_run returns. Before the run
 * begins, the run returns at once. Safe from any thread and from a signal
 * handler. */
void tornel_server_stop(struct tornel_server* server);

/* ---- Listening sockets the program made ------------------------------- */

/* Serves a listening socket the program made or was handed (a Unix socket
 * it bound, descriptor 3 from systemd's socket activation), as a listener
 * of the server beside those of tornel_server_listen; certificate as there.
 * The descriptor is made non-blocking and close-on-exec, and is the
 * server's from then on: it closes it when freed. tornel_server_port gives
 * -1 for a socket without a port. Returns the listener's number; or -1
 * with errno and the error text, the descriptor still the caller's:
 * EINVAL (not a listening stream socket, a certificate that cannot be
 * used), EBUSY once the server runs, ENOMEM. */
int tornel_server_listen_fd(struct tornel_server* server, int fd, const char* certificate);

/* ---- Routes and handlers ------------------------------------------------ */

/* One client connection; opaque to the embedding program. */
struct Connection;
/* One registration made by tornel_register_url; opaque. */
struct RegisteredUrl;

/* What a registered handler is given. Valid only during the call. */
struct UrlHandlerArg {
  struct Connection* connection; /* pass to tornel_get_var, tornel_template */
  void* user_data;               /* as given to tornel_register_url */
  char* out_buf;                 /* where the whole HTTP response goes */
  int out_len;                   /* bytes available at out_buf (65,536) */
};

/* A handler writes a complete HTTP response (status line, headers, empty
 * line, body) into out_buf and returns how many bytes it wrote. Returning 0
 * closes the connection without a response; so does a result below 0 (as
 * snprintf's -1 on failure). A result above out_len is taken as out_len.
 * A head ("HTTP/" to its empty line) that clients could read two ways is
 * not sent either (the connection closes without a response, and the
 * error log says why): one with a CR that is not right before an LF, or a
 * line after the status line that is not a token, a colon and a value, as
 * a value that brings a line end of its own most often makes. Lines may
 * end in CRLF or LF alone.
 * With keep_alive on, a response whose head has one Content-Length is sent
 * no further than that length to a client that asked to keep the
 * connection (a response to HEAD goes whole): bytes written beyond it are
 * dropped and the connection ends after the response. */
typedef int (*tornel_url_handler)(struct UrlHandlerArg* arg);

/* Registers on the server `handler` for requests of `method` (a token such as "GET",
 * "PUT", "DELETE"; null for any method) whose decoded path fits `pattern`:
 * a path ("/items") is taken exactly; a pattern that ends in a slash and a
 * star ("/items/" and then '*') takes every path under it ("/items/",
 * "/items/a/b"; not "/items"). Among
 * the routes that take a request's method, an exact path beats every
 * pattern and a longer pattern a shorter one; of two alike, the later
 * registration. A route for GET also answers HEAD (the server sends the
 * head alone). A path that routes take only for other methods gets "405
 * Method Not Allowed" with an Allow line naming them. An exact route beats
 * a tornel_server_url registration of the same path, which beats a
 * pattern. Methods other than GET, POST and HEAD reach routes only: every
 * other request with one gets 501, as without routes. The handler is called
 * as a registered URL's is (tornel_respond, tornel_stream and the request
 * calls work alike); it gets the body of any method. method and pattern
 * are copied.
 *
 * flags 0 runs the handler on the loop that serves the request: a slow
 * handler holds every other client of that loop meanwhile. TORNEL_ON_POOL
 * runs it on the server's handler pool (the pool_threads option's threads,
 * started by tornel_server_run when a route asks for it): the loop hands
 * the request over once its body is whole and serves everyone else while
 * the handler runs; the handler may use the request calls, tornel_respond,
 * tornel_stream and tornel_template as on the loop (a stream's fill then
 * runs on the loop), and its answer goes out on the loop. Nothing else of
 * this header but the calls any thread may make (convention 2) may be
 * called from a handler on the pool. A handler that never returns holds one
 * pool thread, not the loop; the server's stop waits for its return.
 *
 * Returns 0, or -1 (errno EINVAL, with the server's error text) for a
 * pattern that does not start with '/' or holds a '*' elsewhere than its
 * end, an empty method, a null handler or an unknown flag; EBUSY once the
 * server runs; ENOMEM when memory runs out. */
enum { TORNEL_ON_POOL = 1 };
int tornel_server_route(struct tornel_server* server, const char* method, const char* pattern,
                        tornel_url_handler handler, void* user_data, int flags);

/* Registers on the server `handler` for requests whose decoded path equals
 * uri exactly (case-sensitive, query ignored), as tornel_register_url does
 * on the default server; uri is copied. A later registration of the same
 * uri wins. The handler gets the body of a POST. Returns 0, or -1 (errno
 * EINVAL for a null uri or handler, EBUSY once the server runs, ENOMEM). */
int tornel_server_url(struct tornel_server* server, const char* uri, tornel_url_handler handler, void* user_data);

/* Serves URIs that begin with `prefix` from directory `dir` instead of the
 * document root, as tornel_addalias describes. Returns 0, or -1 (EINVAL for
 * a null text, EBUSY once the server runs, ENOMEM). */
int tornel_server_alias(struct tornel_server* server, const char* prefix, const char* dir);

/* Protects URIs that begin with `prefix` with the passwords file
 * `htpasswd_file` (HTTP Digest), as tornel_protect does. Returns 0, or -1
 * (EINVAL for a null text, EBUSY once the server runs, ENOMEM). */
int tornel_server_protect(struct tornel_server* server, const char* prefix, const char* htpasswd_file);

/* ---- The request -------------------------------------------------------- */

/* The request, for handlers. Each text belongs to the server and is valid
 * during the handler's call (not in a stream's fill).
 *
 * tornel_method: the method token as received ("GET", "PUT", ...).
 * tornel_path: the decoded path, without the query ("/a b" for "/a%20b").
 * tornel_query: the query string as received, without its '?'; "" when none.
 * tornel_header: the value of the first header line of that name (any
 *   case), blanks around it taken off; null when there is none.
 * tornel_header_at: the header line number `index` (from 0) in the order
 *   received: *name and *value (either may be null) are set and the result
 *   is 0; -1 past the last line. Any line costs the same (the lines are
 *   read once, on the first call of either).
 * tornel_body: the request's body (a chunked one decoded), *len bytes,
 *   followed by a NUL that is not counted; it may hold any bytes. Null with
 *   *len 0 when the request has none. A registered URL is given the body
 *   of a POST, a route the body of any method.
 * tornel_remote_addr: the client's address as the access log writes it
 *   ("127.0.0.1", "::1"). */
const char* tornel_method(struct Connection* connection);
const char* tornel_path(struct Connection* connection);
const char* tornel_query(struct Connection* connection);
const char* tornel_header(struct Connection* connection, const char* name);
int tornel_header_at(struct Connection* connection, int index, const char** name, const char** value);
const char* tornel_body(struct Connection* connection, size_t* len);
const char* tornel_remote_addr(struct Connection* connection);

/* Returns the URL-decoded value of query variable `name` of the request
 * (the query string, or the body of a POST to a registered URI), or null
 * when absent. The text belongs to the connection: valid until the handler
 * returns; do not free it. */
const char* tornel_get_var(struct Connection* connection, const char* name);

/* ---- Answers ------------------------------------------------------------ */

/* Answers the request with a response the server frames: the status line
 * (with the standard reason phrase; none for a code without one), the
 * caller's header lines (zero or more, each ending in "\r\n"; null for
 * none; not Content-Length, Transfer-Encoding or Connection, which are the
 * server's), a
 * Content-Length of len (none for 204 and 304, which carry no body), the
 * connection line the request and the keep_alive option call for
 * ("Connection: close" when the connection ends after it, "Connection:
 * keep-alive" to an HTTP/1.0 client whose connection stays), and the body:
 * len bytes at body, copied (any length; the server keeps the copy until it
 * has gone; the header lines are copied at once too, so both may be freed
 * when it returns). A HEAD request gets the head alone. Call it once from a
 * handler and return its result: the bytes it put at out_buf. Returns -1
 * (nothing is sent and the connection closes, as for a handler that
 * returns -1) when called outside a handler's call or a second time, beside
 * tornel_stream, with a status outside 200-999, with header lines that
 * are not each a token, a colon and a value ending in "\r\n" with no other
 * CR or LF (a value put into a line as a client sent it may hold one: it
 * would add lines of the client's choosing), or that name Content-Length,
 * Transfer-Encoding or Connection, a head that does not fit out_buf, or
 * when memory runs out. */
int tornel_respond(struct UrlHandlerArg* arg, int status, const char* headers, const void* body, size_t len);

/* Renders template file `file_name` (from the working directory): every
 * occurrence of each placeholder is replaced by its value, pair by pair, in
 * order; the list of (placeholder, value) texts ends at the first null
 * (write it as (const char*)NULL: the list is variadic), so an absent value
 * leaves its placeholder and every later one as they are. The
 * response "HTTP/1.1 200 OK\r\n" + header + "\r\n" + page goes into the
 * connection's response buffer. header holds zero or more lines, each ending
 * in "\r\n". Returns the response length for the handler to return, or 0
 * when the file cannot be read or is empty. */
int tornel_template(struct Connection* connection, const char* header, const char* file_name,
                    ...);

/* ---- Streams ------------------------------------------------------------ */

/* Streamed responses: an answer of any length, produced piece by piece as
 * the client takes it, never held whole in memory.
 *
 * The handler writes the response head (status line, headers, empty line;
 * nothing of the body) into out_buf, calls tornel_stream during its call,
 * and returns the head's length as usual (0 when fill writes the head too).
 * After the head the server calls fill(state, buf, len) whenever the
 * connection's buffer has room (len >= 1 bytes at buf), in the poll passes
 * that follow; fill returns:
 *   1..len               bytes written at buf (more than len counts as len);
 *                        it is called again as soon as there is room;
 *   0                    nothing now: it is called again when the program
 *                        calls tornel_wake, or once tornel_poll's timeout
 *                        has passed (or sooner, when its client's socket
 *                        has news); a stream that moves no byte for 30
 *                        seconds is dropped as an idle client is;
 *   TORNEL_STREAM_END    the body is complete: what was written is sent,
 *                        then the connection closes (or, chunked, stays:
 *                        see below);
 *   TORNEL_STREAM_ABORT  (or any other negative) the connection closes at
 *                        once; bytes not yet sent are dropped, so a client
 *                        told a Content-Length sees the answer cut short.
 * A Content-Length in the head (or none) is the handler's to choose. A
 * head without Content-Length or Transfer-Encoding, answering an HTTP/1.1
 * client whose connection may stay (keep_alive on), goes with
 * "Transfer-Encoding: chunked" added: the server frames the body (what the
 * handler wrote after the head and each fill's bytes) in chunks, ends it
 * with the last chunk, and the connection stays. Otherwise the close ends
 * a body without a length, and with keep_alive on the head then says
 * "Connection: close"; where bytes past it are dropped (see above), a
 * stream that gives more than it is over: fill is not called again. For a
 * HEAD request fill is never called: only the head is sent, with the
 * Transfer-Encoding line where a GET's would have it (the connection then
 * stays).
 *
 * release(state), when not null, is called exactly once for every call of
 * tornel_stream, whatever happens: after END or ABORT, for HEAD, when the
 * client goes away or times out, when tornel_fini closes the connection,
 * and at once when tornel_stream fails. state is the handler's own (one per
 * request); the server never looks into it.
 *
 * Returns 0; or -1 (release already called) when fill is null, when it is
 * not called from within a handler's call with that handler's arg, or when
 * the response already has a stream. */
enum { TORNEL_STREAM_END = -1, TORNEL_STREAM_ABORT = -2 };
typedef int (*tornel_stream_fill)(void* state, char* buf, int len);
typedef void (*tornel_stream_release)(void* state);
int tornel_stream(struct UrlHandlerArg* arg, tornel_stream_fill fill, void* state,
                  tornel_stream_release release);

/* ---- Compression --------------------------------------------------------
 * With the compression option on (tornel_setopt("compression", "1"); off by
 * default), the server codes answers for clients whose Accept-Encoding
 * accepts gzip, deflate or brotli (those the library was built with), when
 * the head's Content-Type is one of compress_types and the body has at
 * least compress_min_size bytes. Such an answer gains "Content-Encoding"
 * and "Vary: Accept-Encoding" lines (an answer that qualifies but is not
 * coded, for a client that accepts no coding, gains the Vary line alone):
 *   - tornel_respond: the body is coded whole, and Content-Length tells
 *     the coded length (for HEAD too);
 *   - an answer written by hand in out_buf whose body is there whole (as
 *     long as its Content-Length says, or all after the head without one):
 *     likewise, when the coded answer fits out_buf;
 *   - a stream: each piece the fill gives is coded and flushed, so that the
 *     client can decode it at once; the head's Content-Length, if any, is
 *     dropped, and the body goes in chunks (or to the close) as for a head
 *     without a length.
 * A head that names a Content-Encoding or Transfer-Encoding of its own, and
 * a status of 1xx, 204, 206 or 304, is never touched. */

/* ---- WebSocket ---------------------------------------------------------- */

/* WebSocket (RFC 6455) for the embedding program.
 *
 * tornel_server_websocket(server, path, callbacks, user_data) makes the
 * decoded path (exact, query ignored) a WebSocket endpoint of the server;
 * callbacks is copied.
 * An upgrade request to it (GET, HTTP/1.1, "Upgrade: websocket" and
 * "Connection: Upgrade" as tokens in any case) must say
 * "Sec-WebSocket-Version: 13" (else 426 with "Sec-WebSocket-Version: 13")
 * and carry a Sec-WebSocket-Key of 16 bytes in base64 (else 400); an
 * "Upgrade: websocket" request that breaks the other rules gets 400. A
 * request without "Upgrade: websocket" goes to a route or registered URL
 * of the same path when there is one, else gets 426. Authentication
 * (tornel_server_protect) and the loopback_host check come first, as for any
 * request. No subprotocol or extension is agreed.
 *
 * on_open(ws, user_data), when not null, is called before the answer: the
 * upgrade request can be read through tornel_ws_request(ws) with the
 * request calls (tornel_header(..., "origin"), tornel_query, ...). A result
 * other than 0 refuses the socket: the client gets 403, and no other
 * callback is called for it. Otherwise the client gets 101 and the
 * connection speaks WebSocket from then on; on_open may already send.
 * on_message(ws, data, len, is_binary, user_data) is called for each
 * complete message (fragments reassembled; a text message is valid UTF-8;
 * data is followed by a NUL that len does not count and is valid during
 * the call). on_close(ws, code, user_data) is called exactly once for every
 * socket that on_open accepted, whatever ends it: the code of the client's
 * close frame (1005 when it had none), the server's own (tornel_ws_close,
 * 1002 / 1007 / 1009 for a client that broke the protocol, 1008 for one
 * that stopped reading), 1001 at the server's stop, 1006 when the connection
 * ended without a close frame. A socket stays valid until its on_close has
 * returned: a program may keep sockets in a list of its own and take each
 * out in on_close. A socket is not dropped for being idle (the HTTP
 * connections' idle rule does not apply); the ws_ping_interval option has
 * the server ping and drop a client that has sent nothing for a whole
 * interval. A socket belongs to the loop that accepted it: its callbacks
 * run, and the calls below are made, on that loop's thread; a worker
 * thread hands its messages to the loop (tornel_ws_loop, tornel_loop_run)
 * or sends to every socket of a path with tornel_server_ws_broadcast.
 *
 * Returns 0, or -1 (errno EINVAL) for a path that does not start with '/'
 * or null callbacks, EBUSY once the server runs, ENOMEM when memory runs
 * out. */
struct tornel_ws;
struct tornel_ws_callbacks {
  int (*on_open)(struct tornel_ws* ws, void* user_data);
  void (*on_message)(struct tornel_ws* ws, const void* data, size_t len, int is_binary, void* user_data);
  void (*on_close)(struct tornel_ws* ws, int code, void* user_data);
};
int tornel_server_websocket(struct tornel_server* server, const char* path,
                            const struct tornel_ws_callbacks* callbacks, void* user_data);

/* Queues a message of len bytes (copied) as one frame, text or binary.
 * Returns 0; or -1 when the socket is closing (after tornel_ws_close, a
 * close from the client, or a failure), when a text message is not valid
 * UTF-8, or when the queue would pass the ws_max_send_queue option's bytes
 * (a client that does not read): a socket whose queue stays that full for
 * ten seconds is closed with 1008. The pongs the server owes a client's
 * pings keep to the same bound (one waits outside it, for room), and a
 * full queue stops reading from the client, whatever filled it. */
int tornel_ws_send(struct tornel_ws* ws, const void* data, size_t len, int is_binary);

/* Starts the close: the queued messages go, then a close frame with code
 * (1000-1003, 1007-1014, 3000-4999; 0 for a frame without a code; any
 * other becomes 1000) and reason (null for none; cut to 123 bytes, and left
 * out when it is not UTF-8). The client's answering close, or five seconds,
 * ends the connection and calls on_close with code. A second call, or one
 * on a socket already closing, does nothing. */
void tornel_ws_close(struct tornel_ws* ws, int code, const char* reason);

/* The program's own pointer for the socket (null until set). */
void tornel_ws_set_data(struct tornel_ws* ws, void* data);
void* tornel_ws_data(const struct tornel_ws* ws);

/* The upgrade request, for the request calls: during on_open only (null
 * afterwards; copy what is needed, such as tornel_remote_addr). */
struct Connection* tornel_ws_request(struct tornel_ws* ws);

/* Calls fn(ws, arg) for every open socket of the endpoint `path` (those
 * accepted and not closing) that the loop serves, newest first; fn may
 * send to or close the socket it is given. Call it on the loop's thread
 * (in a callback or handler it serves, or a call handed to it). Returns
 * the number of calls, or -1 for a path that is not registered. */
struct tornel_loop;
int tornel_loop_ws_each(struct tornel_loop* loop, const char* path, void (*fn)(struct tornel_ws* ws, void* arg),
                        void* arg);

/* Sends a message (copied) to every open socket of the endpoint `path`,
 * on every loop of the server, each on its own loop's thread in its next
 * pass, as tornel_ws_send would (a socket that refuses it is passed over).
 * From any thread, once the server runs. Returns 0, or -1 (errno EINVAL
 * for a path that is not registered or a text that is not UTF-8, ENOMEM,
 * or ESRCH when the server does not run). */
int tornel_server_ws_broadcast(struct tornel_server* server, const char* path, const void* data, size_t len,
                               int is_binary);

/* ---- Threads and loops -------------------------------------------------- */

/* The loop that serves a request (during its handler's call, on the loop or
 * the pool) or a socket. The loop stays valid until its server is freed. */
struct tornel_loop* tornel_loop_of(struct Connection* connection);
struct tornel_loop* tornel_ws_loop(struct tornel_ws* ws);

/* Hands a call to the loop, as tornel_run_on_loop does for the default
 * server's: fn(arg) runs on the loop's thread in its next pass (which this
 * wakes), before the pass serves its connections, in the order handed. Safe
 * from any thread, not from a signal handler. Returns 0; or -1 when fn is
 * null, memory ran out, or the loop's server has begun to stop: fn will
 * not run, and arg is still the caller's to free. */
int tornel_loop_run(struct tornel_loop* loop, void (*fn)(void*), void* arg);

/* Wakes the loop, as tornel_wake does the default server's: its waiting
 * pass returns at once, and streams whose fill said "nothing now" are
 * asked again. Safe from any thread and from a signal handler. */
void tornel_loop_wake(struct tornel_loop* loop);

/* ---- The short calls: one default server --------------------------------
 * These act on a server that the first of them makes, with one loop that
 * runs on the thread calling tornel_poll: the shape of a program that
 * serves from its own loop. They keep the rules they have always had. */

/* Starts the server: reads the configuration file config_path (may be null;
 * an unreadable file is passed over), gives every option not set explicitly
 * its default, opens the log files and loads the MIME types. Standard
 * descriptors 0-2 that are closed are opened on /dev/null first, so that no
 * client socket or file takes their place. Call once,
 * before any other function except tornel_setopt, tornel_register_url and
 * tornel_register_route.
 * A bad configuration file ends the program with exit code 1. */
void tornel_init(const char* config_path);

/* Sets option `name` (e.g. "document_root", "listen_port", "debug") to
 * value_text (copied; may be null). Unknown names are ignored. Before
 * tornel_init the value survives start-up; after it, only later readers of
 * the option see the change. */
void tornel_setopt(const char* name, const char* value_text);

/* Runs the calls handed with tornel_run_on_loop that have not run yet, and
 * refuses those handed from then on until the next tornel_init; then closes
 * every connection still open (each gets its access-log line), and releases
 * option values, the MIME list and the log files. */
void tornel_fini(void);

/* Registers `handler` for requests whose decoded path equals uri exactly
 * (case-sensitive, query ignored); uri is copied. A later registration of
 * the same uri wins. May be called before tornel_init. Returns the
 * registration (owned by the server), or null when out of memory. */
struct RegisteredUrl* tornel_register_url(const char* uri, tornel_url_handler handler,
                                          void* user_data);

/* tornel_server_route on the default server, the handler on its loop
 * (flags 0). May be called before tornel_init. */
int tornel_register_route(const char* method, const char* pattern, tornel_url_handler handler,
                          void* user_data);

/* tornel_server_websocket on the default server. May be called before
 * tornel_init. */
int tornel_register_websocket(const char* path, const struct tornel_ws_callbacks* callbacks, void* user_data);

/* Calls fn(ws, arg) for every open socket of the default server's endpoint
 * `path` (those accepted and not closing), newest first; fn may send to or close the
 * socket it is given. Returns the number of calls, or -1 for a path
 * that is not registered. */
int tornel_ws_each(const char* path, void (*fn)(struct tornel_ws* ws, void* arg), void* arg);

/* Serves URIs that begin with `prefix` from directory `dir` instead of the
 * document root: what follows the prefix is looked up in `dir`, and a
 * prefix that ends in '/' is joined to `dir` with a '/' whether or not `dir`
 * ends in one ("/static/" to "www/static": /static/a.txt is
 * www/static/a.txt). Both texts are copied. */
void tornel_addalias(const char* prefix, const char* dir);

/* Protects URIs that begin with `prefix` with the passwords file
 * `htpasswd_file` (HTTP Digest). Both texts are copied. */
void tornel_protect(const char* prefix, const char* htpasswd_file);

/* Opens a listening TCP socket and returns it, or returns -1 with errno set
 * (EADDRINUSE: the port is taken; EINVAL: address is not a numeric address
 * or port is out of range) after a warning in the error log. Never ends the
 * program. address null means the listen_address option; port 0 means the
 * listen_port option, and must then be 1 to 65535. An address null or empty
 * (the option's default) listens on every local address, IPv6 and IPv4 on
 * one socket (IPv4 alone where the system has no IPv6); a numeric address
 * ("127.0.0.1", "::1", "0.0.0.0", "::", any local address) is bound alone,
 * and an IPv6 one then takes IPv6 clients only. The socket is the caller's:
 * pass it to tornel_poll, close it when done. */
int tornel_listen(const char* address, int port);

/* Opens the listening socket as tornel_listen(NULL, port) does (the
 * listen_address option; port 0 means the listen_port option, larger ports
 * are taken modulo 65536). With the listen_fds option on it opens nothing
 * and returns descriptor 3, the socket a starter such as systemd handed
 * over (LISTEN_FDS, LISTEN_PID naming this process). Returns the socket;
 * every failure ends the program with exit code 1 after its message. */
int tornel_open_port(int port);

/* Runs one pass of the server: waits at most timeout_ms for activity on
 * listen_sock (or -1 for none) and the connections (0xffffffff: no limit
 * but the connections' own deadlines), accepts the clients waiting (up to
 * 64 from a non-blocking listener, one from a blocking one), and serves
 * every connection that has something to do. */
void tornel_poll(int listen_sock, unsigned timeout_ms);

/* Wakes the loop: the tornel_poll that is waiting returns at once (or the
 * next one does not wait), and streams whose fill said "nothing now" are
 * asked again in that pass. Safe from any thread and from a signal handler.
 * So a worker thread that has made
 * what a stream waits for, or a signal handler that wants the loop to stop,
 * need not wait for the poll's timeout. */
void tornel_wake(void);

/* Hands a call to the loop: fn(arg) runs on the loop's thread, in the next
 * tornel_poll pass (which this wakes, as tornel_wake does), before that pass
 * serves the connections, in the order the calls were handed; calls handed
 * and not yet run when tornel_fini is called run in it. From the moment
 * tornel_fini begins until the next tornel_init calls are refused, whatever
 * thread hands them (a call run by tornel_fini, or an on_close it causes,
 * too): every call handed either runs once or is refused. Safe from any
 * thread, not from a signal handler (it takes a lock). With it a worker
 * thread hands its result to the loop, where a stream's fill can give it.
 * Returns 0; or -1 when fn is null, memory ran out, or tornel_fini has
 * begun: fn will not run, and arg is still the caller's to free. */
int tornel_run_on_loop(void (*fn)(void*), void* arg);

#ifdef __cplusplus
}
#endif

#endif /* TORNEL_TORNEL_H */
