// CGI scripts as child processes (RFC 3875): the launch, the relay of POST
// data to the script and of its output to the client, and the end of the
// script. The script speaks over one socket, its standard input and output;
// its response head is checked and given a status line, nothing else is added.
#include "tornel/cgi/cgi_process.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tornel/core/log.h"
#include "tornel/http/reply.h"
#include "tornel/http/request.h"
#include "tornel/http/text.h"
#include "tornel/platform/platform.h"

namespace pf = tornel::platform;

namespace {

// Room kept free in `local` while the script's head is held back, so that
// the status line can be put in front of it.
constexpr uint32_t kStatusLineRoom = 64;

// Room for a script path made absolute: the server's directory and a
// translated path.
constexpr size_t kFullPathSize = 4096 + kPathSize;

bool blank(char ch) { return ch == ' ' || ch == '\t'; }

// The relay is over: the script is ended if it still runs, and the socket
// goes, so that the wait no longer reports it (it would read as ready for
// ever once the script has gone) while the rest of `local` is sent.
void end_cgi(Connection* c) { release_source(c); }

}  // namespace

int make_cgi_command(const char* path, const char* first_line, CgiCommand* cmd) {
  bool has_interpreter = first_line && first_line[0] == '#' && first_line[1] == '!';
  cmd->words[0] = '\0';
  if (has_interpreter) {
    copy_string(cmd->words, first_line + 2, sizeof cmd->words);
    size_t len = strlen(cmd->words);
    while (len > 0 && strchr(" \t\r\n", cmd->words[len - 1])) cmd->words[--len] = '\0';
  }

  // A cut command line would run some other file, or the right one with a
  // wrong path: refuse it instead.
  size_t need = strlen(cmd->words) + (has_interpreter ? 1 : 0) + strlen(path);
  if (need > sizeof cmd->cmdline - 1) return -1;
  Snprintf(cmd->cmdline, sizeof cmd->cmdline, "%s%s%s", cmd->words, has_interpreter ? " " : "", path);

  if (!has_interpreter) {
    cmd->argv[0] = path;
    cmd->argv[1] = nullptr;
    return 0;
  }
  char* p = cmd->words;
  while (blank(*p)) ++p;
  if (*p == '\0') return -1;
  const char** out = cmd->argv;
  *out++ = p;
  while (*p != '\0' && !blank(*p)) ++p;
  if (*p != '\0') {
    *p++ = '\0';
    while (blank(*p)) ++p;
    if (*p != '\0') *out++ = p;
  }
  *out++ = path;
  *out = nullptr;
  return 0;
}

int redirect(Connection* c, const char* path, char* env, char** /* penv */) {
  // The script runs in its own folder, so a path relative to ours would no
  // longer name it there.
  char full[kFullPathSize];
  if (path[0] == '/') {
    copy_string(full, path, sizeof full);
  } else {
    HeapText cwd(pf::current_directory());
    if (!cwd) {
      logmsg(kWarningLevel, "redirect: getcwd: %d", errno);
      return -1;
    }
    Snprintf(full, sizeof full, "%s/%s", cwd.get(), path);
  }

  char dir[kFullPathSize];
  copy_string(dir, full, sizeof dir);
  char* slash = strrchr(dir + 1, '/');
  if (slash)
    *slash = '\0';
  else
    copy_string(dir, "/", sizeof dir);

  char first_line[kPathSize] = "";
  const char* line = nullptr;
  if (FILE* fp = fopen(full, "r")) {
    if (fgets(first_line, sizeof first_line, fp)) line = first_line;
    fclose(fp);
  }

  CgiCommand cmd;
  if (make_cgi_command(full, line, &cmd) != 0) {
    logmsg(kWarningLevel, "redirect: cannot run %s: command line too long or no interpreter", full);
    return -1;
  }
  logmsg(kDebugLevel, "redirect: cmdline [%s], dir [%s]", cmd.cmdline, dir);

  int pair[2];
  if (pf::make_socket_pair(pair) != 0) {
    logmsg(kWarningLevel, "redirect: socketpair(): %d", pf::last_error());
    return -1;
  }
  // Both ends are close-on-exec, and the process layer passes the child
  // nothing but its standard streams: the server's end never reaches it.
  int pid = pf::spawn_process(cmd.argv, env, dir, pair[1]);
  if (pid < 0) {
    logmsg(kWarningLevel, "redirect: CreateProcess(%s): %d", cmd.cmdline, pf::last_error());
    pf::close_if_open(&pair[0]);
    pf::close_if_open(&pair[1]);
    return -1;
  }
  c->resp.cgi_process = pid;
  c->resp.cgi_peer = pair[1];
  return pair[0];
}

