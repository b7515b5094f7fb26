#pragma once
// gcc 12 (-O2 and above) warns of accesses out of bounds that no execution makes where it inlines a
// copy into, or a comparison of, a std::vector or std::string whose allocation it can see: appending a
// range to a short vector, comparing two vectors, joining strings. Its -Warray-bounds,
// -Wstringop-overflow, -Wstringop-overread and -Wrestrict are off for the one statement between
// SENSOR_GCC_BOUNDS_FALSE_POSITIVE_BEGIN and SENSOR_GCC_BOUNDS_FALSE_POSITIVE_END, and stay on elsewhere.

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
