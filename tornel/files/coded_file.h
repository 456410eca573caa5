// A file answered in a content coding: its precompressed sibling (a.js.br,
// a.js.gz beside a.js) when there is one as new as the file, else its
// bytes coded as they are sent. Whether an answer is coded at all is
// http/compress.h's to say.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tornel/core/refusal.h"
#include "tornel/http/compress.h"

namespace tornel {

struct Connection;

// How the file at path (its status in c->resp.file_stat) of MIME type
// `type` goes to this request.
// Made on every file request, the option on or off: only the first bytes
// of its texts are set until it is chosen.
struct FileCoding {
  Coding coding = Coding::kIdentity;
  bool on_the_fly = false;     // coded as sent; else a sibling (or identity)
  bool has_sibling = false;    // the sibling at `sibling` is sent instead
  uint64_t sibling_size = 0;
  char sibling[272];           // the sibling's translated path
  char lines[64];              // Content-Encoding and Vary lines to add, or ""
  FileCoding() { lines[0] = '\0'; }
};
// False when the answer goes as it always has (compression off, a range,
// a type or size that is not coded): nothing to add.
bool choose_file_coding(Connection* c, const char* path, const char* type, FileCoding* out);

// Puts the head of a file coded on the fly in `local`, and installs its
// fill (GET): the head says no length, and the body goes in chunks to an
// HTTP/1.1 client whose connection stays, else the close ends it. bytes:
// the file's contents when the cache holds them (coded at once), else
// null and the file is read from c->resp.rfd.
Refusal start_coded_file(Connection* c, const FileCoding& fc, const char* type, const char* date,
                         const char* bytes);

}  // namespace tornel
