// Child processes on Windows: CreateProcessW with the script's socket as its
// standard input and output, a command line quoted so that each word stays
// one argument, a UTF-16 environment block, and a job object that holds the
// process and whatever it starts, so that ending it ends them all (as a
// process group does on POSIX). A process id is the server's key for the
// handles kept here until the process is released.
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tornel/platform/fault.h"
#include "tornel/platform/platform.h"
#include "tornel/platform/win32.h"

namespace tornel::platform {

namespace {

struct Child {
  HANDLE process = nullptr;
  HANDLE job = nullptr;  // null where the system refused one
};

std::mutex children_lock;
std::unordered_map<int, Child> children;
// Handles are made inheritable only for one CreateProcessW at a time, so
// that no other thread's child takes a socket meant for this one.
std::mutex spawn_lock;

// One argument as the C run-time's parser reads it back: quoted when it
// holds a blank or a quote, a quote escaped, and backslashes doubled only
// before a quote (RFC-less, but the rule every Windows program's argv
// follows).
void append_quoted(std::wstring* line, const std::wstring& arg) {
  if (!line->empty()) line->push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    *line += arg;
    return;
  }
  line->push_back(L'"');
  size_t backslashes = 0;
  for (wchar_t ch : arg) {
    if (ch == L'\\') {
      ++backslashes;
      continue;
    }
    if (ch == L'"') line->append(backslashes * 2 + 1, L'\\');
    else line->append(backslashes, L'\\');
    backslashes = 0;
    line->push_back(ch);
  }
  line->append(backslashes * 2, L'\\');
  line->push_back(L'"');
}

bool ends_with_nocase(const std::wstring& text, const wchar_t* tail) {
  size_t n = wcslen(tail);
  return text.size() >= n && _wcsicmp(text.c_str() + text.size() - n, tail) == 0;
}

// The program to start for argv[0]: a path as given, or a bare name looked
// up as the system would (the program's folder, the system folders, PATH),
// ".exe" added when it has no extension.
bool find_program(const char* name, std::wstring* out) {
  std::wstring wide;
  if (!win32::widen(name, &wide)) return false;
  for (wchar_t& ch : wide)
    if (ch == L'/') ch = L'\\';
  wchar_t found[MAX_PATH * 4];
  DWORD n = SearchPathW(nullptr, wide.c_str(), L".exe", static_cast<DWORD>(sizeof found / sizeof found[0]), found, nullptr);
  if (n == 0 || n >= sizeof found / sizeof found[0]) {
    errno = ENOENT;
    return false;
  }
  out->assign(found, n);
  return true;
}

// The command interpreter for batch files: %ComSpec%, else cmd.exe of the
// system folder.
std::wstring command_interpreter() {
  wchar_t buf[MAX_PATH * 2];
  DWORD n = GetEnvironmentVariableW(L"ComSpec", buf, static_cast<DWORD>(sizeof buf / sizeof buf[0]));
  if (n > 0 && n < sizeof buf / sizeof buf[0]) return std::wstring(buf, n);
  n = GetSystemDirectoryW(buf, MAX_PATH);
  return (n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring(L"C:\\Windows\\System32")) + L"\\cmd.exe";
}

// The UTF-16 block of a block of UTF-8 "NAME=value" texts. A child started
// without SystemRoot cannot start Winsock (nor much else), so the server's
// own is added when the block has none.
bool environment_block(const char* env_block, std::vector<wchar_t>* out) {
  bool has_root = false;
  for (const char* p = env_block; *p != '\0'; p += strlen(p) + 1) {
    std::wstring wide;
    if (!win32::widen(p, &wide)) return false;
    if (_wcsnicmp(wide.c_str(), L"SystemRoot=", 11) == 0) has_root = true;
    out->insert(out->end(), wide.begin(), wide.end());
    out->push_back(L'\0');
  }
  if (!has_root) {
    wchar_t root[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
      std::wstring entry = L"SystemRoot=" + std::wstring(root, n);
      out->insert(out->end(), entry.begin(), entry.end());
      out->push_back(L'\0');
    }
  }
  if (out->empty()) out->push_back(L'\0');
  out->push_back(L'\0');
  return true;
}

// The server's standard error for the child, inheritable: a duplicate of
// ours, or NUL when we have none. The caller closes it.
HANDLE child_error_handle() {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE dup = nullptr;
  if (err && err != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), err, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return dup;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

int spawn_process(const char* const* argv, const char* env_block, const char* dir, int stdio_fd) {
  const char* const* last = argv;
  while (last[0] && last[1]) ++last;
  if (fault_injected("spawn", *last)) return -1;

  std::wstring program, line;
  if (!find_program(argv[0], &program)) return -1;
  if (ends_with_nocase(program, L".bat") || ends_with_nocase(program, L".cmd")) {
    // A batch file runs in the command interpreter, whose own reading of
    // its command line (%, ^, & and quotes) is not the C run-time's: only a
    // path without such characters is started, quoted whole. /d: no
    // AutoRun commands; /v:off: no delayed '!' expansion; /s /c: the outer
    // quotes are taken off and the rest run as it is.
    if (argv[1] != nullptr || program.find_first_of(L"%^&\"!") != std::wstring::npos) {
      errno = EINVAL;
      return -1;
    }
    std::wstring script = program;
    program = command_interpreter();
    line = L"cmd.exe /d /v:off /s /c \"\"" + script + L"\"\"";
  } else {
    append_quoted(&line, program);
    for (const char* const* a = argv + 1; *a; ++a) {
      std::wstring wide;
      if (!win32::widen(*a, &wide)) return -1;
      append_quoted(&line, wide);
    }
  }
  std::vector<wchar_t> env;
  std::wstring wdir;
  if (!environment_block(env_block, &env) || !win32::widen(dir, &wdir)) return -1;
  for (wchar_t& ch : wdir)
    if (ch == L'/') ch = L'\\';

  HANDLE io = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(stdio_fd));
  std::lock_guard<std::mutex> one_at_a_time(spawn_lock);
  HANDLE err = child_error_handle();
  if (!SetHandleInformation(io, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
    return win32::fail_last();
  }

  // Only the two handles reach the child, whatever else of the program is
  // inheritable.
  HANDLE handles[2] = {io, err};
  DWORD n_handles = err != INVALID_HANDLE_VALUE ? 2 : 1;
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_bytes(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_bytes.data());
  bool have_attrs = InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
                    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                              n_handles * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = have_attrs ? sizeof si : sizeof si.StartupInfo;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = io;
  si.StartupInfo.hStdOutput = io;
  si.StartupInfo.hStdError = err != INVALID_HANDLE_VALUE ? err : nullptr;
  si.lpAttributeList = have_attrs ? attrs : nullptr;
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP |
                (have_attrs ? EXTENDED_STARTUPINFO_PRESENT : 0);
  BOOL ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.data(), wdir.c_str(),
                           &si.StartupInfo, &pi);
  DWORD why = GetLastError();
  if (have_attrs) DeleteProcThreadAttributeList(attrs);
  SetHandleInformation(io, HANDLE_FLAG_INHERIT, 0);
  if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
  if (!ok) {
    errno = win32::errno_of(why);
    return -1;
  }

  // The job holds the script and whatever it starts, so that
  // terminate_process ends them all; the process is put in it before it
  // runs a single instruction.
  Child child;
  child.process = pi.hProcess;
  child.job = CreateJobObjectW(nullptr, nullptr);
  if (child.job && !AssignProcessToJobObject(child.job, pi.hProcess)) {
    CloseHandle(child.job);
    child.job = nullptr;
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  int pid = static_cast<int>(pi.dwProcessId);
  try {
    std::lock_guard<std::mutex> hold(children_lock);
    children[pid] = child;
  } catch (...) {
    TerminateProcess(pi.hProcess, 1);
    if (child.job) CloseHandle(child.job);
    CloseHandle(pi.hProcess);
    errno = ENOMEM;
    return -1;
  }
  return pid;
}

bool process_ended(int pid) {
  Child child;
  {
    std::lock_guard<std::mutex> hold(children_lock);
    auto it = children.find(pid);
    if (it == children.end()) return true;
    if (WaitForSingleObject(it->second.process, 0) != WAIT_OBJECT_0) return false;
    child = it->second;
    children.erase(it);
  }
  // What the script left running goes on, as on POSIX; only the handles go.
  if (child.job) CloseHandle(child.job);
  CloseHandle(child.process);
  return true;
}

void terminate_process(int pid) {
  int saved = errno;
  std::lock_guard<std::mutex> hold(children_lock);
  auto it = children.find(pid);
  if (it != children.end()) {
    if (!it->second.job || !TerminateJobObject(it->second.job, 1)) TerminateProcess(it->second.process, 1);
  }
  errno = saved;
}

void release_process(int pid) {
  terminate_process(pid);
  Child child;
  {
    std::lock_guard<std::mutex> hold(children_lock);
    auto it = children.find(pid);
    if (it == children.end()) return;
    child = it->second;
    children.erase(it);
  }
  // The handles go at once: the system keeps an ended process's record
  // only for as long as a handle to it is open, so nothing is left behind.
  if (child.job) CloseHandle(child.job);
  CloseHandle(child.process);
}

}  // namespace tornel::platform
