// A stream of notifications of any bytes through the frame scanner and every decoder, with slot
// configurations taken from the input the way a replay configuration gives them.
//
// Input: flags (universal stream, concatenated frames, new EMG, quaternions), a 4-byte feature map, six
// bytes per slot, then notifications, each a length byte and that many bytes.

#include <array>
#include <cstdint>
#include <span>

#include "sensor/decode_state/device_decoder.hpp"
#include "sensor/decode_state/replay_config.hpp"

using namespace sensor;

namespace {

// Bit widths at and beside whole-byte sizes, with 0 below and 33 above the range of a 32-bit
// value.
constexpr std::array<int, 10> RESOLUTIONS{0, 7, 8, 12, 16, 17, 24, 31, 32, 33};
constexpr std::array<double, 6> RATES{1, 40, 50, 250, 500, 1000};
// Indexed by slot number, so the order matters; code 5 stands for two slots, 7 and 11.
constexpr std::array<int, NOTIFY_KIND_COUNT> SLOT_KIND_CODES{16, 17, 1, 2, 21, 8, 13, 5, 24, 23, 4, 5, 18, 7};

// Reads each emitted sample, so a batch that points at freed or short storage is caught while it
// is being read.
class TouchingSink final : public BatchSink {
 public:
  double sum = 0.0;
  void emit(std::span<const SampleBatch> batches) override {
    for (const auto& b : batches)
      for (const auto channel : b.channels)
        for (const Sample& s : channel) sum += s._data + static_cast<double>(s._sampleIndex);
  }
};

struct Input {
  std::span<const std::uint8_t> rest;
  // An exhausted input yields zeros, so a short input still fills every setting.
  std::uint8_t take() {
    if (rest.empty()) return 0;
    const std::uint8_t b = rest[0];
    rest = rest.subspan(1);
    return b;
  }
};

// Takes six bytes whatever they hold. Separate declarators are evaluated in order, which fixes the
// byte each setting gets.
ReplayConfig slot_of(int index, Input& in) {
  const std::uint8_t rate = in.take(), channels = in.take(), samples = in.take(), minimum = in.take(),
                     index_length = in.take(), resolution = in.take();
  // The remainders let values reach 0 and bound them at 64 channels, 32 samples and a 2-byte
  // index. Some bytes serve twice: rate 3 picks 250 and shifts the mask by 3, where % 64 keeps the
  // shift defined; resolution 128 picks entry 8, 32 bits, and its top bit makes it signed.
  return ReplayConfig{{"type_index", index},
                      {"notify_kind", SLOT_KIND_CODES[static_cast<std::size_t>(index)]},
                      {"sample_rate", RATES[rate % RATES.size()]},
                      {"channel_count", channels % 65},
                      {"package_sample_count", samples % 33},
                      {"min_package_sample_count", minimum % 33},
                      {"package_index_length", index_length % 3},
                      {"resolution_bits", RESOLUTIONS[resolution % RESOLUTIONS.size()]},
                      {"resolution_signed", resolution >> 7},
                      {"channel_mask", 0xFFFFFFFFFFFFFFFFull >> (rate % 64)},
                      {"k", 1.0 / (1 + (samples >> 5))}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{{data, size}};
  const std::uint8_t flags = in.take();
  // A constant clock keeps a run reproducible from its input alone.
  DecoderState state([] { return 1000.0; });
  state._is_data_transfering = true;
  state.concat_frames = (flags & 2) != 0;
  state.isNewEMG = (flags & 4) != 0;
  state.isContainQAT6 = (flags & 8) != 0;
  std::uint32_t features = 0;
  // Lowest byte first: 00 00 40 00 gives 0x00400000.
  for (int i = 0; i < 4; ++i) features |= std::uint32_t{in.take()} << (8 * i);
  state.featureMap = features;
  state._stream_start_ts_sec = 1.7e9;
  TouchingSink sink;
  DeviceDecoder decoder("AA:BB:CC:DD:EE:FF", (flags & 1) != 0, state, sink, [](std::span<const std::uint8_t>) {});
  for (int i = 0; i < NOTIFY_KIND_COUNT; ++i) {
    const auto type = static_cast<SignalFrameType>(i);
    const FrameConfig config = frame_config_from_slot(slot_of(i, in), "AA:BB:CC:DD:EE:FF");
    // A faulty slot stays unconfigured but its six bytes are spent, so later slots keep their
    // offsets.
    if (!slot_config_fault(type, config, 512)) decoder.configure_slot(type, config);
  }
  // Each round spends at least the length byte, so zero lengths, which deliver empty
  // notifications, still end the loop.
  while (!in.rest.empty()) {
    const std::size_t n = std::min<std::size_t>(in.take(), in.rest.size());
    decoder.on_notification(in.rest.first(n));
    in.rest = in.rest.subspan(n);
  }
  decoder.end_of_stream();
  return 0;
}
