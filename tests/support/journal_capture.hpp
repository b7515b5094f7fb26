#pragma once
// Test support: collects every journal record (level name and message text "[tag] msg") logged
// while an instance is alive, whatever channel it is routed to.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sensor::test {

class JournalCapture {
 public:
  struct Line {
    std::string level;
    std::string text;
  };
  JournalCapture();
  ~JournalCapture();
  JournalCapture(const JournalCapture&) = delete;
  JournalCapture& operator=(const JournalCapture&) = delete;

  void add(std::string level, std::string text);
  std::vector<Line> lines() const;
  std::size_t count_containing(std::string_view needle) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  std::size_t observer_id_;  // last: records may arrive as soon as it is registered
};

}  // namespace sensor::test
