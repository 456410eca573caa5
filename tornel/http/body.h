// The request body, gathered whole before its reader runs: a form for a
// registered URL, a script's standard input. One reader for both, each
// with its limit, for a body of Content-Length bytes or one in chunks
// (decoded by chunked.h). A small body is held in memory; a larger one goes
// to a file without a name as it comes, so that slow clients sending large
// bodies cost the server disk space and not memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tornel/core/refusal.h"

namespace tornel {

struct Connection;
struct Request;

// A body of at most the max_body_in_memory option's bytes is gathered in a
// heap block (nearly every form and JSON body is); a larger one in a file
// without a name in the temp_folder option's folder (the system's temporary
// folder by default). The file takes the bytes straight from `remote`, so
// that a large body costs no memory beyond the connection's buffer while it
// comes. A body of up to kBodyInMemory bytes is held in memory whatever the
// option says: one buffer's worth costs no more than the buffer it came in.
inline constexpr uint32_t kBodyInMemory = 64u << 10;

// The most bytes of a body held in memory for c's server.
uint32_t body_memory_bound(const Connection* c);

// The request announces a body: a Content-Length other than 0, or a
// Transfer-Encoding. Its reader gathers it with start_body and take_body,
// whatever the method; a request whose body nobody reads does not keep its
// connection.
bool request_has_body(const Request& r);

// What a reader answers instead of reading a body whose end it cannot find,
// or none: a Transfer-Encoding other than "chunked" alone (or from an
// HTTP/1.0 client) gets 411, the client being asked for a length; a
// chunked body with a Content-Length beside it, which two readers might
// take for bodies of two lengths, gets 400 (RFC 9112, section 6.3).
// start_body asks it first.
Refusal body_framing_refusal(const Request& r);

// The most bytes a body may have: the max_request_body option.
size_t request_body_limit(const Connection* c);

// Starts taking the request's body, its Content-Length bytes or its chunks
// decoded: the bytes that came with the head are taken at once, and when
// more must come and the client asked for it, the interim "100 Continue"
// is queued. A body of more than `limit` bytes is refused (413): unread
// when its Content-Length says so, else once its chunks announce or bring
// more. One whose file cannot be made gets a 500, with a warning in the
// error log.
Refusal start_body(Connection* c, size_t limit);

// Takes what has come of the body since. True once the body is whole and
// an interim reply queued before it has gone: the response may begin, its
// bytes counted from then on. A chunked body's decoded length is then the
// request's content_length, as if the client had sent it. Bytes after the
// body stay in `remote` for the next request when the connection may carry
// one, and are dropped otherwise. Otherwise false, and *refused is set
// when the body cannot be taken: a file that cannot be written (500, with
// a warning in the error log), chunks beyond the limit (413) or malformed
// (400). Whatever the client still sends of a refused body is not read.
bool take_body(Connection* c, Refusal* refused);

// A sized body gathered in memory from a plain (not TLS) connection, whose
// next bytes have not come: the service step may read them straight into
// its block (*place, *room bytes)
// instead of through `remote`, saving a copy and most of the reads.
// Nothing of the body may wait in `remote` then. body_bytes_read counts n
// bytes read there.
bool body_read_place(Connection* c, char** place, uint32_t* room);
void body_bytes_read(Connection* c, uint32_t n);

// True while the request holds a body taken by start_body.
bool has_body(const Request& r);

// The whole body as one text, NUL-terminated, that its reader may change
// in place (a form's variables are decoded there): the heap block, or the
// file's bytes read back into a block of their own, what is changed never
// reaching the file. Null when the file cannot be read whole or memory runs
// out (a warning is written). Valid until the body is dropped or the
// request ends.
char* body_text(Connection* c);

// Of a whole body, the bytes from `at` on, or as many of them as are at
// hand: *piece points at them, in the heap block or, read from the file, in
// scratch (size bytes). The count; 0 when no bytes are left from `at`, -1
// when the file cannot be read (a warning is written).
long body_piece(Connection* c, uint32_t at, const char** piece, char* scratch, size_t size);

// Gives back what the body holds (block, file, the file's copy); the request's
// other fields stay.
void drop_body(Request* r);

// A body is being gathered (or handed over as it comes, and not paused)
// and has not all come: once the client's input has ended, it never will.
bool body_awaited(const Connection* c);

// A body handed over as it comes instead of gathered: nothing of it is
// kept, each decoded piece goes to its taker as `remote` brings it.
//
// start_streamed_body starts it for a body of `length` bytes (a sized
// one's Content-Length read whole, past 32 bits too; ignored for a chunked
// one), with `limit` decoded bytes at most (0: none): the framing refusal
// or, for a sized body past the limit, 413; else none, and the interim "100
// Continue" is queued when the client asked for it and the body has not
// come with the head. next_streamed_piece then gives the next decoded piece
// that `remote` holds (*len 0: none now), taking it from `remote`; a
// refusal for malformed chunks (400) or decoded bytes past the limit
// (413). The piece stays valid until the next read into `remote`.
Refusal start_streamed_body(Connection* c, uint64_t length, uint64_t limit);
Refusal next_streamed_piece(Connection* c, const char** piece, size_t* len);
// Every byte of a streamed body has been handed over.
bool streamed_body_whole(const Request& r);

}  // namespace tornel
