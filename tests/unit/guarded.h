// Places bytes so that they end right before an inaccessible page: a parser
// that reads one byte too far crashes the test instead of passing silently.
#pragma once

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstring>
#include <string_view>

// Holds one private copy of the bytes. The object owns its pages and is not copyable, since two
// owners would release the same mapping twice.
class GuardedBytes {
 public:
  explicit GuardedBytes(std::string_view bytes) {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    size_t page = info.dwPageSize;
#else
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
    // Rounds the bytes up to whole pages and adds one for the guard: with 4096-byte pages, 14
    // bytes take 2 pages, and no bytes take the guard alone.
    size_t pages = (bytes.size() + page - 1) / page + 1;
    size_ = pages * page;
#ifdef _WIN32
    base_ = static_cast<char*>(VirtualAlloc(nullptr, size_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old;
    VirtualProtect(base_ + size_ - page, page, PAGE_NOACCESS, &old);
#else
    base_ = static_cast<char*>(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + size_ - page, page, PROT_NONE);
#endif
    // The last byte sits just before the guard, with no NUL after it, so callers must pass the
    // length along.
    data_ = base_ + size_ - page - bytes.size();
    memcpy(data_, bytes.data(), bytes.size());
  }
#ifdef _WIN32
  ~GuardedBytes() { VirtualFree(base_, 0, MEM_RELEASE); }
#else
  ~GuardedBytes() { munmap(base_, size_); }
#endif
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  const char* data() const { return data_; }

 private:
  // Start of the mapping, which the release needs; data_ usually points further in.
  char* base_;
  char* data_;
  size_t size_;
};
