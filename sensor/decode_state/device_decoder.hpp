#pragma once
// The decoding path of one device: splits notifications into packets, dispatches them by notification kind,
// runs the package-index check, decodes samples, impedance, gesture and IMU packets, keeps the IMU aggregate
// of new-EMG devices and cuts the decoded samples into batches for a sink. Owned by the device's data
// context and used only on its data loop; the fields other threads write live in its DecoderState.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/decode_state/decode_vocabulary.hpp"
#include "sensor/decode_state/decoder_state.hpp"
#include "sensor/decode_state/frame_scanner.hpp"
#include "sensor/decode_state/frame_slot.hpp"
#include "sensor/decode_state/package_sequencer.hpp"
#include "sensor/toolbox/log_throttle.hpp"

namespace sensor {

// One batch cut from a slot: exactly config._channelCount channel lists (a list may be short or empty).
struct SampleBatch {
  const FrameConfig* config = nullptr;
  std::int64_t _lostPackageCount = 0;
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
  // Switches the framing of the stream (a replay configuration names it); empties the reassembly buffer.
  void set_universal_stream(bool universal);

  // What decodes a capture ("replay", "conversion"); empty for a live sensor.
  void set_capture_source(std::string source) { sequencer_.set_capture_source(std::move(source)); }
  // Receives the texts of rejected packets; set by each parse loop that starts.
  void set_error_callback(ErrorCallback on_error) { on_error_ = std::move(on_error); }

  FrameSlot& slot(SignalFrameType type) { return signalFrames.at(static_cast<std::size_t>(type)); }
  // A slot takes a new configuration: what it gathered under the old one is handed out first, as a last,
  // shorter batch while the stream is on (the acceleration's also hands out the IMU aggregate, which is built
  // anew); then the slot starts afresh, its samples numbered from 0 and, while the stream is on, stamped on
  // from where its last package ended. The sections of the IMU packets whose rows the aggregate joins start
  // afresh together, so that every row the aggregate cuts carries all of them.
  void configure_slot(SignalFrameType type, FrameConfig config);
  // The NTF_IMU aggregate of a new-EMG device, built from the ACC slot on first use; null otherwise.
  FrameSlot* _get_imu_aggregate();
  // Forgets the aggregate so that the next IMU packet rebuilds it (a new configuration was loaded).
  void drop_imu_aggregate() { imu_aggregate_built_ = false; }
  const std::vector<double>& impedanceData() const { return impedance_; }
  const std::vector<double>& saturationData() const { return saturation_; }

  // Empties every slot, the aggregate, the impedance values and the reassembly buffer.
  void clear();
  // Empties the reassembly buffer (a stream starts or a configuration is loaded).
  void clear_frames();
  // Makes room in every slot a batch can be cut from for the most samples it holds at once (a batch but
  // one sample, and a package as long as a notification can carry), so that a stream's first packages
  // find it in place; returns those slots' configurations.
  std::vector<const FrameConfig*> reserve_lanes();
  // No more bytes will follow those buffered (a capture ended, or the buffer is about to be dropped):
  // decodes every complete frame still held back behind a header that can no longer complete, then empties
  // the reassembly buffer.
  void end_of_input();
  // The stream ended (its stop, a lost link, a capture's stream end): end_of_input(), then the packages
  // parked for missing ones are decoded in index order, the gaps counted as lost, and what each kind
  // gathered toward its next batch is handed out as a last, shorter batch.
  void end_of_stream();
  std::size_t buffered_bytes() const { return scanner_.size(); }

  // One raw notification: a packet of its own, or bytes of the framed stream followed by one scan pass.
  void on_notification(std::span<const std::uint8_t> notification);
  // A scan pass stopped at a data frame while the stream's first delay was held (DecoderState::first_delay):
  // that frame and what follows it wait in the reassembly buffer.
  bool data_held() const { return data_held_; }
  // Scans what waited behind the hold, once it has ended.
  void scan_held() { scan_pass(); }

  // One packet; true when it was consumed. Errors of the decoders propagate.
  bool _processDataPackage(std::span<const std::uint8_t> packet);

  // Cuts the slot's pending samples into whole batches for the sink; the rest stays pending.
  void sendSignalFrame(FrameSlot& slot) { cut_batches(slot, Rest::keep); }

