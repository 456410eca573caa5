// A program of today's kind on one server: a JSON API of items, uploads from an HTML form, a WebSocket
// chat, events counted by a worker thread, compressed answers, CORS for a front end at http://localhost:5173.
//   items PORT FOLDER     then open http://127.0.0.1:PORT/upload
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "tornel/tornel.hpp"

using tornel::Request, tornel::Response;
const char kFrontEnd[] = "http://localhost:5173", kJson[] = "application/json";
const char kShape[] = "expected {\\\"name\\\": string, \\\"qty\\\": integer}";
const char kPage[] = "<!doctype html><title>Upload</title><form method=post enctype=multipart/form-data>\n"
                     "<input type=file name=file multiple> <button>Upload</button></form>\n";

// An item's name is the JSON text it came as, so that it goes back as sent.
struct Item { std::string name; long long qty = 0; };
std::map<unsigned long long, Item> items;  // the loop's thread's only (one loop serves); ids grow, so in the order made
unsigned long long next_id = 1;
std::string uploads;  // FOLDER/uploads
// RFC 8259's grammar for {"name": string, "qty": integer}: each key once, in any order.
struct Reader {
  std::string_view s; size_t i = 0;
  bool more() const { return i < s.size(); }
  void blank() { for (; more() && s[i] && std::strchr(" \t\r\n", s[i]); ++i) {} }
  bool eat(char c) { return blank(), more() && s[i] == c && ++i; }
  // The rest of a UTF-8 sequence led by c (RFC 3629: no overlong forms, no surrogates).
  bool utf8(unsigned char c) {
    unsigned lo = c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80, hi = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
    for (int n = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : 1; n > 0; --n, lo = 0x80, hi = 0xbf)
      if (unsigned char d = more() ? s[i++] : 0; d < lo || d > hi) return false;
    return c >= 0xc2 && c <= 0xf4;
  }
  // A string's JSON text, quotes included; empty when there is none.
  std::string_view string() {
    size_t from = (blank(), i);
    if (!eat('"')) return {};
    while (more() && s[i] != '"') {
      unsigned char c = s[i++];
      if (c < 0x20 || (c >= 0x80 && !utf8(c))) return {};
      char e = c == '\\' && more() ? s[i++] : 'n';
      for (int n = e == 'u' ? 4 : 0; n > 0; --n)
        if (!more() || !std::isxdigit(static_cast<unsigned char>(s[i++]))) return {};
      if (!e || !std::strchr("\"\\/bfnrtu", e)) return {};
    }
    return eat('"') ? s.substr(from, i - from) : std::string_view();
  }
  bool integer(long long& v) {
    size_t from = (blank(), i), digits = i + (more() && s[i] == '-');
    for (i = digits; more() && std::isdigit(static_cast<unsigned char>(s[i]));) ++i;
    if (i == digits || (s[digits] == '0' && i > digits + 1) || (more() && std::strchr(".eE", s[i]))) return false;
    return std::from_chars(s.data() + from, s.data() + i, v).ec == std::errc();
  }
};
std::optional<Item> read_item(std::string_view body) {
  Reader r{body};
  Item item;
  bool name = false, qty = false;
  for (char sep = '{'; r.eat(sep); sep = ',') {
    std::string_view key = r.string();
    if (!r.eat(':') || !(key == "\"name\"" && !name ? (name = !(item.name = r.string()).empty())
                                                     : key == "\"qty\"" && !qty && (qty = r.integer(item.qty))))
      return std::nullopt;
  }
  if (!name || !qty || !r.eat('}') || (r.blank(), r.more())) return std::nullopt;
  return item;
}
std::string to_json(unsigned long long id, const Item& item) {
  return "{\"id\":" + std::to_string(id) + ",\"name\":" + item.name + ",\"qty\":" + std::to_string(item.qty) + "}";
}
void fail(Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(std::string("{\"error\":\"") + text + "\"}", kJson);
}
// The item a path names: /items/7; none for /items/abc or one not made.
std::pair<unsigned long long, Item*> find(const Request& req) {
  std::string_view text = req.param("id").value_or("");
  unsigned long long id = 0;
  auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), id);
  auto at = failed == std::errc() && end == text.data() + text.size() ? items.find(id) : items.end();
  return {id, at == items.end() ? nullptr : &at->second};
}
// CORS for the front end on every answer to it, the server's own too.
int cors(Connection* request, int, char* buf, int len, void*) {
  const char* origin = tornel_header(request, "origin");
  bool ours = origin && std::strcmp(origin, kFrontEnd) == 0;
  return std::snprintf(buf, len, "%s%s%sVary: Origin\r\n", ours ? "Access-Control-Allow-Origin: " : "",
                       ours ? kFrontEnd : "", ours ? "\r\nAccess-Control-Expose-Headers: Location\r\n" : "");
}
// The server's refusals (404, 405, 413, a malformed form ...) as JSON too.
int error_page(UrlHandlerArg* arg, int status, const char* reason) {
  std::string body = std::string("{\"error\":\"") + reason + "\"}";
  return tornel_respond(arg, status, "Content-Type: application/json\r\n", body.data(), body.size());
}
// An upload: parts named "file" are saved as they come; a form that fails
// after some were whole takes them back, so that a 400 leaves nothing.
struct Upload { std::string names = "["; std::vector<std::string> saved; };
const tornel_form_callbacks kUpload = {
    [](Connection*, void*, void** state) { return *state = std::make_unique<Upload>().release(), 0; },
    nullptr,
    [](tornel_form_file* file, void* state) {
      if (std::strcmp(file->name, "file") != 0 || !*file->filename) return 0;  // other parts, and "no file chosen"
      Reader sent{file->filename};  // a name that is not UTF-8 could not go back as JSON: refused
      while (sent.more()) if (unsigned char c = sent.s[sent.i++]; c >= 0x80 && !sent.utf8(c)) return -1;
      if (tornel_form_save(file, uploads.c_str()) != 0) return -1;
      Upload& up = *static_cast<Upload*>(state);
      up.saved.push_back(uploads + "/" + file->saved_as);
      up.names += up.names.size() > 1 ? ",\"" : "\"";
      for (const char* c = file->saved_as; *c; ++c) (*c == '"' || *c == '\\' ? up.names += '\\' : up.names) += *c;
      return up.names += '"', 0;
    },
    nullptr, nullptr,
    [](UrlHandlerArg* arg, void* state) {
      std::string names = std::unique_ptr<Upload>(static_cast<Upload*>(state))->names + "]";
      return tornel_respond(arg, 201, "Content-Type: application/json\r\n", names.data(), names.size());
    },
    [](void* state, int) {
      std::unique_ptr<Upload> up(static_cast<Upload*>(state));
      for (const std::string& path : up->saved) std::remove(path.c_str());
    }};

