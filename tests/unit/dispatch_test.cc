/*
 * Checks three path helpers: the in-place removal of dot segments, the test for a script's
 * extension and the lookup of an alias by the start of a path. The first works on a caller's
 * buffer alone. The other two answer from settings made earlier through tornel_setopt and
 * tornel_addalias, so the order of calls inside those tests matters.
 */
#include "tornel/http/path.h"
#include "tornel/route/router.h"

#include <gtest/gtest.h>

#include <string>

#include "tornel/core/options.h"
#include "tornel/tornel.h"

using namespace tornel;

namespace {

TEST(PathTools, RemoveDoubleDots) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // RFC 3986, 5.2.4, and its examples
      {"/a/b/c/./../../g", "/a/g"},
      {"mid/content=5/../6", "mid/6"},
      {"/secret/sub/../file.txt", "/secret/file.txt"},
      {"/a/./b/.", "/a/b/"},
      {"/a/b/..", "/a/"},
      {"/a//../b", "/a/b"},
      // never above the root
      {"/../secret", "/secret"},
      {"/../../a/../../b", "/b"},
      {"/..", "/"},
      {"../x", "x"},
      {"..", ""},
      // dots inside names are names
      {"/a..b.txt", "/a..b.txt"},
      {"/.../x", "/.../x"},
      {"/..a/b..", "/..a/b.."},
      {"/.hidden", "/.hidden"},
      {"....", "...."},
      {"/a/b", "/a/b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char buf[260] = {};
    // std::string::copy writes no NUL; the zeroed array and the byte held back by `sizeof buf - 1`
    // end the string.
    std::string(c.in).copy(buf, sizeof buf - 1);
    remove_double_dots(buf);
    EXPECT_STREQ(buf, c.want);
  }
}

TEST(PathTools, CgiExtension) {
  tornel_setopt("cgi_extention", ".cgi");
  EXPECT_EQ(is_cgi("/x/a.cgi"), 1);
  EXPECT_EQ(is_cgi("/x/A.CGI"), 1);
  EXPECT_EQ(is_cgi(".cgi"), 0);  // must be longer than the extension
  EXPECT_EQ(is_cgi("/x/a.cgi.txt"), 0);
  tornel_setopt("cgi_extention", "");
  EXPECT_EQ(is_cgi("/x/a.txt"), 1);  // an empty extension makes every file a script
  tornel_setopt("cgi_extention", ".cgi");
}

TEST(PathTools, Aliases) {
  tornel_addalias("/pub", "/srv/share");
  // "/pub" matches as leading text, so "/public" finds it, while "/pu" is shorter than the alias
  // and finds nothing.
  AliasEntry* a = find_alias("/public");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->dir, "/srv/share");
  EXPECT_EQ(find_alias("/pu"), nullptr);
  tornel_addalias("/pub/x", "/srv/x");
  EXPECT_STREQ(find_alias("/pub/x/y")->dir, "/srv/x");  // the newest first
}

}  // namespace
