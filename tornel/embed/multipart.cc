#include "tornel/embed/multipart.h"

#include <cstring>
#include <utility>

namespace tornel {

namespace {

bool blank(char ch) { return ch == ' ' || ch == '\t'; }

bool same_folded(const char* a, size_t n, const char* b) {
  if (strlen(b) != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A parameter list "; name=value; ..." from p to end, each pair given to
// fn(name, name_len, value). A value is a token (up to ';' or a blank) or
// a quoted string, where a backslash before a quote or a backslash takes
// it as it is (other backslashes stay: a Windows path as some clients send
// it). False when the list is not one.
template <typename Fn>
bool read_parameters(const char* p, const char* end, Fn fn) {
  while (p < end) {
    while (p < end && blank(*p)) ++p;
    if (p == end) return true;
    if (*p != ';') return false;
    ++p;
    while (p < end && blank(*p)) ++p;
    if (p == end) return true;  // a ';' that ends the list
    const char* name = p;
    while (p < end && *p != '=' && *p != ';' && !blank(*p)) ++p;
    size_t name_len = static_cast<size_t>(p - name);
    while (p < end && blank(*p)) ++p;
    if (name_len == 0 || p == end || *p != '=') return false;
    ++p;
    while (p < end && blank(*p)) ++p;
    std::string value;
    if (p < end && *p == '"') {
      ++p;
      for (;; ++p) {
        if (p == end) return false;
        if (*p == '"') break;
        if (*p == '\\' && p + 1 < end && (p[1] == '"' || p[1] == '\\')) ++p;
        value.push_back(*p);
      }
      ++p;
    } else {
      const char* v = p;
      while (p < end && *p != ';' && !blank(*p)) ++p;
      value.assign(v, p);
    }
    fn(name, name_len, std::move(value));
  }
  return true;
}

}  // namespace

bool form_boundary(const char* content_type, std::string* boundary) {
  if (!content_type) return false;
  const char* p = content_type;
  const char* end = p + strlen(p);
  while (p < end && blank(*p)) ++p;
  const char* type = p;
  while (p < end && *p != ';' && !blank(*p)) ++p;
  if (!same_folded(type, static_cast<size_t>(p - type), "multipart/form-data")) return false;
  bool found = false;
  bool ok = read_parameters(p, end, [&](const char* name, size_t n, std::string value) {
    if (!found && same_folded(name, n, "boundary")) {
      *boundary = std::move(value);
      found = true;
    }
  });
  if (!ok || !found || boundary->empty() || boundary->size() > 70) return false;
  for (char ch : *boundary)
    if (ch == '\r' || ch == '\n' || ch == '\0') return false;
  return true;
}

bool read_part_head(const std::string& lines, PartHead* head) {
  bool disposition = false;
  const char* p = lines.data();
  const char* end = p + lines.size();
  while (p < end) {
    const char* eol = static_cast<const char*>(memchr(p, '\r', static_cast<size_t>(end - p)));
    if (!eol) eol = end;
    // Lines end in CRLF, and hold no other CR or LF.
    if (eol != end && (eol + 1 == end || eol[1] != '\n')) return false;
    if (memchr(p, '\n', static_cast<size_t>(eol - p))) return false;
    const char* colon = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(eol - p)));
    // A line that is not "name: value" (a folded line among them).
    if (!colon || colon == p || blank(*p)) return false;
    for (const char* q = p; q < colon; ++q)
      if (static_cast<unsigned char>(*q) <= ' ' || *q == 0x7f) return false;
    const char* v = colon + 1;
    while (v < eol && blank(*v)) ++v;
    const char* v_end = eol;
    while (v_end > v && blank(v_end[-1])) --v_end;
    size_t name_len = static_cast<size_t>(colon - p);
    if (same_folded(p, name_len, "content-disposition") && !disposition) {
      const char* t = v;
      while (t < v_end && *t != ';' && !blank(*t)) ++t;
      if (!same_folded(v, static_cast<size_t>(t - v), "form-data")) return false;
      bool has_name = false;
      bool ok = read_parameters(t, v_end, [&](const char* n, size_t len, std::string value) {
        if (same_folded(n, len, "name") && !has_name) {
          head->name = std::move(value);
          has_name = true;
        } else if (same_folded(n, len, "filename") && !head->has_filename) {
          head->filename = std::move(value);
          head->has_filename = true;
        }
      });
      if (!ok || !has_name) return false;
      disposition = true;
    } else if (same_folded(p, name_len, "content-type") && !head->has_type) {
      head->content_type.assign(v, v_end);
      head->has_type = true;
    }
    p = eol == end ? end : eol + 2;  // the reader split the lines at CRLF
  }
  return disposition;
}

MultipartReader::MultipartReader(std::string boundary, size_t max_head)
    : delimiter_("\r\n--" + boundary), max_head_(max_head) {}

MultipartReader::Result MultipartReader::head_done(MultipartSink& sink) {
  // head_ holds the lines and the empty line's CRLF (or that alone).
  head_.resize(head_.size() >= 4 ? head_.size() - 4 : 0);
  PartHead head;
  if (!read_part_head(head_, &head)) return Result::kMalformed;
  head_.clear();
  if (sink.part_begin(head) != 0) return Result::kStopped;
  step_ = Step::kData;
  matched_ = 0;
  return Result::kMore;
}

MultipartReader::Result MultipartReader::feed(const char* data, size_t len, MultipartSink& sink) {
  if (step_ == Step::kFailed) return failed_;
  auto failed = [&](Result r) {
    step_ = Step::kFailed;
    failed_ = r;
    return r;
  };
  const char* p = data;
  const char* end = data + len;
  while (p < end) {
    switch (step_) {
      case Step::kPreamble:
      case Step::kData: {
        const bool in_data = step_ == Step::kData;
        if (matched_ == 0) {
          // Plain bytes up to the next CR, which may begin the delimiter.
          const char* cr = static_cast<const char*>(memchr(p, '\r', static_cast<size_t>(end - p)));
          const char* stop = cr ? cr : end;
          if (in_data && stop > p && sink.part_data(p, static_cast<size_t>(stop - p)) != 0)
            return failed(Result::kStopped);
          p = stop;
          if (p == end) break;
          matched_ = 1;
          ++p;
          break;
        }
        if (*p == delimiter_[matched_]) {
          ++p;
          if (++matched_ == delimiter_.size()) {
            if (in_data && sink.part_end() != 0) return failed(Result::kStopped);
            step_ = Step::kAfterDelimiter;
          }
          break;
        }
        // Not the delimiter after all: the bytes taken for it were data.
        // No later start of it lies among them (its only CR is its first
        // byte), but the byte at hand may begin it again.
        if (in_data && sink.part_data(delimiter_.data(), matched_) != 0) return failed(Result::kStopped);
        matched_ = 0;
        if (*p == '\r') {
          matched_ = 1;
          ++p;
        }
        break;
      }
      case Step::kAfterDelimiter:
        if (*p == '-') {
          step_ = Step::kDash;
        } else if (blank(*p)) {
          step_ = Step::kPadding;
        } else if (*p == '\r') {
          step_ = Step::kLineEnd;
        } else {
          return failed(Result::kMalformed);
        }
        ++p;
        break;
      case Step::kDash:
        if (*p != '-') return failed(Result::kMalformed);
        step_ = Step::kEpilogue;
        ++p;
        break;
      case Step::kPadding:
        if (*p == '\r')
          step_ = Step::kLineEnd;
        else if (!blank(*p))
          return failed(Result::kMalformed);
        ++p;
        break;
      case Step::kLineEnd:
        if (*p != '\n') return failed(Result::kMalformed);
        step_ = Step::kHead;
        head_.clear();
        ++p;
        break;
      case Step::kHead: {
        // Byte by byte: a head is short, and its end may be split anywhere.
        head_.push_back(*p++);
        size_t n = head_.size();
        if (n == 2 && head_[0] == '\r' && head_[1] == '\n') {
          head_ = "\r\n\r\n";  // no header lines at all
          Result r = head_done(sink);
          if (r != Result::kMore) return failed(r);
        } else if (n >= 4 && memcmp(head_.data() + n - 4, "\r\n\r\n", 4) == 0) {
          Result r = head_done(sink);
          if (r != Result::kMore) return failed(r);
        } else if (n > max_head_) {
          return failed(Result::kHeadTooLong);
        }
        break;
      }
      case Step::kEpilogue:
        return Result::kMore;
      case Step::kFailed:
        return failed_;
    }
  }
  return Result::kMore;
}

}  // namespace tornel
