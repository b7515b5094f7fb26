// Runs the journal in a process of its own for the tests:
//   journal_helper startup <log path> <records> <pause ms>
//     logs <records> lines before the controller log opens, waits, opens the log, logs one line,
//     closes and reopens it (a second open must not replay), and leaves the rest to the exit handler.
//   journal_helper append <log path> <writer id> <lines> <line bytes>
//     appends <lines> long lines to a controller log that other processes write at the same time.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "sensor/journal/journal.hpp"

using sensor::Journal;

namespace {

int startup(const std::string& path, int records, int pause_ms) {
  for (int k = 1; k <= records; ++k) Journal::i("Helper", fmt::format("startup {}", k));
  std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  Journal::set_debug_enabled(true, path);
  Journal::i("Helper", "after first open");
  Journal::set_debug_enabled(false);
  Journal::i("Helper", "while closed");
  Journal::set_debug_enabled(true, path);
  Journal::i("Helper", "after second open");
  return 0;  // no stop(): the exit handler writes out what is queued
}

int append(const std::string& path, const std::string& id, int lines, int bytes) {
  Journal::set_debug_enabled(true, path);
  const std::string payload(static_cast<std::size_t>(bytes), id.front());
  // At most the queue's bound of lines, so none is dropped before the writer thread takes it.
  for (int k = 0; k < lines; ++k) Journal::i("Writer", fmt::format("{} {} {}", id, k, payload));
  Journal::stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "startup" && argc == 5) return startup(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "append" && argc == 6) return append(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  fmt::print(stderr,
             "usage: journal_helper startup <path> <records> <pause ms> | append <path> <id> <lines> <bytes>\n");
  return 2;
}
