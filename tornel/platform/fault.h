// Fault injection for tests. A test build of the library (compiled with
// TORNEL_FAULTS) makes a chosen platform call fail; in every other build the
// check is a constant false and costs nothing.
//
// The call is chosen by the environment variable TORNEL_FAULT, read once:
// "call:error[:match]". call is one of socketpair, spawn, open, read,
// find_first, find_next, library_open, library_symbol, open_unnamed,
// tmpfile (its nameless way alone), write_at, map; error an errno name (EACCES, EIO, EMFILE, ENOENT, ENOMEM,
// ENOSPC, EPERM) or number; match, when given,
// limits the fault to calls whose subject (the path, the script, the pattern,
// the symbol) contains it. A matching call fails every time, with errno set.
#pragma once

namespace tornel::platform {

#ifdef TORNEL_FAULTS
bool fault_injected(const char* call, const char* subject);
#else
inline bool fault_injected(const char*, const char*) { return false; }
#endif

}  // namespace tornel::platform
