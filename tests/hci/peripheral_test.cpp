// The simulated controller's peripheral without a host: in which order a sensor's notifications and
// the peripheral's ATT answers leave for the central.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "hci/l2cap.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sim/controller/peripheral.hpp"
#include "sim/profile.hpp"

using namespace std::chrono_literals;

namespace hci::test {
namespace {

// Handles of a QRV sensor's attribute table: the command value and its client configuration, the
// data value and its client configuration.
constexpr std::uint8_t kCommandValue = 0x06;
constexpr std::uint8_t kCommandConfiguration = 0x07;
constexpr std::uint8_t kDataValue = 0x09;
constexpr std::uint8_t kDataConfiguration = 0x0A;

// A QRV sensor with manual pacing behind a peripheral, both on a loop of their own; the peripheral's
// ATT payloads are recorded there in the order it sends them.
class PeripheralRig {
 public:
  PeripheralRig() {
    sensor_ = std::make_shared<sim::SimSensor>(*sim::builtin_profile("qrv-emg"), 1, radio_.shared_loop(),
                                               sim::Pacing::manual, sim::Timings{});
    Peripheral::Hooks hooks;
    hooks.send = [this](std::uint16_t channel, Bytes payload) {
      if (channel == cid::ATT) sent_.push_back(std::move(payload));
    };
    hooks.lost = [](std::uint8_t) {};
    on_loop([this, hooks] {
      peripheral_ = std::make_shared<Peripheral>(sensor_, radio_.loop().executor(), hooks, 0ms);
      attached_ = peripheral_->attach();
    });
  }
  ~PeripheralRig() {
    on_loop([this] {
      peripheral_.reset();
      sensor_.reset();
    });
  }

  // Runs fn on the loop; returns once it and what it queued there have run.
  void on_loop(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    radio_.loop().post([this, fn = std::move(fn), done] {
      fn();
      radio_.loop().post([done] { done->set_value(); });
    });
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  }
  // An ATT request from the central, taken at once.
  void request(const Bytes& pdu) { peripheral_->on_l2cap(cid::ATT, pdu); }
  bool attached() const { return attached_; }
  sim::SimSensor& sensor() { return *sensor_; }
  std::vector<Bytes> sent() {
    auto out = std::make_shared<std::vector<Bytes>>();
    on_loop([this, out] { *out = sent_; });
    return *out;
  }

 private:
  sensor::LoopThread radio_{"sim_radio"};
  std::shared_ptr<sim::SimSensor> sensor_;
  bool attached_ = false;  // set on the loop before the constructor returns
  // Loop only from here on.
  std::shared_ptr<Peripheral> peripheral_;
  std::vector<Bytes> sent_;
};

// The sensor sends, then takes the central's unsubscription in the same turn of its loop: a link carries
// the answer behind those notifications, so the central still hears them.
TEST(SimPeripheral, AnswersAnUnsubscriptionBehindTheNotificationsSentBeforeIt) {
  PeripheralRig rig;
  ASSERT_TRUE(rig.attached());
  rig.on_loop([&] {
    rig.request({att::WRITE_REQ, kCommandConfiguration, 0x00, 0x01, 0x00});
    rig.request({att::WRITE_REQ, kCommandValue, 0x00, 0x4F, 0x80, 0x00, 0x00, 0x80});  // EMG, concatenated
    rig.request({att::WRITE_REQ, kDataConfiguration, 0x00, 0x01, 0x00});
  });
  ASSERT_TRUE(rig.sensor().streaming());
  const std::size_t earlier = rig.sent().size();

  rig.on_loop([&] {
    rig.sensor().advance(100ms);
    rig.request({att::WRITE_REQ, kDataConfiguration, 0x00, 0x00, 0x00});
  });
  ASSERT_FALSE(rig.sensor().streaming());
  const auto all = rig.sent();
  const std::vector<Bytes> after(all.begin() + static_cast<std::ptrdiff_t>(earlier), all.end());
  const auto is_data = [](const Bytes& p) {
    return p.size() > 3 && p[0] == att::HANDLE_VALUE_NTF && p[1] == kDataValue && p[2] == 0x00;
  };
  const auto answer = std::find(after.begin(), after.end(), Bytes{att::WRITE_RSP});
  ASSERT_NE(answer, after.end());
  EXPECT_GT(std::count_if(after.begin(), answer, is_data), 0) << "the notifications sent before the unsubscription";
  EXPECT_EQ(std::count_if(answer, after.end(), is_data), 0) << "notifications behind the unsubscription's answer";
}

}  // namespace
}  // namespace hci::test
