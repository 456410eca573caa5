// The pass and the service step: what the pass does with a connection
// (accept, serve, release) and the step's reads and writes of the client
// socket.
#pragma once

#include "tornel/core/connection.h"

namespace tornel {

// Unlinks (when linked) and releases a connection.
void disconnect(Connection* c);
// The request is over, answered or not, on the kept path and the closing
// one alike: its access-log line (unless it never began), its source
// released and its response part made new. The kept path then makes the
// request new; a closing connection's record is made new whole.
void finish_request(Connection* c);
// Writes the connection's access-log line.
void log_access(const Connection* c);
// Releases every connection of the loop (orderly stop of a program).
void close_all_connections(Loop& loop);
// The stop, before it ends the connections: from now on calls handed to
// the loop are refused (tornel_run_on_loop returns -1), and those handed
// before that have not run yet run now.
void refuse_handed_calls(Loop& loop);
// The start: calls handed to the loop are taken again.
void accept_handed_calls(Loop& loop);

// The wait stops watching the file cache's events before the cache stops
// (the stop): a later start's descriptor may get the same number.
void forget_file_events(Loop& loop);

// The tornel command's run with several loops: the default server's (started
// by tornel_init) and its `workers` option's others, each on a thread of
// its own, all sharing listen_sock, until stop_default_loops. 0, or -1 with
// errno set when a loop's thread could not be made (the others have ended).
int serve_default_with_workers(int listen_sock);
// Asks those loops to stop; safe in a signal handler.
void stop_default_loops();

// One pass of the loop, as tornel_poll describes it, with these listeners.
void run_pass(Loop& loop, const ListenerRef* listeners, size_t listener_count, unsigned timeout_ms);

// What the last wait said of a connection's socket.
struct SocketEvents {
  bool readable = false;
  bool writable = false;
  bool write_watched = false;  // the wait watched it for writing at all
};

// The service step and its socket reads and writes.
void serve(Connection* c, const SocketEvents& ev);
// Bytes the step would read from the client now: none while a request is
// answered (but for a body it gathers) or after the input ended, and a head
// no more than its block holds. The wait watches the socket for reading
// only when this is not 0 (or the close lingers).
uint32_t reading_room(const Connection* c);
// A connection whose life has run out while its response waits on a full
// socket: true (and its life renewed) when the client has taken bytes since
// the last look, as the bytes the kernel holds unacknowledged show.
bool renew_if_draining(Connection* c);
int readremote(Connection* c, char* place, uint32_t allowed);
int writeremote(Connection* c, const char* bytes, uint32_t count);

}  // namespace tornel
