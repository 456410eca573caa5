// A bounded soak: 100,000 mixed requests from eight client threads against
// one calculator, which serves its own pages and, from its folder, files
// whole and in ranges, a listing, a Digest-protected folder and a CGI
// script. Every answer is checked; the server's descriptors, memory and
// children after the run are compared with what it had after a warm-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "tornel/auth/md5.h"

using namespace tornel;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr int kTotal = 100000;
constexpr int kWarmUp = 5000;
// About four times what the run takes in the sanitizer build on a loaded
// two-core machine, and below the test's ctest TIMEOUT (600 s), so that a
// server that slowed to a crawl fails here with its figures.
constexpr auto kRunLimit = 420s;

const std::string kHtmlHead = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
const char kRealm[] = "example.org";  // the auth_realm default
const char kUser[] = "ann";
const char kPassword[] = "soak pw";

// ---- what the server's process looks like from outside -------------------

int count_fds(int pid) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

std::vector<int> children_of(int parent) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("PPid:", 0) == 0 && std::atoi(line.c_str() + 5) == parent) out.push_back(std::stoi(name));
  }
  return out;
}

// Sockets of the server on `port` that it still holds open, as the kernel
// lists them: established, or closed by the client and not yet by it.
int open_connections(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    int local_port = static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
    if (local_port == port && (state == "01" || state == "08")) ++n;
  }
  return n;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// ---- the site ----------------------------------------------------------------

// Bytes that show any misplaced offset: no two nearby positions agree.
std::string pattern_bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

struct Blob {
  std::string path;
  std::string bytes;
};

std::string md5_of(const std::string& text) {
  char out[kMd5HexSize];
  md5_hex(out, text.c_str(), static_cast<const char*>(nullptr));
  return out;
}

// The quantity page's grid, written out from what a person sees: 1 to 9,
// then rows of ten up to 99, an empty line, then hundreds in steps of ten.
std::string quantity_grid(int sum, int value) {
  std::string grid;
  auto link = [&](int q) {
    grid += "<a href=products?enersum=" + std::to_string(sum) + "&enerval=" + std::to_string(value) +
            "&quantity=" + std::to_string(q) + ">" + std::to_string(q) + "</a> ";
  };
  for (int q = 1; q <= 9; ++q) link(q);
  grid += "<br>";
  for (int row = 1; row <= 9; ++row) {
    for (int q = row * 10; q < row * 10 + 10; ++q) link(q);
    grid += "<br>";
  }
  grid += "<br>";
  for (int h = 1; h <= 9; ++h) {
    for (int q = 100 * h; q <= 100 * h + 90; q += 10) link(q);
    grid += "<br>";
  }
  return grid;
}

// Splits a response into head (without the empty line) and body; false when
// there is no end of head.
bool split(const std::string& response, std::string* head, std::string* body) {
  size_t at = response.find("\r\n\r\n");
  if (at == std::string::npos) return false;
  *head = response.substr(0, at);
  *body = response.substr(at + 4);
  return true;
}

bool has_line(const std::string& head, const std::string& line) {
  return head.find("\r\n" + line + "\r\n") != std::string::npos ||
         (head.size() >= line.size() + 2 &&
          head.compare(head.size() - line.size() - 2, std::string::npos, "\r\n" + line) == 0);
}

enum Kind { kProducts, kQuantity, kHome, kFile, kRange, kListing, kNotFound, kBadHead, kDigestGood,
            kDigestWrong, kCgi, kKinds };
const char* const kKindNames[kKinds] = {"products", "quantity", "home",   "file",         "range", "listing",
                                        "404",      "400",      "digest", "digest-wrong", "cgi"};

