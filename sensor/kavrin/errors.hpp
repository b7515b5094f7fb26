#pragma once
// Failures of the protocol object. Each type has a stable name for the log lines that print a
// failure's type next to its text.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sensor::kavrin {

class KavrinError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual std::string_view type_name() const = 0;
};

// A type name fixed at compile time, so that each failure kind is its own type.
template <std::size_t N>
struct ErrorName {
  constexpr ErrorName(const char (&text)[N]) { std::copy_n(text, N, chars); }
  char chars[N];
};

template <ErrorName Name>
class NamedError : public KavrinError {
 public:
  using KavrinError::KavrinError;
  std::string_view type_name() const override { return Name.chars; }
};

// Bytes that do not form the record or text they should.
using DecodeError = NamedError<"DecodeError">;
// A record field that does not fit its wire width.
using RangeError = NamedError<"RangeError">;
// A value of the right kind that cannot be used, such as a record too short.
using InvalidValueError = NamedError<"InvalidValueError">;
// No data where data is required (a failed write gave no reply).
using MissingDataError = NamedError<"MissingDataError">;
// A response frame that names no known response code or command.
using ProtocolError = NamedError<"ProtocolError">;
// A command whose arguments select nothing to send.
using CommandError = NamedError<"CommandError">;
// The write went out but no reply with its command byte came in time.
using ResponseTimeoutError = NamedError<"ResponseTimeoutError">;
// The link could not be set up.
// A stream switch failed.
using StreamError = NamedError<"StreamError">;
using ConnectionError = NamedError<"ConnectionError">;
// The library's connect returned without a link on every attempt.
using ConnectTimeoutError = NamedError<"ConnectTimeoutError">;
// The library's disconnect failed or exceeded its bound.
using DisconnectError = NamedError<"DisconnectError">;

// A thrower of a fresh copy of `e`, made on the thread that caught `e` and called on another. Loops
// hand each other such copies rather than the exception object: the reference count of an
// exception_ptr lives in the uninstrumented standard library, so ThreadSanitizer cannot order the
// object's release on one thread against its reads on the other. Failures of unknown type become
// std::runtime_error with the same text.
std::function<void()> failure_copier(const std::exception_ptr& e);

// Stable name of a failure's type: the kit's own names, "TimeoutError" for an expired bound,
// "BleError" for the BLE library, "CancelledError" for a cancellation.
std::string failure_type_name(const std::exception_ptr& e);
// The failure's text (empty for an expired bound).
std::string failure_text(const std::exception_ptr& e);

}  // namespace sensor::kavrin
