#include "bench/support/alloc_counter.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

namespace {

constexpr std::size_t MAPPED_BYTES = 4096;

std::atomic<std::uint64_t> own_count{0};
// Where the count goes: this process's own, or the file a benchmark reads. Set before main() runs, while
// the process has no other thread.
std::atomic<std::uint64_t>* counter = &own_count;

void* map_count_file(const char* path, bool truncate) {
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
  if (fd < 0) return nullptr;
  void* mapped = ::ftruncate(fd, MAPPED_BYTES) == 0
                     ? ::mmap(nullptr, MAPPED_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                     : MAP_FAILED;
  ::close(fd);
  return mapped == MAP_FAILED ? nullptr : mapped;
}

// A thread named in UNCOUNTED_THREAD_ENV is left out: in the worker, the simulated sensors' own thread.
const char* uncounted_thread = nullptr;
// A thread is named soon after it starts, so its name is looked at over its first allocations only.
constexpr int NAME_LOOKS = 64;
thread_local int name_looks_left = NAME_LOOKS;
thread_local bool uncounted = false;
thread_local std::uint64_t thread_count = 0;

void count() {
  if (uncounted_thread != nullptr && name_looks_left > 0) {
    --name_looks_left;
    char name[16] = {};
    uncounted = ::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 &&
                std::strncmp(name, uncounted_thread, sizeof name - 1) == 0;
  }
  if (!uncounted) counter->fetch_add(1, std::memory_order_relaxed);
  ++thread_count;
}

void* counted(std::size_t n) {
  count();
  return std::malloc(n == 0 ? 1 : n);
}

void* counted_aligned(std::size_t n, std::align_val_t alignment) {
  count();
  void* p = nullptr;
  return ::posix_memalign(&p, static_cast<std::size_t>(alignment), n == 0 ? 1 : n) == 0 ? p : nullptr;
}

__attribute__((constructor)) void count_into_file_when_asked() {
  const char* path = std::getenv(bench::ALLOC_COUNT_FILE_ENV.data());
  if (path == nullptr) return;
  if (void* mapped = map_count_file(path, false)) counter = static_cast<std::atomic<std::uint64_t>*>(mapped);
  uncounted_thread = std::getenv(bench::UNCOUNTED_THREAD_ENV.data());
}

}  // namespace

namespace bench {

std::uint64_t allocations() { return counter->load(std::memory_order_relaxed); }

std::uint64_t thread_allocations() { return thread_count; }

SharedAllocationCount::SharedAllocationCount(const std::string& path) : mapped_(map_count_file(path.c_str(), true)) {
  if (mapped_ == nullptr) throw std::system_error(errno, std::generic_category(), "map " + path);
}

SharedAllocationCount::~SharedAllocationCount() { ::munmap(mapped_, MAPPED_BYTES); }

std::uint64_t SharedAllocationCount::allocations() const {
  return static_cast<const std::atomic<std::uint64_t>*>(mapped_)->load(std::memory_order_relaxed);
}

}  // namespace bench

void* operator new(std::size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new(std::size_t n, std::align_val_t alignment) {
  if (void* p = counted_aligned(n, alignment)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t alignment) { return operator new(n, alignment); }
void* operator new(std::size_t n, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return counted_aligned(n, alignment);
}
void* operator new[](std::size_t n, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return counted_aligned(n, alignment);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