// The mix, per 200 requests. CGI is 1.5 %: every script run is a fork.
Kind kind_of(uint32_t i) {
  static const struct {
    Kind kind;
    int share;
  } kMix[] = {{kProducts, 30}, {kQuantity, 10}, {kHome, 10},      {kFile, 30},         {kRange, 30}, {kListing, 15},
              {kNotFound, 20}, {kBadHead, 15},  {kDigestGood, 20}, {kDigestWrong, 17}, {kCgi, 3}};
  int slot = static_cast<int>((i * 7919u) % 200u);  // spread the kinds over the run
  for (const auto& m : kMix) {
    if (slot < m.share) return m.kind;
    slot -= m.share;
  }
  return kProducts;
}

uint32_t mix_hash(uint32_t i) {
  i ^= i >> 16;
  i *= 0x7feb352du;
  i ^= i >> 15;
  i *= 0x846ca68bu;
  return i ^ (i >> 16);
}

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("products.html", "sum=[ENERSUM]");
    dir_.write("quantity.html", "[ENERSUM]|[ENERVAL]|[BUFFER]");
    // Sizes around the 64 KiB buffer: one read, several reads, one byte.
    const size_t sizes[] = {1, 1000, 65535, 65536, 65537, 200000};
    for (size_t k = 0; k < std::size(sizes); ++k) {
      Blob b{"/files/blob" + std::to_string(k) + ".bin", pattern_bytes(sizes[k], static_cast<uint32_t>(k + 1))};
      dir_.write(b.path.substr(1), b.bytes);
      blobs_.push_back(std::move(b));
    }
    for (const char* f : {"list/alpha.txt", "list/beta.html", "list/sub/gamma.txt"}) dir_.write(f, f);
    dir_.write("secret/page.txt", "secret soak text\n");
    char ha1[kMd5HexSize];
    md5_hex(ha1, kUser, ":", kRealm, ":", kPassword, static_cast<const char*>(nullptr));
    ha1_ = ha1;
    dir_.write("secret/.htpasswd", std::string(kUser) + ":" + kRealm + ":" + ha1_ + "\n");
    dir_.write("echo.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nq=%s' \"$QUERY_STRING\"\n");
    fs::permissions(dir_.path() + "/echo.cgi", fs::perms::owner_all);

    // In the sanitizer build, freed blocks wait in a quarantine of 256 MiB
    // before they are used again; over this run that alone would look like
    // growth of a couple of hundred MiB. A 4 MiB one, full within the
    // warm-up, still catches a use of a block freed shortly before, and
    // leaves the memory figures to what the server itself keeps.
    std::string asan = "ASAN_OPTIONS=quarantine_size_mb=4";
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + given;
    port_ = e2e::free_port();
    server_ = std::make_unique<e2e::Process>(std::vector<std::string>{KALMTR_BIN, std::to_string(port_)},
                                             dir_.path(), std::vector<std::string>{"BROWSER=true", asan});
    ASSERT_TRUE(server_->wait_listening(port_)) << server_->err();

    // The pages whose bytes the test does not spell out are taken once and
    // must then come back the same every time.
    home_ = e2e::exchange(port_, "GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(home_.rfind(kHtmlHead, 0), 0u) << home_.substr(0, 200);
    ASSERT_EQ(home_.substr(home_.size() - 18), "</a></body></html>");
    listing_ = e2e::exchange(port_, "GET /list/ HTTP/1.1\r\n\r\n");
    ASSERT_EQ(listing_.rfind(kHtmlHead, 0), 0u) << listing_.substr(0, 200);
    for (const char* link : {"\"/list/alpha.txt\"", "\"/list/beta.html\"", "\"/list/sub\"", "Index of /list/"})
      ASSERT_NE(listing_.find(link), std::string::npos) << link << "\n" << listing_;
  }

  // The Authorization header for GET uri with nonce; the answer made from
  // `password`.
  std::string authorization(const std::string& uri, const std::string& nonce, uint32_t nc,
                            const std::string& password) const {
    char ha1[kMd5HexSize], ha2[kMd5HexSize], response[kMd5HexSize];
    std::string key = password == kPassword ? ha1_ : md5_of(std::string(kUser) + ":" + kRealm + ":" + password);
    snprintf(ha1, sizeof ha1, "%s", key.c_str());
    md5_hex(ha2, "GET:", uri.c_str(), static_cast<const char*>(nullptr));
    char ncs[9];
    snprintf(ncs, sizeof ncs, "%08x", nc);
    std::string cnonce = "c" + std::to_string(nc);
    md5_hex(response, ha1, ":", nonce.c_str(), ":", ncs, ":", cnonce.c_str(), ":auth:", ha2,
            static_cast<const char*>(nullptr));
    return "Authorization: Digest username=\"" + std::string(kUser) + "\", realm=\"" + kRealm + "\", nonce=\"" +
           nonce + "\", uri=\"" + uri + "\", qop=auth, nc=" + ncs + ", cnonce=\"" + cnonce + "\", response=\"" +
           response + "\"\r\n";
  }

  // One client's state: the nonce of its last challenge and when it came.
  struct ClientState {
    std::string nonce;
    Clock::time_point nonce_time{};
    uint32_t nc = 0;
  };

  // Sends request i and checks the answer; an empty text when it was right,
  // else what was wrong. *sent gets the kind actually sent.
  std::string one_request(uint32_t i, ClientState* st, Kind* sent) {
    Kind kind = kind_of(i);
    uint32_t h = mix_hash(i);
    // A nonce is good for five minutes; a client asks again well before.
    if (kind == kDigestGood && (st->nonce.empty() || Clock::now() - st->nonce_time > 120s)) kind = kDigestWrong;
    *sent = kind;

    std::string request, want;  // want: the whole response, when it is fixed
    std::function<std::string(const std::string&)> check;
    switch (kind) {
      case kProducts: {
        int sum = static_cast<int>(h % 5000), value = static_cast<int>((h >> 12) % 900),
            quantity = static_cast<int>((h >> 20) % 1000);
        request = "GET /products?enersum=" + std::to_string(sum) + "&enerval=" + std::to_string(value) +
                  "&quantity=" + std::to_string(quantity) + " HTTP/1.1\r\n\r\n";
        want = kHtmlHead + "sum=" + std::to_string(sum + value * quantity / 100);
        break;
      }
      case kQuantity: {
        int sum = static_cast<int>(h % 100000), value = static_cast<int>((h >> 16) % 1000);
        request = "GET /quantity?enersum=" + std::to_string(sum) + "&enerval=" + std::to_string(value) +
                  " HTTP/1.1\r\n\r\n";
        want = kHtmlHead + std::to_string(sum) + "|" + std::to_string(value) + "|" + quantity_grid(sum, value);
        break;
      }
      case kHome:
        request = "GET / HTTP/1.1\r\n\r\n";
        want = home_;
        break;
      case kListing:
        request = "GET /list/ HTTP/1.1\r\n\r\n";
        want = listing_;
        break;
      case kNotFound:
        request = "GET /missing-" + std::to_string(i) + ".txt HTTP/1.1\r\n\r\n";
        want = "HTTP/1.1 404 Not Found\r\n\r\n404 Not Found";
        break;
      case kBadHead: {
        static const char* const kBad[][2] = {
            {"GET /\t HTTP/1.1\r\n\r\n", "Bad request"},  // a byte a head may not hold
            {"GET /a\r\n\r\n", "Bad Request"},             // two words
            {"GET a HTTP/1.1\r\n\r\n", "Bad Request"},     // no leading slash
        };
        const auto& bad = kBad[h % 3];
        request = bad[0];
        want = std::string("HTTP/1.1 400 Bad Request\r\n\r\n400 ") + bad[1];
        break;
      }
      case kFile:
      case kRange:
      case kDigestGood: {
        const Blob secret{"/secret/page.txt", "secret soak text\n"};
        const Blob& blob = kind == kDigestGood ? secret : blobs_[h % blobs_.size()];
        uint64_t size = blob.bytes.size();
        request = "GET " + blob.path + " HTTP/1.1\r\n";
        std::string status = "HTTP/1.1 200 OK", range_line;
        uint64_t first = 0, last = size - 1;
        if (kind == kDigestGood) request += authorization(blob.path, st->nonce, ++st->nc, kPassword);
        if (kind == kRange) {
          uint64_t a = (h >> 8) % size, b = a + (h >> 16) % (size - a);
          switch ((h >> 4) % 4) {
            case 0: request += "Range: bytes=" + std::to_string(a) + "-" + std::to_string(b) + "\r\n"; first = a, last = b; break;
            case 1: request += "Range: bytes=" + std::to_string(a) + "-\r\n"; first = a; break;
            case 2: {  // the last n bytes; more than the file is the whole file
              uint64_t n = 1 + (h >> 16) % (size + 10);
              request += "Range: bytes=-" + std::to_string(n) + "\r\n";
              first = n >= size ? 0 : size - n;
              break;
            }
            default:  // an end past the file is cut to it
              request += "Range: bytes=" + std::to_string(a) + "-" + std::to_string(size + (h >> 20)) + "\r\n";
              first = a;
          }
          status = "HTTP/1.1 206 Partial Content";
          range_line = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                       std::to_string(size);
        }
        request += "\r\n";
        std::string body = blob.bytes.substr(first, last - first + 1);
        check = [status, range_line, body](const std::string& r) -> std::string {
          std::string head, got;
          if (!split(r, &head, &got)) return "no end of head";
          if (head.rfind(status + "\r\n", 0) != 0) return "status: " + head.substr(0, head.find('\r'));
          if (!has_line(head, "Content-Length: " + std::to_string(body.size()))) return "Content-Length in " + head;
          if (!range_line.empty() && !has_line(head, range_line)) return "no '" + range_line + "' in " + head;
          if (range_line.empty() && head.find("Content-Range") != std::string::npos) return "Content-Range in " + head;
          if (got != body) return "body of " + std::to_string(got.size()) + " bytes differs";
          return "";
        };
        break;
      }
      case kDigestWrong: {
        const std::string uri = "/secret/page.txt";
        request = "GET " + uri + " HTTP/1.1\r\n";
        if (!st->nonce.empty()) request += authorization(uri, st->nonce, ++st->nc, "wrong password");
        request += "\r\n";
        check = [st](const std::string& r) -> std::string {
          static const std::regex challenge(
              "HTTP/1\\.1 401 Unauthorized\r\nWWW-Authenticate: Digest qop=\"auth\", realm=\"example\\.org\", "
              "nonce=\"([0-9]+)\"\r\n\r\n401 Authorization required");
          std::smatch m;
          if (!std::regex_match(r, m, challenge)) return "not the challenge";
          st->nonce = m[1];
          st->nonce_time = Clock::now();
          return "";
        };
        break;
      }
      case kCgi:
        request = "GET /echo.cgi?n=" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
        want = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nq=n=" + std::to_string(i);
        break;
      case kKinds:
        break;
    }

    std::string response = e2e::exchange(port_, request, 30s);
    std::string wrong = check ? check(response) : (response == want ? "" : "response differs");
    if (wrong.empty()) return "";
    return std::string(kKindNames[kind]) + " #" + std::to_string(i) + ": " + wrong + "\nrequest: " +
           request.substr(0, 300) + "\nresponse (" + std::to_string(response.size()) + " bytes): " +
           response.substr(0, 300);
  }

  // Runs requests [done_, limit) on kThreads threads.
  void run_until(uint32_t limit) {
    std::atomic<uint32_t> next{done_};
    auto deadline = started_ + kRunLimit;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ClientState& st = states_[t];
        for (uint32_t i; (i = next.fetch_add(1)) < limit;) {
          if (Clock::now() > deadline) {
            timed_out_ = true;
            return;
          }
          Kind sent;
          std::string wrong = one_request(i, &st, &sent);
          std::lock_guard<std::mutex> lock(mu_);
          ++sent_[sent];
          ++requests_;
          if (!wrong.empty() && failures_.size() < 10) failures_.push_back(wrong);
          if (!wrong.empty()) ++failed_;
        }
      });
    }
    for (auto& th : threads) th.join();
    done_ = limit;
  }

  // Waits until the server holds no client connection, then lets it settle.
  bool settle(std::chrono::milliseconds pause) {
    bool idle = eventually([&] { return open_connections(port_) == 0; }, 30s);
    std::this_thread::sleep_for(pause);
    return idle;
  }

  e2e::TempDir dir_;
  std::vector<Blob> blobs_;
  std::string ha1_, home_, listing_;
  int port_ = 0;
  std::unique_ptr<e2e::Process> server_;

  Clock::time_point started_ = Clock::now();
  uint32_t done_ = 0;
  ClientState states_[kThreads];
  std::mutex mu_;
  std::vector<std::string> failures_;
  long failed_ = 0, requests_ = 0;
  long sent_[kKinds] = {};
  std::atomic<bool> timed_out_{false};
};

