// The calculator program as a person's browser meets it: console lines, the
// browser launch, and the three pages byte for byte.
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

// Runs the calculator program as a child process in a temporary folder, sends it raw HTTP requests
// and compares the replies byte for byte. A test builds a Calculator, whose constructor writes the
// page templates and a recording browser script before it launches the program. The constructor
// doesn't wait, so start() has to succeed before get() is used. Tests that expect the program to
// refuse its port skip start() and wait for the exit status instead. Console text, error text and
// /proc/net tables back up what the replies show.
const std::string kHtmlHead = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";

// A windows-1251 byte becomes at most three bytes of UTF-8, so three times the input plus a margin
// means iconv can't run out of room. Input that can't be converted yields a text that matches none
// of the expected pieces, so the caller's checks fail instead of comparing half a page.
std::string from_cp1251(const std::string& in) {
  iconv_t cd = iconv_open("UTF-8", "WINDOWS-1251");
  std::string out(in.size() * 3 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return "(not windows-1251)";
  // dst_left is the room iconv didn't use. Ten Cyrillic letters get 46 bytes, fill 20 and leave
  // 26, so the string is cut to 20.
  out.resize(out.size() - dst_left);
  return out;
}

// A calculator started in a temporary folder holding the given templates,
// with a browser command that records what it was asked to open.
struct Calculator {
  explicit Calculator(const std::string& products = "sum=[ENERSUM]",
                      const std::string& quantity = "[ENERSUM]|[ENERVAL]|[BUFFER]",
                      std::vector<std::string> args = {})
      : port(e2e::free_port()) {
    if (!products.empty()) dir.write("products.html", products);
    if (!quantity.empty()) dir.write("quantity.html", quantity);
    dir.write("browser.sh", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/browser-args\"\n");
    std::filesystem::permissions(dir.path() + "/browser.sh", std::filesystem::perms::owner_all);
    std::vector<std::string> argv = {KALMTR_BIN};
    if (args.empty()) args = {std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    proc = std::make_unique<e2e::Process>(argv, dir.path(),
                                          std::vector<std::string>{"BROWSER=" + dir.path() + "/browser.sh"});
  }
  bool start() { return proc->wait_listening(port); }
  std::string get(const std::string& target) {
    return e2e::exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  }
  e2e::TempDir dir;
  int port;
  std::unique_ptr<e2e::Process> proc;
};

TEST(Calculator, ConsoleLinesAndBrowserLaunch) {
  Calculator calc;
  ASSERT_TRUE(calc.start()) << calc.proc->err();
  // The output is taken once, right after the port is seen listening, so this relies on the
  // program printing its lines before it listens. PortInUseIsFatal depends on the same order.
  std::string out = calc.proc->out();
  std::string port = std::to_string(calc.port);
  // The banner is one line of our own; the rest is exact.
  size_t first = out.find("\r\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.find("Kalmeter"), std::string::npos);
  EXPECT_EQ(out.substr(first + 2),
            "* Read readme_rus.txt before later using.\r\n\r\n"
            "Started on " + port + " TCP port\r\n"
            "To start on any port use: kalmtr [port]\r\n"
            "To exit press [ctrl]+[c]\r\n");
  // The browser is launched and never waited for; give it time to write,
  // as much as a shell started on a busy machine may need.
  std::string args;
  // The shell creates the file before echo writes to it, so an empty read means "not yet" and the
  // loop tries again until the deadline.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       args.empty() && std::chrono::steady_clock::now() < until;) {
    args = e2e::read_file(calc.dir.path() + "/browser-args");
    if (args.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(args, "http://127.0.0.1:" + port + "\n");
}

TEST(Calculator, PortArgument) {
  int port = e2e::free_port();
  struct Case {
    std::string arg;
    std::string shown;
  } cases[] = {
      {std::to_string(port) + "abc", std::to_string(port)},  // digits then letters
      {"0", "9000"}, {"-5", "9000"}, {"abc", "9000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    // start() is no use here: with "0", "-5" or "abc" the program goes to 9000 while calc.port is
    // another number. The console line is checked instead, and as it is printed before the bind, a
    // busy port 9000 doesn't fail the test.
    Calculator calc("x", "x", {c.arg});
    std::string line = "Started on " + c.shown + " TCP port\r\n";
    // Up to the 10 s that the harness gives a program to start listening.
    std::string out;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         out.find(line) == std::string::npos && std::chrono::steady_clock::now() < until;) {
      out = calc.proc->out();
      if (out.find(line) == std::string::npos) std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(out.find(line), std::string::npos) << out;
  }
  // A number past the last port is refused, not listened on under another.
  for (std::string arg : {std::string("65536"), std::to_string(port + 65536), std::string("99999999999")}) {
    SCOPED_TRACE(arg);
    // The sum port + 65536 catches a number cut to 16 bits: 40000 + 65536 = 105536 would become
    // 40000 again, a free port, and the program would listen there. The eleven-digit number
    // doesn't fit 32 bits at all.
    Calculator refused("x", "x", {arg});
    int st = refused.proc->wait_exit();
    // A wait that times out gives -1, which WIFEXITED does not take for a normal exit, so a
    // program still running fails here too.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    EXPECT_NE(refused.proc->err().find("kalmtr: port " + arg + " is outside 1 to 65535"), std::string::npos)
        << refused.proc->err();
    // The refusal comes before the banner, so standard output stays empty.
    EXPECT_EQ(refused.proc->out(), "");
  }
}

// The local addresses that listen on TCP port `port`, as /proc/net/tcp and
// tcp6 show them (hex, e.g. "0100007F" for 127.0.0.1).
std::vector<std::string> listening_addresses(int port) {
  std::vector<std::string> found;
  char port_hex[8];
  // The kernel's tables show ports as four uppercase hex digits, so 8080 has to be looked up as
  // "1F90".
  snprintf(port_hex, sizeof port_hex, "%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(e2e::read_file(table));
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      size_t colon = local.find(':');
      // State 0A marks a listening socket; connections on the same port have other states and are
      // skipped. An IPv6 listener would add an entry of 32 hex digits.
      if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == port_hex)
        found.push_back(local.substr(0, colon));
    }
  }
  return found;
}

TEST(Calculator, ListensOnIpv4LoopbackOnly) {
  Calculator calc;
  ASSERT_TRUE(calc.start());
  EXPECT_EQ(calc.get("/products?enersum=3"), kHtmlHead + "sum=3");
  // Not on every address of the machine, nor on the IPv6 side of one.
  EXPECT_EQ(listening_addresses(calc.port), std::vector<std::string>{"0100007F"});
  int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 sa6{};
  sa6.sin6_family = AF_INET6;
  sa6.sin6_addr = in6addr_loopback;
  sa6.sin6_port = htons(static_cast<uint16_t>(calc.port));
  // The connection must fail. If the machine has no IPv6, socket() gives -1 and connect() fails as
  // well, so the check holds there too.
  EXPECT_NE(connect(s, reinterpret_cast<sockaddr*>(&sa6), sizeof sa6), 0);
  close(s);
}

TEST(Calculator, PortInUseIsFatal) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port is left at zero, so the system picks a free one and getsockname() tells which.
  // Listening on every address makes a later bind to that port on loopback conflict.
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(s, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);

  Calculator calc("x", "x", {std::to_string(port)});
  int status = calc.proc->wait_exit(10s);
  // The socket has to stay open until the program has exited, or the port would be free again when
  // the program tries it.
  close(s);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(calc.proc->out().find("To exit press [ctrl]+[c]\r\n"), std::string::npos);
  // regex_match has to cover the whole error output, so a single line in this form is accepted and
  // any further message fails the test.
  std::regex want("^\\d\\d/[A-Z][a-z]{2}/\\d{4} \\d\\d:\\d\\d:\\d\\d tornel_open_port: bind\\(" +
                  std::to_string(port) + "\\): Address already in use\n$");
  EXPECT_TRUE(std::regex_match(calc.proc->err(), want)) << calc.proc->err();
}

TEST(Calculator, CtrlCAndSigtermEndWithStatusZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    Calculator calc;
    ASSERT_TRUE(calc.start());
    ASSERT_EQ(calc.get("/products?enersum=1"), kHtmlHead + "sum=1");
    // A connection still open, its request unfinished: the stop closes it.
    e2e::Client open(calc.port);
    ASSERT_TRUE(open.connected());
    // The blank line that ends a request head is missing, so the server is still waiting for more
    // when the signal comes. The pause below gives it time to take the connection in.
    ASSERT_TRUE(open.send("GET /products HTTP/1.1\r\n"));
    std::this_thread::sleep_for(100ms);
    calc.proc->signal(sig);
    int status = calc.proc->wait_exit(e2e::Process::kStopGrace);
    ASSERT_NE(status, -1) << "still running after the signal";
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << calc.proc->err();
    EXPECT_TRUE(open.closed_within(1s));
  }
}

TEST(Calculator, HomePageIsWindows1251) {
  Calculator calc;
  ASSERT_TRUE(calc.start());
  std::string reply = calc.get("/?anything=1");
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><head><meta http-equiv=\"Content-Type\""
      "content=\"text/html;charset=windows-1251\"><title>";
  // The start is compared before decoding, which works because ASCII bytes are the same in both
  // encodings. The two attributes really do follow each other without a space.
  ASSERT_EQ(reply.substr(0, head.size()), head);
  std::string page = from_cp1251(reply);
  const char* const pieces[] = {
      "<title>Калькулятор калорий Vindaro Kalmeter</title></head><body>"
      "<h1>Калькулятор потребленной энергии</h1><br>Прежде чем продолжить использование, прочтите файл "
      "<b>readme_rus.txt</b><br>По умолчанию задействован порт 9000. Чтобы изменить, используйте запуск: "
      "<b>kalmtr [порт]</b><br><i>Рекомендация: при первом запуске выберите режим брандмауэра Windows "
      "\"блокировать\".</i><br><br><a href=\"/products\">Начать подсчёт</a><br><br>Ссылки на "
      "интернет-ресурсы:<br>Обновления, дополнения - <a href='http://",
      "<br>Сопутствующие проекты - <a href='http://",
      "<br>Онлайн калькулятор - <a href='http://",
  };
  // The search moves on from each hit, so the pieces must appear in this order. A missing piece
  // leaves the position alone, and the ones after it are still checked.
  size_t at = 0;
  for (const char* p : pieces) {
    size_t found = page.find(p, at);
    EXPECT_NE(found, std::string::npos) << p;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(page.substr(page.size() - 18), "</a></body></html>");
  // Each link shows its host name as its text.
  std::regex link("<a href='http://([^']+)'>([^<]+)</a>");
  int links = 0;
  for (std::sregex_iterator it(page.begin(), page.end(), link), end; it != end; ++it, ++links)
    EXPECT_EQ((*it)[1], (*it)[2]);
  EXPECT_EQ(links, 3);
}

TEST(Calculator, ProductsArithmetic) {
  Calculator calc;
  ASSERT_TRUE(calc.start());
  // The sum is enersum + enerval * quantity / 100, so 100 + 250 * 150 / 100 = 475. Division drops
  // the fraction towards zero: 33 * 5 / 100 gives 1 and the negative one -1. An absent factor adds
  // nothing, and text after the digits is ignored. In the last case 2147483647 + 100 passes the
  // 32-bit limit and comes out as 2147483747 - 4294967296 = -2147483549.
  struct Case {
    const char* query;
    const char* sum;
  } cases[] = {
      {"", "0"},
      {"?enersum=100&enerval=250&quantity=150", "475"},
      {"?enersum=0&enerval=33&quantity=5", "1"},
      {"?enersum=0&enerval=-33&quantity=5", "-1"},
      {"?enersum=-50&enerval=100&quantity=20", "-30"},
      {"?enersum=7&enerval=250", "7"},
      {"?enersum=+5", "5"},
      {"?enersum=12abc&enerval=abc&quantity=3", "12"},
      {"?enersum=2147483647&enerval=100&quantity=100", "-2147483549"},  // wraps, no crash
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(calc.get(std::string("/products") + c.query), kHtmlHead + "sum=" + c.sum);
  }
  // A registered URI is matched exactly.
  EXPECT_EQ(calc.get("/products/"), "HTTP/1.1 404 Not Found\r\n\r\n404 Not Found");
  EXPECT_EQ(calc.get("/PRODUCTS"), "HTTP/1.1 404 Not Found\r\n\r\n404 Not Found");
}

TEST(Calculator, PostedFormInOneAndSeveralSegments) {
  Calculator calc;
  ASSERT_TRUE(calc.start());
  std::string head = "POST /products HTTP/1.1\r\nContent-Length: 38\r\n\r\n";
  // This is 38 bytes, as the head announces. The last "x" is a name without a value and must not
  // disturb the pairs before it.
  std::string body = "enersum=100&enerval=250&quantity=150&x";
  EXPECT_EQ(e2e::exchange(calc.port, head + body), kHtmlHead + "sum=475");

  e2e::Client c(calc.port);
  // The cuts fall inside names: "eners", then "um=100&enerval=250&q", then "uantity=150&x". The
  // pauses keep the parts from arriving together, so the server has to join them before it looks
  // for variables.
  ASSERT_TRUE(c.send(head + body.substr(0, 5)));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(c.send(body.substr(5, 20)));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(c.read_some(100ms), "");  // nothing before the last byte
  ASSERT_TRUE(c.send(body.substr(25)));
  EXPECT_EQ(c.read_all(), kHtmlHead + "sum=475");
}

TEST(Calculator, PostedFormAfterContinue) {
  Calculator calc;
  ASSERT_TRUE(calc.start());
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string head = "POST /products HTTP/1.1\r\nContent-Length: 38\r\nExpect: 100-continue\r\n\r\n";
  std::string body = "enersum=100&enerval=250&quantity=150&x";
  e2e::Client c(calc.port);
  ASSERT_TRUE(c.send(head));
  EXPECT_EQ(c.read_until(interim, 5s), interim);
  ASSERT_TRUE(c.send(body));
  EXPECT_EQ(c.read_all(), kHtmlHead + "sum=475");

  int status = -1;
  std::string got = e2e::run({"/usr/bin/curl", "-sS", "-i", "--max-time", "10", "-H", "Expect: 100-continue", "-d",
                              body, "http://127.0.0.1:" + std::to_string(calc.port) + "/products"},
                             &status);
  EXPECT_EQ(got, interim + kHtmlHead + "sum=475");
  EXPECT_EQ(status, 0);
  // Refused unread, beyond the 16 MiB of max_request_body: no interim reply.
  EXPECT_EQ(e2e::exchange(calc.port, "POST /products HTTP/1.1\r\nContent-Length: 16777217\r\n"
                                     "Expect: 100-continue\r\n\r\n"),
            "HTTP/1.1 413 Too Large\r\n\r\n413 ");
}

TEST(Calculator, QuantityGrid) {
  Calculator calc;
  ASSERT_TRUE(calc.start());
  std::string reply = calc.get("/quantity?enersum=5&enerval=200");
  // "5|200|" is six characters; what follows them is the grid alone.
  ASSERT_EQ(reply.substr(0, kHtmlHead.size() + 6), kHtmlHead + "5|200|");
  std::string grid = reply.substr(kHtmlHead.size() + 6);
  EXPECT_EQ(grid.rfind("<a href=products?enersum=5&enerval=200&quantity=1>1</a> ", 0), 0u);
  EXPECT_NE(grid.find("<a href=products?enersum=5&enerval=200&quantity=990>990</a> <br>"), std::string::npos);
  EXPECT_NE(grid.find("quantity=99>99</a> <br><br><a href=products?enersum=5&enerval=200&quantity=100>"),
            std::string::npos);
  size_t links = 0, breaks = 0;
  // Each search starts one character after the last hit; without the step it would find the same
  // link for ever.
  for (size_t at = 0; (at = grid.find("<a href=", at)) != std::string::npos; ++at) ++links;
  for (size_t at = 0; (at = grid.find("<br>", at)) != std::string::npos; ++at) ++breaks;
  // Quantities run from 1 to 99 by ones and from 100 to 990 by tens: 99 + 90 = 189 links. The 20
  // breaks fit ten rows up to 99, one empty line, and nine rows after it.
  EXPECT_EQ(links, 189u);
  EXPECT_EQ(breaks, 20u);
  // Each link repeats "5" and "200", four characters, hence 189 * 4. The 10448 is the rest: 189 *
  // 50 of fixed link text, 918 for the quantities, each written twice, and 20 * 4 for the breaks.
  EXPECT_EQ(grid.size(), 10448u + 189u * 4u);

  // Absent values end the pairs: nothing, or only the sum, is replaced.
  EXPECT_EQ(calc.get("/quantity?enerval=200"), kHtmlHead + "[ENERSUM]|[ENERVAL]|[BUFFER]");
  EXPECT_EQ(calc.get("/quantity?enersum=5"), kHtmlHead + "5|[ENERVAL]|[BUFFER]");
}

TEST(Calculator, QuantityValuesAreWrittenAsNumbers) {
  Calculator calc;
  ASSERT_TRUE(calc.start());
  // Decoded, the values are "1 onmouseover=alert(1)" and "<b>5". The first counts as 1, up to its
  // blank; the second has no leading digit and counts as 0.
  std::string reply = calc.get("/quantity?enersum=1%20onmouseover%3Dalert(1)&enerval=%3Cb%3E5");
  EXPECT_EQ(reply.find("onmouseover"), std::string::npos);
  EXPECT_EQ(reply.find("<b>"), std::string::npos);
  EXPECT_NE(reply.find(kHtmlHead + "1|0|<a href=products?enersum=1&enerval=0&quantity=1>1</a> "), std::string::npos);
  // Long values no longer grow the grid past its buffer.
  std::string long_value(500, '9');
  std::string big = calc.get("/quantity?enersum=" + long_value + "&enerval=-" + long_value);
  // Values too long for an int stop at its largest and smallest number here, whereas the sum on
  // the products page wraps.
  EXPECT_NE(big.find("enersum=2147483647&enerval=-2147483648&quantity=990>990</a> <br>"), std::string::npos);
}

TEST(Calculator, MissingTemplateClosesWithoutResponse) {
  Calculator calc("", "");
  ASSERT_TRUE(calc.start());
  // The address is still registered, so the reply is not a 404: the connection just ends with no
  // bytes sent.
  EXPECT_EQ(calc.get("/products?enersum=1"), "");
  EXPECT_EQ(calc.get("/quantity?enersum=1&enerval=2"), "");
  EXPECT_TRUE(calc.proc->running());
}

// The calculator answers only requests addressed to this computer's loopback
// name and its own port. A web page whose host name an attacker rebinds to
// 127.0.0.1 reaches the same socket, but its requests carry the attacker's
// name in Host: without this they could read the working folder (files,
// listings, scripts) and the pages. Requests without Host (HTTP/1.0) are
// answered as before.
std::string without_times(std::string s) {
  static const std::regex head_date("(\r\n(Date|Last-Modified): )[^\r]*");
  static const std::regex row_date("\\d\\d-[A-Z][a-z]{2}-\\d{4} \\d\\d:\\d\\d");
  return std::regex_replace(std::regex_replace(s, head_date, "$1*"), row_date, "*");
}

TEST(Calculator, AnswersOnlyItsLoopbackName) {
  Calculator calc;
  calc.dir.write("readme_rus.txt", "read me\n");
  calc.dir.mkdir("notes");
  calc.dir.write("notes/a.txt", "a\n");
  ASSERT_TRUE(calc.start());
  const std::string p = std::to_string(calc.port);
  const std::string refused =
      "HTTP/1.1 421 Misdirected Request\r\n\r\n421 Misdirected Request: this server answers only its loopback name";
  const std::string file =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: *\r\nLast-Modified: *\r\nContent-Type: text/plain\r\n"
      "Content-Length: 8\r\n\r\nread me\n";
  const std::string page = kHtmlHead + "sum=3";
  // The same targets without Host: today's bytes, which every good Host gets.
  auto ask = [&](const std::string& method_target, const std::string& host_lines) {
    return without_times(e2e::exchange(calc.port, method_target + " HTTP/1.1\r\n" + host_lines + "\r\n"));
  };
  const std::string listing = ask("GET /notes/", "");
  ASSERT_EQ(ask("GET /readme_rus.txt", ""), file);
  ASSERT_EQ(ask("GET /products?enersum=3", ""), page);
  ASSERT_EQ(listing.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html>", 0), 0u) << listing;
  ASSERT_NE(listing.find("<a href=\"/notes/a.txt\">a.txt</a>"), std::string::npos) << listing;

  const std::string good[] = {
      "Host: 127.0.0.1:" + p + "\r\n",
      "Host: localhost:" + p + "\r\n",
      "Host: LocalHost:" + p + "\r\n",  // a host name is read in any case
      "Host: [::1]:" + p + "\r\n",
      "host:   127.0.0.1:" + p + "  \r\n",  // the field name in any case, blanks around the value
      "User-Agent: t\r\nHost: 127.0.0.1:" + p + "\r\nAccept: */*\r\n",
  };
  for (const std::string& host : good) {
    SCOPED_TRACE(host);
    EXPECT_EQ(ask("GET /readme_rus.txt", host), file);
    EXPECT_EQ(ask("GET /notes/", host), listing);
    EXPECT_EQ(ask("GET /products?enersum=3", host), page);
  }
  const std::string other_port = std::to_string(calc.port == 65535 ? 1 : calc.port + 1);
  const std::string bad[] = {
      "Host: attacker.example:" + p + "\r\n",
      "Host: attacker.example\r\n",
      "Host: 127.0.0.1:" + other_port + "\r\n",
      "Host: localhost\r\n",  // no port: only right when the port is 80
      "Host: 127.0.0.1\r\n",
      "Host: [::1]\r\n",
      "Host: localhost.:" + p + "\r\n",  // a trailing dot names another host to a resolver
      "Host: 127.0.0.1:" + p + "@attacker.example\r\n",
      "Host: attacker.example@127.0.0.1:" + p + "\r\n",
      "Host: 127.0.0.1:" + p + ".attacker.example\r\n",
      "Host: 127.0.0.1.attacker.example:" + p + "\r\n",
      "Host: 127.0.0.2:" + p + "\r\n",
      "Host: [::1:" + p + "\r\n",
      "Host: [0:0:0:0:0:0:0:1]:" + p + "\r\n",
      "Host: 127.0.0.1:0" + p + "\r\n",
      "Host: 127.0.0.1:" + p + ":" + p + "\r\n",
      "Host: 127.0.0.1:\r\n",
      "Host: 127.0.0.1 :" + p + "\r\n",
      "Host: \r\n",  // empty
      "Host:\r\n",
      "Host: 127.0.0.1:" + p + "\r\nHost: 127.0.0.1:" + p + "\r\n",  // two Host lines, even alike
      "Host: 127.0.0.1:" + p + "\r\nHost: attacker.example\r\n",
      "Host: attacker.example\r\nHost: 127.0.0.1:" + p + "\r\n",
      "Host : attacker.example\r\n",  // a blank before the colon still names the field
      "Host: 127.0.0.1:" + p + "\r\nHost : attacker.example\r\n",
  };
  for (const std::string& host : bad) {
    SCOPED_TRACE(host);
    EXPECT_EQ(ask("GET /readme_rus.txt", host), refused);
    EXPECT_EQ(ask("GET /notes/", host), refused);
    EXPECT_EQ(ask("GET /products?enersum=3", host), refused);
    EXPECT_EQ(ask("HEAD /readme_rus.txt", host), refused);
  }
  // A refused request with a body: the reply is read whole, whatever the
  // client still sends, and the server goes on serving.
  EXPECT_EQ(e2e::exchange(calc.port, "POST /products HTTP/1.1\r\nHost: attacker.example:" + p +
                                         "\r\nContent-Length: 38\r\n\r\nenersum=100&enerval=250&quantity=150&x"),
            refused);
  EXPECT_EQ(ask("GET /products?enersum=3", "Host: 127.0.0.1:" + p + "\r\n"), page);
  // curl names the address it is given, and the request of the report is refused.
  int status = -1;
  const std::string url = "http://127.0.0.1:" + p + "/readme_rus.txt";
  EXPECT_EQ(e2e::run({"/usr/bin/curl", "-sS", "--max-time", "10", url}, &status), "read me\n");
  EXPECT_EQ(e2e::run({"/usr/bin/curl", "-sS", "--max-time", "10", "-H", "Host: attacker.example:" + p, url}, &status),
            refused.substr(refused.find("421 Misdirected Request: ")));
}

TEST(Calculator, ShippedPagesWork) {
  e2e::TempDir dir;
  for (const char* f : {"products.html", "quantity.html", "history.html"})
    dir.write(f, e2e::read_file(std::string(SITE_DIR) + "/" + f));
  int port = e2e::free_port();
  e2e::Process proc({KALMTR_BIN, std::to_string(port)}, dir.path(), {"BROWSER=true"});
  ASSERT_TRUE(proc.wait_listening(port));
  std::string products = e2e::exchange(port, "GET /products?enersum=100&enerval=250&quantity=150 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(products.rfind(kHtmlHead, 0), 0u);
  EXPECT_NE(products.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(products.find("id=\"sum\">475<"), std::string::npos);
  EXPECT_NE(products.find("href=\"quantity?enersum=475&enerval="), std::string::npos);
  EXPECT_EQ(products.find("[ENERSUM]"), std::string::npos);
  std::string quantity = e2e::exchange(port, "GET /quantity?enersum=475&enerval=250 HTTP/1.1\r\n\r\n");
  EXPECT_NE(quantity.find("<a href=products?enersum=475&enerval=250&quantity=150>150</a> "), std::string::npos);
  EXPECT_EQ(quantity.find("[BUFFER]"), std::string::npos);
  // A template is read up to 64 KiB: with the longest sum in every place of
  // it the product list still arrives whole.
  std::string longest = e2e::exchange(port, "GET /products?enersum=-2147483648 HTTP/1.1\r\n\r\n");
  EXPECT_NE(longest.find("id=\"sum\">-2147483648<"), std::string::npos);
  EXPECT_EQ(longest.size() >= 8 ? longest.substr(longest.size() - 8) : longest, "</html>\n");
  // The history is a file of the folder, served as it is whatever the
  // address carries after it.
  std::string history = e2e::exchange(port, "GET /history.html?enersum=475 HTTP/1.1\r\n\r\n");
  size_t body = history.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << history;
  EXPECT_EQ(history.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(history.substr(0, body).find("\r\nContent-Type: text/html\r\n"), std::string::npos);
  EXPECT_EQ(history.substr(body + 4), e2e::read_file(std::string(SITE_DIR) + "/history.html"));
}

}  // namespace
