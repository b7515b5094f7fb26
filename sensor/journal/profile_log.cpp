// Device registry, device logs, default file names and the bound journal.

#include <chrono>
#include <filesystem>

#include "sensor/journal/journal_state.hpp"
#include "sensor/toolbox/path_text.hpp"

namespace sensor {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_PREFIX_BYTES = 64;

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// A prefix may be a device name that any nearby radio chooses: keep it to one plain file name part.
std::string safe_prefix(std::string_view prefix) {
  std::string out;
  for (const char c : prefix) {
    if (out.size() >= MAX_PREFIX_BYTES) break;
    const char mapped = is_name_char(c) ? c : '_';
    // Skipping a repeated dot keeps ".." out of the name: "../a b" becomes "._a_b".
    if (mapped == '.' && !out.empty() && out.back() == '.') continue;
    out += mapped;
  }
  return out;
}

std::string default_path(std::string_view prefix, std::string_view kind, std::string_view extension) {
  const std::string safe = safe_prefix(prefix);
  // An empty prefix leaves no leading underscore, so the name starts with `kind`.
  std::string name = safe.empty() ? std::string() : safe + "_";
  name += kind;
  name += Journal::_timestamp();
  name += extension;
  return (fs::path(Journal::get_log_dir()) / name).string();
}

}  // namespace

ProfileLogState* find_profile(std::string_view mac) {
  JournalState& state = journal_state();
  std::shared_lock lock(state.registry_mutex);
  const auto found = state.profile_by_mac.find(mac);
  return found == state.profile_by_mac.end() ? nullptr : found->second;
}

ProfileLogState& register_profile_state(std::string_view mac) {
  if (ProfileLogState* known = find_profile(mac)) return *known;
  JournalState& state = journal_state();
  std::unique_lock lock(state.registry_mutex);
  // Looked up again under the exclusive lock: another thread may have registered the same MAC
  // after find_profile() released the shared one.
  const auto found = state.profile_by_mac.find(mac);
  if (found != state.profile_by_mac.end()) return *found->second;
  // Each device has its own allocation, so the pointers in the map and those handed out survive
  // growth of the vector.
  ProfileLogState* made = state.profiles.emplace_back(std::make_unique<ProfileLogState>(std::string(mac))).get();
  state.profile_by_mac.emplace(made->mac, made);
  return *made;
}

// Returns a copy of the pointers, so callers can take a device's locks without holding the
// registry's.
std::vector<ProfileLogState*> all_profiles() {
  JournalState& state = journal_state();
  std::shared_lock lock(state.registry_mutex);
  std::vector<ProfileLogState*> list;
  list.reserve(state.profiles.size());
  for (const auto& device : state.profiles) list.push_back(device.get());
  return list;
}

// Clears the handler first, so the router sends new lines to the ring, then detaches and drains:
// nothing logged during the close is lost.
void close_profile_log(ProfileLogState& state) {
  std::unique_ptr<LogFile> file;
  {
    std::lock_guard lock(state.route);
    file = std::move(state.handler);
    state.path.reset();
  }
  // The route lock is already released here, so threads that need it don't wait while the old file
  // drains.
  if (!file) return;
  state.logger.detach(file.get());
  file->close();
}

void Journal::register_profile(std::string_view mac) {
  if (!mac.empty()) register_profile_state(mac);
}

std::vector<std::string> Journal::_profiles() {
  std::vector<std::string> macs;
  for (const ProfileLogState* device : all_profiles()) macs.push_back(device->mac);
  return macs;
}

// Opens the new file before closing the old one, all under the device's control lock, so openings
// and closings of one device never interleave. `failure` is filled only when a path was refused or
// could not be opened, not for an empty MAC or when file output is off.
std::optional<std::string> Journal::enable_profile_log(std::string_view mac, std::optional<std::string> path,
                                                       std::string* failure) {
  if (mac.empty()) return std::nullopt;
  ProfileLogState& device = register_profile_state(mac);
  JournalState& state = journal_state();
  std::lock_guard control(device.control);
  // Refused or failed, the log open stays open.
  if (!path) {
    // The switch governs default paths only; a path the caller names is opened even with file
    // output off.
    if (!is_file_output_enabled()) {
      state.logger.log(WARNING, "[Journal] default profile log disabled (file output off): " + std::string(mac));
      return std::nullopt;
    }
    // Only the file name uses the result of _norm_mac(); the registry keys on the MAC text exactly
    // as passed.
    path = get_default_profile_log_path(_norm_mac(mac));
  }
  const auto failed = [&](std::string_view why) {
    const std::string what = printable_text(*path) + ": " + std::string(why);
    state.logger.log(WARNING, "Failed to create profile log file " + what);
    report_on_stderr("Failed to create profile log file " + what);
    if (failure != nullptr) *failure = what;
    return std::nullopt;
  };
  // Checked before ensure_dir(), so a refused path creates no directory.
  if (const auto why = path_text_refusal(*path)) return failed(*why);
  ensure_dir(fs::path(*path).parent_path().string());
  std::unique_ptr<LogFile> file;
  try {
    file = std::make_unique<LogFile>(*path, LOG_QUEUE_MAXSIZE);
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  // Drains the old file before the new one gets its first line, so reopening the same path keeps
  // the lines in order.
  close_profile_log(device);
  // From here the log is open, so the path is returned whatever the replay manages.
  LogFile* sink = file.get();
  // Attached before the handler is set: while the handler is empty the router still uses the ring,
  // which is drained below. The other way round, a line could reach the channel before it has a
  // sink.
  device.logger.attach(sink);
  {
    std::lock_guard lock(device.route);
    device.handler = std::move(file);
    device.path = *path;
  }
  // What the ring dropped was older than what it kept.
  if (const std::size_t dropped = device.buffer.take_dropped()) {
    sink->replay_for(dropped_lines_record(std::chrono::system_clock::now(), device.logger.name(), dropped,
                                          "the device's buffer was full while its log was closed"),
                     REPLAY_PUT_TIMEOUT);
  }
  while (auto record = device.buffer.pop_oldest()) {
    // The first refusal ends the replay instead of waiting out the timeout for each remaining
    // record; those behind it stay in the ring for a later opening.
    if (!sink->replay_for(std::move(*record), REPLAY_PUT_TIMEOUT)) break;
  }
  // Goes through the ordinary lane, which the writer takes after the replayed one, so this line
  // follows the replayed records.
  device.logger.log(INFO, "biolane version: " + _sdk_version());
  return path;
}

void Journal::disable_profile_log(std::string_view mac) {
  // Uses find_profile(), so disabling an unknown MAC does not register it.
  if (ProfileLogState* device = find_profile(mac)) {
    std::lock_guard control(device->control);
    close_profile_log(*device);
  }
}

std::optional<std::string> Journal::get_profile_log_path(std::string_view mac) {
  ProfileLogState* device = find_profile(mac);
  if (device == nullptr) return std::nullopt;
  // Takes only the route lock, so a caller need not wait for an opening or closing that holds the
  // control lock through a replay or a drain.
  std::lock_guard lock(device->route);
  return device->path;
}

std::string Journal::get_default_profile_log_path(std::string_view prefix) {
  return default_path(prefix, "log_", ".txt");
}

std::string Journal::get_default_bin_path(std::string_view prefix) { return default_path(prefix, "data_", ".bin"); }

BoundJournal Journal::bind(std::string_view mac) {
  // An empty MAC registers nothing, yet still gets a bound journal.
  register_profile(mac);
  return BoundJournal(std::string(mac));
}

}  // namespace sensor
