#pragma once
// Test support: the worker's messages read in order from wherever they arrive (a fake sink, the real
// result queue), kept for later looks.

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sensor::test {

class MessageInbox {
 public:
  using Message = nlohmann::ordered_json;
  // The next message, waiting at most the given time; empty when none came.
  using Source = std::function<std::optional<Message>(std::chrono::nanoseconds)>;

  explicit MessageInbox(Source source) : source_(std::move(source)) {}

  // A message's value under `key`; null when it has none.
  static Message field(const Message& m, const char* key) { return m.is_object() ? m.value(key, Message()) : Message(); }

  // The next message that `match` accepts; the ones before it are kept in `seen`. Null when none came
  // within the limit.
  Message next(const std::function<bool(const Message&)>& match,
               std::chrono::nanoseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return nullptr;
      auto message = source_(left);
      if (!message) continue;
      seen.push_back(*message);
      if (match(*message)) return *message;
    }
  }
  // The first message `match` accepts among those seen, else the next one; null when none came within
  // the limit.
  Message first(const std::function<bool(const Message&)>& match,
                std::chrono::nanoseconds limit = std::chrono::seconds(20)) {
    const auto it = std::find_if(seen.begin(), seen.end(), match);
    return it != seen.end() ? *it : next(match, limit);
  }
  Message next_of(std::string_view type, std::chrono::nanoseconds limit = std::chrono::seconds(20)) {
    return next([type](const Message& m) { return field(m, "type") == type; }, limit);
  }
  Message answer(std::string_view cmd_id, std::chrono::nanoseconds limit = std::chrono::seconds(20)) {
    return next([cmd_id](const Message& m) { return field(m, "type") == "command_result" && field(m, "cmd_id") == cmd_id; },
                limit);
  }
  Message state(std::string_view state, std::chrono::nanoseconds limit = std::chrono::seconds(20)) {
    return next([state](const Message& m) { return field(m, "type") == "state_changed" && field(m, "state") == state; },
                limit);
  }
  // Keeps everything that arrives within `d`.
  void drain_for(std::chrono::nanoseconds d) {
    next([](const Message&) { return false; }, d);
  }
  // The states announced so far, in order.
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& m : seen)
      if (field(m, "type") == "state_changed") out.push_back(field(m, "state").get<std::string>());
    return out;
  }
  std::size_t count(const std::function<bool(const Message&)>& match) const {
    return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), match));
  }

  std::vector<Message> seen;

 private:
  Source source_;
};

}  // namespace sensor::test
