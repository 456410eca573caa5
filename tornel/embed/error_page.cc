#include "tornel/embed/error_page.h"

#include "tornel/core/connection.h"
#include "tornel/core/fs_cache.h"
#include "tornel/core/log.h"
#include "tornel/core/text.h"
#include "tornel/embed/respond.h"
#include "tornel/http/reply.h"

namespace tornel {

namespace {

// Asks the program's page; true when it answered with tornel_respond, whose
// response then stands in `local` as a handler's would.
bool answer_with_page(Connection* c, const Refusal& r) {
  const Server& s = server_of(c);
  // A head that could not be read leaves nothing a page could read.
  if (!s.error_page || !c->req.head_parsed) return false;
  OwnReply own = own_reply_of(c, r);
  if (own.status < 400) return false;
  // The refusal's lines, which its client needs whatever the page says.
  char lines[2 * kRefusalLineSize + 8];
  TextOut out(lines, sizeof lines);
  if (own.fixed_line[0] != '\0') out.add(own.fixed_line).add("\r\n");
  if (r.line[0] != '\0') out.add(r.line).add("\r\n");

  // The page replaces whatever was answering, as the server's reply would.
  release_source(c);
  c->resp.keep = false;
  if (!reserve_local(c)) return true;  // the connection ends: nothing can be sent
  const bool keep_alive = c->req.keep_alive;
  // Where the refusal must end the connection, the page's answer says so.
  c->req.keep_alive = own.kept;
  c->local.nread = c->local.nwritten = 0;
  c->resp.framed_length = -1;
  c->resp.refusal_lines = lines;
  UrlHandlerArg arg{public_handle(c), s.error_page_data, c->local.buf, static_cast<int>(kIoBufferSize)};
  s.error_page(&arg, static_cast<int>(own.status), own.reason);
  c->resp.refusal_lines = nullptr;
  fs_cache::note_outside_code(files_of(c));  // it may have changed files the next request reads
  if (c->resp.framed_length < 0) {
    c->req.keep_alive = keep_alive;
    logmsg(c, kDebugLevel, "error_page: %d: no answer from the page, the server's own reply goes", own.status);
    return false;
  }
  take_framed_answer(c);
  return true;
}

}  // namespace

void send_refusal(Connection* c, const Refusal& r) {
  if (!answer_with_page(c, r)) send_own_reply(c, r);
}

}  // namespace tornel
