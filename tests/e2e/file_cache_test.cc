// The file cache changes nothing a client sees: after every change to the
// tree, the next request on a kept connection gets what a server that asks
// the file system every time (file_cache 0) gives for the same request, and
// what the tree holds at that moment. Two servers run side by side on one
// folder: the one under test and the one without the cache.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

// A kept connection that reads one response at a time: by its length, or
// to the close for a response that ends with it (it then connects again for
// the next request).
class KeptClient {
 public:
  explicit KeptClient(int port) : port_(port) {}
  ~KeptClient() { drop(); }
  KeptClient(const KeptClient&) = delete;
  KeptClient& operator=(const KeptClient&) = delete;

  // The whole response, or "" when none came within 10 s.
  std::string ask(const std::string& request, bool head_only) {
    if (fd_ < 0 && !connect_now()) return "";
    if (!send_all(request)) {
      // The server may have closed an idle kept connection: once more.
      drop();
      if (!connect_now() || !send_all(request)) return "";
    }
    std::string got;
    size_t end = std::string::npos;
    while ((end = got.find("\r\n\r\n")) == std::string::npos)
      if (!more(&got)) return got;
    std::string head = got.substr(0, end + 4);
    std::smatch m;
    bool closing = head.find("Connection: close\r\n") != std::string::npos;
    int status = std::stoi(head.substr(9, 3));
    if (!closing && std::regex_search(head, m, std::regex("Content-Length: ([0-9]+)\r\n"))) {
      size_t want = end + 4 + (head_only || status == 304 ? 0 : std::stoul(m[1]));
      while (got.size() < want)
        if (!more(&got)) return got;
      return got;
    }
    if (!closing && status == 304) return got;
    while (more(&got)) {
    }
    drop();
    return got;
  }

 private:
  bool connect_now() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      drop();
      return false;
    }
    return true;
  }
  bool send_all(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // Appends what comes next; false at the close, on an error or after 10 s.
  bool more(std::string* out) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out->append(buf, static_cast<size_t>(n));
    return true;
  }
  void drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int port_;
  int fd_ = -1;
};

// What two servers may tell apart without serving other bytes: the second
// each answered in (Date, and the challenge's nonce, which is that second).
std::string without_time(std::string r) {
  r = std::regex_replace(r, std::regex("Date: [^\r]*\r\n"), "");
  return std::regex_replace(r, std::regex("nonce=\"[0-9]+\""), "nonce=\"N\"");
}

// The server under test and the one without the cache, on one folder,
// each with its kept connection. Run as root, both run as nobody, so that a
// file made unreadable is unreadable to them.
class FileCacheServing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    std::vector<std::string> prefix;
    if (geteuid() == 0) {
      if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to run the servers as nobody";
      prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    for (int i = 0; i < 2; ++i) {
      ports_[i] = e2e::free_port();
      std::vector<std::string> argv = prefix;
      for (const std::string& a : {std::string(TORNEL_BIN), std::string("-d"), dir_.path(), std::string("-p"),
                                   std::to_string(ports_[i]), std::string("-a"), std::string("127.0.0.1"),
                                   std::string("-f"), std::string(i == 0 ? "1" : "0")})
        argv.push_back(a);
      servers_[i] = std::make_unique<e2e::Process>(argv, dir_.path());
      ASSERT_TRUE(servers_[i]->wait_listening(ports_[i])) << servers_[i]->err();
      clients_[i] = std::make_unique<KeptClient>(ports_[i]);
    }
  }
  // The cached server's answer, checked against the other's.
  std::string ask(const std::string& path, const std::string& extra = "", const char* method = "GET") {
    std::string request = std::string(method) + " " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
    bool head = std::string(method) == "HEAD";
    std::string cached = clients_[0]->ask(request, head);
    std::string asked = clients_[1]->ask(request, head);
    EXPECT_EQ(without_time(cached), without_time(asked)) << request;
    return cached;
  }
  std::string at(const std::string& rel) const { return dir_.path() + "/" + rel; }

  e2e::TempDir dir_;
  int ports_[2] = {};
  std::unique_ptr<e2e::Process> servers_[2];
  std::unique_ptr<KeptClient> clients_[2];
};

