// What the Windows files of the platform share: the system headers in the
// order Winsock needs them, the conversion of texts at the seam (the server
// speaks UTF-8, the system UTF-16), error numbers translated to errno, the
// numbers that stand for open files, and the check of paths that the
// server's own rules, written for '/' alone, cannot see. Internal to
// tornel/platform.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h before windows.h: the latter would bring the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include "tornel/platform/platform.h"

namespace tornel::platform::win32 {

// ---- texts ----------------------------------------------------------------

// UTF-8 to UTF-16; false (errno EILSEQ) for bytes that are not UTF-8, which
// no file name can then be.
bool widen(const char* text, std::wstring* out);
// UTF-16 to UTF-8 (a lone surrogate becomes U+FFFD).
std::string narrow(const wchar_t* text, size_t len);
inline std::string narrow(const std::wstring& text) { return narrow(text.data(), text.size()); }

// ---- errors ---------------------------------------------------------------

// The errno value that stands for a Win32 error (GetLastError) or a Winsock
// one (WSAGetLastError); EIO for one with no closer match.
int errno_of(DWORD error);
// Sets errno from GetLastError() and returns -1.
int fail_last();
// Sets errno from WSAGetLastError() and returns -1.
int fail_socket();

// Winsock made ready for this process, once, whichever call comes first;
// false (errno set) when the system refuses it.
bool winsock_ready();

// ---- open files -----------------------------------------------------------
// The server holds files and sockets as ints, and closes either with
// close_fd. A socket's number is its SOCKET value; a file's is a slot of
// this table above kFileBase, a range no socket value reaches, so that
// close_fd can tell the two apart.
constexpr int kFileBase = 1 << 30;

// A number for the handle, which the table owns from now on; -1 (errno
// EMFILE) when the table is full, the handle then closed.
int add_file(HANDLE handle);
// The handle a number stands for, or INVALID_HANDLE_VALUE (errno EBADF).
HANDLE file_handle(int fd);
// Closes the file a number stands for; false when it stands for none.
bool close_file(int fd);
inline bool is_file_number(int fd) { return fd >= kFileBase; }

// ---- paths ----------------------------------------------------------------

// The system's form of a path the server put together: UTF-16, '\' between
// its parts. Refused (false, errno ENOENT) when the path could reach what
// the server's rules, which know '/' and ".." alone, meant to keep out:
//   - a '\' after the first '/' (the server joins with '/', so a '\' there
//     came from a request: "/a\..\secret" or "/secret\x" beside a
//     protected "/secret/");
//   - a ".." part after any other part;
//   - a ':' anywhere but in a drive letter at the start ("a.txt::$DATA",
//     "a.txt:hidden": alternate data streams);
//   - a part that names a device, whatever follows its first dot ("CON",
//     "nul", "aux.txt", "COM1.log", "CONIN$");
//   - a part ending in '.' or ' ', which the system drops ("secret." would
//     be "secret"), other than "." and "..";
//   - control characters and '*', '?', '"', '<', '>', '|' (patterns and
//     names no file has).
bool system_path(const char* path, std::wstring* out);

// True when every part of `asked` (a path that exists) is written as the
// entry's own long name, in its own case: false for a part given as an
// 8.3 short name ("SECRET~1") or in another case ("SECRET" for "secret"),
// which would otherwise reach a protected folder under a name its rule does
// not match. errno ENOENT when false.
bool long_names_only(const std::wstring& asked);

// Both checks and the conversion: the path the system is to be given, or
// false with errno set.
bool checked_path(const char* path, std::wstring* out);

// ---- status ---------------------------------------------------------------

// The record of what GetFileInformationByHandle says of an open handle.
void copy_file_info(const BY_HANDLE_FILE_INFORMATION& st, FileInfo* info);

// Seconds and nanoseconds since the epoch of a FILETIME.
void split_file_time(const FILETIME& ft, int64_t* seconds, int64_t* nsec);

// The status of the entry at a system path (links followed). 0, or -1 with
// errno set.
int status_of(const std::wstring& path, FileInfo* info, EntryKind* kind);

}  // namespace tornel::platform::win32