TEST_F(Soak, HundredThousandMixedRequestsLeaveNoTrace) {
  const int pid = server_->pid();
  started_ = Clock::now();

  run_until(kWarmUp);
  ASSERT_FALSE(timed_out_);
  ASSERT_TRUE(settle(500ms)) << open_connections(port_) << " connections still open after the warm-up";
  const int fds_before = count_fds(pid);
  const long rss_before = e2e::resident_kib(pid);

  run_until(kTotal);
  const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  EXPECT_FALSE(timed_out_) << "stopped after " << kRunLimit.count() << " s";
  EXPECT_EQ(requests_, kTotal);
  EXPECT_EQ(failed_, 0) << [&] {
    std::string all;
    for (const auto& f : failures_) all += f + "\n---\n";
    return all;
  }();
  EXPECT_TRUE(server_->running());

  ASSERT_TRUE(settle(2s)) << open_connections(port_) << " connections still open after the run";
  const int fds_after = count_fds(pid);
  const long rss_after = e2e::resident_kib(pid);
  std::vector<int> children;
  eventually([&] { return (children = children_of(pid)).empty(); }, 5s);

  std::string mix;
  for (int k = 0; k < kKinds; ++k) mix += std::string(" ") + kKindNames[k] + "=" + std::to_string(sent_[k]);
  std::printf("soak: %ld requests in %.1f s (%.0f/s) from %d threads;%s\n", requests_, seconds,
              static_cast<double>(requests_) / seconds, kThreads, mix.c_str());
  std::printf("soak: descriptors %d after the warm-up, %d at the end; VmRSS %ld KiB after the warm-up, "
              "%ld KiB at the end\n",
              fds_before, fds_after, rss_before, rss_after);
  RecordProperty("requests", static_cast<int>(requests_));
  RecordProperty("seconds", static_cast<int>(seconds));
  RecordProperty("fds_before", fds_before);
  RecordProperty("fds_after", fds_after);
  RecordProperty("rss_kib_before", static_cast<int>(rss_before));
  RecordProperty("rss_kib_after", static_cast<int>(rss_after));

  EXPECT_EQ(fds_after, fds_before);
  // Memory: the server keeps nothing per request once a connection is gone,
  // so after 95,000 more requests it must be where the warm-up left it. What
  // may differ is allocator state that does not grow with the count: pages
  // of free lists and, in the sanitizer build, the quarantine of freed
  // blocks (bounded by its own size, full long before the warm-up ends) and
  // which of its blocks happen to have touched pages. 8 MiB covers that; a
  // leak of even 100 bytes a request would add about 9 MiB.
  EXPECT_LE(rss_after, rss_before + 8 * 1024) << "VmRSS grew from " << rss_before << " to " << rss_after << " KiB";
  EXPECT_TRUE(children.empty()) << children.size() << " children of the server left, the first " << children[0];
}

}  // namespace
