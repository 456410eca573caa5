/*
 * Tests the lookup from a URI's extension to a MIME type, and the ways the list behind it is
 * filled: the built-in table, a types file and single additions. New entries go to the front and
 * the first match wins, so later entries hide earlier ones. The tests share one server and one
 * memo; the fixture empties the list around its tests but leaves the memo alone, so an answer kept
 * from an earlier list would show up as a wrong type.
 */
#include "tornel/http/mime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

using namespace tornel;

namespace {

// The server whose list the tests fill, and a loop's kept answer.
Server& server() {
  static Server s;
  return s;
}
// Lives for the whole run and is passed to all the lookups here, across changes of the list.
MimeMemo& memo() {
  static MimeMemo m;
  return m;
}

struct Case {
  const char* label;
  const char* uri;
  const char* want;  // null: no type
};

// Looks the rows up in order through the shared memo, so a row also tests what the rows before it
// left there. Reordering a table can change what it proves.
void expect_types(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->label);
    const char* got = find_mime_type(server(), &memo(), c->uri);
    if (c->want)
      EXPECT_STREQ(got, c->want);
    else
      EXPECT_EQ(got, nullptr) << got;
  }
}

// Each test starts from an empty list and leaves one behind.
class Mime : public ::testing::Test {
 protected:
  void SetUp() override { free_mime_types(server()); }
  void TearDown() override { free_mime_types(server()); }

  // Loads a MIME types file with these bytes.
  void load(const std::string& text) {
    // mkstemp creates the file and fills in its name; the descriptor is not needed, as the stream
    // opens the file by name.
    char path[] = "/tmp/mime-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The unnamed stream is closed at the end of this statement, so the bytes are written out
    // before setmimetypes opens the file. Binary mode keeps "\r\n" as given.
    std::ofstream(path, std::ios::binary) << text;
    setmimetypes(server(), path);
    unlink(path);
  }
};

// A match needs the dot and the extension at the very end of the URI, in either case. The first
// match in list order wins, not the longest, which is why "/a.tar.gz" gets the type of "gz".
TEST_F(Mime, BuiltinTable) {
  setbuiltinmimetypes(server());
  const Case cases[] = {
      {"html", "/index.html", "text/html"},
      {"upper case", "/INDEX.HTM", "text/html"},
      {"upper-case jpg", "/pic.JPG", "image/jpeg"},
      {"jpeg", "/a/b.jpeg", "image/jpeg"},
      {"mp3", "/song.mp3", "audio/x-mp3"},
      {"gz is met before tar.gz", "/a.tar.gz", "application/x-gunzip"},
      {"tgz", "/a.tgz", "application/x-tar-gz"},
      {"tar", "/a.tar", "application/x-tar"},
      {"rar shares the arj type", "/a.rar", "application/x-arj-compressed"},
      {"torrent, the first row", "/x.torrent", "application/x-bittorrent"},
      {"only the dot and the extension", "/.htm", "text/html"},
      {"no dot", "/readme", nullptr},
      {"unknown extension", "/a.xyz", nullptr},
      {"the extension alone", "html", nullptr},
      {"the extension without its dot", "/html", nullptr},
      {"an extension inside the path", "/a.html/x", nullptr},
      {"a longer extension that ends alike", "/a.xhtml", nullptr},
      {"empty", "", nullptr},
  };
  expect_types(std::begin(cases), std::end(cases));

  int rows = 0;
  for (const MimeEntry* m = server().mime_list.get(); m; m = m->next) {
    // The stored length must agree with the text, dot not counted.
    EXPECT_EQ(m->extlen, strlen(m->ext)) << m->ext;
    ++rows;
  }
  EXPECT_EQ(rows, 33);
  EXPECT_STREQ(server().mime_list.get()->ext, "html");  // the last row added is met first
}

