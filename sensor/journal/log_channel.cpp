/*
 * Carries each record from a logging call to the observers and then to the channel's sinks. log()
 * builds the record and hands it to pass(), which shows it to the process-wide observers under
 * their own lock, lets that go, and only then takes the channel's lock to feed the sinks in the
 * order they were attached. attach() and detach() take the same channel lock, so the sink list
 * cannot change during a delivery.
 */
#include "sensor/journal/log_channel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

namespace sensor {
namespace {

struct Observers {
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::function<void(const LogRecord&)>>> list;
  std::size_t next_id = 0;
  // Tells whether `list` has entries, so that records pass without touching the shared mutex while
  // nobody observes.
  std::atomic<bool> any{false};
};

Observers& observers() {
  static auto* instance = new Observers;  // never destroyed: channels may log during exit
  return *instance;
}

void show_observers(const LogRecord& record) {
  Observers& o = observers();
  if (!o.any.load(std::memory_order_acquire)) return;
  // Held while the observers run, so an observer must not log or add or remove observers: the
  // mutex is not recursive.
  std::lock_guard lock(o.mutex);
  for (const auto& [id, observer] : o.list) observer(record);
}

}  // namespace

void LogChannel::log(int level, std::string text, std::string exception) {
  if (level < THRESHOLD) return;
  pass(LogRecord{std::chrono::system_clock::now(), level, name_, std::move(text), std::move(exception)});
}

void LogChannel::pass(LogRecord record) {
  if (record.level < THRESHOLD) return;
  show_observers(record);
  std::lock_guard lock(mutex_);
  // The last sink takes the record itself, so a line into one open log costs its caller no copy of its text.
  for (std::size_t i = 0; i < sinks_.size(); ++i) {
    sinks_[i]->emit(i + 1 < sinks_.size() ? LogRecord(record) : std::move(record));
  }
}

void LogChannel::attach(LogSink* sink) {
  std::lock_guard lock(mutex_);
  if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
}

void LogChannel::detach(LogSink* sink) {
  std::lock_guard lock(mutex_);
  std::erase(sinks_, sink);
}

std::size_t add_channel_observer(std::function<void(const LogRecord&)> observer) {
  Observers& o = observers();
  std::lock_guard lock(o.mutex);
  const std::size_t id = o.next_id++;
  o.list.emplace_back(id, std::move(observer));
  o.any.store(true, std::memory_order_release);
  return id;
}

void remove_channel_observer(std::size_t id) {
  Observers& o = observers();
  std::lock_guard lock(o.mutex);
  std::erase_if(o.list, [id](const auto& entry) { return entry.first == id; });
  o.any.store(!o.list.empty(), std::memory_order_release);
}

}  // namespace sensor

