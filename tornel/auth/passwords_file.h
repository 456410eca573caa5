// The passwords-file tool behind `tornel --passwd FILE REALM USER`: adds a
// user to a file of 'user:realm:HA1' lines or changes a password. The
// server's side of these files is in digest.h.
#pragma once

#include <cstddef>
#include <string>

namespace tornel {

// The text of a passwords file with the entry of user and realm set to ha1:
// the first line that the server would take for them (same reading rule)
// gets the new hash; without one, a line is added at the end. Every other
// line stays byte for byte. *added tells which happened.
std::string set_passwords_entry(const std::string& text, const char* user, const char* realm,
                                const char* ha1, bool* added);

// Null when text can stand as a user name or realm in a passwords file and
// in a client's header (1 to max characters; no ':', '"', '\' or control
// characters); otherwise what is wrong with it.
const char* passwords_name_problem(const char* text, size_t max);

// Runs the command: the password comes from the terminal without echo
// (typed twice) or, when standard input is not a terminal, as its first
// line. Messages go to standard output and standard error. Returns the
// exit status: 0 done, 1 failed, 2 bad arguments.
int passwd_command(const char* file, const char* realm, const char* user);

}  // namespace tornel
