// Form routes (tornel_server_form_route): a multipart/form-data reader on
// a body route, its fields and files handed to the program as they come,
// and the saving of a file part under a safe name.
#pragma once

#include <cstddef>
#include <string>

#include "tornel/tornel.h"

namespace tornel {

struct BodyTaker;

// Defaults of a form's bounds (tornel_form_limits).
inline constexpr size_t kFormMaxField = 64u << 10;
inline constexpr int kFormMaxFields = 128;
inline constexpr size_t kFormMaxPartHead = 8u << 10;

// A body taker that reads forms for these callbacks and limits (both
// copied; limits null, or a field of it 0, for the defaults), or null when
// memory ran out.
BodyTaker* new_form_taker(const tornel_form_callbacks& cb, void* user_data, const tornel_form_limits* limits);

// The name a file part is saved under, from the file name as sent: its
// last path component, without control bytes and leading dots or blanks,
// at most kSavedNameBytes bytes (cut where no UTF-8 sequence is split);
// "upload" when nothing is left.
inline constexpr size_t kSavedNameBytes = 200;
std::string safe_file_name(const char* sent);

// The name's n-th other choice when it is taken: "a-1.txt", "a-2.txt" ...
// ("a-1" for a name without an extension; n 0 is the name itself).
std::string numbered_name(const std::string& name, unsigned n);

}  // namespace tornel
