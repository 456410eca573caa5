#include "tornel/http/path.h"
#include "tornel/route/router.h"

#include <gtest/gtest.h>

#include <string>

#include "tornel/core/options.h"
#include "tornel/tornel.h"
#include "../common/test_server.h"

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
      {"/a.b/c.d/../e", "/a.b/e"},  // a dot segment after dots inside names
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
    std::string(c.in).copy(buf, sizeof buf - 1);
    remove_double_dots(buf);
    EXPECT_STREQ(buf, c.want);
  }
}

TEST(PathTools, CgiExtension) {
  auto c = test_server::connection();
  tornel_setopt("cgi_extention", ".cgi");
  EXPECT_EQ(is_cgi(c.get(), "/x/a.cgi"), 1);
  EXPECT_EQ(is_cgi(c.get(), "/x/A.CGI"), 1);
  EXPECT_EQ(is_cgi(c.get(), ".cgi"), 0);  // must be longer than the extension
  EXPECT_EQ(is_cgi(c.get(), "/x/a.cgi.txt"), 0);
  tornel_setopt("cgi_extention", "");
  EXPECT_EQ(is_cgi(c.get(), "/x/a.txt"), 1);  // an empty extension makes every file a script
  tornel_setopt("cgi_extention", ".cgi");
}

TEST(PathTools, Aliases) {
  tornel_addalias("/pub", "/srv/share");
  AliasEntry* a = find_alias(the_default_server(), "/public");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->dir, "/srv/share");
  EXPECT_EQ(find_alias(the_default_server(), "/pu"), nullptr);
  tornel_addalias("/pub/x", "/srv/x");
  EXPECT_STREQ(find_alias(the_default_server(), "/pub/x/y")->dir, "/srv/x");  // the newest first
}

TEST(PathTools, AliasPaths) {
  struct Case {
    const char* prefix;
    const char* dir;
    const char* uri;
    const char* want;
  } cases[] = {
      // A prefix with its '/' joins its rest with one, however the folder
      // was named.
      {"/static/", "www/static", "/static/a.txt", "www/static/a.txt"},
      {"/static/", "www/static/", "/static/a.txt", "www/static/a.txt"},
      {"/static/", "www/static", "/static/", "www/static/"},
      {"/static/", "www/static", "/static/sub/b.txt", "www/static/sub/b.txt"},
      // A prefix without it keeps the rest as it comes.
      {"/static", "www/static", "/static/a.txt", "www/static/a.txt"},
      {"/static", "www/static/", "/static/a.txt", "www/static//a.txt"},
      {"/static", "www/static", "/staticky", "www/staticky"},
      // The rest never climbs out of the folder.
      {"/static/", "www/static", "/static/../secret", "www/static/secret"},
      {"/static", "www/static", "/static/../../x", "www/static/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " -> " + c.dir + ": " + c.uri);
    AliasEntry a{nullptr, const_cast<char*>(c.dir), const_cast<char*>(c.prefix)};
    char path[260];
    EXPECT_TRUE(alias_path(&a, c.uri, path, sizeof path));
    EXPECT_STREQ(path, c.want);
  }
  AliasEntry a{nullptr, const_cast<char*>("www"), const_cast<char*>("/s/")};
  char small[8];
  EXPECT_TRUE(alias_path(&a, "/s/abc", small, sizeof small));  // "www/abc" and its NUL: 8 bytes
  EXPECT_FALSE(alias_path(&a, "/s/abcd", small, sizeof small));
}

}  // namespace
