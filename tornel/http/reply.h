// Replies of the server's own making: status line, an optional header line,
// an empty line, and a body of the status number, a space and a message.
#pragma once

struct Connection;

// Replaces whatever `local` held with the reply and marks the response
// complete. extra is one header line without its line end, or "".
void senderr(Connection* c, int status, const char* reason, const char* extra, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
