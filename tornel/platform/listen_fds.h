// Listening sockets handed over by the process that started this one, as
// systemd's socket activation hands them: descriptors from 3 on, counted by
// LISTEN_FDS and meant for the process LISTEN_PID names.
#pragma once

namespace tornel::platform {

// The first inherited listener (descriptor 3), made non-blocking and
// close-on-exec, with LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES taken out
// of the environment so that no child mistakes them for its own. Returns -1
// and points *why at a text saying what was wrong when the variables are
// missing, name another process, count none, or descriptor 3 is not a
// listening stream socket.
int inherited_listener(const char** why);

// Takes `fd`, a socket the program made or was handed, as a listener:
// true once it is known to be a listening stream socket (of any family: a
// Unix socket too) and is non-blocking and close-on-exec; else false with
// *why pointing at a text saying what was wrong. The descriptor is left as
// it was when it is not a listener.
bool adopt_listener(int fd, const char** why);

}  // namespace tornel::platform
