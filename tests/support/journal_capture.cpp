/*
 * Registers an observer for the object's lifetime that copies each record's level name and text
 * into a list; one mutex guards that list for writer and readers.
 */
#include "tests/support/journal_capture.hpp"

#include "sensor/journal/log_channel.hpp"

namespace sensor::test {

JournalCapture::JournalCapture()
    : observer_id_(
          add_channel_observer([this](const LogRecord& record) { add(level_name(record.level), record.text); })) {}

JournalCapture::~JournalCapture() { remove_channel_observer(observer_id_); }

void JournalCapture::add(std::string level, std::string text) {
  std::lock_guard lock(mutex_);
  lines_.push_back({std::move(level), std::move(text)});
}

// Returns a copy, so the caller can walk it while further records arrive.
std::vector<JournalCapture::Line> JournalCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t JournalCapture::count_containing(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& line : lines_) n += line.text.find(needle) != std::string::npos;
  return n;
}

}  // namespace sensor::test
