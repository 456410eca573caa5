// A form's body read as it comes: the multipart reader's parts become the
// program's fields (gathered, bounded) and files (piece by piece, or
// written to a file under a safe name).
#include "tornel/embed/form_route.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "tornel/core/connection.h"
#include "tornel/core/log.h"
#include "tornel/embed/body_route.h"
#include "tornel/embed/multipart.h"
#include "tornel/platform/platform.h"

namespace pf = tornel::platform;

namespace tornel {

namespace {

// One per route, shared by its requests through a const pointer. It comes from calloc and goes
// back with free, so no constructor or destructor runs for it and its members must not need one.
struct FormRoute {
  tornel_form_callbacks cb;
  void* user_data;
  tornel_form_limits limits;
};

struct FormRequest;

// The program's view of a file part, and the request it belongs to.
struct FormFile {
  tornel_form_file pub{};  // first: the program's pointer is this record's
  FormRequest* owner = nullptr;
};

// The state of one request's form: its own reader calls back into it through part_begin, part_data
// and part_end. form_begin makes it, and form_end or form_fail deletes it.
struct FormRequest final : MultipartSink {
  const FormRoute* route = nullptr;
  Connection* c = nullptr;
  void* state = nullptr;  // the program's
  MultipartReader reader;
  int failure = 0;        // why the reading stopped, a TORNEL_BODY_ reason
  bool pause = false;     // the program asked to pause after this piece
  int fields = 0;
  bool in_file = false;
  bool skip = false;      // a file part the program does not take
  PartHead head;
  std::string value;      // a field's value so far
  FormFile file;
  bool may_save = false;  // within on_file
  pf::OwnedFd saved;      // where the file's bytes go, when saved
  std::string saved_path; // its path while it is written; "" once it is whole
  std::string saved_name;

  FormRequest(const FormRoute* r, Connection* conn, std::string boundary)
      : route(r), c(conn), reader(std::move(boundary), r->limits.max_part_head) {
    file.owner = this;
  }
  ~FormRequest() { drop_partial_file(); }

  // Lets a part method fail in one return: the reader sees only a nonzero result, while the reason
  // waits in failure for form_refusal_reason.
  int stop(int reason) {
    failure = reason;
    return -1;
  }

  // A file being written when the form fails is not left half written.
  void drop_partial_file() {
    saved.reset();
    if (!saved_path.empty()) pf::remove_file(saved_path.c_str());
    saved_path.clear();
  }

  int part_begin(const PartHead& h) override {
    // Copied, since the reader's head lives only for this call, while file.pub keeps pointers into
    // these strings until the part ends.
    head = h;
    in_file = h.has_filename;
    skip = false;
    value.clear();
    if (!in_file) {
      // Counted before the check, so with a limit of 128 the 129th field stops the form. File
      // parts are not counted.
      if (++fields > route->limits.max_fields) return stop(TORNEL_BODY_TOO_LARGE);
      return 0;
    }
    if (!route->cb.on_file) {
      skip = true;
      return 0;
    }
    file.pub = tornel_form_file{};
    file.pub.connection = public_handle(c);
    file.pub.name = head.name.c_str();
    file.pub.filename = head.filename.c_str();
    file.pub.content_type = head.has_type ? head.content_type.c_str() : nullptr;
    may_save = true;
    int r = route->cb.on_file(&file.pub, state);
    may_save = false;
    return r != 0 ? stop(TORNEL_BODY_REFUSED) : 0;
  }

  int part_data(const char* data, size_t len) override {
    if (!in_file) {
      // Checked before the append, as a value may come in many pieces: with a limit of 65536,
      // 65000 bytes held and 600 more stop the form, while exactly 65536 pass.
      if (value.size() + len > route->limits.max_field) return stop(TORNEL_BODY_TOO_LARGE);
      value.append(data, len);
      return 0;
    }
    if (skip) return 0;
    // The size so far is the offset to write at, so it grows only after the write. on_file_data
    // then sees a size that includes its piece.
    if (saved.is_open() && pf::write_at(saved.get(), data, len, file.pub.size) != 0) {
      logmsg(c, kWarningLevel, "form: cannot write %s: %s", saved_path.c_str(), pf::error_text(pf::last_error()));
      return stop(TORNEL_BODY_SAVE_FAILED);
    }
    file.pub.size += len;
    if (!route->cb.on_file_data) return 0;
    int r = route->cb.on_file_data(&file.pub, state, data, len);
    // Only noted here: a nonzero return would stop the reader for good. The rest of the input at
    // hand is still parsed, so more callbacks may come before form_data reports the pause.
    if (r == TORNEL_BODY_PAUSE) {
      pause = true;
      return 0;
    }
    return r != 0 ? stop(TORNEL_BODY_REFUSED) : 0;
  }

