#include "sensor/journal/journal.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/journal_capture.hpp"

namespace sensor {
namespace {
std::atomic<bool> g_debug{true};
std::atomic<bool> g_data{false};

std::mutex g_capture_mutex;
std::vector<test::JournalCapture*> g_captures;

void emit(const char* level, std::string_view tag, std::string_view msg) {
  {
    std::lock_guard lock(g_capture_mutex);
    for (auto* c : g_captures) c->add(std::string(level), "[" + std::string(tag) + "] " + std::string(msg));
  }
  std::fprintf(stderr, "[%s] [%.*s] %.*s\n", level, int(tag.size()), tag.data(), int(msg.size()), msg.data());
}
}  // namespace

namespace test {
JournalCapture::JournalCapture() {
  std::lock_guard lock(g_capture_mutex);
  g_captures.push_back(this);
}
JournalCapture::~JournalCapture() {
  std::lock_guard lock(g_capture_mutex);
  std::erase(g_captures, this);
}
void JournalCapture::add(std::string level, std::string text) {
  std::lock_guard lock(mutex_);
  lines_.push_back({std::move(level), std::move(text)});
}
std::vector<JournalCapture::Line> JournalCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}
std::size_t JournalCapture::count_containing(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& l : lines_) n += l.text.find(needle) != std::string::npos;
  return n;
}
}  // namespace test

bool Journal::debug_enabled() noexcept { return g_debug.load(std::memory_order_relaxed); }
bool Journal::data_log_enabled() noexcept { return g_data.load(std::memory_order_relaxed); }

void Journal::d(std::string_view tag, std::string_view msg, std::string_view) {
  if (debug_enabled()) emit("DEBUG", tag, msg);
}
void Journal::data(std::string_view tag, std::string_view msg, std::string_view) {
  if (data_log_enabled()) emit("DATA", tag, msg);
}
void Journal::i(std::string_view tag, std::string_view msg, std::string_view) { emit("INFO", tag, msg); }
void Journal::w(std::string_view tag, std::string_view msg, std::string_view) { emit("WARNING", tag, msg); }
void Journal::e(std::string_view tag, std::string_view msg, std::string_view) { emit("ERROR", tag, msg); }
void Journal::exception(std::string_view tag, std::string_view msg, std::string_view) { emit("ERROR", tag, msg); }

}  // namespace sensor