std::string status_of(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// Sets a file's modification time (seconds since the epoch).
void set_mtime(const std::string& path, time_t when) {
  struct timespec t[2] = {{0, UTIME_OMIT}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

// Overwrites the file's bytes in place and gives it back its time: the
// status says nothing changed.
void edit_in_place(const std::string& path, const std::string& bytes) {
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  close(fd);
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(FileCacheServing, EachChangeIsSeenByTheNextRequest) {
  dir_.write("a.txt", "aaaa");
  dir_.write("b.txt", "second file");
  dir_.write("big.bin", std::string(100000, 'B'));
  dir_.write("d/x.txt", "in d");
  dir_.write("p/q/deep.txt", "deep");
  dir_.write("one/x.txt", "one");
  dir_.write("two/x.txt", "two");
  dir_.write("grow.txt", "0123456789");
  ASSERT_EQ(symlink("a.txt", at("link.txt").c_str()), 0);
  ASSERT_EQ(symlink("one", at("dl").c_str()), 0);
  // Other names of served files, made where the servers never look: what
  // is done through them reaches no watch of the served folders.
  dir_.write("h.txt", "hhhh");
  dir_.write("hl/big2.bin", std::string(100000, 'E'));
  dir_.write("L/f.txt", "listed");
  e2e::TempDir other;
  auto elsewhere = [&](const std::string& rel) { return other.path() + "/" + rel; };
  int unnamed = -1;  // a file made without a name, linked in later

  using Change = std::function<void()>;
  struct Row {
    const char* label;
    Change change;  // made, then the request follows at once
    const char* path;
    const char* extra;
    const char* want_status;
    const char* want_body;  // null: not checked beyond the other server's bytes
  } rows[] = {
      {"first look", [] {}, "/a.txt", "", "HTTP/1.1 200 OK", "aaaa"},
      {"edited in place, same size and time", [&] { edit_in_place(at("a.txt"), "bbbb"); }, "/a.txt", "",
       "HTTP/1.1 200 OK", "bbbb"},
      {"replaced by rename",
       [&] {
         dir_.write("new.tmp", "cccc-renamed");
         fs::rename(at("new.tmp"), at("a.txt"));
       },
       "/a.txt", "", "HTTP/1.1 200 OK", "cccc-renamed"},
      {"made unreadable", [&] { fs::permissions(at("a.txt"), fs::perms::none); }, "/a.txt", "",
       "HTTP/1.1 403 Forbidden", nullptr},
      {"readable again", [&] { fs::permissions(at("a.txt"), fs::perms::owner_read | fs::perms::others_read); },
       "/a.txt", "", "HTTP/1.1 200 OK", "cccc-renamed"},
      {"deleted", [&] { fs::remove(at("a.txt")); }, "/a.txt", "", "HTTP/1.1 404 Not Found", nullptr},
      {"made again", [&] { dir_.write("a.txt", "back"); }, "/a.txt", "", "HTTP/1.1 200 OK", "back"},
      {"a large file, first", [] {}, "/big.bin", "", "HTTP/1.1 200 OK", nullptr},
      {"a large file edited in place",
       [&] { edit_in_place(at("big.bin"), std::string(100000, 'C')); }, "/big.bin", "Range: bytes=99990-\r\n",
       "HTTP/1.1 206 Partial Content", "CCCCCCCCCC"},
      {"a large file replaced", [&] { dir_.write("big.bin", std::string(50000, 'D')); }, "/big.bin", "",
       "HTTP/1.1 200 OK", nullptr},
      {"a folder's passwords file, before", [] {}, "/d/x.txt", "", "HTTP/1.1 200 OK", "in d"},
      {"a folder's passwords file created",
       [&] { dir_.write("d/.htpasswd", "ann:example.org:0123456789abcdef0123456789abcdef\n"); }, "/d/x.txt", "",
       "HTTP/1.1 401 Unauthorized", nullptr},
      {"a folder's passwords file removed", [&] { fs::remove(at("d/.htpasswd")); }, "/d/x.txt", "",
       "HTTP/1.1 200 OK", "in d"},
      {"a folder renamed", [&] { fs::rename(at("d"), at("e")); }, "/d/x.txt", "", "HTTP/1.1 404 Not Found",
       nullptr},
      {"the folder under its new name", [] {}, "/e/x.txt", "", "HTTP/1.1 200 OK", "in d"},
      {"a folder above, first", [] {}, "/p/q/deep.txt", "", "HTTP/1.1 200 OK", "deep"},
      {"a folder above renamed", [&] { fs::rename(at("p"), at("p2")); }, "/p/q/deep.txt", "",
       "HTTP/1.1 404 Not Found", nullptr},
      {"another folder put in its place",
       [&] {
         dir_.write("p3/q/deep.txt", "other deep");
         fs::rename(at("p3"), at("p"));
       },
       "/p/q/deep.txt", "", "HTTP/1.1 200 OK", "other deep"},
      {"a link to a file, first", [] {}, "/link.txt", "", "HTTP/1.1 200 OK", "back"},
      {"the link pointed elsewhere",
       [&] {
         ASSERT_EQ(symlink("b.txt", at("link.tmp").c_str()), 0);
         fs::rename(at("link.tmp"), at("link.txt"));
       },
       "/link.txt", "", "HTTP/1.1 200 OK", "second file"},
      {"the file behind the link edited", [&] { edit_in_place(at("b.txt"), "SECOND"); }, "/link.txt", "",
       "HTTP/1.1 200 OK", "SECOND file"},
      {"a link to a folder, first", [] {}, "/dl/x.txt", "", "HTTP/1.1 200 OK", "one"},
      {"the folder link pointed elsewhere",
       [&] {
         fs::remove(at("dl"));
         ASSERT_EQ(symlink("two", at("dl").c_str()), 0);
       },
       "/dl/x.txt", "", "HTTP/1.1 200 OK", "two"},
      {"a range, first", [] {}, "/grow.txt", "Range: bytes=-4\r\n", "HTTP/1.1 206 Partial Content", "6789"},
      {"the file grown while its end is asked",
       [&] { std::ofstream(at("grow.txt"), std::ios::app) << "abcdef"; }, "/grow.txt", "Range: bytes=-4\r\n",
       "HTTP/1.1 206 Partial Content", "cdef"},
      {"a range past the old end", [] {}, "/grow.txt", "Range: bytes=12-\r\n", "HTTP/1.1 206 Partial Content",
       "cdef"},
      {"a listing, first",
       [&] {
         fs::create_directories(at("e/s"));
         struct timespec t[2] = {{0, UTIME_OMIT}, {946684800, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, at("e/s").c_str(), t, 0), 0);
       },
       "/e/", "", "HTTP/1.1 200 OK", nullptr},
      // The subfolder's row shows its time, which changes with its entries.
      {"a listing after a file is made in its subfolder", [&] { dir_.write("e/s/inner.txt", "inner"); }, "/e/", "",
       "HTTP/1.1 200 OK", nullptr},
      {"a listing after a file is added", [&] { dir_.write("e/added.txt", "added"); }, "/e/", "",
       "HTTP/1.1 200 OK", nullptr},
      {"an index file added", [&] { dir_.write("e/index.html", "<p>index</p>"); }, "/e/", "", "HTTP/1.1 200 OK",
       "<p>index</p>"},
      {"a file of one name, first", [] {}, "/h.txt", "", "HTTP/1.1 200 OK", "hhhh"},
      {"given a second name elsewhere (ln)",
       [&] { ASSERT_EQ(link(at("h.txt").c_str(), elsewhere("h.txt").c_str()), 0); }, "/h.txt", "",
       "HTTP/1.1 200 OK", "hhhh"},
      {"written through the other name", [&] { edit_in_place(elsewhere("h.txt"), "HHHH"); }, "/h.txt", "",
       "HTTP/1.1 200 OK", "HHHH"},
      {"touched through the other name", [&] { set_mtime(elsewhere("h.txt"), 978307200); }, "/h.txt", "",
       "HTTP/1.1 200 OK", "HHHH"},
      {"made unreadable through the other name", [&] { ASSERT_EQ(chmod(elsewhere("h.txt").c_str(), 0), 0); },
       "/h.txt", "", "HTTP/1.1 403 Forbidden", nullptr},
      {"readable again through the other name", [&] { ASSERT_EQ(chmod(elsewhere("h.txt").c_str(), 0644), 0); },
       "/h.txt", "", "HTTP/1.1 200 OK", "HHHH"},
      {"a large file of one name, first", [] {}, "/hl/big2.bin", "Range: bytes=-4\r\n",
       "HTTP/1.1 206 Partial Content", "EEEE"},
      {"its folder copied as links (cp -al)",
       [&] {
         int status = -1;
         e2e::run({"/bin/cp", "-al", at("hl"), elsewhere("hl")}, &status);
         ASSERT_EQ(status, 0);
       },
       "/hl/big2.bin", "Range: bytes=-4\r\n", "HTTP/1.1 206 Partial Content", "EEEE"},
      {"the large file grown through the copy",
       [&] { std::ofstream(elsewhere("hl/big2.bin"), std::ios::binary | std::ios::app) << "tail"; },
       "/hl/big2.bin", "Range: bytes=-4\r\n", "HTTP/1.1 206 Partial Content", "tail"},
      {"the large file touched through the copy", [&] { set_mtime(elsewhere("hl/big2.bin"), 978307200); },
       "/hl/big2.bin", "", "HTTP/1.1 200 OK", nullptr},
      {"a listing of a file of one name, first", [] {}, "/L/", "", "HTTP/1.1 200 OK", nullptr},
      {"the listed file given a second name",
       [&] { ASSERT_EQ(link(at("L/f.txt").c_str(), elsewhere("f.txt").c_str()), 0); }, "/L/", "",
       "HTTP/1.1 200 OK", nullptr},
      {"the listed file grown through the other name",
       [&] { std::ofstream(elsewhere("f.txt"), std::ios::binary | std::ios::app) << std::string(5000, 'g'); },
       "/L/", "", "HTTP/1.1 200 OK", nullptr},
      {"the listed file touched through the other name", [&] { set_mtime(elsewhere("f.txt"), 978307200); },
       "/L/", "", "HTTP/1.1 200 OK", nullptr},
      {"a file made without a name, linked in (linkat of an O_TMPFILE)",
       [&] {
         unnamed = open(other.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
         ASSERT_GE(unnamed, 0) << strerror(errno);
         ASSERT_EQ(pwrite(unnamed, "tmp1", 4, 0), 4);
         std::string proc = "/proc/self/fd/" + std::to_string(unnamed);
         ASSERT_EQ(linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, at("t.txt").c_str(), AT_SYMLINK_FOLLOW), 0)
             << strerror(errno);
       },
       "/t.txt", "", "HTTP/1.1 200 OK", "tmp1"},
      {"written through the descriptor it was made with",
       [&] {
         struct stat before;
         ASSERT_EQ(fstat(unnamed, &before), 0);
         ASSERT_EQ(pwrite(unnamed, "TMP2", 4, 0), 4);
         timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(futimens(unnamed, times), 0);
       },
       "/t.txt", "", "HTTP/1.1 200 OK", "TMP2"},
      {"made unreadable through that descriptor", [&] { ASSERT_EQ(fchmod(unnamed, 0), 0); }, "/t.txt", "",
       "HTTP/1.1 403 Forbidden", nullptr},
      {"a conditional request after an edit",
       [&] {
         dir_.write("b.txt", "changed later");
         struct timespec t[2] = {{0, UTIME_OMIT}, {4000000000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, at("b.txt").c_str(), t, 0), 0);
       },
       "/b.txt", "If-Modified-Since: Mon, 01 Jan 2096 00:00:00 GMT\r\n", "HTTP/1.1 200 OK", "changed later"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    r.change();
    std::string got = ask(r.path, r.extra);
    EXPECT_EQ(status_of(got), r.want_status) << got;
    if (r.want_body) {
      EXPECT_EQ(e2e::body_of(got), r.want_body);
    }
    if (r.label == std::string("a listing after a file is added")) {
      EXPECT_NE(got.find("added.txt"), std::string::npos) << got;
    }
  }
  if (unnamed >= 0) close(unnamed);
  for (auto& s : servers_) EXPECT_TRUE(s->running());
}

// A few thousand steps of random changes and requests over a small tree:
// every answer is the uncached server's, and a whole file's body is what the
// file holds at that moment.
TEST_F(FileCacheServing, RandomChangesAndRequestsMatchTheTree) {
  std::mt19937 rng(20261231);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> folders = {"", "a/", "a/b/", "c/", "c/b/", "z/", "z/b/"};
  const std::vector<std::string> names = {"f0", "f1", "f2.txt", "f3.html", "ln", "index.html", ""};
  const std::vector<size_t> sizes = {0, 5, 100, 4096, 16384, 16385, 40000};
  fs::create_directories(at("a/b"));
  fs::create_directories(at("c"));
  auto existing_folder = [&] {
    for (int tries = 0; tries < 20; ++tries) {
      const std::string& f = folders[static_cast<size_t>(pick(static_cast<int>(folders.size())))];
      if (fs::is_directory(at(f))) return f;
    }
    return std::string();
  };
  std::vector<std::string> log;
  std::error_code ec;
  const int kSteps = 3000;
  for (int step = 0; step < kSteps; ++step) {
    std::string folder = existing_folder();
    std::string name = names[static_cast<size_t>(pick(4))];
    std::string op;
    switch (pick(12)) {
      case 0:
      case 1: {
        std::string bytes(sizes[static_cast<size_t>(pick(static_cast<int>(sizes.size())))],
                          static_cast<char>('a' + pick(26)));
        dir_.write(folder + name, bytes);
        op = "write " + folder + name + " " + std::to_string(bytes.size());
        break;
      }
      case 2:
        if (fs::is_regular_file(at(folder + name)) && fs::file_size(at(folder + name)) > 0) {
          edit_in_place(at(folder + name), std::string(fs::file_size(at(folder + name)), static_cast<char>('A' + pick(26))));
          op = "edit " + folder + name;
        }
        break;
      case 3:
        fs::remove(at(folder + name), ec);
        op = "remove " + folder + name;
        break;
      case 4: {
        std::string to = existing_folder() + names[static_cast<size_t>(pick(4))];
        fs::rename(at(folder + name), at(to), ec);
        op = "rename " + folder + name + " " + to;
        break;
      }
      case 5: {
        // Folders move about: a/b to c/b or z/b, a to z and back.
        static const char* moves[][2] = {{"a/b", "c/b"}, {"c/b", "a/b"}, {"a", "z"}, {"z", "a"}, {"z/b", "c/b"}};
        auto& m = moves[pick(5)];
        if (!fs::exists(at(m[1]))) fs::rename(at(m[0]), at(m[1]), ec);
        fs::create_directories(at("a"), ec);
        fs::create_directories(at("c"), ec);
        op = std::string("move ") + m[0] + " " + m[1];
        break;
      }
      case 6:
        if (fs::exists(at(folder + ".htpasswd"))) {
          fs::remove(at(folder + ".htpasswd"), ec);
          op = "unprotect " + folder;
        } else {
          dir_.write(folder + ".htpasswd", "ann:example.org:0123456789abcdef0123456789abcdef\n");
          op = "protect " + folder;
        }
        break;
      case 7: {
        std::string target = names[static_cast<size_t>(pick(4))];
        fs::remove(at(folder + "ln.tmp"), ec);
        if (symlink(target.c_str(), at(folder + "ln.tmp").c_str()) == 0) fs::rename(at(folder + "ln.tmp"), at(folder + "ln"), ec);
        op = "link " + folder + "ln " + target;
        break;
      }
      case 8:
        if (fs::exists(at(folder + name))) {
          bool closed = (fs::status(at(folder + name)).permissions() & fs::perms::others_read) == fs::perms::none;
          fs::permissions(at(folder + name), closed ? fs::perms(0644) : fs::perms::none, ec);
          op = "chmod " + folder + name;
        }
        break;
      default:
        break;  // a request without a change
    }
    if (!op.empty()) log.push_back(std::to_string(step) + ": " + op);
    if (log.size() > 12) log.erase(log.begin());

    std::string path = "/" + existing_folder() + names[static_cast<size_t>(pick(static_cast<int>(names.size())))];
    std::string extra;
    int kind = pick(10);
    if (kind == 0) extra = "Range: bytes=" + std::to_string(pick(20000)) + "-\r\n";
    if (kind == 1) extra = "Range: bytes=-" + std::to_string(1 + pick(100)) + "\r\n";
    if (kind == 2) extra = "If-Modified-Since: Mon, 01 Jan 2096 00:00:00 GMT\r\n";
    const char* method = kind == 3 ? "HEAD" : "GET";
    std::string trace;
    for (const std::string& l : log) trace += l + "\n";
    SCOPED_TRACE("step " + std::to_string(step) + " " + method + " " + path + "\n" + trace);
    std::string got = ask(path, extra, method);
    ASSERT_FALSE(got.empty());
    // A whole file sent: its bytes are the file's now.
    std::string file = at(path.substr(1));
    if (kind > 3 && status_of(got) == "HTTP/1.1 200 OK" && fs::is_regular_file(file) &&
        got.find("Content-Type: text/html\r\n\r\n<html>") == std::string::npos) {
      ASSERT_EQ(e2e::body_of(got), e2e::read_file(file));
    }
    if (::testing::Test::HasFailure()) break;
  }
  for (auto& s : servers_) EXPECT_TRUE(s->running());
}

// Readers that stop part way through a large listing (6,000 folders, a
// page of 830 KB) cost the cached server what they cost the uncached one:
// one listing of a folder is made at a time, so the others read the folder
// as without the cache and hold no rows, and what is being made counts in
// the listings' bound. The readers' segments are those of an Ethernet
// link: with loopback's own (64 KiB) the kernel takes the whole page into
// the socket at once, and the server holds nothing for any reader.
// Resident memory is read from /proc once the readers have stopped and the
// servers have had a fixed span to fill what they can.
TEST(FileCacheMemory, SlowReadersOfALargeListingCostWhatTheyCostWithoutTheCache) {
  constexpr int kFolders = 6000, kReaders = 32;
  constexpr size_t kRead = 100 * 1024;  // of each page, before the reader stops
  if (!e2e::allow_descriptors(2 * kReaders + 100)) GTEST_SKIP() << "descriptor limit too low";
  e2e::TempDir dir;
  for (int i = 0; i < kFolders; ++i) {
    char name[32];
    snprintf(name, sizeof name, "big/folder-%04d", i);
    dir.mkdir(name);
  }
  dir.write("small/a.txt", "a");

  // A reader whose receive window is small; it reads kRead bytes of the
  // page and then nothing. Its socket stays open until the end.
  auto slow_reader = [](int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096, segment = 1460;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    const char request[] = "GET /big/ HTTP/1.1\r\n\r\n";
    if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request - 1)) {
      close(fd);
      return -1;
    }
    char buf[16384];
    size_t got = 0;
    for (int polls = 0; got < kRead && polls < 2000; ++polls) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10) != 1) continue;
      ssize_t n = recv(fd, buf, std::min(sizeof buf, kRead - got), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < kRead) {
      close(fd);
      return -1;
    }
    return fd;
  };

  long per_reader[2] = {};  // KiB: with the cache, without
  for (int cached = 1; cached >= 0; --cached) {
    e2e::Server server(dir.path(), {"-f", cached ? "1" : "0"});
    const pid_t pid = server.proc.pid();
    // What any listing needs, made once before the count.
    for (int i = 0; i < 5; ++i) ASSERT_NE(e2e::exchange(server.port, "GET /small/ HTTP/1.1\r\n\r\n").find("a.txt"), std::string::npos);
    long before = e2e::resident_kib(pid);
    ASSERT_GT(before, 0);
    std::vector<int> readers;
    for (int i = 0; i < kReaders; ++i) {
      int fd = slow_reader(server.port);
      ASSERT_GE(fd, 0) << "reader " << i << " did not get its first " << kRead << " bytes";
      readers.push_back(fd);
    }
    // A fixed span for the server to fill what the readers' sockets take,
    // then the largest of a few readings.
    long most = 0;
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      most = std::max(most, e2e::resident_kib(pid));
    }
    per_reader[cached ? 0 : 1] = (most - before) / kReaders;
    for (int fd : readers) close(fd);
    EXPECT_TRUE(server.proc.running());
  }
  RecordProperty("per_reader_kib_cached", std::to_string(per_reader[0]));
  RecordProperty("per_reader_kib_uncached", std::to_string(per_reader[1]));
  // A reader that made its own rows held 297 KiB against 111 without the
  // cache: a quarter more than the uncached figure, and a page, is the bound.
  EXPECT_LE(per_reader[0], per_reader[1] * 5 / 4 + 4)
      << "per slow reader: " << per_reader[0] << " KiB with the cache, " << per_reader[1] << " KiB without";
}

}  // namespace
