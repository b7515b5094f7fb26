// The controller log, the start-up buffer and the log settings.

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "sensor/journal/journal_state.hpp"
#include "sensor/toolbox/path_text.hpp"
#include "sensor/toolbox/written_file.hpp"

#ifndef SENSOR_KIT_VERSION
#define SENSOR_KIT_VERSION ""
#endif

namespace sensor {
namespace fs = std::filesystem;

namespace {

std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  passwd entry{};
  passwd* found = nullptr;
  char text[4096];
  if (getpwuid_r(getuid(), &entry, text, sizeof text, &found) == 0 && found != nullptr) return found->pw_dir;
  return fs::current_path().string();
}

// Moves the records kept since load into the controller log, once per process. Holds state.control.
void replay_startup_buffer(JournalState& state) {
  if (state.startup_replayed) return;
  state.startup_replayed = true;
  StartupBuffer& startup = state.startup;
  startup.active.store(false, std::memory_order_release);
  if (startup.ring.size() >= startup.ring.capacity()) {
    // A buffer just full dropped none: it is told to have overflowed all the same.
    std::string text = "SDK startup log buffer overflowed, earliest logs were dropped";
    if (const std::size_t dropped = startup.ring.take_dropped()) text += ": " + log_lines_text(dropped);
    // Replayed ahead of the buffered lines it speaks of; the normal lane would write it after them.
    state.common_handler->replay_for(
        LogRecord{std::chrono::system_clock::now(), Journal::WARNING, state.logger.name(), std::move(text), {}},
        Journal::REPLAY_PUT_TIMEOUT);
  }
  while (auto record = startup.ring.pop_oldest()) {
    if (!state.common_handler->replay_for(std::move(*record), Journal::REPLAY_PUT_TIMEOUT)) {
      startup.ring.clear();
      break;
    }
  }
  state.logger.detach(&startup);
  state.controller_logger.detach(&startup);
}

// The controller log's default name in `dir`, of this second.
std::string default_log_name(const std::string& dir) {
  return (fs::path(dir) / ("device_hub_log_" + Journal::_timestamp() + ".txt")).string();
}

void report_open_failure(JournalState& state, std::string_view path, std::string_view why) {
  const std::string failure = "Failed to create controller log file " + printable_text(path) + ": " + std::string(why);
  state.logger.log(Journal::WARNING, failure);
  report_on_stderr(failure);
}

// Detaches the file from both channels before draining it, so nothing logged meanwhile is stranded.
void close_common_log(JournalState& state) {
  if (std::unique_ptr<LogFile> file = std::move(state.common_handler)) {
    state.logger.detach(file.get());
    state.controller_logger.detach(file.get());
    file->close();
  }
  state.common_log_path.reset();
}

// This run's controller log in `dir`: the file this process made there before, else a new one under the
// default name of this second, or under another when that one exists (another application of this user
// started in the same second, or anyone else, put it there). Holds state.control.
std::pair<std::string, UniqueFd> own_default_log(JournalState& state, const std::string& dir) {
  const fs::path base = default_log_name(dir);
  ensure_dir(dir);
  if (const auto own = state.own_default_logs.find(dir); own != state.own_default_logs.end())
    return {own->second, open_for_append(own->second, true)};
  // The worker appends to this file too: every line goes to its end.
  auto [created, fd] = create_exclusive(base.parent_path(), base.filename().string(), WRITTEN_FILE_MODE, O_APPEND);
  state.own_default_logs.emplace(dir, created.string());
  return {created.string(), std::move(fd)};
}

// A controller log file opened, or the one that could not be and why.
struct OpenedLog {
  std::string path;
  std::unique_ptr<LogFile> file;  // absent when it could not be opened
  std::string failure;
};

// Opens `requested`, or this run's file in `dir` when it is empty. Holds state.control.
OpenedLog open_log_file(JournalState& state, const std::string& dir, std::string_view requested) {
  OpenedLog opened{requested.empty() ? default_log_name(dir) : std::string(requested), nullptr, {}};
  if (const auto why = path_text_refusal(opened.path)) {
    opened.failure = *why;
    return opened;
  }
  try {
    if (requested.empty()) {
      auto [own, fd] = own_default_log(state, dir);
      opened.path = std::move(own);
      opened.file = std::make_unique<LogFile>(opened.path, std::move(fd), Journal::LOG_QUEUE_MAXSIZE);
    } else {
      ensure_dir(fs::path(opened.path).parent_path().string());
      opened.file = std::make_unique<LogFile>(opened.path, Journal::LOG_QUEUE_MAXSIZE);
    }
  } catch (const std::exception& e) {
    opened.failure = e.what();
  }
  return opened;
}

// The opened file becomes the controller log in place of the one open. Holds state.control.
void install_common_log(JournalState& state, OpenedLog opened) {
  close_common_log(state);
  state.common_handler = std::move(opened.file);
  state.common_log_path = std::move(opened.path);
  state.logger.attach(state.common_handler.get());
  state.controller_logger.attach(state.common_handler.get());
  replay_startup_buffer(state);
  state.logger.log(Journal::INFO, "biolane version: " + Journal::_sdk_version());
}

// Why the directory `path` cannot be made, or nothing once it is there.
std::optional<std::string> make_dir(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  std::error_code ignored;
  if (!ec || fs::is_directory(path, ignored)) return std::nullopt;
  return ec.message();
}

std::string absolute_dir(std::string_view path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(path), ec).lexically_normal();
  if (!absolute.has_filename() && absolute != absolute.root_path()) absolute = absolute.parent_path();
  return absolute.string();
}

}  // namespace

