// The program's header lines on every answer (tornel_server_head_hook):
// asked of the program once per response, checked, and put into its head.
#pragma once

#include <cstddef>

namespace tornel {

struct Connection;

// The most bytes of lines the program may give one answer.
inline constexpr size_t kProgramLinesSize = 2048;

// Whether the n bytes at p are header lines a head may carry beside the
// server's own: each a token, a colon and a value ending in CRLF, with no
// other CR, LF or NUL, and none naming Content-Length, Transfer-Encoding or
// Connection, which frame the response and are the server's to write.
bool program_lines_sound(const char* p, size_t n);

// The lines the server's head hook gives the response with `status` to c's
// request, written at buf (room for size >= kProgramLinesSize bytes, then
// NUL-terminated): their length, or 0 when there is no hook, it gave none,
// or what it gave is refused (the error log says why).
size_t program_lines(Connection* c, int status, char* buf, size_t size);

// Puts the lines the hook gives (program_lines with the response's status)
// right after the status line of the head that `local` holds from its start
// (resp.header_length bytes, nothing of it sent). Lines that do not fit in
// `local` are left out (the error log says so).
void add_program_lines(Connection* c);

// Whether the program asked for any part in the server's answers (a head
// hook or an error page), which then need the request's header lines
// until the end of its response.
bool program_answers(const Connection* c);

}  // namespace tornel
