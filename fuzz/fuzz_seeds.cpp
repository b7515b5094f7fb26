// Writes a seed corpus for each fuzz target into <dir>/<target>/, made by the kit's own encoders, the
// simulated sensors' reply records, what the simulated controller sends our host and the shipped
// scenarios, so the fuzzers start from inputs the kit accepts and from a few it must refuse cleanly.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fuzz/host_session.hpp"
#include "hci/h4.hpp"
#include "hci/h4_transport.hpp"
#include "sensor/decode_state/replay_config.hpp"
#include "sensor/radio_worker/worker_records.hpp"
#include "sensor/signal_frame/frame_transfer.hpp"
#include "sensor/trace_store/bin_config.hpp"
#include "sensor/trace_store/bin_writer.hpp"
#include "sensor/worker_link/record_wire.hpp"
#include "sim/controller/controller.hpp"
#include "sim/framing.hpp"
#include "sim/gatt.hpp"
#include "sim/profile.hpp"
#include "sim/records.hpp"
#include "tests/support/waiting.hpp"

namespace fs = std::filesystem;
using namespace sensor;
using Bytes = std::vector<std::uint8_t>;

namespace {

void write_seed(const fs::path& dir, const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(dir / target);
  std::ofstream out(dir / target / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes cbor(const WireRecord& record) { return WireRecord::to_cbor(record); }

FrameConfig eeg_config() {
  FrameConfig c;
  c._notifyKind = NotifyKind::NTF_EEG;
  c._sampleRate = 250;
  c._resolutionBits = 24;
  c._resolutionSigned = true;
  c._channelCount = 2;
  c._channelMask = 3;
  c._packageSampleCount = 2;
  c._minPackageSampleCount = 2;
  c._packageIndexLength = 2;
  c.K = 0.5;
  return c;
}

ReplayConfig replay_config() {
  return ReplayConfig{{"version", 3},
                      {"device_mac", "AA:BB:CC:DD:EE:FF"},
                      {"chip_type", 1},
                      {"device_info", {{"DeviceName", "SimEXG-RF"}, {"EegChannelCount", 2}, {"EegSampleRate", 250}}},
                      {"signal_frames", ReplayConfig::array({slot_map(NOTIFY_KIND_EEG, eeg_config())})}};
}

// An EEG package: kind, 2-byte index, two rows of two 24-bit samples.
Bytes eeg_package(int index) {
  Bytes p{16, static_cast<std::uint8_t>(index), 0};
  for (int v = 0; v < 12; ++v) p.push_back(static_cast<std::uint8_t>(index * 13 + v));
  return p;
}

SignalFrame sample_frame() {
  SignalFrame f;
  f._deviceMac = "AA:BB:CC:DD:EE:FF";
  f._notifyKind = NotifyKind::NTF_EEG;
  f._sampleRate = 250;
  f._channelCount = 1;
  Sample s;
  s._sampleIndex = 7;
  s._rawData = -3;
  s._data = 1.5;
  f._channelSamples = {{s, s}};
  return f;
}

// One recording: its configuration, a stream start, four EEG packages 40 ms apart, a command and its answer.
Bytes recording(const fs::path& dir, std::uint64_t start_ms) {
  const fs::path path = dir / "capture.tmp";
  {
    trace_store::BinRecordWriter writer(path.string());
    writer.write_config(replay_config());
    const std::string_view started = "stream_start";
    writer.write_record(trace_store::BIN_RECORD_EVENT, Bytes(started.begin(), started.end()), start_ms);
    for (int i = 0; i < 4; ++i) writer.write_record(trace_store::BIN_RECORD_DATA, eeg_package(i), start_ms + 40 * i);
    writer.write_record(trace_store::BIN_RECORD_CMD_SEND, Bytes{0x08}, start_ms + 200);
    writer.write_record(trace_store::BIN_RECORD_CMD_RECV, Bytes{0x00, 0x08, 0x5A}, start_ms + 210);
    writer.close();
  }
  std::ifstream in(path, std::ios::binary);
  Bytes bytes(std::istreambuf_iterator<char>(in), {});
  fs::remove(path);
  return bytes;
}

void capture_seeds(const fs::path& dir) {
  const Bytes first = recording(dir, 1'700'000'000'000);
  write_seed(dir, "fuzz_capture_reader", "recording", first);
  write_seed(dir, "fuzz_capture_export", "recording", first);
  // A second recording appended an hour later, as a capture file collects them.
  Bytes appended = first;
  const Bytes second = recording(dir, 1'700'003'600'000);
  appended.insert(appended.end(), second.begin(), second.end());
  write_seed(dir, "fuzz_capture_export", "appended", appended);
}

void frame_seeds(const fs::path& dir) {
  // Universal stream, EEG feature; the EEG slot as above (rate 250, 2 channels, 2 samples, index 2,
  // 24 bits), the other slots empty; then four framed packages, one per notification.
  for (const bool universal : {true, false}) {
    Bytes seed{static_cast<std::uint8_t>(universal ? 1 : 2), 0x00, 0x00, 0x40, 0x00};
    for (int slot = 0; slot < NOTIFY_KIND_COUNT; ++slot) {
      const Bytes eeg{3, 2, 2, 2, 2, 6 | 0x80};
      const Bytes none(6, 0);
      seed.insert(seed.end(), (slot == NOTIFY_KIND_EEG ? eeg : none).begin(), (slot == NOTIFY_KIND_EEG ? eeg : none).end());
    }
    for (int i = 0; i < 4; ++i) {
      const Bytes frame = universal ? sim::universal_frame(0x55, eeg_package(i)) : sim::concat_frame(eeg_package(i));
      seed.push_back(static_cast<std::uint8_t>(frame.size()));
      seed.insert(seed.end(), frame.begin(), frame.end());
    }
    write_seed(dir, "fuzz_frame_decode", universal ? "universal" : "concatenated", seed);
  }
}

void record_seeds(const fs::path& dir) {
  const SignalFrame frames[] = {sample_frame()};
  const WireRecord frame_record{{"type", "signal_frame"}, {"device_mac", "AA:BB:CC:DD:EE:FF"}, {"data", frames_to_wire(frames)}};
  write_seed(dir, "fuzz_queue_record", "signal_frame", cbor(frame_record));
  // As the queue sends it: the map with its byte strings left for the tail, and their lengths declared.
  const auto wire = record_wire::encode(frame_record, std::size_t{1} << 30);
  write_seed(dir, "fuzz_queue_record", "signal_frame_map",
             Bytes(wire.begin() + record_wire::HEADER_BYTES,
                   wire.begin() + record_wire::HEADER_BYTES + record_wire::read_length(wire.data())));
  write_seed(dir, "fuzz_worker_codec", "connect",
             cbor(WireRecord{{"type", "connect"}, {"device_mac", "AA:BB:CC:DD:EE:FF"}, {"device_address", "AA:BB"},
                             {"name", "SimEMG-8"}, {"service_data", WireRecord::object()}, {"cmd_id", 1}}));
  write_seed(dir, "fuzz_worker_codec", "init_result",
             cbor(WireRecord{{"type", "command_result"}, {"cmd_id", 2}, {"success", true},
                             {"result", device_info_to_wire(DeviceInfo{})}}));
  write_seed(dir, "fuzz_worker_codec", "signal_frame",
             cbor(WireRecord{{"type", "signal_frame"}, {"device_mac", "AA:BB:CC:DD:EE:FF"}, {"data", frames_to_wire(frames)}}));
  DeviceInfo info;
  info.DeviceName = "SimEMG-8";
  info.EmgChannelCount = 8;
  info.EmgSampleRate = 500;
  write_seed(dir, "fuzz_device_info", "device_info", cbor(device_info_to_wire(info)));
}

void reply_seeds(const fs::path& dir) {
  write_seed(dir, "fuzz_protocol_replies", "emg", sim::EmgConfig{}.encode());
  write_seed(dir, "fuzz_protocol_replies", "eeg", sim::EegConfig{}.encode());
  write_seed(dir, "fuzz_protocol_replies", "ecg", sim::ChannelConfig{}.encode());
  write_seed(dir, "fuzz_protocol_replies", "cap", sim::RateCap{}.encode());
  write_seed(dir, "fuzz_protocol_replies", "imu_cap", sim::ImuCap{}.encode());
  write_seed(dir, "fuzz_protocol_replies", "imu", sim::ImuConfig{}.encode());
  write_seed(dir, "fuzz_protocol_replies", "ppg", sim::PpgConfig{}.encode());
}

// Passes the host its packets and keeps each as the controller sent it on an H4 stream.
class RecordingTransport final : public hci::Transport {
 public:
  explicit RecordingTransport(std::shared_ptr<hci::Transport> inner) : inner_(std::move(inner)) {}
  void start(Handlers handlers) override {
    auto packet = [this, deliver = std::move(handlers.packet)](hci::PacketType type,
                                                               std::span<const std::uint8_t> bytes) {
      {
        std::lock_guard lock(mutex_);
        packets_.push_back(hci::h4_encode(type, bytes));
      }
      deliver(type, bytes);
    };
    inner_->start({std::move(packet), std::move(handlers.lost)});
  }
  bool send(hci::PacketType type, hci::Bytes packet) override { return inner_->send(type, std::move(packet)); }
  void close() override { inner_->close(); }
  std::vector<Bytes> packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
  }

 private:
  const std::shared_ptr<hci::Transport> inner_;
  mutable std::mutex mutex_;
  std::vector<Bytes> packets_;
};

Bytes joined(const std::vector<Bytes>& packets) {
  Bytes stream;
  for (const auto& p : packets) stream.insert(stream.end(), p.begin(), p.end());
  return stream;
}

// The host's session (host_session.hpp) against the simulated controller with one sensor, which also
// indicates once on its data characteristic between the subscriptions and the writes.
std::vector<Bytes> controller_packets(hci::ControllerOptions options, const char* profile, std::string_view data_characteristic) {
  hci::SimController controller(std::move(options));
  const sim::Profile sensor = *sim::builtin_profile(profile);
  controller.add_sensor(sensor, 7);
  sensor::LoopThread loop("fuzz_seeds");
  auto transport =
      std::make_shared<RecordingTransport>(hci::open_h4_transport(loop.shared_loop(), controller.take_host_fd()));
  auto host = hci::Host::create(loop.shared_loop(), transport, fuzz::session_host_options());
  auto session = test::run_blocking(loop.loop(), fuzz::open_session(host, std::chrono::milliseconds(150)));
  controller.indicate(sensor.radio_address(), std::string(data_characteristic), Bytes{0x01, 0x02});
  test::run_blocking(loop.loop(), fuzz::close_session(std::move(session), std::chrono::milliseconds(50)));
  host->close();
  return transport->packets();
}

void host_seeds(const fs::path& dir) {
  const auto qrv = controller_packets({}, "qrv-emg", sim::kQrvDataChar);
  write_seed(dir, "fuzz_host_radio", "qrv", joined(qrv));
  // The same, with an ACL packet one octet longer than the host accepts (1021 octets) right after
  // the Command Complete (0x0E) of LE Read Buffer Size (0x2002), whose 27 octets bound only what the
  // host sends, on the H4 stream: indicator, code, length, credits, opcode.
  std::vector<Bytes> over = qrv;
  const auto buffer_size = std::find_if(over.begin(), over.end(), [](const Bytes& p) {
    return p.size() > 5 && p[0] == 0x04 && p[1] == 0x0E && p[4] == 0x02 && p[5] == 0x20;
  });
  if (buffer_size == over.end()) throw std::runtime_error("the controller never answered LE Read Buffer Size");
  Bytes too_long{0x02, 0x40, 0x20, 0xFE, 0x03};  // indicator, handle 0x040 first fragment, 1022 octets
  too_long.resize(too_long.size() + 1022, 0xA5);
  over.insert(buffer_size + 1, too_long);
  write_seed(dir, "fuzz_host_radio", "acl_over_host_bound", joined(over));
  // Extended connection (LE Enhanced Connection Complete), a security request, 27-octet ACL fragments.
  hci::ControllerOptions options;
  options.extended_connect = true;
  options.peripherals_ask_security = true;
  write_seed(dir, "fuzz_host_radio", "rfstar", joined(controller_packets(std::move(options), "rfstar", sim::kRfstarDataChar)));
}

// The scenarios the kit ships.
void scenario_seeds(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(SENSOR_SCENARIO_DIR)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    write_seed(dir, "fuzz_scenario", entry.path().stem().string(), Bytes(std::istreambuf_iterator<char>(in), {}));
  }
}

void dongle_address_seeds(const fs::path& dir) {
  const char* addresses[] = {"1-2", "1-2.3!", "0", "1!", "0a12:0001", "0a12:0001#1", "10d7:b012#0!", "0x33FA:0x0010!"};
  int i = 0;
  for (const std::string_view a : addresses)
    write_seed(dir, "fuzz_dongle_address", fmt::format("address{}", i++), Bytes(a.begin(), a.end()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: fuzz_seeds <corpus directory>\n");
    return 2;
  }
  const fs::path dir = argv[1];
  fs::create_directories(dir);
  capture_seeds(dir);
  write_seed(dir, "fuzz_bin_config", "v3", trace_store::encode_bin_config(replay_config()));
  frame_seeds(dir);
  record_seeds(dir);
  reply_seeds(dir);
  host_seeds(dir);
  scenario_seeds(dir);
  dongle_address_seeds(dir);
  return 0;
}