void start_cgi(Connection* c) {
  c->remote.nwritten = static_cast<uint32_t>(c->req.reqlen);
  io_consume(&c->remote, 0);
  if (pf::set_nonblocking(c->resp.cgisock) != 0)
    logmsg(kWarningLevel, "start_cgi: nonblock: %s", pf::error_text(pf::last_error()));
  // Only a POST has a body for the script; anything else after the head is
  // dropped.
  if (c->req.method != kPost) c->remote.nread = 0;
  c->resp.io_handler = get_cgi;
  c->resp.wait_fd = c->resp.cgisock;
  c->resp.release = release_script;
}

void get_cgi(Connection* c) {
  TORNEL_ASSERT(c->resp.cgisock != -1);

  // Whatever the client sent after the head goes to the script, as it comes.
  if (c->req.method == kPost && c->remote.nread > c->remote.nwritten) {
    uint32_t offered = c->remote.nread - c->remote.nwritten;
    long sent = pf::send_some(c->resp.cgisock, c->remote.buf + c->remote.nwritten, offered);
    logmsg(kDebugLevel, "get_cgi: sent %d out of %d [%d]", static_cast<int>(sent), static_cast<int>(offered),
           pf::last_error());
    if (sent > 0) io_consume(&c->remote, static_cast<uint32_t>(sent));
  }

  if (c->local.done && c->resp.cgi_process != -1) pf::terminate_process(c->resp.cgi_process);

  // The server's copy of the script's end goes with the script, so that the
  // socket reports the end of the output once the script's copy is gone too.
  if (c->resp.cgi_process != -1 && pf::process_ended(c->resp.cgi_process)) {
    c->resp.cgi_process = -1;
    pf::close_if_open(&c->resp.cgi_peer);
  }

  bool head_sent = c->resp.cgi_head_sent;
  uint32_t room = kIoBufferSize - c->local.nread;
  if (!head_sent) room = room > kStatusLineRoom ? room - kStatusLineRoom : 0;
  if (room == 0) {
    // A head that fills `local` can never be completed.
    senderr(c, 500, "CGI Error", "", "Script sent invalid headers");
    end_cgi(c);
    return;
  }

  long n = pf::recv_some(c->resp.cgisock, c->local.buf + c->local.nread, room);
  int err = pf::last_error();
  if (n > 0) {
    c->local.nread += static_cast<uint32_t>(n);
    if (!head_sent) parse_cgi_head(c);
  } else if (n == 0 || !pf::would_block(err)) {
    c->local.done += 1;
    if (!head_sent)
      senderr(c, 500, "CGI Error", "", "Bad headers sent:\n\"%.*s\"\n", static_cast<int>(c->local.nread),
              c->local.buf);
    end_cgi(c);
  }
  logmsg(kDebugLevel, "%s exit, recv-ed %d out of %d [%d]", "get_cgi", static_cast<int>(n),
         static_cast<int>(room), err);
}

void parse_cgi_head(Connection* c) {
  int n = getreqlen(c->local.buf, c->local.nread);
  if (n == -1) {
    // The reply replaces everything held back, and nothing of the script
    // follows it.
    senderr(c, 500, "CGI Error", "", "Script sent invalid headers");
    end_cgi(c);
    return;
  }
  if (n == 0) {
    c->local.nwritten = c->local.nread;  // hold the partial head back
    return;
  }

  parse_headers(c, c->local.buf);
  if (c->resp.location) c->resp.status = 302;
  if (c->resp.status == 0) c->resp.status = 200;

  // The status line goes in front of the held-back output in `local` itself
  // (room was kept for it), so it reaches the client whole and first.
  char line[64];
  int len = static_cast<int>(HeadOut(line, sizeof line, static_cast<unsigned>(c->resp.status), "OK").length());
  TORNEL_ASSERT(c->local.nread + static_cast<uint32_t>(len) <= kIoBufferSize);
  memmove(c->local.buf + len, c->local.buf, c->local.nread);
  memcpy(c->local.buf, line, static_cast<size_t>(len));
  c->local.nread += static_cast<uint32_t>(len);
  c->resp.header_length = static_cast<uint32_t>(len + n);
  c->resp.cgi_head_sent = true;
  c->local.nwritten = 0;
}

void release_script(Connection* c) {
  release_cgi(c);
  pf::close_if_open(&c->resp.cgisock);
}

void release_cgi(Connection* c) {
  if (c->resp.cgi_process != -1) {
    pf::release_process(c->resp.cgi_process);
    c->resp.cgi_process = -1;
  }
  pf::close_if_open(&c->resp.cgi_peer);
}
