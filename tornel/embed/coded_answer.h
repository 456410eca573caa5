// Handlers' answers in a content coding, with the compression option on:
// a framed answer's body coded whole, a hand-written answer's body coded
// and its head's length told anew, a stream's pieces coded as the fill
// gives them, each flushed so that it arrives at once. http/compress.h says
// which answers qualify and in which coding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tornel/http/compress.h"

namespace tornel {

struct Connection;

// For tornel_respond: the coding of a body of len bytes answered with
// `status` and the caller's header lines (its Content-Type says whether
// it qualifies; one that has a Content-Encoding already goes as it is).
// Returns false when the answer goes as written; else *lines holds the
// lines the head adds ("" none) and, when the body is coded, encoder holds
// the coded body (its pending bytes).
bool code_framed_body(Connection* c, int status, const char* headers, const void* body, size_t len,
                      Encoder* encoder, char lines[64]);

// A handler's own answer in `local` (head and body, no stream): a body
// that is there whole is coded, and the head says so, and its new length
// where it told one. Called before the answer is measured for the
// connection's keeping.
void code_handler_answer(Connection* c);

// A stream's head in `local`: when its answer qualifies, the head says the
// coding and Vary and loses its Content-Length (the coded length is not
// known), and, for a GET, the body's bytes after the head and those the
// fill gives are coded from then on (c->resp.coded).
void code_stream_head(Connection* c);

// The fill of a coded stream, as the program's fill answers (bytes at
// place, at most room; 0 nothing now; TORNEL_STREAM_END once the coded body
// is all out; another negative to abort).
int fill_coded_stream(Connection* c, char* place, uint32_t room);

}  // namespace tornel
