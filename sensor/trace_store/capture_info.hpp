#pragma once
// What a capture file holds, read before it is replayed or converted: its first configuration that
// decodes and how long its recordings lasted.

#include <chrono>
#include <optional>
#include <string>

#include "sensor/trace_store/bin_config.hpp"

namespace sensor::trace_store {

// A real-time replay waits at most this long for any one recorded gap between two data records.
inline constexpr std::chrono::milliseconds REPLAY_GAP_CAP{5000};

// The file's first configuration that decodes, with "replay_duration" (s) added: how long all its
// recordings lasted, by its data records' steps forward (between stamps that can be dates), each counted
// no longer than a real-time replay waits for it, or its recordings' back-filled headers, whichever says
// longer. nullopt when the file holds no configuration,
// and (with a warning saying why) for a path holding a NUL byte. Reads the whole file; never throws
// for its content.
std::optional<ReplayConfig> capture_info(const std::string& path);

// The file's first configuration that decodes, read no further than its record; nullopt when the file
// holds none or cannot be read. Never throws for its content.
std::optional<ReplayConfig> first_capture_config(const std::string& path);

}  // namespace sensor::trace_store