std::string default_log_dir() { return (fs::path(home_dir()) / "Documents" / "biolanelog").string(); }

void ensure_dir(const std::string& path) {
  if (path.empty()) return;
  std::error_code ignored;
  fs::create_directories(path, ignored);
}

void Journal::set_log_dir(std::string_view path, bool enabled, std::string_view controller_log_path) {
  JournalState& state = journal_state();
  std::lock_guard control(state.control);
  state.file_output_enabled.store(enabled);
  if (!enabled) {
    close_common_log(state);
    return;
  }
  // A directory refused leaves the directory and the open controller log as they were.
  const auto reject = [&](std::string_view why, std::string_view shown) {
    state.logger.log(ERROR, "[Journal] set_log_dir rejected, " + std::string(why) + ": " + printable_text(shown));
  };
  std::string dir;
  if (!path.empty()) {
    if (const auto why = path_text_refusal(path)) return reject(*why, path);
    std::error_code ec;
    const fs::file_status status = fs::status(fs::path(path), ec);
    if (fs::exists(status) && !fs::is_directory(status)) return reject("not a directory", path);
    if (const auto why = make_dir(std::string(path))) return reject("the directory cannot be made (" + *why + ")", path);
    dir = absolute_dir(path);
  } else {
    dir = default_log_dir();
  }
  std::optional<OpenedLog> opened;
  if (is_debug_enabled()) {
    opened = open_log_file(state, dir, controller_log_path);
    if (!opened->file) {
      return reject("no controller log opens there (" + printable_text(opened->path) + ": " + opened->failure + ")",
                    path.empty() ? std::string_view(dir) : path);
    }
  }
  {
    std::lock_guard lock(state.log_dir_mutex);
    state.log_dir = std::move(dir);
  }
  if (opened) install_common_log(state, std::move(*opened));
}

std::string Journal::get_log_dir() {
  JournalState& state = journal_state();
  std::lock_guard lock(state.log_dir_mutex);
  return state.log_dir;
}

bool Journal::is_file_output_enabled() noexcept { return journal_state().file_output_enabled.load(); }

void Journal::set_debug_enabled(bool enabled, std::string_view controller_log_path) {
  JournalState& state = journal_state();
  std::lock_guard control(state.control);
  _debug_enabled.store(enabled);
  if (enabled && state.file_output_enabled.load()) {
    // A log that cannot be opened leaves the one open as it was.
    OpenedLog opened = open_log_file(state, get_log_dir(), controller_log_path);
    if (opened.file) {
      install_common_log(state, std::move(opened));
    } else {
      report_open_failure(state, opened.path, opened.failure);
    }
  } else if (!enabled) {
    close_common_log(state);
  }
}

void Journal::set_data_log_enabled(bool enabled) noexcept { data_log_enabled_.store(enabled); }

std::string Journal::get_default_controller_log_path() { return default_log_name(get_log_dir()); }

std::optional<std::string> Journal::get_controller_log_path() {
  JournalState& state = journal_state();
  std::lock_guard control(state.control);
  return state.common_log_path;
}

std::optional<std::string> Journal::controller_log_for_worker() {
  JournalState& state = journal_state();
  std::lock_guard control(state.control);
  if (state.common_log_path) return state.common_log_path;
  if (!state.file_output_enabled.load() || !is_debug_enabled()) return std::nullopt;
  try {
    return own_default_log(state, get_log_dir()).first;
  } catch (const std::exception& e) {
    report_open_failure(state, get_default_controller_log_path(), e.what());
    return std::nullopt;
  }
}

void Journal::stop() {
  JournalState& state = journal_state();
  {
    std::lock_guard control(state.control);
    close_common_log(state);
  }
  for (ProfileLogState* device : all_profiles()) {
    std::lock_guard control(device->control);
    close_profile_log(*device);
  }
}

void Journal::_restart() {
  stop();
  for (ProfileLogState* device : all_profiles()) device->buffer.clear();
  JournalState& state = journal_state();
  std::lock_guard control(state.control);
  state.file_output_enabled.store(true);
  {
    std::lock_guard lock(state.log_dir_mutex);
    state.log_dir = default_log_dir();
  }
  state.own_default_logs.clear();
  _debug_enabled.store(true);
  data_log_enabled_.store(false);
  state.startup.ring.clear();
  if (state.startup_replayed) {
    state.startup_replayed = false;
    state.startup.active.store(true, std::memory_order_release);
    state.logger.attach(&state.startup);
    state.controller_logger.attach(&state.startup);
  }
}

std::string Journal::_sdk_version() {
  constexpr std::string_view version = SENSOR_KIT_VERSION;
  return version.empty() ? "unknown" : std::string(version);
}

}  // namespace sensor
