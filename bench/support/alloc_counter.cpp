#include "bench/support/alloc_counter.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#ifndef BENCH_UNDER_SANITIZER
// glibc's own allocator behind its public names, which this library takes over.
extern "C" {
void* __libc_malloc(std::size_t n);
void* __libc_calloc(std::size_t count, std::size_t n);
void* __libc_realloc(void* p, std::size_t n);
void* __libc_memalign(std::size_t alignment, std::size_t n);
void* __libc_valloc(std::size_t n);
void* __libc_pvalloc(std::size_t n);
void __libc_free(void* p);
}
#endif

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
// Initial-exec: the general TLS model may look a variable up through __tls_get_addr, which may call malloc.
[[gnu::tls_model("initial-exec")]] thread_local constinit int name_looks_left = NAME_LOOKS;
[[gnu::tls_model("initial-exec")]] thread_local constinit bool uncounted = false;
[[gnu::tls_model("initial-exec")]] thread_local constinit std::uint64_t thread_count = 0;

void count() noexcept {
  if (uncounted_thread != nullptr && name_looks_left > 0) {
    --name_looks_left;
    char name[16] = {};
    uncounted = ::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 &&
                std::strncmp(name, uncounted_thread, sizeof name - 1) == 0;
  }
  if (!uncounted) counter->fetch_add(1, std::memory_order_relaxed);
  ++thread_count;
}

#ifdef BENCH_UNDER_SANITIZER
// The sanitizer's runtime owns the C allocation functions: only operator new is counted.
void* raw_malloc(std::size_t n) noexcept { return std::malloc(n); }
void* raw_memalign(std::size_t alignment, std::size_t n) noexcept {
  void* p = nullptr;
  return ::posix_memalign(&p, alignment, n) == 0 ? p : nullptr;
}
void raw_free(void* p) noexcept { std::free(p); }
#else
void* raw_malloc(std::size_t n) noexcept { return __libc_malloc(n); }
void* raw_memalign(std::size_t alignment, std::size_t n) noexcept { return __libc_memalign(alignment, n); }
// Back to where operator new took it. (gcc took a plain free() of operator new's memory, inlined into a
// caller, for a mismatched delete.)
void raw_free(void* p) noexcept { __libc_free(p); }
#endif

void* counted(std::size_t n) noexcept {
  count();
  return raw_malloc(n == 0 ? 1 : n);
}

void* counted_aligned(std::size_t n, std::align_val_t alignment) noexcept {
  count();
  return raw_memalign(static_cast<std::size_t>(alignment), n == 0 ? 1 : n);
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

#ifndef BENCH_UNDER_SANITIZER
// The C allocation functions, each counted once and served by glibc. free() stays glibc's own. Every
// other allocating function of the C library (strdup, fopen, ...) calls these.
extern "C" {

void* malloc(std::size_t n) {
  count();
  return __libc_malloc(n);
}

void* calloc(std::size_t count_of, std::size_t n) {
  count();
  return __libc_calloc(count_of, n);
}

// A resize may move the block: counted as an allocation, as is realloc(nullptr, n). A free through
// realloc(p, 0) is not.
void* realloc(void* p, std::size_t n) {
  if (p == nullptr || n != 0) count();
  return __libc_realloc(p, n);
}

void* memalign(std::size_t alignment, std::size_t n) {
  count();
  return __libc_memalign(alignment, n);
}

void* aligned_alloc(std::size_t alignment, std::size_t n) {
  count();
  return __libc_memalign(alignment, n);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  count();
  void* p = __libc_memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(std::size_t n) {
  count();
  return __libc_valloc(n);
}

void* pvalloc(std::size_t n) {
  count();
  return __libc_pvalloc(n);
}

}  // extern "C"
#endif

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
void operator delete(void* p) noexcept { raw_free(p); }
void operator delete[](void* p) noexcept { raw_free(p); }
void operator delete(void* p, std::size_t) noexcept { raw_free(p); }
void operator delete[](void* p, std::size_t) noexcept { raw_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { raw_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { raw_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { raw_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { raw_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { raw_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { raw_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { raw_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { raw_free(p); }
