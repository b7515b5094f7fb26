/*
 * Runs simulated sensor clients on an event loop of their own and records what they deliver, so
 * that a test can be written as straight-line code on its own thread. SimFixture waits for each
 * client operation with run_blocking, while Inbox's callbacks append to a record guarded by a
 * mutex. A test adds a sensor, opens a session and then switches a stream on; the session has to
 * come first, because it connects and subscribes to the responses. Received bytes stay raw in the
 * inbox until packets() joins and parses them.
 */
#pragma once
// A kit-side loop that drives simulated clients, and an inbox of the notifications they receive.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <variant>
#include <thread>
#include <vector>

#include "sensor/toolbox/crc.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sensor/toolbox/run_on.hpp"
#include "sim/backend.hpp"

#include "tests/support/waiting.hpp"

namespace simtest {

using namespace std::chrono_literals;

struct Note {
  std::string uuid;
  duver::Bytes bytes;
};

// Thread-safe record of notifications and link losses.
class Inbox {
 public:
  // The returned handler holds a plain pointer to this inbox, so the inbox must outlive any client
  // that may still call it. The uuid is captured by value and labels each note.
  duver::NotifyHandler handler(std::string uuid) {
    return [this, uuid](std::span<const std::uint8_t> b) {
      std::lock_guard lock(mutex_);
      // The span is only a view, so its bytes are copied before the handler returns.
      notes_.push_back({uuid, duver::Bytes(b.begin(), b.end())});
      cv_.notify_all();
    };
  }
  // With a loop given, callbacks that arrive on another thread are also counted in
  // disconnects_off_loop_; with null that check is skipped.
  duver::DisconnectCallback on_disconnect(sensor::EventLoop* expected_loop = nullptr) {
    return [this, expected_loop](duver::Client&) {
      std::lock_guard lock(mutex_);
      ++disconnects_;
      if (expected_loop && !expected_loop->in_loop_thread()) ++disconnects_off_loop_;
      cv_.notify_all();
    };
  }
  // Returns false if the condition still does not hold at the limit. The predicate runs with the
  // mutex held, so it must use its arguments and not call notes() or disconnects(), which would
  // lock the same mutex again.
  bool wait(const std::function<bool(const std::vector<Note>&, int)>& done, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return done(notes_, disconnects_); });
  }
  // Hands out a copy, so the caller can walk it while further notifications arrive.
  std::vector<Note> notes() const {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  // Drops the notes only; the disconnect counts carry on.
  void clear() {
    std::lock_guard lock(mutex_);
    notes_.clear();
  }
  int disconnects() const {
    std::lock_guard lock(mutex_);
    return disconnects_;
  }
  int disconnects_off_loop() const {
    std::lock_guard lock(mutex_);
    return disconnects_off_loop_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Note> notes_;
  int disconnects_ = 0;
  int disconnects_off_loop_ = 0;
};

using sensor::test::eventually;
using sensor::test::run_blocking;

// Takes ints so that literals and byte variables can be mixed in one list; each value is cut to
// its low eight bits.
inline duver::Bytes bytes(std::initializer_list<int> v) {
  duver::Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Concatenation of every notification of one characteristic.
inline duver::Bytes joined(const std::vector<Note>& notes, std::string_view uuid) {
  // Keeps arrival order. A frame may be spread over several notifications, so the bytes have to be
  // joined before they are parsed.
  duver::Bytes out;
  for (const auto& n : notes)
    if (n.uuid == uuid) out.insert(out.end(), n.bytes.begin(), n.bytes.end());
  return out;
}

// Frames read back from a stream as the kit's parse loops read them: concatenated frames (0x55, n,
// payload, CRC-8) or universal frames (type, n, payload, CRC-16 low byte, high byte).
struct Frame {
  std::uint8_t type = 0;
  duver::Bytes payload;
  // Records whether the trailer matched; a frame that fails the check is still returned.
  bool check_ok = false;
};
// `rest` receives the bytes of a frame not complete yet.
inline std::vector<Frame> parse_frames(const duver::Bytes& s, bool universal, std::size_t* rest = nullptr) {
  std::vector<Frame> out;
  // The CRC-16 of a universal frame takes two bytes, the CRC-8 of a concatenated one takes one.
  const std::size_t trailer = universal ? 2 : 1;
  std::size_t i = 0;
  while (i + 2 <= s.size()) {
    const std::size_t n = s[i + 1];
    // Stops at the start of a frame whose end has not arrived. A concatenated frame with n = 5
    // needs 2 + 5 + 1 = 8 bytes; with seven there, i stays on its first byte.
    if (i + 2 + n + trailer > s.size()) break;
    Frame f{s[i], duver::Bytes(s.begin() + static_cast<std::ptrdiff_t>(i + 2), s.begin() + static_cast<std::ptrdiff_t>(i + 2 + n))};
    if (universal) {
      const unsigned got = s[i + 2 + n] | s[i + 3 + n] << 8;
      f.check_ok = got == sensor::crc16_cal(f.payload, static_cast<std::ptrdiff_t>(n));
    } else {
      f.check_ok = s[i + 2 + n] == sensor::calc_crc8(f.payload);
    }
    out.push_back(std::move(f));
    // Moves on by the stated length even after a failed check; there is no search for the next
    // frame start.
    i += 2 + n + trailer;
  }
  // The result is a count: the bytes from the first unfinished frame to the end, or 0 if the
  // stream ends on a frame boundary.
  if (rest) *rest = s.size() - i;
  return out;
}

// The package index of a packet with an index of `width` bytes.
inline unsigned package_index(const duver::Bytes& packet, int width) {
  // Byte 0 is the packet kind, so the index starts at 1, low byte first. at() throws on a packet
  // too short to hold it.
  return width == 1 ? packet.at(1) : packet.at(1) | packet.at(2) << 8;
}

// A connected-client bench: one back end of manually paced sensors and the kit-side loop.
class SimFixture : public ::testing::Test {
 protected:
  explicit SimFixture(sim::Pacing pacing = sim::Pacing::manual) : backend(pacing, sim::Timings{5ms, 1ms, 5000ms}) {}

  std::shared_ptr<sim::SimSensor> add(const char* profile, sim::Faults faults = {}, std::uint64_t seed = 1) {
    return add(*sim::builtin_profile(profile), std::move(faults), seed);
  }
  std::shared_ptr<sim::SimSensor> add(sim::Profile profile, sim::Faults faults = {}, std::uint64_t seed = 1) {
    return backend.add_sensor(std::move(profile), seed, std::move(faults));
  }
  std::unique_ptr<duver::Client> client_for(const sim::SimSensor& s) {
    // Passing the app loop makes the inbox count any disconnect callback that runs off that loop's
    // thread.
    auto c = backend.make_client(s.device(), inbox.on_disconnect(&app.loop()), {});
    if (s.profile().family == sim::ChipFamily::RFSTAR) c->set_att_mtu_wish(511);
    return c;
  }
  void connect(duver::Client& c) { run_blocking(app.loop(), c.connect()); }
  void write(duver::Client& c, std::string_view uuid, duver::Bytes data, bool response = true) {
    run_blocking(app.loop(), c.write_gatt_char(std::string(uuid), std::move(data), response));
  }
  void start_notify(duver::Client& c, std::string_view uuid) {
    run_blocking(app.loop(), c.start_notify(std::string(uuid), inbox.handler(std::string(uuid))));
  }
  // Connected, listening on the response characteristic (and the data one).
  std::unique_ptr<duver::Client> session(const sim::SimSensor& s) {
    auto c = client_for(s);
    connect(*c);
    // Subscribed before any command is sent, so that a response finds its handler in place. For
    // QRV the data characteristic is added later, in switch_on().
    start_notify(*c, sim::response_char(s.profile().family));
    return c;
  }
  void command(duver::Client& c, const sim::SimSensor& s, duver::Bytes frame) {
    const auto family = s.profile().family;
    // QRV commands are written with response, RFSTAR ones without.
    write(c, sim::cmd_char(family), std::move(frame), family == sim::ChipFamily::QRV);
  }

  // Switches the stream of `mask` on the family's way: subscription, and the data notifications for QRV.
  std::unique_ptr<duver::Client> stream(const sim::SimSensor& s, std::uint32_t mask) {
    auto c = session(s);
    switch_on(*c, s, mask);
    return c;
  }
  void switch_on(duver::Client& c, const sim::SimSensor& s, std::uint32_t mask) {
    // Command byte 0x4F, then the mask as four bytes, low byte first: mask 0x0102 is sent as 4F 02
    // 01 00 00.
    command(c, s, {0x4F, static_cast<std::uint8_t>(mask), static_cast<std::uint8_t>(mask >> 8),
                    static_cast<std::uint8_t>(mask >> 16), static_cast<std::uint8_t>(mask >> 24)});
    if (s.profile().family == sim::ChipFamily::QRV) start_notify(c, sim::kQrvDataChar);
    // Waits until the sensor itself reports streaming, since the write finishing does not show
    // that yet.
    EXPECT_TRUE(eventually([&] { return s.streaming(); }));
  }
  // Data packets received so far, unwrapped from their frames.
  std::vector<duver::Bytes> packets(const sim::SimSensor& s) const {
    const auto family = s.profile().family;
    const auto notes = inbox.notes();
    std::vector<duver::Bytes> out;
    // Without the CONCAT_BLE feature a QRV sensor sends one bare packet per notification, so there
    // is nothing to unwrap.
    if (family == sim::ChipFamily::QRV && !s.profile().has(sim::feature::CONCAT_BLE)) {
      for (const auto& n : notes)
        if (n.uuid == sim::kQrvDataChar) out.push_back(n.bytes);
      return out;
    }
    // Frames of another type on the same characteristic are dropped; only 0x55 carries data.
    // check_ok is not consulted, so a packet with a wrong checksum is returned too.
    for (auto& f : parse_frames(joined(notes, sim::data_char(family)), family == sim::ChipFamily::RFSTAR))
      if (f.type == 0x55) out.push_back(std::move(f.payload));
    return out;
  }
  std::vector<unsigned> indexes(const sim::SimSensor& s, std::size_t count, int width) {
    EXPECT_TRUE(eventually([&] { return packets(s).size() >= count; })) << "got " << packets(s).size();
    std::vector<unsigned> out;
    // Reads the inbox again after the wait, so the result may hold more than `count` entries.
    for (const auto& p : packets(s)) out.push_back(package_index(p, width));
    return out;
  }

  // Declared first and therefore destroyed last: the loop outlives the back end and the inbox.
  sensor::LoopThread app{"sim_test_app"};
  sim::SimBackend backend;
  Inbox inbox;
};

}  // namespace simtest
