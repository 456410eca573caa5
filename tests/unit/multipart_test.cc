/*
 * Feeds multipart bodies to a reader and compares what its sink heard, flattened to one string,
 * with the text expected. The reader keeps its state between feeds, so a body is handed over in
 * two pieces cut at every offset, and the outcome must not depend on the cut. The remaining tests
 * cover how a sink ends the reading, how the boundary is taken from a Content-Type value, and how
 * a client's file name is made fit for saving.
 */
#include "tornel/embed/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tornel/embed/form_route.h"

using namespace tornel;

namespace {

// Writes the reader's calls down as text: a part "a" holding "value" becomes "<a>value</>". Data
// is appended with no mark between calls, so a value delivered in several pieces reads the same as
// one delivered whole.
struct Heard final : MultipartSink {
  std::string text;
  // The default -1 never equals the count, which starts at 0, so such a sink lets every part
  // through.
  int stop_at_part = -1;  // part_begin of this part (from 0) says stop
  int parts = 0;
  int part_begin(const PartHead& h) override {
    // The has_ flags decide, not emptiness, so a file name sent empty would still leave its "|" in
    // the text.
    text += "<" + h.name + (h.has_filename ? "|" + h.filename : "") + (h.has_type ? "|" + h.content_type : "") + ">";
    // Compares the count before raising it: with stop_at_part 1 the second part says stop, after
    // its name has been written down.
    return parts++ == stop_at_part ? 1 : 0;
  }
  int part_data(const char* data, size_t len) override {
    text.append(data, len);
    return 0;
  }
  int part_end() override {
    text += "</>";
    return 0;
  }
};

using R = MultipartReader::Result;

// Reads the body split at `cut` (and whole, cut 0): what was heard, the
// result and whether the closing boundary came.
std::string read(const std::string& body, size_t cut, R* result, bool* done, size_t max_head = 1024) {
  MultipartReader reader("b0und", max_head);
  Heard h;
  *result = reader.feed(body.data(), cut, h);
  // The second piece is fed only if the first asked for more; a refusal in the first piece is the
  // final result. Cut 0 makes the first feed an empty one, and a cut at the full size does so for
  // the second.
  if (*result == R::kMore) *result = reader.feed(body.data() + cut, body.size() - cut, h);
  *done = reader.done();
  return h.text;
}

// A tail that may still grow into a boundary is held back: after "v\r\n--b0u" only "v" is heard.
// Once it proves not to be one, as with "\r\n--b0un\r" in the first case, it arrives as data.
TEST(Multipart, PartsHeardAlikeWhereverTheBodyIsCut) {
  // Ends inside the open quote, so a case adds the name and its closing quote, or leaves the quote
  // out to test an unclosed one.
  const std::string disposition = "Content-Disposition: form-data; name=\"";
  // kMore is also the result after the closing boundary, so `done` is what tells a finished body
  // from one that broke off. A head that is refused leaves nothing heard, because part_begin comes
  // after the whole head is accepted.
  struct Case {
    const char* label;
    std::string body;
    std::string heard;
    R result;
    bool done;
  } cases[] = {
      {"a field and a file, preamble and epilogue",
       "ignored\r\n--b0und\r\n" + disposition + "a\"\r\n\r\nvalue\r\n--b0und\r\n" + disposition +
           "f\"; filename=\"x.txt\"\r\nContent-Type: text/plain\r\n\r\nline\r\n--b0un\r\r\n--b0und--\r\nignored",
       "<a>value</><f|x.txt|text/plain>line\r\n--b0un\r</>", R::kMore, true},
      {"padding after a boundary, and no body first", "--b0und \t\r\n" + disposition + "a\"\r\n\r\n\r\n--b0und--",
       "<a></>", R::kMore, true},
      {"a head of no lines", "--b0und\r\n\r\nx\r\n--b0und--", "", R::kMalformed, false},
      {"quoted names, a lone backslash kept", "--b0und\r\n" + disposition + "q\\\"x\"; FileName=\"C:\\d\\\\e\"\r\n\r\n\r\n--b0und--",
       "<q\"x|C:\\d\\e></>", R::kMore, true},
      {"a token name", "--b0und\r\ncontent-disposition: FORM-DATA; name=tok ; x=1\r\n\r\n1\r\n--b0und--", "<tok>1</>",
       R::kMore, true},
      {"a missing end", "--b0und\r\n" + disposition + "a\"\r\n\r\nvalue", "<a>value", R::kMore, false},
      {"a boundary line cut", "--b0und\r\n" + disposition + "a\"\r\n\r\nv\r\n--b0u", "<a>v", R::kMore, false},
      {"more after the boundary", "--b0undX\r\n", "", R::kMalformed, false},
      {"a CR alone after it", "--b0und\rx", "", R::kMalformed, false},
      {"one dash", "--b0und-x", "", R::kMalformed, false},
      {"a head line without colon", "--b0und\r\nnothing\r\n\r\n", "", R::kMalformed, false},
      {"a folded head line", "--b0und\r\n" + disposition + "a\"\r\n more\r\n\r\n", "", R::kMalformed, false},
      {"no name", "--b0und\r\nContent-Disposition: form-data; filename=\"x\"\r\n\r\n", "", R::kMalformed, false},
      {"an unclosed quote", "--b0und\r\n" + disposition + "a\r\n\r\n", "", R::kMalformed, false},
      {"a head past its bound", "--b0und\r\nX: " + std::string(1100, 'h') + "\r\n\r\n", "", R::kHeadTooLong, false},
  };
  for (const auto& k : cases) {
    for (size_t cut = 0; cut <= k.body.size(); ++cut) {
      SCOPED_TRACE(std::string(k.label) + ", cut at " + std::to_string(cut));
      R result;
      bool done;
      std::string heard = read(k.body, cut, &result, &done);
      EXPECT_EQ(heard, k.heard);
      EXPECT_EQ(result, k.result);
      EXPECT_EQ(done, k.done);
      if (heard != k.heard || result != k.result) break;  // one cut tells it
    }
  }
}

// The second part's begin is heard as "<b>", but its data "2" is not, since the stop takes effect
// at once.
TEST(Multipart, ASinkThatSaysStopStopsTheReader) {
  const std::string body = "--b0und\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b0und\r\n"
                           "Content-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--b0und--";
  MultipartReader reader("b0und", 1024);
  Heard h;
  h.stop_at_part = 1;
  EXPECT_EQ(reader.feed(body.data(), body.size(), h), R::kStopped);
  EXPECT_EQ(h.text, "<a>1</><b>");
  EXPECT_EQ(reader.feed("more", 4, h), R::kStopped);  // and stays so
  EXPECT_FALSE(reader.done());
}

// The media type must match whole, in any letter case, and the first boundary parameter wins. An
// empty or unclosed value counts as no boundary.
TEST(Multipart, BoundaryFromTheContentType) {
  struct Case {
    const char* type;
    const char* boundary;  // null: none
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data; charset=utf-8; boundary=x", "x"},
      {"multipart/form-data; boundary=x; boundary=y", "x"},
      {"multipart/form-data", nullptr},
      {"multipart/form-data; boundary=", nullptr},
      {"multipart/form-data; boundary=\"\"", nullptr},
      {"multipart/form-data; boundary=\"unclosed", nullptr},
      {"multipart/mixed; boundary=x", nullptr},
      {"application/x-www-form-urlencoded", nullptr},
      {"multipart/form-data-x; boundary=x", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.type);
    std::string b;
    bool found = form_boundary(k.type, &b);
    EXPECT_EQ(found, k.boundary != nullptr);
    if (k.boundary) {
      EXPECT_EQ(b, k.boundary);
    }
  }
  std::string b;
  // 70 characters is the longest boundary taken; 71 is refused, not cut.
  EXPECT_TRUE(form_boundary(("multipart/form-data; boundary=" + std::string(70, 'x')).c_str(), &b));
  EXPECT_FALSE(form_boundary(("multipart/form-data; boundary=" + std::string(71, 'x')).c_str(), &b));
  EXPECT_FALSE(form_boundary(nullptr, &b));
}

// What follows the last slash of either kind is kept, then control bytes, leading dots and blanks,
// and trailing blanks go: "...  .x" gives "x". If nothing is left, the name is "upload". The bound
// of 200 counts bytes, not characters.
TEST(Multipart, SafeNamesForSavedFiles) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\me\\photo.jpg", "photo.jpg"},
      {".bashrc", "bashrc"},
      {"...  .x", "x"},
      {"a\x01\x1f\x7f" "b", "ab"},
      {"dir/", "upload"},
      {"", "upload"},
      {"..", "upload"},
      {"name with spaces  ", "name with spaces"},
      {"\xd0\xbf\xd1\x80\xd0\xb8.txt", "\xd0\xbf\xd1\x80\xd0\xb8.txt"},
      {std::string(250, 'n'), std::string(200, 'n')},
      // Cut where no UTF-8 sequence is split: 199 bytes, then a 2-byte one.
      {std::string(199, 'n') + "\xd0\xbf" + "tail", std::string(199, 'n')},
  };
  for (const auto& [sent, want] : cases) {
    SCOPED_TRACE(sent);
    EXPECT_EQ(safe_file_name(sent.c_str()), want);
  }
  // Number 0 leaves the name as it is. Others go before the last dot, so the final extension
  // survives, or at the end if there is no dot.
  EXPECT_EQ(numbered_name("a.txt", 0), "a.txt");
  EXPECT_EQ(numbered_name("a.txt", 2), "a-2.txt");
  EXPECT_EQ(numbered_name("a.tar.gz", 1), "a.tar-1.gz");
  EXPECT_EQ(numbered_name("upload", 1), "upload-1");
}

}  // namespace