TEST_F(Mime, TypesFileRules) {
  // The first word of a line is the type and the others are its extensions. Only a '#' in the
  // first column makes a comment; after blanks it is read as a type.
  load("# text/plain html\n"
       "\n"
       "text/html html htm\n"
       "text/x-mine\thtml   \n"
       "  # note\n"
       "text/x-dotted .dot\n"
       "   \t\n"
       "application/x-crlf crlf\r\n");
  const Case cases[] = {
      {"the later line wins", "/a.html", "text/x-mine"},
      {"an earlier extension stays", "/a.htm", "text/html"},
      {"'#' after blanks is a type", "/a.note", "#"},
      {"an extension written with its dot", "/a.dot", nullptr},
      {"... matches after a second dot", "/a..dot", "text/x-dotted"},
      {"a CRLF line end is white space", "/a.crlf", "application/x-crlf"},
      {"nothing built in", "/a.txt", nullptr},
      {"the comment added nothing", "/a.plain", nullptr},
  };
  expect_types(std::begin(cases), std::end(cases));

  int rows = 0;
  for (const MimeEntry* m = server().mime_list.get(); m; m = m->next) ++rows;
  // Two from the text/html line and one each from x-mine, "#", x-dotted and x-crlf. The hidden
  // "html" entry stays in the list and counts too.
  EXPECT_EQ(rows, 6);
  EXPECT_STREQ(server().mime_list.get()->ext, "crlf");  // the last extension of the last line first
}

TEST_F(Mime, LongLinesAreReadInPieces) {
  // 511 characters make a piece; the rest of the line reads as a line of its
  // own whose first word is a type.
  std::string first = "text/a " + std::string(511 - 7 - 4, 'x') + " aa bb cc\n";
  // The sum: "text/a " is 7 characters, the filler 500 and " aa " 4, which makes 511. The next
  // piece is thus "bb cc", giving type "bb" with extension "cc".
  load(first);
  const Case cases[] = {
      {"an extension of the first piece", "/f.aa", "text/a"},
      {"the first word of the rest is a type", "/f.bb", nullptr},
      {"an extension of the rest", "/f.cc", "bb"},
  };
  expect_types(std::begin(cases), std::end(cases));
}

TEST_F(Mime, FreeEmptiesTheList) {
  setbuiltinmimetypes(server());
  addmimetype(server(), "xyz", "text/x-xyz");
  // Added in lower case and asked for in upper case: additions ignore case as the built-in rows
  // do.
  EXPECT_STREQ(find_mime_type(server(), &memo(), "/a.XYZ"), "text/x-xyz");
  free_mime_types(server());
  EXPECT_EQ(server().mime_list.get(), nullptr);
  EXPECT_EQ(find_mime_type(server(), &memo(), "/a.html"), nullptr);
}

// One lookup after another, as requests come: the answer for one name must
// never stand in for another's, nor outlive a change to the list.
TEST_F(Mime, EachLookupAnswersForItsOwnName) {
  // "html" follows "/x.html" on purpose: the last four characters are the same, but without a dot
  // the answer must be null, not the type just found.
  setbuiltinmimetypes(server());
  const Case first[] = {
      {"a type", "/x.html", "text/html"},
      {"the same tail, too short to have a dot before it", "html", nullptr},
      {"the first again", "/x.html", "text/html"},
      {"case differs", "/X.HTML", "text/html"},
      {"a tail that ends alike", "/a.tgz", "application/x-tar-gz"},
      {"its last part only", "/a.gz", "application/x-gunzip"},
      {"unknown", "/a.bin", nullptr},
  };
  expect_types(std::begin(first), std::end(first));

  // "/a.bin" was the last lookup and found nothing. Adding its extension must also put an end to
  // that kept miss.
  addmimetype(server(), "bin", "application/x-bin");
  const Case after_add[] = {{"known once added", "/a.bin", "application/x-bin"}};
  expect_types(std::begin(after_add), std::end(after_add));

  // Extensions too long to be remembered by their tail still answer.
  std::string long_ext(40, 'e');
  addmimetype(server(), long_ext.c_str(), "text/x-long");
  // Must outlive long_cases, whose rows point into it.
  std::string named = "/f." + long_ext;
  const Case long_cases[] = {
      {"a long extension", named.c_str(), "text/x-long"},
      {"a short one after it", "/x.html", "text/html"},
      {"the long one again", named.c_str(), "text/x-long"},
      {"unknown again", "/a.zzz", nullptr},
  };
  expect_types(std::begin(long_cases), std::end(long_cases));
}

// EXPECT_EXIT runs the call in a child process, so its exit with status 1 leaves the test program
// running. The pattern is a regular expression matched against stderr, hence the escaped
// parentheses.
TEST(MimeDeath, UnreadableTypesFileIsFatal) {
  EXPECT_EXIT(setmimetypes(server(), "/nonexistent/mime.types"), ::testing::ExitedWithCode(1),
              "setmimetypes: fopen\\(/nonexistent/mime.types\\): No such file or directory");
}

}  // namespace