  int part_end() override {
    if (!in_file) {
      if (!route->cb.on_field) return 0;
      return route->cb.on_field(state, head.name.c_str(), value.c_str(), value.size()) != 0 ? stop(TORNEL_BODY_REFUSED)
                                                                                            : 0;
    }
    if (skip) return 0;
    // The file is whole: it is the program's now, whatever comes after.
    saved.reset();
    // With the path forgotten, drop_partial_file has nothing to remove. This comes before
    // on_file_end, so the file stays even when that call refuses the form.
    saved_path.clear();
    int r = route->cb.on_file_end ? route->cb.on_file_end(&file.pub, state) : 0;
    // Only after on_file_end, which may still read saved_as; that points into saved_name, cleared
    // next.
    file.pub = tornel_form_file{};
    saved_name.clear();
    return r != 0 ? stop(TORNEL_BODY_REFUSED) : 0;
  }
};

FormRequest* request_of(void* state) { return static_cast<FormRequest*>(state); }

// The body route's callbacks, whose state is the FormRequest.
int form_begin(::Connection* handle, void* user_data, void** state) {
  const auto* route = static_cast<const FormRoute*>(user_data);
  Connection* c = record_of(handle);
  std::string boundary;
  bool is_form = form_boundary(tornel_header(handle, "Content-Type"), &boundary);
  std::unique_ptr<FormRequest> fr;
  try {
    fr = std::make_unique<FormRequest>(route, c, std::move(boundary));
  } catch (const std::bad_alloc&) {
    *state = nullptr;
    return 400;
  }
  // The program's state is the route's user_data unless on_begin puts another in its place.
  fr->state = route->user_data;
  FormRequest* r = fr.release();
  *state = r;
  if (route->cb.on_begin) {
    int said = route->cb.on_begin(handle, route->user_data, &r->state);
    if (said != 0) {
      r->failure = TORNEL_BODY_REFUSED;
      // Only 413 passes through; another nonzero answer, such as 500, becomes 400. The record
      // stays in *state with its failure set.
      return said == 413 ? 413 : 400;
    }
  }
  // Tested after on_begin, so the program hears of the request even when its Content-Type is not a
  // usable form type.
  if (!is_form) {
    r->failure = TORNEL_BODY_MALFORMED;
    return 400;
  }
  return 0;
}

int form_data(::Connection*, void* state, const char* data, size_t len) {
  FormRequest* r = request_of(state);
  MultipartReader::Result result;
  try {
    result = r->reader.feed(data, len, *r);
  } catch (const std::bad_alloc&) {
    r->failure = TORNEL_BODY_REFUSED;
    return -1;
  }
  if (result == MultipartReader::Result::kMalformed || result == MultipartReader::Result::kHeadTooLong) {
    r->failure = TORNEL_BODY_MALFORMED;
    return -1;
  }
  // The part method that stopped the reader has already set failure through stop().
  if (result == MultipartReader::Result::kStopped) return -1;
  if (r->pause) {
    r->pause = false;
    return TORNEL_BODY_PAUSE;
  }
  return 0;
}

int form_whole(void* state) { return request_of(state)->reader.done() ? 0 : TORNEL_BODY_MALFORMED; }

int form_refusal_reason(void* state) {
  FormRequest* r = request_of(state);
  // The state is null when form_begin ran out of memory.
  return r && r->failure != 0 ? r->failure : TORNEL_BODY_REFUSED;
}

// Takes the record over: it is deleted once on_end has returned, so the program's state is passed
// while the record still stands.
int form_end(UrlHandlerArg* arg, void* state, unsigned long long) {
  std::unique_ptr<FormRequest> r(request_of(state));
  return r->route->cb.on_end(arg, r->state);
}

void form_fail(::Connection*, void* state, int reason) {
  std::unique_ptr<FormRequest> r(request_of(state));
  if (!r) return;
  // Before on_fail, so the program is told once the unfinished file has been dropped.
  r->drop_partial_file();
  if (r->route->cb.on_fail) r->route->cb.on_fail(r->state, reason);
}

void free_form_route(void* reader) { std::free(reader); }

}  // namespace

BodyTaker* new_form_taker(const tornel_form_callbacks& cb, void* user_data, const tornel_form_limits* limits) {
  // Zeroed, so null limits look like limits of 0 and get the defaults below. max_body has no
  // default here and is passed on as it is.
  auto* route = static_cast<FormRoute*>(std::calloc(1, sizeof(FormRoute)));
  if (!route) return nullptr;
  route->cb = cb;
  route->user_data = user_data;
  if (limits) route->limits = *limits;
  if (route->limits.max_field == 0) route->limits.max_field = kFormMaxField;
  if (route->limits.max_fields <= 0) route->limits.max_fields = kFormMaxFields;
  if (route->limits.max_part_head == 0) route->limits.max_part_head = kFormMaxPartHead;
  tornel_body_callbacks body{nullptr, form_data, form_end, form_fail};
  body.on_begin = form_begin;
  BodyTaker* t = new_body_taker(body, route, route->limits.max_body);
  // The route is still this function's to free here; once the taker exists, free_reader does it.
  if (!t) {
    std::free(route);
    return nullptr;
  }
  t->whole = form_whole;
  t->refusal_reason = form_refusal_reason;
  t->reader = route;
  t->free_reader = free_form_route;
  return t;
}

// Both kinds of slash end a folder, whatever the platform: "C:\tmp\.. a.txt" gives ".. a.txt",
// then "a.txt". A name that ends in a slash gives "upload".
std::string safe_file_name(const char* sent) {
  const char* base = sent ? sent : "";
  for (const char* p = base; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  std::string name;
  for (const char* p = base; *p != '\0'; ++p) {
    unsigned char ch = static_cast<unsigned char>(*p);
    if (ch < 0x20 || ch == 0x7f) continue;
    // Tests the name built so far, not the position, so a dot behind dropped control bytes goes
    // too, while those in "a.tar.gz" stay.
    if (name.empty() && (ch == '.' || ch == ' ')) continue;
    name.push_back(static_cast<char>(ch));
  }
  if (name.size() > kSavedNameBytes) {
    // name[cut] is the first byte to go. If a three-byte character fills bytes 199 to 201, byte
    // 200 is inside it, so the cut moves to 199 and the whole character goes.
    size_t cut = kSavedNameBytes;
    // Not inside a UTF-8 sequence: back to the byte that starts one.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) --cut;
    name.resize(cut);
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name.empty() ? "upload" : name;
}

// The number goes before the last dot: "a.tar.gz" with n 2 gives "a.tar-2.gz". It may make the
// name longer than kSavedNameBytes.
std::string numbered_name(const std::string& name, unsigned n) {
  if (n == 0) return name;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) dot = name.size();
  return name.substr(0, dot) + "-" + std::to_string(n) + name.substr(dot);
}

// The most other names tried for a file before the save fails.
static constexpr unsigned kNameChoices = 10000;

extern "C" int tornel_form_save(tornel_form_file* pub, const char* folder) {
  // Works only because pub is the first member of FormFile, and only for the record handed to
  // on_file.
  FormFile* f = reinterpret_cast<FormFile*>(pub);
  if (!pub || !folder || !f->owner || !f->owner->may_save || f->owner->saved.is_open()) {
    errno = EINVAL;
    return -1;
  }
  FormRequest* r = f->owner;
  try {
    const std::string base = safe_file_name(pub->filename);
    std::string dir = folder;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    for (unsigned n = 0; n < kNameChoices; ++n) {
      std::string name = numbered_name(base, n);
      std::string path = dir + name;
      // Creating the file is itself the test for a taken name, so there is no gap between a look
      // and the creation in which another request could take it.
      int fd = pf::create_new_file(path.c_str());
      if (fd >= 0) {
        // From here the request owns the descriptor and the path, and removes the file if the form
        // fails before the part ends.
        r->saved.reset(fd);
        r->saved_path = std::move(path);
        r->saved_name = std::move(name);
        pub->saved_as = r->saved_name.c_str();
        return 0;
      }
      // Only a taken name is worth another number; another error ends the search at once.
      if (!pf::already_exists(pf::last_error())) return -1;
    }
    errno = EEXIST;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  }
  return -1;
}

}  // namespace tornel
