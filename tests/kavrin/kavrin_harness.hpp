#pragma once
// A protocol object on its two loops with a scripted client behind it.

#include "sensor/toolbox/gcc_false_positives.hpp"
#include "tests/kavrin/fake_client.hpp"

namespace sensor::kavrin::test {

inline constexpr std::string_view kCmdChar = "cmd-char";
inline constexpr std::string_view kDataChar = "data-char";
inline constexpr std::string_view kMac = "AA:BB:CC:DD:EE:01";

// Write and reply bounds that expire quickly, for tests that expect them to.
inline Timings quick_timings() {
  Timings t;
  t.write = 150ms;
  t.reply = 150ms;
  t.stream_switch_reply = 150ms;
  t.link = 10s;
  t.settle = 10ms;
  t.retry_pause = 20ms;
  return t;
}
// A link bound that expires quickly, with room for the steps that have to succeed.
inline Timings with_link_bound(Duration link) {
  Timings t = quick_timings();
  t.write = 10s;
  t.reply = 10s;
  t.stream_switch_reply = 10s;
  t.link = link;
  return t;
}
// Room everywhere, for tests that expect answers.
inline Timings roomy_timings() { return with_link_bound(10s); }

using trace_store::BIN_RECORD_CMD_RECV;
using trace_store::BIN_RECORD_CMD_SEND;
using trace_store::BIN_RECORD_EVENT;
using trace_store::BIN_RECORD_PRECISE_TS;

struct Harness {
  explicit Harness(BLEChipType chip = BLEChipType::QRV, Timings timings = roomy_timings(),
                   duver::ClientOptions options = {}) {
    const bool universal = chip == BLEChipType::RFSTAR;
    backend = std::make_shared<FakeBackend>(script, protocol.loop().executor(),
                                            std::string(universal ? kDataChar : kCmdChar));
    kavrin = std::make_shared<Kavrin>(backend, duver::DeviceRecord{"11:22:33:44:55:66", "Sensor-1"},
                                      std::string(kCmdChar), std::string(kDataChar), universal, command.loop(),
                                      protocol.loop(), chip, std::move(options), std::string(kMac), timings,
                                      capture.options());
    capture.attach(kavrin);
  }
  ~Harness() {
    // Loops first: nothing may run on them once the protocol object is gone.
    command.stop();
    protocol.stop();
  }

  void connect() { run_blocking(command.loop(), kavrin->connect({}, raw)); }
  template <class F>
  void edit(F&& change) {
    script->edit(std::forward<F>(change));
  }
  void reply(Command cmd, std::deque<Bytes> frames) {
    edit([&](Script& s) { s.replies[value_of(cmd)] = std::move(frames); });
  }
  FakeClient& client() { return dynamic_cast<FakeClient&>(*kavrin->client()); }

  // Awaits a command of the protocol object from the device's command loop.
  template <class T>
  T call(asio::awaitable<T> op) {
    return run_blocking(command.loop(), std::move(op));
  }

  // The protocol loop goes first at teardown: its pending work may still refer to the command loop.
  LoopThread command{"AA:BB:CC:DD:EE:01_event"};
  LoopThread protocol{"kavrin_event"};
  std::shared_ptr<SharedScript> script = std::make_shared<SharedScript>();
  std::shared_ptr<FakeBackend> backend;
  std::shared_ptr<Kavrin::RawQueue> raw = std::make_shared<Kavrin::RawQueue>(2000);
  TempCapture capture;
  std::shared_ptr<Kavrin> kavrin;
};

inline Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// A success response frame to `cmd` carrying `data`.
inline Bytes ok_reply(Command cmd, const Bytes& data = {}) {
  Bytes frame{0x00, value_of(cmd)};
  SENSOR_GCC_BOUNDS_FALSE_POSITIVE_BEGIN
  frame.insert(frame.end(), data.begin(), data.end());
  SENSOR_GCC_BOUNDS_FALSE_POSITIVE_END
  return frame;
}

}  // namespace sensor::kavrin::test
