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
#include <utility>

#include "tornel/cgi/cgi_env.h"
#include "tornel/core/log.h"
#include "tornel/core/text.h"
#include "tornel/http/answer_lines.h"
#include "tornel/http/body.h"
#include "tornel/http/header_line.h"
#include "tornel/http/keep_alive.h"
#include "tornel/http/reply.h"
#include "tornel/http/request.h"
#include "tornel/platform/platform.h"

namespace pf = tornel::platform;

namespace tornel {

namespace {

// Room kept free in `local` while the script's head is held back, so that
// the status line can be put in front of it.
constexpr uint32_t kStatusLineRoom = 64;

// Room for a script path made absolute: the server's directory and a
// translated path.
constexpr size_t kFullPathSize = 4096 + kPathSize;

// A body kept in a file reaches the script's input in pieces of this size,
// read on the stack: as many per pass as the input takes.
constexpr size_t kBodyPieceSize = 16u << 10;

bool blank(char ch) { return ch == ' ' || ch == '\t'; }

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
  Snprintf(nullptr, cmd->cmdline, sizeof cmd->cmdline, "%s%s%s", cmd->words, has_interpreter ? " " : "", path);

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

int redirect(Connection* c, const char* path, char* env) {
  // The script runs in its own folder, so a path relative to ours would no
  // longer name it there.
  char full[kFullPathSize];
  if (pf::is_absolute_path(path)) {
    copy_string(full, path, sizeof full);
  } else {
    HeapText cwd(pf::current_directory());
    if (!cwd) {
      logmsg(c, kWarningLevel, "redirect: getcwd: %d", errno);
      return -1;
    }
    Snprintf(log_target(c), full, sizeof full, "%s/%s", cwd.get(), path);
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
    logmsg(c, kWarningLevel, "redirect: cannot run %s: command line too long or no interpreter", full);
    return -1;
  }
  logmsg(c, kDebugLevel, "redirect: cmdline [%s], dir [%s]", cmd.cmdline, dir);

  int pair[2];
  if (pf::make_socket_pair(pair) != 0) {
    logmsg(c, kWarningLevel, "redirect: socketpair(): %d", pf::last_error());
    return -1;
  }
  // Both ends are close-on-exec, and the process layer passes the child
  // nothing but its standard streams: the server's end never reaches it.
  int pid = pf::spawn_process(cmd.argv, env, dir, pair[1]);
  if (pid < 0) {
    logmsg(c, kWarningLevel, "redirect: CreateProcess(%s): %d", cmd.cmdline, pf::last_error());
    pf::close_if_open(&pair[0]);
    pf::close_if_open(&pair[1]);
    return -1;
  }
  // The script holds its end now; the server's copy goes at once, so that
  // the socket reports the end of the output as soon as the script and
  // whatever it started have closed theirs, without the server having to
  // look for the script's exit.
  pf::close_if_open(&pair[1]);
  c->resp.cgi_process = pid;
  return pair[0];
}

// Bytes of an environment block, its final NUL included.
static size_t env_length(const char* env) {
  const char* end = env;
  while (*end != '\0') end += strlen(end) + 1;
  return static_cast<size_t>(end - env) + 1;
}

// Starts the script with its environment (a block with room for env_size
// bytes), and the relay of its output; or the refusal for a script that
// cannot be started.
static Refusal launch_script(Connection* c, const char* path, char* env, size_t env_size) {
  // A body gathered in chunks is the script's input, whose length is known
  // only now.
  if (c->req.chunked && has_body(c->req)) put_body_length(env, env_size, c->req.content_length);
  c->resp.cgisock = redirect(c, path, env);
  if (c->resp.cgisock == -1) return Refusal(ReplyKind::kCannotRunScript);
  // The head is done with, and the body, if any, is in the request: nothing
  // in `remote` is for the script.
  c->remote.nread = c->remote.nwritten = 0;
  if (pf::set_nonblocking(c->resp.cgisock) != 0)
    logmsg(c, kWarningLevel, "start_cgi: nonblock: %s", pf::error_text(pf::last_error()));
  c->resp.cgi_body_sent = 0;
  c->resp.fill = fill_script;
  c->resp.wait_fd = c->resp.cgisock;
  c->resp.wait_write = !c->resp.cgi_input_ended;
  c->resp.release = release_script;
  return Refusal();
}

Refusal start_script(Connection* c, const char* path) {
  // A body whose end cannot be found (a coding other than chunked, or a
  // Content-Length beside the chunks) is refused whatever the method, as no
  // script could be told its length.
  if (Refusal r = body_framing_refusal(c->req)) return r;
  // The environment is made from the request head, which the body's bytes
  // may overwrite in `remote`: it is made first.
  char env[kCgiEnvSize];
  build_cgi_env(c, path, env);
  if (c->req.method == kPost && request_has_body(c->req)) {
    if (Refusal r = start_body(c, request_body_limit(c))) return r;
    // A slow client's body holds a buffer or a file but no process: the
    // script starts once the body is whole. Meanwhile its environment and
    // path are kept, the environment with room for a chunked body's length.
    Refusal refused;
    if (!take_body(c, &refused)) {
      if (refused) return refused;
      size_t env_len = env_length(env);
      c->resp.cgi_env.reset(static_cast<char*>(std::malloc(env_len + kBodyLengthRoom)));
      c->resp.cgi_path.reset(strdup(path));
      if (!c->resp.cgi_env || !c->resp.cgi_path) return Refusal(ReplyKind::kCannotRunScript);
      memcpy(c->resp.cgi_env.get(), env, env_len);
      c->resp.fill = fill_script;
      return Refusal();
    }
  }
  return launch_script(c, path, env, sizeof env);
}

// The script's standard input is the request body, gathered before the
// script started: its Content-Length bytes, forwarded as the input takes
// them, and then its end, so that a script reading to the end of its input
// is not left waiting. Nothing the client sends after the body reaches it.
// A body in a file is read a piece at a time, as the input takes it.
static void forward_body(Connection* c) {
  c->remote.nread = c->remote.nwritten = 0;
  if (c->resp.cgi_input_ended) return;
  uint32_t body = has_body(c->req) ? c->req.content_length : 0;
  char scratch[kBodyPieceSize];
  while (c->resp.cgi_body_sent < body) {
    const char* piece = nullptr;
    long offered = body_piece(c, c->resp.cgi_body_sent, &piece, scratch, sizeof scratch);
    if (offered <= 0) {
      body = c->resp.cgi_body_sent;  // the file failed: the input ends here
      break;
    }
    long sent = pf::send_some(c->resp.cgisock, piece, static_cast<size_t>(offered));
    int err = pf::last_error();
    logmsg(c, kDebugLevel, "get_cgi: sent %d out of %d [%d]", static_cast<int>(sent), static_cast<int>(offered), err);
    if (sent > 0)
      c->resp.cgi_body_sent += static_cast<uint32_t>(sent);
    else if (sent < 0 && !pf::would_block(err))
      body = c->resp.cgi_body_sent;  // the script shut its input or is gone: it takes no more
    if (sent < offered) break;
  }
  if (c->resp.cgi_body_sent == body) {
    pf::shutdown_send(c->resp.cgisock);
    c->resp.cgi_input_ended = true;
    c->resp.wait_write = false;
    drop_body(&c->req);
  }
}

Refusal fill_script(Connection* c) {
  if (c->resp.cgisock == -1) {
    // The body is still coming: the script starts once it is whole.
    Refusal refused;
    if (!take_body(c, &refused)) return refused;
    HeapText env = std::move(c->resp.cgi_env);
    HeapText path = std::move(c->resp.cgi_path);
    return launch_script(c, path.get(), env.get(), env_length(env.get()) + kBodyLengthRoom);
  }

  forward_body(c);

  if (c->resp.complete && c->resp.cgi_process != -1) pf::terminate_process(c->resp.cgi_process);

  // A script that has exited is reaped now rather than at the release.
  if (c->resp.cgi_process != -1 && pf::process_ended(c->resp.cgi_process)) c->resp.cgi_process = -1;

  bool head_sent = c->resp.cgi_head_sent;
  uint32_t room = kIoBufferSize - c->local.nread;
  // The program's lines for the head (its head hook) go there too.
  const uint32_t held_room = kStatusLineRoom + (server_of(c).head_hook ? kProgramLinesSize : 0);
  if (!head_sent) room = room > held_room ? room - held_room : 0;
  // A head that fills `local` can never be completed.
  if (room == 0) return Refusal(ReplyKind::kBadScriptHead);

  if (!reserve_local(c)) return Refusal();
  long n = pf::recv_some(c->resp.cgisock, c->local.buf + c->local.nread, room);
  int err = pf::last_error();
  Refusal refused;
  if (n > 0) {
    c->local.nread += static_cast<uint32_t>(n);
    if (!head_sent) refused = parse_cgi_head(c);
    if (!refused && c->resp.cgi_head_sent && drop_past_announced_length(c)) {
      // More than its head announced: the rest is not the client's. The
      // relay is over, and the script is ended if it still runs.
      c->resp.complete = true;
      release_source(c);
    }
  } else if (n == 0 || !pf::would_block(err)) {
    if (head_sent) {
      c->resp.complete = true;
      // The relay is over: the script is ended if it still runs, and the
      // socket goes, so that the wait no longer reports it (it would read as
      // ready for ever once the script has gone) while the rest of `local`
      // is sent.
      release_source(c);
    } else {
      refused = Refusal(ReplyKind::kScriptEndedInHead);  // what it sent is quoted
      refused.quote = c->local.buf;
      refused.quote_len = c->local.nread;
    }
  }
  logmsg(c, kDebugLevel, "%s exit, recv-ed %d out of %d [%d]", "get_cgi", static_cast<int>(n),
         static_cast<int>(room), err);
  return refused;
}

Refusal parse_cgi_head(Connection* c) {
  int n = getreqlen(c->local.buf, c->local.nread);
  // The reply replaces everything held back, and nothing of the script
  // follows it.
  if (n == -1) return Refusal(ReplyKind::kBadScriptHead);
  if (n == 0) {
    c->local.nwritten = c->local.nread;  // hold the partial head back
    return Refusal();
  }

  // What the head says of the status: the last "Status: " line's number,
  // and a "Location: " line, which makes it a redirection.
  bool has_status = false, has_location = false;
  uint32_t status = 0;
  for (const char* line = c->local.buf; !at_fields_end(line);) {
    const char* next = next_header_line(line, c->local.buf + n);
    if (ncasecmp(line, "Status: ", 8) == 0) {
      // As long as a head may be.
      char (&value)[kIoBufferSize] = scratch_of(c).cgi_head_value;
      copy_line(line + 8, value, sizeof value);
      status = header_number(value);
      has_status = true;
    } else if (ncasecmp(line, "Location: ", 10) == 0) {
      has_location = true;
    }
    line = next;
  }
  // A Status line must name a status a client can read; anything else
  // (a huge number once stood in the status line as 4294967295) is an
  // invalid head.
  if (has_status && (status < 100 || status > 599)) return Refusal(ReplyKind::kBadScriptHead);
  c->resp.status = has_location ? 302 : status == 0 ? 200 : static_cast<int>(status);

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
  add_program_lines(c);
  end_at_announced_length(c);
  return Refusal();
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
}

}  // namespace tornel
