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
 * "/items/a/b"; not "/items"); a pattern may also name parameters
 * ("/items/{id}": see Path parameters below). Among
 * the routes that take a request's method, an exact path beats every
 * pattern, a pattern with parameters one that ends in a star, and a longer
 * such pattern a shorter one; of two alike, the later
 * registration. A route for GET also answers HEAD (the server sends the
 * head alone). A path that routes take only for other methods gets "405
 * Method Not Allowed" with an Allow line naming them. An exact route beats
 * a tornel_server_url registration of the same path, which beats a
 * pattern. Methods other than GET, POST and HEAD reach routes only: one
 * that some route takes, asked of a path that no route, registration, file
 * or folder serves, gets 404; every other request with one gets 501, as
 * without routes. The handler is called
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
 *                        then the connection closes (or, chunked or of
 *                        its announced length, stays: see below);
 *   TORNEL_STREAM_ABORT  (or any other negative) the connection closes at
 *                        once; bytes not yet sent are dropped, so a client
 *                        told a Content-Length sees the answer cut short.
 * A Content-Length in the head (or none) is the handler's to choose. A
 * head without Content-Length or Transfer-Encoding, answering an HTTP/1.1
 * client whose connection may stay (keep_alive on), goes with
 * "Transfer-Encoding: chunked" added: the server frames the body (what the
 * handler wrote after the head and each fill's bytes) in chunks, ends it
 * with the last chunk, and the connection stays. A head with a
 * Content-Length, to a client whose connection may stay, keeps the
 * connection once the stream has given exactly that many bytes (an
 * HTTP/1.0 client is told "Connection: keep-alive"); one that ends with
 * fewer ends it after them. Otherwise the close ends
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

/* ---- The program's answers, path parameters, cookies, events ----------- */

/* The head hook: header lines of the program's on every answer of the
 * server (CORS, security headers).
 *
 * hook(request, status, buf, len, user_data) is called once for each
 * response the server sends, whatever makes it: a handler's (through
 * tornel_respond, a head written by hand, a stream's head, tornel_template),
 * a file, a listing, a script's output, a WebSocket's 101 (asked before
 * on_open: a socket it refuses is asked again for its 403), and the
 * server's own replies (301, 304, 404, 405, 413, 501, ...). status is the
 * response's status code. It may write header lines at buf (at most len
 * bytes, 2,048; each a token, a colon and a value, ending in "\r\n") and
 * returns the bytes written (0 or less: none). They go right after the
 * status line. Lines that are not such, or that name Content-Length,
 * Transfer-Encoding or Connection (which are the server's), are left out
 * whole, and the error log says why; so are lines that do not fit beside a
 * response written by hand that fills the handler's 65,536 bytes.
 * request is for the request calls (tornel_header(request, "origin"),
 * tornel_path, tornel_method); for a request whose head could not be read
 * (a 400 for a malformed head, a 431) tornel_header finds nothing. It is
 * not called for an interim response (100 Continue), nor for a stream
 * whose fill writes the head itself (its handler returned 0).
 * It runs on the thread that makes the head: a loop's, or a pool thread's
 * for tornel_respond in a handler on the pool; with several loops, on
 * several threads at once. It may call the request calls, nothing else of
 * this header. A null hook removes it. Returns 0, or -1 (errno EBUSY once
 * the server runs). */
typedef int (*tornel_head_hook)(struct Connection* request, int status, char* buf, int len, void* user_data);
int tornel_server_head_hook(struct tornel_server* server, tornel_head_hook hook, void* user_data);

/* The program's own error pages.
 *
 * page(arg, status, reason) is called in place of the server's own reply
 * for each of its refusals with a status of 400 or more (401, 403, 404,
 * 405, 413, 414, 416, 421, 426, 500, 501, ...) to a request whose head was
 * read, with the status and the reason phrase that reply would carry
 * ("Not Found", "Too Large"). It answers as a handler does, with
 * tornel_respond (arg->user_data is user_data), and returns its result;
 * any status may answer. The server adds to that head the line the refusal
 * carries (Allow for 405, WWW-Authenticate for 401, Content-Range for 416,
 * Sec-WebSocket-Version for 426) after the page's own lines, and ends the
 * connection after it (saying "Connection: close") where the refusal must:
 * a body left unread, a chunked body that broke its coding, a body too
 * large. A page that does not answer with tornel_respond, or whose call
 * fails, leaves the server's own reply. The request calls read the
 * request; its body is not there (tornel_body finds none unless it was
 * read whole). Requests whose head could not be read (400 for a malformed
 * head or request line, 431, 501 for a protocol other than HTTP) get the
 * server's own reply. The page runs on the loop's thread. With a page, a
 * method other than GET, POST and HEAD that no route takes is refused
 * after its head is read, so that the page answers its 501 too. A null
 * page removes it. Returns 0, or -1 (errno EBUSY once the server runs). */
typedef int (*tornel_error_page)(struct UrlHandlerArg* arg, int status, const char* reason);
int tornel_server_error_page(struct tornel_server* server, tornel_error_page page, void* user_data);

/* Path parameters. A route's pattern (tornel_server_route) may name
 * segments: "{name}" takes one whole segment of the path, any text but
 * '/' and not empty ("/items/{id}" takes "/items/7", not "/items/" or
 * "/items/7/x"); "{name...}", as the pattern's last segment, takes the
 * rest of the path, '/' included, empty too ("/files/{path...}" takes
 * "/files/", "/files/a.txt" and "/files/a/b.txt", not "/files"). A name is
 * letters, digits and '_' (not two alike in one pattern); a segment with a
 * parameter holds nothing else, and such a pattern does not end in a
 * slash and a star (tornel_server_route refuses those, and any other '{'
 * or '}': EINVAL).
 *
 * Precedence, among the routes that take the request's method and path:
 *  1. an exact path ("/items/new");
 *  2. a tornel_server_url registration of that path (GET, POST, HEAD);
 *  3. a pattern with parameters; of two, the one that has a literal
 *     segment where the other has a parameter, comparing segment by
 *     segment from the left, and "{name}" where the other has
 *     "{name...}" ("/a/b/{x}" beats "/a/{y}/c" for "/a/b/c", and
 *     "/a/{x}/c" beats "/a/{rest...}");
 *  4. a pattern that ends in a slash and a star, the longer first;
 * and of two alike, the later registration. 405 and its Allow line count
 * these patterns as the others.
 *
 * tornel_path_param(connection, name): the value of the route's parameter
 * of that name, from the decoded path (for "/items/{id}", "/items/a%20b"
 * gives "a b"; a "%2F" is a '/' already, so it cannot be inside "{name}");
 * null when the route has no parameter of that name, or in a handler that
 * is not a route's. Valid until the handler returns. */
const char* tornel_path_param(struct Connection* connection, const char* name);

/* Cookies.
 *
 * tornel_cookie(connection, name): the value of the request's cookie of
 * that name (the first of that name in the Cookie lines, in order), the
 * double quotes around a quoted value taken off; null when there is none.
 * Valid until the handler returns.
 *
 * tornel_cookie_line(buf, size, name, value, path, max_age, flags) writes
 * at buf the header line
 *   "Set-Cookie: NAME=VALUE; Path=PATH; Max-Age=N; HttpOnly; Secure;
 *   SameSite=Lax\r\n" (on one line)
 * for tornel_respond's header lines: Path when path is not null, Max-Age
 * when max_age is 0 or more (0 deletes the cookie; below 0 it lasts the
 * browser's session), and the attributes flags name. Returns the line's
 * length (without its NUL); -1 when it would break the line or the
 * cookie: a name that is not a token (RFC 9110, 5.6.2), a value with a
 * byte a cookie's may not have (RFC 6265, 4.1.1: control bytes, blanks,
 * '"' but around the whole value, ',', ';', '\\', bytes past 0x7e), a path
 * with a control byte or ';', an unknown flag, two SameSite flags,
 * SameSite=None without Secure (which browsers drop), or a line that does
 * not fit size bytes with its NUL. */
enum {
  TORNEL_COOKIE_HTTP_ONLY = 1,
  TORNEL_COOKIE_SECURE = 2,
  TORNEL_COOKIE_SAME_SITE_LAX = 4,
  TORNEL_COOKIE_SAME_SITE_STRICT = 8,
  TORNEL_COOKIE_SAME_SITE_NONE = 16
};
const char* tornel_cookie(struct Connection* connection, const char* name);
int tornel_cookie_line(char* buf, size_t size, const char* name, const char* value, const char* path, long max_age,
                       int flags);

/* Server-Sent Events: a stream (tornel_stream) whose head carries
 * TORNEL_SSE_HEADERS, and whose fill writes events with these calls.
 *
 * tornel_sse_event(buf, len, event, id, data) writes one event at buf:
 * "event: EVENT\n" when event is not null, "id: ID\n" when id is not
 * null, a "data: " line for each line of data (data split at "\r\n", "\n"
 * and "\r", so that the client's event.data is data, its line ends made
 * "\n"; no data line when data is null), and the empty line that ends the
 * event. tornel_sse_comment(buf, len, text) writes ": TEXT\n\n" (":\n\n"
 * for null), a comment the client passes over: a ping that keeps the
 * connection and its proxies from deciding it is idle.
 * Both return the bytes written; 0 when they do not fit in len bytes
 * (nothing is written: the fill returns what it has, and writes the event
 * in its next call, with more room); -1 when event, id or text holds a CR
 * or LF (a line end of its own would end its field early). */
#define TORNEL_SSE_HEADERS "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
int tornel_sse_event(char* buf, int len, const char* event, const char* id, const char* data);
int tornel_sse_comment(char* buf, int len, const char* text);

/* The default server's head hook and error page, as tornel_server_head_hook
 * and tornel_server_error_page set them. May be called before tornel_init;
 * return 0. */
int tornel_register_head_hook(tornel_head_hook hook, void* user_data);
int tornel_register_error_page(tornel_error_page page, void* user_data);

/* ---- TLS settings and certificates ---------------------------------------- */

/* A record of TLS settings for a listener: made, set and freed by the
 * program on any one thread at a time. tornel_server_listen_tls copies it,
 * so it may be freed (or set again for another listener) at once.
 *
 * tornel_tls_set(tls, name, value) sets one setting (value copied; null
 * gives the setting back its first value). Names and values:
 *   "certificate"        a PEM file with the certificate, its chain and its
 *                        key (the one-file form of tornel_server_listen);
 *   "chain", "key"       or the certificate and chain in one file and the
 *                        private key in another (both needed);
 *   "key_password_file"  a file whose first line is the key's pass phrase
 *                        (never a pass phrase itself);
 *   "sni"                "NAME=PEM,NAME=PEM": a certificate (one-PEM file)
 *                        for each server name a client may ask for, a name
 *                        exact or "*.domain" for one label more, without
 *                        regard to case; the first that covers the name
 *                        asked wins; a name none covers, or none asked, gets
 *                        the certificate above (the default);
 *   "sni_strict"         "1": a name none covers is refused instead (alert
 *                        "unrecognized name"); a client that asks no name
 *                        still gets the default;
 *   "client_ca"          a CA file (PEM) or a folder of hashed CA files
 *                        (c_rehash) that client certificates are checked
 *                        against;
 *   "verify_client"      "none" (the first value), "optional" (a client may
 *                        send a certificate; one that fails its check is
 *                        still served, its result readable below) or
 *                        "required" (a client without a certificate that
 *                        passes is refused in the handshake);
 *   "min_protocol"       "1.2" (the first value) or "1.3";
 *   "ciphers"            the TLS 1.2 suites, as an OpenSSL cipher list, in
 *                        the server's order of preference (which the server
 *                        follows); the first value offers only
 *                        forward-secret AEAD suites (ECDHE with AES-GCM or
 *                        ChaCha20-Poly1305); TLS 1.3 has AEAD suites only;
 *   "ocsp_response"      a DER OCSP response file stapled to handshakes with
 *                        the default certificate (read again by a reload);
 *   "groups"             the key-exchange groups in order ("X25519:P-256");
 *                        the first value keeps the system's OpenSSL
 *                        configuration's list;
 *   "ticket_seconds"     how long one session-ticket key issues tickets
 *                        (3600 first); the key before it still opens its
 *                        tickets, which are then renewed, so a ticket lasts
 *                        one to two such spans. Keys are random, the
 *                        listener's own, and kept across reloads.
 * ALPN: "http/1.1" is agreed with a client that offers it; a client that
 * offers only other protocols is served with none agreed.
 * Returns 0, or -1 for an unknown name or a value it does not take, with
 * the reason in tornel_tls_error (files are read only by the listen). */
struct tornel_tls;
struct tornel_tls* tornel_tls_new(void); /* null: errno ENOMEM */
void tornel_tls_free(struct tornel_tls* tls);
int tornel_tls_set(struct tornel_tls* tls, const char* name, const char* value);
const char* tornel_tls_error(const struct tornel_tls* tls);

/* tornel_server_listen with the TLS settings of `tls` (copied): the files
 * are read now, and a failure to read them, or settings that do not fit
 * together (a chain without its key, client certificates without a CA),
 * returns -1 (errno EINVAL) with the reason in tornel_server_error. */
int tornel_server_listen_tls(struct tornel_server* server, const char* address, int port,
                             const struct tornel_tls* tls);

/* Reads the certificates, keys, CA files and OCSP responses of every TLS
 * listener of the server (and of its ssl_* options) again. Connections
 * accepted from then on get the new ones; those already made finish on
 * the ones they began with. A listener whose new files fail keeps its old
 * certificates, and the reason is logged ("tls reload: REASON; the
 * certificates in use stay"). From any thread but a signal handler, not
 * while tornel_server_listen runs. Returns 0, or -1 when one failed (the
 * reasons in tornel_server_error). */
int tornel_server_tls_reload(struct tornel_server* server);

/* Asks the reload above of the server's first loop, made in its next pass
 * (which this wakes); tornel_tls_reload_soon does so for the default
 * server (the tornel command does on SIGHUP). Both are safe from any
 * thread and from a signal handler. */
void tornel_server_tls_reload_soon(struct tornel_server* server);
void tornel_tls_reload_soon(void);

/* One TLS fact of a request's connection, during its handler's call (on
 * the loop or the pool), into buf (cut to size - 1 bytes and ended with a
 * NUL). Names, as scripts get them in their environment (with HTTPS=on):
 *   "SSL_PROTOCOL"            "TLSv1.3", "TLSv1.2";
 *   "SSL_CIPHER"              the suite, as OpenSSL names it;
 *   "SSL_TLS_SNI"             the server name the client asked for;
 *   "SSL_ALPN"                the protocol agreed ("http/1.1");
 *   "SSL_CLIENT_VERIFY"       "NONE" (no client certificate), "SUCCESS", or
 *                             "FAILED:REASON" (verify_client "optional");
 *   "SSL_CLIENT_S_DN", "SSL_CLIENT_I_DN"  the client certificate's subject
 *                             and issuer, RFC 2253 ("CN=dev1,O=Example");
 *   "SSL_CLIENT_FINGERPRINT"  its SHA-256, 64 lowercase hex digits.
 * Returns the fact's whole length, or -1 for a plain connection, an unknown
 * name or a fact the connection does not have (no name asked, no ALPN, no
 * client certificate). */
int tornel_tls_variable(struct Connection* connection, const char* name, char* buf, size_t size);

/* ---- For programs' own messages and heads -------------------------------- */

/* Writes a warning line (stamped, cut to 510 characters, as the server's
 * own lines are) with `text` to the server's error log: the error_log
 * option's file, opened by tornel_server_run; while no log is open (no
 * error_log option, before the run, after it) the line goes nowhere. Call it
 * while the server runs, from its handlers (on a loop or the pool), its
 * WebSocket callbacks, its streams' fills and the calls handed to its
 * loops; lines of several threads do not mix. A null server or text does
 * nothing. */
void tornel_server_log(struct tornel_server* server, const char* text);

/* The standard reason phrase of an HTTP status ("OK" for 200, "Not Found"
 * for 404), the one tornel_respond writes, or "" for a code without one;
 * for heads a handler writes itself, as before a stream. Any thread. */
const char* tornel_reason(int status);
/* ---- Bodies as they arrive ---------------------------------------------- */

/* A route that takes its request body piece by piece as the bytes come,
 * instead of whole: an upload of any size, seen as it arrives (a progress
 * count, a hash, a file written as it comes), costs no more memory than
 * the connection's buffer. tornel_server_body_route registers it as
 * tornel_server_route does a handler (method, pattern, their rules and
 * precedence, flags alike); callbacks is copied. Bodies of either framing
 * come decoded (Content-Length, or chunked). The max_request_body option
 * does not apply: max_body (decoded bytes; 0 for none) is the route's own
 * bound, past which the request gets "413 Too Large".
 *
 * For each request the route takes, on the loop's thread, in this order:
 * on_begin(connection, user_data, &state) (may be null) with the head
 *   read: the request calls work. state starts as user_data; what on_begin
 *   leaves there is the request's own pointer, handed to every later call.
 *   0 takes the body: a client that sent "Expect: 100-continue" is then
 *   told to send it. 413 refuses it as too large, any other result as a
 *   bad request (400): the body is not read, and on_fail follows.
 * on_data(connection, state, data, len) for each decoded piece, len >= 1,
 *   data valid during the call. 0 goes on. TORNEL_BODY_PAUSE takes the
 *   piece and stops reading: the socket is not read (the client is slowed
 *   by TCP; nothing is dropped) until tornel_body_resume. Any other result
 *   refuses the body: the client gets 400 and on_fail follows.
 * on_end(arg, state, length) once the body is whole (length: its decoded
 *   bytes; 0 for a request without one): it answers as a handler does,
 *   with arg, the request calls, tornel_respond or tornel_stream; with
 *   TORNEL_ON_POOL it runs on the server's pool (the pieces never do).
 * on_fail(connection, state, reason) (may be null) instead of on_end when
 *   the body will not be whole: TORNEL_BODY_CLOSED (the connection ended
 *   first: the client went, its time ran out, the server stops),
 *   TORNEL_BODY_MALFORMED (chunks that are not the chunked coding: 400),
 *   TORNEL_BODY_TOO_LARGE (past max_body: 413), TORNEL_BODY_REFUSED
 *   (on_begin or on_data refused it). Nothing of the request is called
 *   after it; the request calls do not work in it.
 * Exactly one of on_end and on_fail ends every request on_begin was asked
 * of (free state there). A paused body whose connection sees no byte move
 * for its life (30 s) ends with TORNEL_BODY_CLOSED.
 *
 * Returns 0, or -1 as tornel_server_route does, and EINVAL for null
 * callbacks or a null on_data or on_end. */
enum { TORNEL_BODY_PAUSE = 1 };
enum { TORNEL_BODY_CLOSED = 1, TORNEL_BODY_MALFORMED, TORNEL_BODY_TOO_LARGE, TORNEL_BODY_REFUSED };
struct tornel_body_callbacks {
  int (*on_begin)(struct Connection* connection, void* user_data, void** state);
  int (*on_data)(struct Connection* connection, void* state, const char* data, size_t len);
  int (*on_end)(struct UrlHandlerArg* arg, void* state, unsigned long long length);
  void (*on_fail)(struct Connection* connection, void* state, int reason);
};
int tornel_server_body_route(struct tornel_server* server, const char* method, const char* pattern,
                             const struct tornel_body_callbacks* callbacks, void* user_data,
                             unsigned long long max_body, int flags);

/* Reading of a paused body goes on: the bytes the server holds are handed
 * over in the loop's next pass, then the socket is read again. On the
 * loop's thread only (in a callback of that loop, or a call handed to it
 * with tornel_loop_run from another thread), and only between on_begin and
 * the end of on_end or on_fail of that request: the connection handle may
 * serve another request after. Returns 0; or -1 when the body is not
 * paused. */
int tornel_body_resume(struct Connection* connection);

/* ---- Forms and files ---------------------------------------------------- */

/* A route for multipart/form-data bodies (RFC 7578: an HTML form with
 * enctype="multipart/form-data", file inputs included), read as the bytes
 * come on a body route (above): fields are handed over whole (name and
 * value), files part by part as their bytes arrive, so that an upload of
 * any size costs the server no more memory than a few buffers. A form sent
 * as application/x-www-form-urlencoded is a plain route's, read with
 * tornel_get_var.
 *
 * limits (copied; null for the defaults) bound what a form may hold: a
 * field's value (max_field bytes, default 65,536), the fields of a form
 * (max_fields, default 128), a part's head (max_part_head bytes: its
 * header lines, default 8,192), the whole body (max_body decoded bytes,
 * 0: none, the default). A field or fields past their bound get 413, a
 * part head past its bound 400.
 *
 * A body that is not such a form gets "400 Bad Request" and the program
 * hears of it (on_fail, TORNEL_BODY_MALFORMED): a Content-Type that is not
 * multipart/form-data or has no boundary (1 to 70 bytes), a boundary line
 * followed by anything but its line end or the closing "--", a part whose
 * head does not end within its bound or names no field
 * (Content-Disposition: form-data; name="..."), a body that ends before
 * the closing boundary. Bytes before the first boundary and after the
 * closing one are ignored, as the RFC says.
 *
 * The callbacks, on the loop's thread but on_end (which may run on the
 * pool, as a body route's does); any may be null but on_end. Each returns
 * 0 to go on; any other result refuses the form (400, on_fail with
 * TORNEL_BODY_REFUSED), but on_file_data's TORNEL_BODY_PAUSE, which pauses
 * the reading after the piece its bytes came in (tornel_body_resume with
 * file->connection goes on):
 *   on_begin(connection, user_data, &state): as a body route's.
 *   on_field(state, name, value, len): a part without a file name; value
 *     is len bytes and a NUL, valid during the call.
 *   on_file(file, state): a part with a file name begins. Without
 *     on_file, files are passed over.
 *   on_file_data(file, state, data, len): bytes of the file, in order.
 *   on_file_end(file, state): the file's last byte has come (file->size
 *     is its length).
 *   on_end(arg, state): the closing boundary has come: answer as a handler.
 *   on_fail(state, reason): as a body route's, and TORNEL_BODY_SAVE_FAILED
 *     when a file given to tornel_form_save cannot be written (500).
 * The texts of *file are valid until on_file_end (or on_fail) returns. */
enum { TORNEL_BODY_SAVE_FAILED = 5 };
struct tornel_form_file {
  struct Connection* connection; /* the request, for tornel_body_resume and the request calls */
  const char* name;              /* the form field's name */
  const char* filename;          /* the file name as sent: any bytes, a path even; "" when empty */
  const char* content_type;      /* the part's Content-Type, or null when it had none */
  unsigned long long size;       /* the file's bytes so far */
  const char* saved_as;          /* after tornel_form_save: the name it got in its folder, else null */
};
struct tornel_form_limits {
  size_t max_field;
  int max_fields;
  size_t max_part_head;
  unsigned long long max_body;
};
struct tornel_form_callbacks {
  int (*on_begin)(struct Connection* connection, void* user_data, void** state);
  int (*on_field)(void* state, const char* name, const char* value, size_t len);
  int (*on_file)(struct tornel_form_file* file, void* state);
  int (*on_file_data)(struct tornel_form_file* file, void* state, const char* data, size_t len);
  int (*on_file_end)(struct tornel_form_file* file, void* state);
  int (*on_end)(struct UrlHandlerArg* arg, void* state);
  void (*on_fail)(void* state, int reason);
};
int tornel_server_form_route(struct tornel_server* server, const char* method, const char* pattern,
                             const struct tornel_form_callbacks* callbacks, void* user_data,
                             const struct tornel_form_limits* limits, int flags);

/* From on_file only: the file's bytes go, as they come, into a new file
 * in `folder` (which must exist), before each on_file_data. Its name is
 * the part's file name made safe: its last path component (after the
 * last '/' or '\\'), without control bytes and leading dots or blanks, at
 * most 200 bytes, "upload" when nothing is left; a name already taken in
 * the folder gets "-1", "-2" ... before its extension: an existing file
 * is never written over. file->saved_as tells the name. The file being
 * written when the form fails is removed (those already whole are the
 * program's). Returns 0; or -1 with errno set (ENOENT, EACCES ...
 * when the file cannot be made, EINVAL outside on_file or for a null
 * folder). */
int tornel_form_save(struct tornel_form_file* file, const char* folder);

/* tornel_server_body_route and tornel_server_form_route on the default
 * server, on its loop (flags 0). May be called before tornel_init. */
int tornel_register_body_route(const char* method, const char* pattern, const struct tornel_body_callbacks* callbacks,
                               void* user_data, unsigned long long max_body);
int tornel_register_form_route(const char* method, const char* pattern, const struct tornel_form_callbacks* callbacks,
                               void* user_data, const struct tornel_form_limits* limits);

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
