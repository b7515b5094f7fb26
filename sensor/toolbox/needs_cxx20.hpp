#pragma once
// Included first by each public header: without C++20 an application would only see errors from deep
// inside Asio and the standard library.

#if __cplusplus < 202002L
#error "the biolane kit needs C++20: compile with -std=c++20"
#endif
