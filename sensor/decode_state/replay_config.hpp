#pragma once
// Conversions between the replay configuration map and the data context's records: slot maps to frame
// configurations and back, the checks a slot from a capture file must pass, and the device-information
// change notice.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sensor/decode_state/decode_vocabulary.hpp"
#include "sensor/decode_state/frame_slot.hpp"
#include "sensor/peer_record/device_info.hpp"

namespace sensor {

using ReplayConfig = nlohmann::ordered_json;

// The value of key as an integer: integers as they are, booleans 0 or 1, finite reals cut toward zero.
// Throws std::invalid_argument for anything else. A missing key gives fallback, or throws without one.
std::int64_t config_integer(const ReplayConfig& map, const char* key, std::optional<std::int64_t> fallback);
// The value of key as a real (any number); fallback when missing; throws for anything else.
double config_real(const ReplayConfig& map, const char* key, double fallback);
// The truth value of key: false for null, false, 0, empty text and empty containers; fallback when missing.
bool config_truth(const ReplayConfig& map, const char* key, bool fallback);

// The eleven keys of one slot, in their order.
ReplayConfig slot_map(int type_index, const FrameConfig& config);
// The frame configuration a slot map describes. Throws std::invalid_argument when a required key is
// missing, a value is not a number, or "notify_kind" names no kind.
FrameConfig frame_config_from_slot(const ReplayConfig& slot, const std::string& device_mac);
// Why a configuration for the slot `type` cannot be decoded, or would lose the slot's whole data kind: a
// kind that is not the slot's, an unknown resolution or index length, sample counts, channel count, rate or
// scale out of range. None when it can be used.
std::optional<std::string> slot_config_fault(SignalFrameType type, const FrameConfig& config,
                                             int max_package_sample_count);

// The fields of the notice list whose value differs between previous and next, with next's values.
ReplayConfig device_info_changes(const DeviceInfo& previous, const DeviceInfo& next);

}  // namespace sensor
