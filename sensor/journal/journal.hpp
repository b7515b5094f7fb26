#pragma once
// The kit's logging facade, one per process. All operations are static and thread-safe.

#include <concepts>
#include <string>
#include <string_view>

namespace sensor {

class Journal {
 public:
  static constexpr int DEBUG = 10;
  static constexpr int DATA_LOG_LEVEL = 15;
  static constexpr int INFO = 20;
  static constexpr int WARNING = 30;
  static constexpr int ERROR = 40;

  static void d(std::string_view tag, std::string_view msg, std::string_view mac = {});
  static void data(std::string_view tag, std::string_view msg, std::string_view mac = {});
  static void i(std::string_view tag, std::string_view msg, std::string_view mac = {});
  static void w(std::string_view tag, std::string_view msg, std::string_view mac = {});
  static void e(std::string_view tag, std::string_view msg, std::string_view mac = {});
  // Logs at ERROR with the exception currently being handled (its type and what()).
  static void exception(std::string_view tag, std::string_view msg = {}, std::string_view mac = {});

  // Lazy forms: the text is built only when the switch is on, so a switched-off call costs one atomic load.
  template <std::invocable F>
  static void d(std::string_view tag, F&& make_msg, std::string_view mac = {}) {
    if (debug_enabled()) d(tag, std::string_view(std::forward<F>(make_msg)()), mac);
  }
  template <std::invocable F>
  static void data(std::string_view tag, F&& make_msg, std::string_view mac = {}) {
    if (data_log_enabled()) data(tag, std::string_view(std::forward<F>(make_msg)()), mac);
  }

  static bool debug_enabled() noexcept;
  static bool data_log_enabled() noexcept;
};

}  // namespace sensor
