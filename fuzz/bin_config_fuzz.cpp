// A configuration record of any bytes: decoded, each slot read back as the replay would, encoded again.

#include <cstdint>
#include <stdexcept>

#include "sensor/decode_state/replay_config.hpp"
#include "sensor/trace_store/bin_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto config = sensor::trace_store::decode_bin_config({data, size});
  if (!config) return 0;
  const auto slots = config->find("signal_frames");
  if (slots != config->end() && slots->is_array()) {
    for (const auto& slot : *slots) {
      try {
        const auto config_of_slot = sensor::frame_config_from_slot(slot, "AA:BB:CC:DD:EE:FF");
        const auto index = sensor::config_integer(slot, "type_index", std::nullopt);
        if (index >= 0 && index < sensor::NOTIFY_KIND_COUNT)
          sensor::slot_config_fault(static_cast<sensor::SignalFrameType>(index), config_of_slot, 512);
      } catch (const std::invalid_argument&) {
        // a slot that is not a usable map is refused
      }
    }
  }
  // What was decoded encodes again into one record.
  if (sensor::trace_store::encode_bin_config(*config).size() != 1024) __builtin_trap();
  return 0;
}
