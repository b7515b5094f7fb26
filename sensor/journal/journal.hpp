#pragma once
// The kit's logging facade, one per process. All operations are static and thread-safe.
//
// Lines go to the controller log (channels "biolane" and "biolane_controller"), which the application
// process and the worker share, or to a device's own log once it is open. Until the controller log
// first opens, its records wait in a start-up buffer; while a registered device's log is closed, its
// records wait in that device's ring (and also reach the controller log).

#include "sensor/toolbox/needs_cxx20.hpp"  // first

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sensor {

class BoundJournal;

class Journal {
 public:
  static constexpr int DEBUG = 10;
  static constexpr int DATA_LOG_LEVEL = 15;
  static constexpr int INFO = 20;
  static constexpr int WARNING = 30;
  static constexpr int ERROR = 40;

  static constexpr std::size_t LOG_QUEUE_MAXSIZE = 10000;
  static constexpr std::size_t STARTUP_BUFFER_CAPACITY = LOG_QUEUE_MAXSIZE;
  static constexpr std::size_t PROFILE_BUFFER_CAPACITY = 2000;
  // How long a replayed record waits for room in a log's queue before the replay gives up.
  static constexpr std::chrono::milliseconds REPLAY_PUT_TIMEOUT{1000};
  // The worker reads its DATA switch from this variable of the environment it is spawned with.
  static constexpr const char* DATA_LOG_ENV = "BIOLAEN_DATA_LOG_ENABLED";

  // ---- logging ----
  static void d(std::string_view tag, std::string_view msg, std::string_view mac = {}) {
    if (is_debug_enabled()) _emit(DEBUG, tag, msg, mac);
  }
  static void data(std::string_view tag, std::string_view msg, std::string_view mac = {}) {
    if (is_data_log_enabled()) _emit(DATA_LOG_LEVEL, tag, msg, mac);
  }
  static void i(std::string_view tag, std::string_view msg, std::string_view mac = {});
  static void w(std::string_view tag, std::string_view msg, std::string_view mac = {});
  static void e(std::string_view tag, std::string_view msg, std::string_view mac = {});
  // Logs at ERROR with the exception currently being handled (its type and what()).
  static void exception(std::string_view tag, std::string_view msg = {}, std::string_view mac = {});

  // Lazy forms: the text is built only when the switch is on, so a switched-off call costs one atomic load.
  template <std::invocable F>
  static void d(std::string_view tag, F&& make_msg, std::string_view mac = {}) {
    if (is_debug_enabled()) _emit_made(DEBUG, tag, std::forward<F>(make_msg), mac);
  }
  template <std::invocable F>
  static void data(std::string_view tag, F&& make_msg, std::string_view mac = {}) {
    if (is_data_log_enabled()) _emit_made(DATA_LOG_LEVEL, tag, std::forward<F>(make_msg), mac);
  }

  // Level by the first letter of `level` after trimming, any case: D, W, E; anything else is INFO.
  static void log(std::string_view level, std::string_view tag, std::string_view msg, std::string_view mac = {});
  // One INFO line on the controller channel only, whatever MAC the text names.
  static void controller(std::string_view tag, std::string_view msg);
  // For lines of other libraries' logs: routed to the first registered device (in registration order)
  // whose MAC occurs in `msg` in any case and with or without ":" or "-", else to the common channel.
  static void route_external(std::string_view tag, std::string_view msg, int level = INFO);
  // For lines of the libraries the kit drives (the host stack, the BLE library's back ends): a line
  // about scanning goes to the controller log only, since it names many devices; any other line is
  // routed as route_external routes it. Below INFO only while debug logging is on.
  static void bridge(int level, std::string_view tag, std::string_view msg);
  // Whether a library's line is about scanning: its tag or text holds "scan", "advertis" or
  // "discover", in any case.
  static bool _record_scan_related(std::string_view tag, std::string_view msg);

  // ":" and "-" removed, upper-cased.
  static std::string _norm_mac(std::string_view mac);
  // The registered MACs, exactly as registered, in registration order.
  static std::vector<std::string> _profiles();
  // Current local time as YYYYMMDD_HHMMSS.
  static std::string _timestamp();

  // ---- settings and the controller log ----
  // Empty `path` means the default directory, ~/Documents/biolanelog; empty `controller_log_path`
  // means a new default file name. A path holding a NUL byte is refused with an error line, as one that
  // is not a directory, cannot be made, or (while debug logging is on) holds no controller log that can be
  // opened is; a refused directory leaves the directory and the open controller log as they were.
  static void set_log_dir(std::string_view path = {}, bool enabled = true,
                          std::string_view controller_log_path = {});
  static std::string get_log_dir();
  static bool is_file_output_enabled() noexcept;
  // Switched on, (re)opens the controller log; one that cannot be opened is told and leaves the open one.
  static void set_debug_enabled(bool enabled, std::string_view controller_log_path = {});
  static bool is_debug_enabled() noexcept { return _debug_enabled.load(std::memory_order_relaxed); }
  // Kept in memory only: a worker started later gets it through DATA_LOG_ENV in its spawn environment.
  static void set_data_log_enabled(bool enabled) noexcept;
  static bool is_data_log_enabled() noexcept { return data_log_enabled_.load(std::memory_order_relaxed); }
  static std::string get_default_controller_log_path();
  static std::optional<std::string> get_controller_log_path();
  // The controller log a worker started now appends to: the open one; else, while debug logging and
  // file output are on, this run's file in the log directory, made now if need be, which this process
  // opens in turn when it opens its log there under the default name. Absent otherwise, or when it
  // cannot be made (told as an open failure is).
  static std::optional<std::string> controller_log_for_worker();
  // Closes the controller log and every device log, writing out what is queued. Also runs at exit.
  static void stop();
  // Back to how the library loaded: every log closed and what the device logs kept dropped, the settings at
  // their defaults (the log directory the default one of the current HOME), and the lines logged from now
  // on kept until a controller log opens. For a test program whose cases share one process, between cases:
  // no other thread may change the settings meanwhile.
  static void _restart();
  static std::string _sdk_version();

  // ---- device logs ----
  static void register_profile(std::string_view mac);
  // Opens the device's log at `path`, or at a default path when absent, in place of any open one; replays
  // the records kept while it was closed. The path opened, or absent when refused or failed, which leaves
  // the open log as it was; a file that failed to open, or a path refused (one holding a NUL byte), is
  // described in `failure` as "<path>: <why>", the path's control bytes escaped.
  static std::optional<std::string> enable_profile_log(std::string_view mac,
                                                       std::optional<std::string> path = std::nullopt,
                                                       std::string* failure = nullptr);
  static void disable_profile_log(std::string_view mac);
  static std::optional<std::string> get_profile_log_path(std::string_view mac);
  // Paths in the log directory. A prefix may come from a radio: it is reduced to [A-Za-z0-9._-].
  static std::string get_default_profile_log_path(std::string_view prefix = {});
  static std::string get_default_bin_path(std::string_view prefix = {});
  static BoundJournal bind(std::string_view mac);

  // The debug switch. Writing it directly (as the worker does at start) opens and closes no log.
  static inline std::atomic<bool> _debug_enabled{true};

 private:
  static void _emit(int level, std::string_view tag, std::string_view msg, std::string_view mac,
                    std::string exception = {});
  // Out of line: inlined, building the text made every caller of a lazy form set up a frame and save
  // registers before the switch was even read.
  template <std::invocable F>
  [[gnu::noinline]] static void _emit_made(int level, std::string_view tag, F&& make_msg, std::string_view mac) {
    _emit(level, tag, std::string_view(std::forward<F>(make_msg)()), mac);
  }
  static inline std::atomic<bool> data_log_enabled_{false};
};

// The journal bound to one device: every line carries its MAC.
class BoundJournal {
 public:
  explicit BoundJournal(std::string mac) : _mac(std::move(mac)) {}

  void d(std::string_view tag, std::string_view msg) const { Journal::d(tag, msg, _mac); }
  void data(std::string_view tag, std::string_view msg) const { Journal::data(tag, msg, _mac); }
  void i(std::string_view tag, std::string_view msg) const { Journal::i(tag, msg, _mac); }
  void w(std::string_view tag, std::string_view msg) const { Journal::w(tag, msg, _mac); }
  void e(std::string_view tag, std::string_view msg) const { Journal::e(tag, msg, _mac); }
  void exception(std::string_view tag, std::string_view msg = {}) const { Journal::exception(tag, msg, _mac); }

  template <std::invocable F>
  void d(std::string_view tag, F&& make_msg) const {
    Journal::d(tag, std::forward<F>(make_msg), _mac);
  }
  template <std::invocable F>
  void data(std::string_view tag, F&& make_msg) const {
    Journal::data(tag, std::forward<F>(make_msg), _mac);
  }

 private:
  std::string _mac;
};

}  // namespace sensor
