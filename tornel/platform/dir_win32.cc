// Directory enumeration on Windows: FindFirstFileExW and FindNextFileW over
// every entry ("folder\*"), with the wildcard of the last path component
// matched here as fnmatch matches it on POSIX, so that both systems list
// the same names for one pattern (FindFirstFileW's own matching also takes
// an entry whose 8.3 short name matches). The status of an entry is looked
// up by its folder's path and its own name, as the enumeration gave it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "tornel/platform/fault.h"
#include "tornel/platform/platform.h"
#include "tornel/platform/win32.h"

namespace tornel::platform {

namespace {

struct Enumeration {
  HANDLE find = INVALID_HANDLE_VALUE;  // INVALID_HANDLE_VALUE: the slot is free
  std::string wildcard;                // matched against each name
  std::wstring folder;                 // the folder's system path, '\' ended
  WIN32_FIND_DATAW pending{};          // read and not yet delivered
  bool has_pending = false;
};

Enumeration* lookup(intptr_t handle) {
  auto* e = handle == -1 ? nullptr : reinterpret_cast<Enumeration*>(handle);
  return e && e->find != INVALID_HANDLE_VALUE ? e : nullptr;
}

// fnmatch(pattern, name, 0): '*' and '?' match any characters (bytes of
// UTF-8), '[...]' a set ('!' or '^' first negates, a-z a range), '\' takes
// the next character as it is.
bool match(const char* p, const char* n) {
  for (; *p; ++p, ++n) {
    switch (*p) {
      case '*': {
        while (p[1] == '*') ++p;
        if (p[1] == '\0') return true;
        for (const char* rest = n; *rest; ++rest)
          if (match(p + 1, rest)) return true;
        return match(p + 1, n + strlen(n));
      }
      case '?':
        if (*n == '\0') return false;
        break;
      case '[': {
        if (*n == '\0') return false;
        const char* q = p + 1;
        bool negate = *q == '!' || *q == '^';
        if (negate) ++q;
        bool found = false;
        bool first = true;
        for (; *q && (first || *q != ']'); ++q, first = false) {
          char lo = *q, hi = *q;
          if (q[1] == '-' && q[2] && q[2] != ']') {
            hi = q[2];
            q += 2;
          }
          if (static_cast<unsigned char>(*n) >= static_cast<unsigned char>(lo) &&
              static_cast<unsigned char>(*n) <= static_cast<unsigned char>(hi))
            found = true;
        }
        if (*q != ']') {  // no closing bracket: a plain '['
          if (*n != '[') return false;
          break;
        }
        if (found == negate) return false;
        p = q;
        break;
      }
      case '\\':
        if (p[1]) ++p;
        [[fallthrough]];
      default:
        if (*p != *n) return false;
    }
  }
  return *n == '\0';
}

// The next name that matches, or -1: errno ENOENT at the end, else why the
// system stopped.
int next_match(Enumeration* e, FindData* data) {
  for (;;) {
    if (!e->has_pending) {
      if (!FindNextFileW(e->find, &e->pending)) {
        if (GetLastError() == ERROR_NO_MORE_FILES) {
          errno = ENOENT;
          return -1;
        }
        return win32::fail_last();
      }
    }
    e->has_pending = false;
    std::string name = win32::narrow(e->pending.cFileName, wcslen(e->pending.cFileName));
    if (name.empty() || name.size() >= sizeof data->name) continue;
    if (!match(e->wildcard.c_str(), name.c_str())) continue;
    memcpy(data->name, name.c_str(), name.size() + 1);
    return 0;
  }
}

void release(Enumeration* e) {
  int saved = errno;
  FindClose(e->find);
  errno = saved;
  e->find = INVALID_HANDLE_VALUE;
  e->wildcard.clear();
}

// The system path of name within the enumeration's folder; false for a
// name that is not one entry's (a '/', '\' or ':' in it).
bool entry_path(const Enumeration* e, const char* name, std::wstring* out) {
  if (name[0] == '\0' || strpbrk(name, "/\\:")) {
    errno = ENOENT;
    return false;
  }
  std::wstring wide;
  if (!win32::widen(name, &wide)) return false;
  *out = e->folder + wide;
  return true;
}

}  // namespace

intptr_t find_first(const char* pattern, FindData* data) {
  if (fault_injected("find_first", pattern)) return -1;
  const char* slash = strrchr(pattern, '/');
  const char* back = strrchr(pattern, '\\');
  if (back && (!slash || back > slash)) slash = back;
  std::string folder = slash ? std::string(pattern, static_cast<size_t>(slash - pattern)) : ".";
  if (folder.empty()) folder = "/";
  const char* wildcard = slash ? slash + 1 : pattern;

  std::unique_ptr<Enumeration> e;
  try {
    e = std::make_unique<Enumeration>();
    e->wildcard = wildcard;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  if (!win32::checked_path(folder.c_str(), &e->folder)) return -1;
  if (e->folder.empty() || e->folder.back() != L'\\') e->folder += L'\\';
  std::wstring all = e->folder + L"*";
  e->find = FindFirstFileExW(all.c_str(), FindExInfoBasic, &e->pending, FindExSearchNameMatch, nullptr,
                             FIND_FIRST_EX_LARGE_FETCH);
  if (e->find == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // A path that is a file, not a folder, is ENOTDIR as on POSIX.
    errno = err == ERROR_DIRECTORY || err == ERROR_INVALID_NAME ? ENOTDIR : win32::errno_of(err);
    return -1;
  }
  e->has_pending = true;
  if (next_match(e.get(), data) != 0) {
    release(e.get());
    return -1;
  }
  return reinterpret_cast<intptr_t>(e.release());
}

int find_next(intptr_t handle, FindData* data) {
  if (fault_injected("find_next", "")) return -1;
  Enumeration* e = lookup(handle);
  if (!e) {
    errno = EBADF;
    return -1;
  }
  return next_match(e, data);
}

int find_status(intptr_t handle, const char* name, FileInfo* info) {
  EntryKind kind;
  return find_status_entry(handle, name, info, &kind);
}

int find_status_entry(intptr_t handle, const char* name, FileInfo* info, EntryKind* kind) {
  *kind = EntryKind::kNone;
  Enumeration* e = lookup(handle);
  if (!e) {
    errno = EBADF;
    return -1;
  }
  std::wstring path;
  if (!entry_path(e, name, &path)) return -1;
  return win32::status_of(path, info, kind);
}

int find_close(intptr_t handle) {
  Enumeration* e = lookup(handle);
  if (!e) {
    errno = EBADF;
    return -1;
  }
  release(e);
  std::unique_ptr<Enumeration> gone(e);
  return 0;
}

char* current_directory() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return nullptr;
  std::wstring dir(n, L'\0');
  DWORD got = GetCurrentDirectoryW(n, dir.data());
  if (got == 0 || got >= n) return nullptr;
  dir.resize(got);
  std::string text = win32::narrow(dir);
  for (char& ch : text)
    if (ch == '\\') ch = '/';
  // A drive's root keeps its separator ("C:/"); no other folder ends in one.
  if (text.size() > 3 && text.back() == '/') text.pop_back();
  char* out = static_cast<char*>(malloc(text.size() + 1));
  if (out) memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

}  // namespace tornel::platform