std::atomic<long long> ticks{0};                 // counted by the worker thread
std::atomic<tornel_loop*> events_loop{nullptr};  // the loop it wakes for them

int main(int argc, char** argv) {
  int port = argc == 3 ? std::atoi(argv[1]) : 0;
  if (port < 1 || port > 65535) return std::fprintf(stderr, "usage: items PORT FOLDER\n"), 2;
  if (std::error_code e; std::filesystem::create_directories(uploads = argv[2] + std::string("/uploads"), e), e)
    return std::fprintf(stderr, "items: cannot make %s: %s\n", uploads.c_str(), e.message().c_str()), 1;
  tornel::Server server;
  for (auto [name, value] : {std::pair{"keep_alive", 1}, {"serve_files", 0}, {"compression", 1}})
    server.set(name, value);  // kept connections, no files served, answers compressed for clients that ask
  server.set("loopback_host", port);  // a page under another site's name gets 421
  tornel_server_head_hook(server.c_server(), cors, nullptr);
  tornel_server_error_page(server.c_server(), error_page, nullptr);

  server.get("/items", [](const Request&, Response& res) {
    std::string all = "[";
    for (auto& [id, item] : items) all += (all.size() > 1 ? "," : "") + to_json(id, item);
    res.set_content(all + "]", kJson);
  });
  server.post("/items", [](const Request& req, Response& res) {
    std::optional<Item> item = read_item(req.body());
    if (!item) return fail(res, 400, kShape);
    res.status = 201;
    res.set_header("Location", "/items/" + std::to_string(next_id));
    res.set_content(to_json(next_id, items[next_id] = *item), kJson);
    ++next_id;
  });
  server.get("/items/{id}", [](const Request& req, Response& res) {
    auto [id, item] = find(req);
    item ? res.set_content(to_json(id, *item), kJson) : fail(res, 404, "no such item");
  });
  server.put("/items/{id}", [](const Request& req, Response& res) {
    auto [id, item] = find(req);
    std::optional<Item> next = item ? read_item(req.body()) : std::nullopt;
    if (!item) return fail(res, 404, "no such item");
    next ? res.set_content(to_json(id, *item = *next), kJson) : fail(res, 400, kShape);
  });
  server.del("/items/{id}", [](const Request& req, Response& res) {
    auto [id, item] = find(req);
    if (!item) return fail(res, 404, "no such item");
    items.erase(id);
    res.status = 204;
  });
  std::string report = "[";
  for (int i = 1; i <= 20000; ++i)
    report += "{\"id\":" + std::to_string(i) + ",\"name\":\"item " + std::to_string(i) + "\",\"qty\":" +
              std::to_string(i % 97) + (i < 20000 ? "}," : "}]");
  server.get("/report", [&report](const Request&, Response& res) { res.set_content(report, kJson); });
  server.get("/upload", [](const Request&, Response& res) { res.set_content(kPage, "text/html; charset=utf-8"); });
  if (tornel_server_form_route(server.c_server(), "POST", "/upload", &kUpload, nullptr, nullptr, 0) != 0)
    return std::fprintf(stderr, "items: %s\n", server.error()), 1;

  server.websocket("/chat")
      .on_open([](tornel::Socket, const Request& req) {  // no other site's page speaks here
        auto origin = req.header("origin");
        return !origin || *origin == kFrontEnd || *origin == "http://" + std::string(req.header("host").value_or(""));
      })
      .on_message([&server](auto, std::string_view text, bool binary) { binary || server.broadcast("/chat", text); });
  server.get("/events", [](const Request& req, Response& res) {
    events_loop.store(req.loop().c_loop());
    res.set_header("Cache-Control", "no-cache");
    res.stream("text/event-stream", [sent = ticks.load()](tornel::Sink& out) mutable {
      char event[48];  // when nothing is new, it is asked again at the next wake
      if (long long now = ticks.load(); now != sent)
        out.write(event, tornel_sse_event(event, sizeof event, nullptr, nullptr, std::to_string(sent = now).c_str()));
    });
  });
  for (const char* path : {"/items", "/items/{id}", "/report", "/upload", "/events"})
    server.route("OPTIONS", path, [](const Request& req, Response& res) {
      res.status = 204;  // the preflight a browser sends before a cross-origin JSON POST, PUT, DELETE
      if (req.header("origin").value_or("") != kFrontEnd) return;
      res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE");
      res.set_header("Access-Control-Allow-Headers", "Content-Type");
    });

  if (!server.listen("127.0.0.1", port))
    return std::fprintf(stderr, "items: cannot listen on 127.0.0.1:%d: %s\n", port, server.error()), 1;
  std::fprintf(stderr, "items: serving http://127.0.0.1:%d/ (Ctrl-C stops)\n", port);
  // The worker counts seconds and wakes the loop, whose event streams send it.
  std::jthread counter([](std::stop_token stop) {
    std::mutex lock;
    std::unique_lock<std::mutex> hold(lock);
    std::condition_variable_any tick;
    while (!tick.wait_for(hold, stop, std::chrono::seconds(1), [&stop] { return stop.stop_requested(); }))
      if (ticks.fetch_add(1); tornel_loop* loop = events_loop.load()) tornel_loop_wake(loop);
  });
  tornel::stop_on_signals(server, {SIGINT, SIGTERM});
  return server.run() ? 0 : 1;  // every socket gets its close (1001); then the counter stops
}
