#pragma once
// The decoding path of one device: splits notifications into packets, dispatches them by notification kind,
// runs the package-index check, decodes samples, impedance, gesture and IMU packets, keeps the IMU aggregate
// of new-EMG devices and cuts the decoded samples into batches for a sink. Owned by the device's data
// context and used only on its data loop; the fields other threads write live in its DecoderState.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/decode_state/decode_vocabulary.hpp"
#include "sensor/decode_state/decoder_state.hpp"
#include "sensor/decode_state/frame_scanner.hpp"
#include "sensor/decode_state/frame_slot.hpp"
#include "sensor/decode_state/package_sequencer.hpp"

namespace sensor {

// One batch cut from a slot: exactly config.channel_count channel lists (a list may be short or empty).
struct SampleBatch {
  const FrameConfig* config = nullptr;
  std::int64_t lost_package_count = 0;
  std::span<const std::span<const Sample>> channels;
};

// Receives the batches of one emission (one parsed batch). The spans are valid only during the call.
class BatchSink {
 public:
  virtual void emit(std::span<const SampleBatch> batches) = 0;

 protected:
  ~BatchSink() = default;
};

class DeviceDecoder final : private RowReader {
 public:
  using ErrorCallback = std::function<void(std::string_view)>;
  // Receives the payload of a command-response frame of the universal stream.
  using ResponseCallback = std::function<void(std::span<const std::uint8_t>)>;

  // state and sink outlive the decoder. on_response may be empty (a replay or export has no device).
  DeviceDecoder(std::string device_mac, bool universal_stream, DecoderState& state, BatchSink& sink,
                ResponseCallback on_response = {});
  DeviceDecoder(const DeviceDecoder&) = delete;
  DeviceDecoder& operator=(const DeviceDecoder&) = delete;

  bool universal_stream() const { return scanner_.framing() == Framing::Universal; }

  // Receives the texts of rejected packets; set by each parse loop that starts.
  void set_error_callback(ErrorCallback on_error) { on_error_ = std::move(on_error); }

  FrameSlot& slot(SignalFrameType type) { return slots_.at(static_cast<std::size_t>(type)); }
  void configure_slot(SignalFrameType type, FrameConfig config) { slot(type).configure(std::move(config)); }
  // The NTF_IMU aggregate of a new-EMG device, built from the ACC slot on first use; null otherwise.
  FrameSlot* imu_aggregate();
  // Forgets the aggregate so that the next IMU packet rebuilds it (a new configuration was loaded).
  void drop_imu_aggregate() { aggregate_built_ = false; }
  const std::vector<double>& impedance_data() const { return impedance_; }
  const std::vector<double>& saturation_data() const { return saturation_; }

  // Empties every slot, the aggregate, the impedance values and the reassembly buffer.
  void clear();
  // Empties the reassembly buffer (a stream starts or a configuration is loaded).
  void clear_frames() { scanner_.clear(); }
  std::size_t buffered_bytes() const { return scanner_.size(); }

  // One raw notification: a packet of its own, or bytes of the framed stream followed by one scan pass.
  void on_notification(std::span<const std::uint8_t> notification);

  // One packet; true when it was consumed. Errors of the decoders propagate.
  bool process_packet(std::span<const std::uint8_t> packet);

  // Cuts the slot's pending samples into whole batches for the sink; the rest stays pending.
  void send_signal_frame(FrameSlot& slot);

 private:
  void read_rows(FrameSlot& slot, std::span<const std::uint8_t> package, int offset, int gap) override;
  void fill_lost_rows(FrameSlot& slot, int rows) override;
  void append_rows(FrameSlot& slot, std::span<const std::uint8_t> package, std::size_t offset, int gap, int rows,
                   bool lost);

  void scan_pass();
  bool dispatch(std::span<const std::uint8_t> packet, SignalFrameType type, int data_offset);
  int index_offset(SignalFrameType type) { return slot(type).config.package_index_length + 1; }
  bool process_impedance(NotifyKind kind, std::span<const std::uint8_t> packet);
  bool process_gesture(std::span<const std::uint8_t> packet);
  bool process_imu(std::span<const std::uint8_t> packet);
  bool dispatch_imu(std::span<const std::uint8_t> packet, FrameSlot& section, int offset, int gap, int agg_channel,
                    bool agg_active);
  void derive_quaternion_rows(FrameSlot& quat, FrameSlot& euler);
  void copy_to_imu_aggregate(const FrameSlot& source, int channel_offset);
  void report_error(std::string_view text) const;

  std::string mac_;
  DecoderState& state_;
  BatchSink& sink_;
  ResponseCallback on_response_;
  ErrorCallback on_error_;
  PackageSequencer sequencer_;
  FrameScanner scanner_;
  std::array<FrameSlot, NOTIFY_KIND_COUNT> slots_;
  FrameSlot aggregate_;
  bool aggregate_built_ = false;
  std::vector<double> impedance_;
  std::vector<double> saturation_;
  std::vector<std::span<const Sample>> batch_channels_;
  std::vector<SampleBatch> batches_;
};

}  // namespace sensor
