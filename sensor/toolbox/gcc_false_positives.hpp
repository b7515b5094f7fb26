#pragma once
// Warnings of gcc 12 that no execution bears out, each silenced only where it is known to be false.

// At -O2 and above gcc warns of accesses out of bounds where it inlines a copy into, or a comparison of,
// a std::vector or std::string whose allocation it can see: appending a range to a short vector,
// comparing two vectors, joining strings. Its -Warray-bounds, -Wstringop-overflow, -Wstringop-overread
// and -Wrestrict are off for the one statement between SENSOR_GCC_BOUNDS_FALSE_POSITIVE_BEGIN and
// SENSOR_GCC_BOUNDS_FALSE_POSITIVE_END, and stay on elsewhere.
#if defined(__GNUC__) && !defined(__clang__)
#define SENSOR_GCC_BOUNDS_FALSE_POSITIVE_BEGIN                        \
  _Pragma("GCC diagnostic push")                                      \
  _Pragma("GCC diagnostic ignored \"-Warray-bounds\"")                \
  _Pragma("GCC diagnostic ignored \"-Wstringop-overflow\"")           \
  _Pragma("GCC diagnostic ignored \"-Wstringop-overread\"")           \
  _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define SENSOR_GCC_BOUNDS_FALSE_POSITIVE_END _Pragma("GCC diagnostic pop")
#else
#define SENSOR_GCC_BOUNDS_FALSE_POSITIVE_BEGIN
#define SENSOR_GCC_BOUNDS_FALSE_POSITIVE_END
#endif

// gcc pairs a coroutine frame's inlined allocation (::operator new inside Asio's frame operator new)
// with the frame's class operator delete, which frees through ::operator delete, and calls the two
// mismatched. It reports this at the coroutine's closing brace, which the pair below encloses.
#if defined(__GNUC__) && !defined(__clang__)
#define SENSOR_GCC_FRAME_DELETE_FALSE_POSITIVE_BEGIN \
  _Pragma("GCC diagnostic push")                     \
  _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define SENSOR_GCC_FRAME_DELETE_FALSE_POSITIVE_END _Pragma("GCC diagnostic pop")
#else
#define SENSOR_GCC_FRAME_DELETE_FALSE_POSITIVE_BEGIN
#define SENSOR_GCC_FRAME_DELETE_FALSE_POSITIVE_END
#endif
