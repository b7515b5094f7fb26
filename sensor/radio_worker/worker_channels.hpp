#pragma once
// The worker's ends of its three queues, as the worker core sees them. The executable adapts the
// inter-process queues to these; tests hand in their own.

#include <chrono>
#include <optional>
#include <stdexcept>

#include "sensor/radio_worker/worker_records.hpp"

namespace sensor {

// The other side is gone: nothing will be taken or delivered any more.
struct ChannelClosedError : std::runtime_error {
  ChannelClosedError() : std::runtime_error("closed") {}
};

class CommandSource {
 public:
  virtual ~CommandSource() = default;
  // The next command; waits at most `timeout` for one (waking as soon as one arrives). Throws
  // ChannelClosedError once the application has closed the queue.
  virtual std::optional<WireRecord> get_for(std::chrono::nanoseconds timeout) = 0;
};

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Waits at most `timeout` for room; false when none came. Throws ChannelClosedError, and
  // std::length_error for a record the queue can never carry.
  virtual bool put_for(const WireRecord& record, std::chrono::nanoseconds timeout) = 0;
};

struct WorkerChannels {
  CommandSource& commands;
  MessageSink& results;
  MessageSink& data;
};

}  // namespace sensor
