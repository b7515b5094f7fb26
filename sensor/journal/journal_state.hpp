#pragma once
// The journal's process-wide state, shared by the facade, the controller log and the device logs.
// Internal to the journal library.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sensor/journal/journal.hpp"
#include "sensor/journal/log_channel.hpp"
#include "sensor/journal/log_file.hpp"
#include "sensor/journal/record_ring.hpp"

namespace sensor {

// Keeps the records of the common and controller channels until the controller log first opens.
class StartupBuffer : public LogSink {
 public:
  explicit StartupBuffer(std::size_t capacity) : ring(capacity) {}
  void emit(LogRecord&& record) override {
    if (active.load(std::memory_order_acquire)) ring.push(std::move(record));
  }
  RecordRing ring;
  std::atomic<bool> active{true};
};

// One registered device. Never removed, so references to it stay valid for the life of the process.
struct ProfileLogState {
  explicit ProfileLogState(std::string mac_text)
      : mac(std::move(mac_text)), logger("biolane.profile." + mac), buffer(Journal::PROFILE_BUFFER_CAPACITY) {}

  const std::string mac;
  LogChannel logger;
  RecordRing buffer;   // records logged while the log is closed
  std::mutex control;  // serialises opening and closing this device's log
  std::mutex route;    // guards handler and path against the router
  std::unique_ptr<LogFile> handler;  // present exactly while the device log is open
  std::optional<std::string> path;
};

struct JournalState {
  JournalState();

  LogChannel logger{"biolane"};
  LogChannel controller_logger{"biolane_controller"};
  StartupBuffer startup{Journal::STARTUP_BUFFER_CAPACITY};

  std::atomic<bool> file_output_enabled{true};
  std::mutex log_dir_mutex;
  std::string log_dir;  // guarded by log_dir_mutex

  std::mutex control;  // serialises settings changes, opening and closing the controller log
  std::unique_ptr<LogFile> common_handler;       // guarded by control
  std::optional<std::string> common_log_path;   // guarded by control
  bool startup_replayed = false;                // guarded by control
  // Per log directory, the controller log this process made there under the default name: the run's one,
  // which every later opening under the default name there appends to.
  std::map<std::string, std::string> own_default_logs;  // guarded by control

  std::shared_mutex registry_mutex;
  std::vector<std::unique_ptr<ProfileLogState>> profiles;           // registration order
  std::map<std::string, ProfileLogState*, std::less<>> profile_by_mac;
};

// Built when the library loads and never destroyed: threads may log until the process ends.
JournalState& journal_state();

ProfileLogState* find_profile(std::string_view mac);
ProfileLogState& register_profile_state(std::string_view mac);
std::vector<ProfileLogState*> all_profiles();
void close_profile_log(ProfileLogState& state);  // caller holds state.control

std::string default_log_dir();
void ensure_dir(const std::string& path);

}  // namespace sensor
