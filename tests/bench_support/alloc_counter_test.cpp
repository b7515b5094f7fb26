// The benchmarks' allocation counter sees every way to allocate: one that it misses would let an
// allocation on a data path pass its benchmark unseen.

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "bench/support/alloc_counter.hpp"

namespace {

// Where each allocation goes before it is freed, so that the compiler cannot drop the pair.
void* volatile kept = nullptr;

constexpr std::align_val_t ALIGNED{64};

struct Allocation {
  const char* name;
  void (*allocate_and_free)();
  int c_calls;    // allocations by C functions: counted only where the counter takes them over
  int new_calls;  // allocations by operator new: counted in every build
};

const Allocation ALLOCATIONS[] = {
    {"malloc", [] { kept = std::malloc(16); std::free(kept); }, 1, 0},
    {"calloc", [] { kept = std::calloc(2, 16); std::free(kept); }, 1, 0},
    {"realloc of nothing", [] { kept = std::realloc(nullptr, 16); std::free(kept); }, 1, 0},
    {"realloc growing a block", [] { kept = std::realloc(std::malloc(16), 1 << 16); std::free(kept); }, 2, 0},
    // Frees the block: only its malloc is counted.
    {"realloc to nothing", [] { kept = std::realloc(std::malloc(16), 0); std::free(kept); }, 1, 0},
    {"memalign", [] { kept = ::memalign(64, 16); std::free(kept); }, 1, 0},
    {"aligned_alloc", [] { kept = std::aligned_alloc(64, 64); std::free(kept); }, 1, 0},
    {"posix_memalign",
     [] {
       void* p = nullptr;
       ASSERT_EQ(::posix_memalign(&p, 64, 16), 0);
       kept = p;
       std::free(kept);
     },
     1, 0},
    {"valloc", [] { kept = ::valloc(16); std::free(kept); }, 1, 0},
    {"pvalloc", [] { kept = ::pvalloc(16); std::free(kept); }, 1, 0},
    {"new", [] { kept = ::operator new(16); ::operator delete(kept); }, 0, 1},
    {"new[]", [] { kept = ::operator new[](16); ::operator delete[](kept); }, 0, 1},
    {"new nothrow", [] { kept = ::operator new(16, std::nothrow); ::operator delete(kept); }, 0, 1},
    {"new[] nothrow", [] { kept = ::operator new[](16, std::nothrow); ::operator delete[](kept); }, 0, 1},
    {"new aligned", [] { kept = ::operator new(16, ALIGNED); ::operator delete(kept, ALIGNED); }, 0, 1},
    {"new[] aligned", [] { kept = ::operator new[](16, ALIGNED); ::operator delete[](kept, ALIGNED); }, 0, 1},
    {"new aligned nothrow",
     [] { kept = ::operator new(16, ALIGNED, std::nothrow); ::operator delete(kept, ALIGNED); }, 0, 1},
    {"new[] aligned nothrow",
     [] { kept = ::operator new[](16, ALIGNED, std::nothrow); ::operator delete[](kept, ALIGNED); }, 0, 1},
};

TEST(AllocCounter, CountsACallOfEachAllocationFunction) {
  for (const auto& allocation : ALLOCATIONS) {
    SCOPED_TRACE(allocation.name);
    const std::uint64_t before = bench::allocations();
    const std::uint64_t thread_before = bench::thread_allocations();
    allocation.allocate_and_free();
    const std::uint64_t counted = bench::allocations() - before;
    const std::uint64_t thread_counted = bench::thread_allocations() - thread_before;
    const std::uint64_t expected = allocation.new_calls + (bench::C_ALLOCATIONS_COUNTED ? allocation.c_calls : 0);
    EXPECT_EQ(counted, expected);
    EXPECT_EQ(thread_counted, expected);
  }
}

}  // namespace
