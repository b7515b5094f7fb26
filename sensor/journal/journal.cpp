/*
 * Turns logging calls into records and picks the log that gets them. The level methods meet in
 * _emit, which sends a line to the open log of the device its MAC names, or else to the common
 * logger, keeping a copy in the device's buffer if that device is registered. Lines from other
 * libraries enter through bridge, which splits off scan chatter for the controller channel and has
 * route_external look for a registered MAC in the rest. The shared state is built at load time
 * with the start-up buffer attached to both common loggers, and exit closes the logs through
 * Journal::stop.
 */
#include "sensor/journal/journal.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include <fmt/format.h>

#include "sensor/journal/journal_state.hpp"

namespace sensor {
namespace {

std::string message_text(std::string_view tag, std::string_view msg) {
  std::string text;
  // The 3 covers the brackets and the space: tag "BLE" with message "up" gives "[BLE] up", 3 + 2 +
  // 3 = 8 characters.
  text.reserve(tag.size() + msg.size() + 3);
  text += '[';
  text += tag;
  text += "] ";
  text += msg;
  return text;
}

std::string demangled(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // A name that cannot be demangled is used as it is. The demangler allocates its result with
  // malloc, hence the free below, which accepts null.
  std::string result = status == 0 && readable != nullptr ? readable : name;
  std::free(readable);
  return result;
}

// "<type>: <what()>" of the exception being handled, or empty outside a catch block.
std::string current_exception_text() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return {};
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::string text = type != nullptr ? demangled(type->name()) : "unknown exception";
  // Rethrowing is the way to reach what() from an exception_ptr. An exception not derived from
  // std::exception adds nothing, leaving the type name alone.
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    text += ": ";
    text += e.what();
  } catch (...) {
  }
  return text;
}

}  // namespace

JournalState::JournalState() : log_dir(default_log_dir()) {
  logger.attach(&startup);
  controller_logger.attach(&startup);
}

JournalState& journal_state() {
  static JournalState* state = [] {
    // Never deleted, so code that logs during static destruction, even after the exit handler ran,
    // still finds a live state.
    auto* made = new JournalState;
    std::atexit([] { Journal::stop(); });
    return made;
  }();
  return *state;
}

namespace {
// The start-up buffer and the exit handler exist from the moment the library loads.
[[maybe_unused]] const bool loaded_at_start = (journal_state(), true);
}  // namespace

void Journal::_emit(int level, std::string_view tag, std::string_view msg, std::string_view mac,
                    std::string exception) {
  JournalState& state = journal_state();
  std::string text = message_text(tag, msg);
  if (ProfileLogState* device = mac.empty() ? nullptr : find_profile(mac)) {
    // Held across both the handler test and the log call, so that a thread changing the handler
    // under this lock cannot slip in between them.
    std::unique_lock lock(device->route);
    if (device->handler) {
      device->logger.log(level, std::move(text), std::move(exception));
      return;
    }
    lock.unlock();
    // Text and exception are copied, not moved, because the common logger below still needs them.
    // The lock is released first, as the push does not use the handler.
    device->buffer.push(LogRecord{std::chrono::system_clock::now(), level, device->logger.name(), text, exception});
  }
  state.logger.log(level, std::move(text), std::move(exception));
}

void Journal::i(std::string_view tag, std::string_view msg, std::string_view mac) { _emit(INFO, tag, msg, mac); }
void Journal::w(std::string_view tag, std::string_view msg, std::string_view mac) { _emit(WARNING, tag, msg, mac); }
void Journal::e(std::string_view tag, std::string_view msg, std::string_view mac) { _emit(ERROR, tag, msg, mac); }

void Journal::exception(std::string_view tag, std::string_view msg, std::string_view mac) {
  _emit(ERROR, tag, msg, mac, current_exception_text());
}

void Journal::log(std::string_view level, std::string_view tag, std::string_view msg, std::string_view mac) {
  const auto first = level.find_first_not_of(" \t\n\r\f\v");
  // Only the first letter counts: " warning" gives W, while "critical" and a blank level fall to
  // INFO. The cast to unsigned char matters because toupper is undefined for negative values.
  const char letter = first == std::string_view::npos ? 'I' : static_cast<char>(std::toupper(static_cast<unsigned char>(level[first])));
  switch (letter) {
    case 'D': d(tag, msg, mac); break;
    case 'W': w(tag, msg, mac); break;
    case 'E': e(tag, msg, mac); break;
    default: i(tag, msg, mac);
  }
}

void Journal::controller(std::string_view tag, std::string_view msg) {
  journal_state().controller_logger.log(INFO, message_text(tag, msg));
}

void Journal::route_external(std::string_view tag, std::string_view msg, int level) {
  const std::string haystack = _norm_mac(msg);
  std::string matched;
  for (const ProfileLogState* device : all_profiles()) {
    const std::string needle = _norm_mac(device->mac);
    // Both sides are normalised, so "aa-bb-cc" in a message matches a device registered as
    // "AA:BB:CC". An empty needle is skipped since it would be found in every message.
    if (!needle.empty() && haystack.find(needle) != std::string::npos) {
      matched = device->mac;
      break;
    }
  }
  _emit(level, tag, msg, matched);
}

bool Journal::_record_scan_related(std::string_view tag, std::string_view msg) {
  // Searched in place: with debug logging on, a host stack bridges a line per advertisement.
  const auto holds = [](std::string_view text, std::string_view lower_word) {
    // Only the text's character is lowered, so the search words must be given in lower case.
    const auto same = [](char c, char w) { return std::tolower(static_cast<unsigned char>(c)) == w; };
    return !std::ranges::search(text, lower_word, same).empty();
  };
  // Stems rather than whole words: "advertis" catches both "advertising" and "advertisement".
  constexpr std::array<std::string_view, 3> kScanWords{"scan", "advertis", "discover"};
  return std::ranges::any_of(kScanWords,
                             [&](std::string_view word) { return holds(tag, word) || holds(msg, word); });
}

void Journal::bridge(int level, std::string_view tag, std::string_view msg) {
  // Tested first so that dropped lines cost no text search. A scan line that passes is logged at
  // INFO whatever its own level, as controller takes none.
  if (level < INFO && !is_debug_enabled()) return;
  if (_record_scan_related(tag, msg)) return controller(tag, msg);
  route_external(tag, msg, level);
}

std::string Journal::_norm_mac(std::string_view mac) {
  std::string out;
  out.reserve(mac.size());
  for (const char c : mac) {
    if (c != ':' && c != '-') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string Journal::_timestamp() { return file_timestamp(std::chrono::system_clock::now()); }

}  // namespace sensor
