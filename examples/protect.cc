// A folder protected with a passwords file (HTTP Digest), beside a public
// handler. The passwords file holds 'user:realm:md5(user:realm:password)'
// lines, as `tornel --passwd` or Apache's htdigest write them.
//   protect PORT FOLDER PASSWORDS_FILE
#include <cstdio>
#include <cstdlib>

#include "tornel/tornel.h"

static int secret(UrlHandlerArg* arg) {
  return snprintf(arg->out_buf, arg->out_len,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nthe secret\n");
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: protect PORT FOLDER PASSWORDS_FILE\n");
    return 2;
  }
  tornel_setopt("document_root", argv[2]);
  tornel_setopt("auth_realm", "example");
  tornel_init(nullptr);
  tornel_protect("/private", argv[3]);
  tornel_register_url("/private/secret", secret, nullptr);
  int listener = tornel_open_port(atoi(argv[1]));
  for (;;) tornel_poll(listener, 200);
}
