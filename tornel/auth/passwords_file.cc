// Passwords-file editing for the tornel command. The HA1 of a line is
// MD5("user:realm:password"), the form RFC 2617 clients compute and other
// Digest tools write, so files move freely between them.
#include "tornel/auth/passwords_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tornel/auth/md5.h"
#include "tornel/platform/platform.h"

namespace tornel {

namespace {

// The longest user name a client's header can carry to the server, and the
// longest realm a line can hold.
constexpr size_t kMaxUser = 63;
// Equal to the 64 in the "%64[^:]" that set_passwords_entry reads a realm with; a longer realm
// would never match its own line there.
constexpr size_t kMaxRealm = 64;
constexpr size_t kPasswordSize = 1024;

// The stores go through volatile because the buffers are not read again, and the compiler could
// otherwise drop them.
void wipe(char* p, size_t n) {
  volatile char* v = p;
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

bool read_whole_file(const char* path, std::string* out) {
  FILE* fp = fopen(path, "rb");
  if (!fp) return errno == ENOENT;  // a new file starts empty
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out->append(buf, n);
  bool ok = !ferror(fp);
  fclose(fp);
  return ok;
}

}  // namespace

std::string set_passwords_entry(const std::string& text, const char* user, const char* realm,
                                const char* ha1, bool* added) {
  // Held without a line end, since a replaced line keeps its own ending and only an added one
  // always gets a newline.
  std::string entry = std::string(user) + ":" + realm + ":" + ha1;
  std::string out;
  *added = true;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // One past the newline, so each line carries its own ending and an untouched one is copied
    // exactly.
    size_t next = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, next - at);
    char u[65], r[65], h[65];
    // *added also means "not replaced yet": after the first match, later duplicates are copied as
    // they are. Each field must hold 1 to 64 characters; with 65 before a colon, the literal ':'
    // fails to match and the line is kept.
    if (*added && sscanf(line.c_str(), "%64[^:]:%64[^:]:%64s", u, r, h) == 3 &&
        strcmp(u, user) == 0 && strcmp(r, realm) == 0) {
      out += entry;
      out += end == std::string::npos ? "" : "\n";
      *added = false;
    } else {
      out += line;
    }
    at = next;
  }
  if (*added) {
    // Without this, adding b:r:h2 to a text ending in a:r:h1 would give the single line
    // a:r:h1b:r:h2.
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += entry + "\n";
  }
  return out;
}

const char* passwords_name_problem(const char* text, size_t max) {
  size_t len = strlen(text);
  if (len == 0) return "is empty";
  if (len > max) return "is too long";
  for (const char* p = text; *p != '\0'; ++p) {
    // Where char is signed, a UTF-8 byte such as 0xc3 would be negative, pass for less than 0x20
    // and be refused.
    unsigned char ch = static_cast<unsigned char>(*p);
    if (ch == ':' || ch == '"' || ch == '\\' || ch < 0x20 || ch == 0x7f)
      return "holds ':', '\"', '\\' or a control character";
  }
  return nullptr;
}

// The file is written only in the last step, from a complete new text, so every earlier return
// leaves it as it was.
int passwd_command(const char* file, const char* realm, const char* user) {
  if (const char* problem = passwords_name_problem(user, kMaxUser)) {
    fprintf(stderr, "tornel: the user name %s (at most %zu characters)\n", problem, kMaxUser);
    return 2;
  }
  if (const char* problem = passwords_name_problem(realm, kMaxRealm)) {
    fprintf(stderr, "tornel: the realm %s (at most %zu characters)\n", problem, kMaxRealm);
    return 2;
  }

  std::string text;
  if (!read_whole_file(file, &text)) {
    fprintf(stderr, "tornel: cannot read %s: %s\n", file, strerror(errno));
    return 1;
  }

  char password[kPasswordSize], again[kPasswordSize];
  int len = tornel::platform::read_password("New password: ", password, sizeof password);
  if (len >= 0 && tornel::platform::stdin_is_terminal()) {
    int len2 = tornel::platform::read_password("Re-type new password: ", again, sizeof again);
    // A failed second read counts as a mismatch, and its buffer is then not compared.
    if (len2 < 0 || strcmp(password, again) != 0) {
      wipe(password, sizeof password);
      wipe(again, sizeof again);
      fprintf(stderr, "tornel: the passwords do not match; nothing changed\n");
      return 1;
    }
    wipe(again, sizeof again);
  }
  if (len == -2) fprintf(stderr, "tornel: the password is too long; nothing changed\n");
  if (len == -1) fprintf(stderr, "tornel: no password given; nothing changed\n");
  if (len == 0) fprintf(stderr, "tornel: the password is empty; nothing changed\n");
  if (len <= 0) {
    wipe(password, sizeof password);
    return 1;
  }

  char ha1[kMd5HexSize];
  md5_hex(ha1, user, ":", realm, ":", password, nullptr);
  // Only the hash is needed from here on, so the password is gone before any file work can fail.
  wipe(password, sizeof password);

  bool added = false;
  std::string updated = set_passwords_entry(text, user, realm, ha1, &added);
  if (tornel::platform::replace_file(file, updated.data(), updated.size()) != 0) {
    fprintf(stderr, "tornel: cannot write %s: %s\n", file, strerror(errno));
    return 1;
  }
  if (added)
    printf("Added user %s in realm %s to %s\n", user, realm, file);
  else
    printf("Changed the password of user %s in realm %s in %s\n", user, realm, file);
  return 0;
}

}  // namespace tornel