 private:
  void readSamples(FrameSlot& slot, std::span<const std::uint8_t> data, int offset, int gap,
                   int lostSampleCount) override;
  // The absolute time of the slot's sample `sample_index` in Unix seconds; 0.0 while it cannot be known.
  double sample_time(const FrameSlot& slot, std::int64_t sample_index) const;

  // What becomes of the samples after the slot's last whole batch: kept for the next, or handed out as a
  // shorter batch of their own.
  enum class Rest { keep, hand_out };
  void cut_batches(FrameSlot& slot, Rest rest);
  void scan_pass(FrameScanner::Input input = FrameScanner::Input::Open);
  // Carries out a flush that the watchdog requested from its own thread.
  void take_clear_request();
  // _processDataPackage without the packages handed back.
  bool dispatch_kind(std::span<const std::uint8_t> packet);
  bool dispatch(std::span<const std::uint8_t> packet, SignalFrameType type, int data_offset);
  int index_offset(SignalFrameType type) { return slot(type).config._packageIndexLength + 1; }
  // Impedance and gesture packets are read whole once their package is counted (read_whole).
  void read_whole(FrameSlot& slot, std::span<const std::uint8_t> package) override;
  bool _process_impedance_samples(std::span<const std::uint8_t> packet);
  void read_impedance(FrameSlot& slot, std::span<const std::uint8_t> packet);
  // The channels an impedance packet carries; nullopt when it is too short for them. Throws before the
  // device information says how many there are.
  std::optional<std::size_t> impedance_channels(std::span<const std::uint8_t> packet) const;
  static bool extended_impedance(std::span<const std::uint8_t> packet);
  // The impedance and saturation values of a packet checked for `channels` channels: what the EEG and ECG
  // rows carry from now on.
  void take_impedance_values(std::span<const std::uint8_t> packet, std::size_t channels);
  bool _process_gesture_samples(std::span<const std::uint8_t> packet);
  void read_gesture(FrameSlot& slot, std::span<const std::uint8_t> packet);
  bool _process_imu_samples(std::span<const std::uint8_t> packet);
  bool _dispatch_imu(std::span<const std::uint8_t> packet, FrameSlot& section, int offset, int gap, int agg_channel,
                     bool agg_active);
  bool _has_complete_imu_packet(std::span<const std::uint8_t> packet, const FrameSlot& reference, bool with_quaternion,
                                int data_offset) const;
  void _recycle_pending_samples(FrameSlot& section);
  void _send_imu_aggregate();
  void trim_imu_aggregate(FrameSlot& aggregate);
  void derive_quaternion_rows(FrameSlot& quat, FrameSlot& euler);
  void _copy_to_imu_aggregate(const FrameSlot& source, int channel_offset);
  void report_error(std::string_view text) const;
  // The kinds whose packages come in the same packets as those of `type` and are numbered with them: the
  // sections of an IMU packet, where the aggregate joins their rows; otherwise the kind alone.
  std::span<const SignalFrameType> numbered_with(SignalFrameType type) const;
  // Decodes what the slots numbered with `type` held and parked as if no package followed (a configuration
  // changes, or the stream ended), each package once to all of them and to no other slot.
  void release_held(SignalFrameType type);
  // The slot's numbering starts afresh by `config`; within a running stream its time stamps go on from where
  // its last package ended.
  void number_afresh(FrameSlot& s, FrameConfig config);
  // _processDataPackage, a failure logged.
  void redispatch(std::span<const std::uint8_t> packet);
  // Dispatches what the first-package holds handed back, each pair in the order sent, to the slots that held it.
  void dispatch_handed_back();
  void hand_out_gathered();

  std::string mac_;
  DecoderState& state_;
  BatchSink& sink_;
  ResponseCallback on_response_;
  ErrorCallback on_error_;
  PackageSequencer sequencer_;
  FrameScanner scanner_;
  bool data_held_ = false;
  std::array<FrameSlot, NOTIFY_KIND_COUNT> signalFrames;
  FrameSlot _signal_frame_imu;
  bool imu_aggregate_built_ = false;
  LogThrottle imu_trim_log_{1, 1.0};
  std::vector<double> impedance_;
  std::vector<double> saturation_;
  std::vector<std::span<const Sample>> batch_channels_;
  std::vector<SampleBatch> batches_;
};

}  // namespace sensor
