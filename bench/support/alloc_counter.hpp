#pragma once
// Counts the allocations of the process this library is part of: every operator new and every C allocation
// function (malloc, calloc, realloc, memalign, aligned_alloc, posix_memalign, valloc, pvalloc), each served
// by glibc's allocator; under a sanitizer, whose runtime owns the C functions, operator new only. Linked
// into a benchmark it counts there; preloaded into a process the benchmark starts (LD_PRELOAD), with
// ALLOC_COUNT_FILE_ENV naming a file, it counts into that file, which the benchmark maps and reads, and
// leaves out the allocations of the thread that UNCOUNTED_THREAD_ENV names, if any.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BENCH_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BENCH_UNDER_SANITIZER 1
#endif
#endif

namespace bench {

// Whether the C allocation functions are counted in this build: not under a sanitizer, whose runtime owns them.
#ifdef BENCH_UNDER_SANITIZER
inline constexpr bool C_ALLOCATIONS_COUNTED = false;
#else
inline constexpr bool C_ALLOCATIONS_COUNTED = true;
#endif

inline constexpr std::string_view ALLOC_COUNT_FILE_ENV = "BENCH_ALLOC_COUNT_FILE";
inline constexpr std::string_view UNCOUNTED_THREAD_ENV = "BENCH_ALLOC_UNCOUNTED_THREAD";

// Allocations of this process so far.
std::uint64_t allocations();
// Allocations of the calling thread so far.
std::uint64_t thread_allocations();

// Another process's count, kept in a file that its preloaded copy of this library maps.
class SharedAllocationCount {
 public:
  // Makes the file (a zero count) and maps it. Throws std::system_error.
  explicit SharedAllocationCount(const std::string& path);
  ~SharedAllocationCount();
  SharedAllocationCount(const SharedAllocationCount&) = delete;
  SharedAllocationCount& operator=(const SharedAllocationCount&) = delete;

  std::uint64_t allocations() const;

 private:
  void* mapped_;
};

}  // namespace bench
