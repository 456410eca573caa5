#include "tornel/embed/template.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tornel/core/connection.h"
#include "tornel/core/log.h"
#include "tornel/http/reply.h"
#include "tornel/http/text.h"
#include "tornel/platform/platform.h"
#include "tornel/tornel.h"

void substitute(char* text, const char* placeholder, const char* value) {
  static char out[kTemplateSize];  // one thread: one work area
  size_t out_len = 0;
  const size_t plen = strlen(placeholder), vlen = strlen(value);
  auto append = [&](const char* piece, size_t n) {
    if (out_len + n <= kTemplateSize - 1) {
      memcpy(out + out_len, piece, n);
      out_len += n;
    }
  };
  const char* src = text;
  while (*src != '\0') {
    const char* hit = strstr(src, placeholder);
    if (hit) {
      append(src, static_cast<size_t>(hit - src));
      append(value, vlen);
      src = hit + plen;
    } else {
      size_t rest = strlen(src);
      append(src, rest);
      src += rest;
    }
  }
  out[out_len] = '\0';
  memcpy(text, out, out_len + 1);
}

extern "C" int tornel_template(Connection* c, const char* header, const char* file_name, ...) {
  FILE* fp = fopen(file_name, "r");
  if (!fp) {
    logmsg(kDebugLevel, "%s: fopen(%s): %s", "tornl_template", file_name,
           tornel::platform::error_text(errno));
    return 0;
  }
  static char text[kTemplateSize];
  size_t n = fread(text, 1, kTemplateSize - 1, fp);
  if (n == 0) {
    logmsg(kDebugLevel, "%s: fread(%s): %s", "tornel_template", file_name,
           tornel::platform::error_text(errno));
    fclose(fp);
    return 0;
  }
  text[n] = '\0';

  va_list ap;
  va_start(ap, file_name);
  for (;;) {
    const char* placeholder = va_arg(ap, const char*);
    if (!placeholder) break;
    const char* value = va_arg(ap, const char*);
    if (!value) break;
    if (placeholder[0] != '\0') substitute(text, placeholder, value);
  }
  va_end(ap);

  if (!reserve_local(c)) {
    fclose(fp);
    return 0;
  }
  HeadOut out(c->local.buf, kIoBufferSize, 200, "OK");
  out.lines(header).end();
  int r = static_cast<int>(out.add(text).length());
  fclose(fp);
  return r;
}
