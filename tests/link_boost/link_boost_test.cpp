// The throughput patch through its contract with a fake Windows client class and Windows LE API.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "sensor/link_boost/link_boost.hpp"

namespace sensor::link_boost {
namespace {

// Operations are held by name, so a test decides which request names the device offers. A name
// that isn't in the map yields an empty RequestOperation instead of an exception, which is how a
// missing method looks to the patch.
struct FakeDevice : LeDevice {
  std::map<std::string, RequestOperation, std::less<>> operations;
  RequestOperation operation(std::string_view name) override {
    const auto it = operations.find(name);
    return it == operations.end() ? RequestOperation{} : it->second;
  }
};

// A null device stands for a client with no connected device. Only the latest request object is
// held: each keep_request overwrites the one before.
struct FakeClient : WindowsClient {
  std::shared_ptr<LeDevice> device;
  RequestObject kept;
  std::shared_ptr<LeDevice> requester() override { return device; }
  void keep_request(RequestObject request) override { kept = std::move(request); }
};

struct FakeClass : WindowsClientClass {
  bool marker = false;
  int wraps = 0;
  bool fail_connect = false;
  // The lambda reads fail_connect through this at each call, so a test can still make connect fail
  // after the patch has wrapped it.
  Connect connect = [this](WindowsClient&) {
    if (fail_connect) throw std::runtime_error("connect failed");
    return true;
  };
  bool patched() const override { return marker; }
  void mark_patched() override { marker = true; }
  void wrap_connect(const std::function<Connect(Connect)>& wrap) override {
    ++wraps;
    // The wrapper receives the current connect and its result takes that place. A second wrap
    // would nest around the first, so a single connect would then make two requests; wraps exposes
    // that.
    connect = wrap(connect);
  }
};

// The two ways of failing stay distinct: a switched-off client or projection throws, while an
// unknown factory name returns an empty factory. The tests expect a different log line for each.
struct FakePlatform : Platform {
  bool windows = true;
  bool has_client = true;
  bool has_projection = true;
  FakeClass cls;
  std::map<std::string, ParameterFactory, std::less<>> factories;
  bool is_windows() const override { return windows; }
  WindowsClientClass& windows_client_class() override {
    if (!has_client) throw std::runtime_error("No module named 'duver.backends.winrt'");
    return cls;
  }
  ParameterFactory parameter_factory(std::string_view name) override {
    if (!has_projection) throw std::runtime_error("no projection");
    const auto it = factories.find(name);
    return it == factories.end() ? ParameterFactory{} : it->second;
  }
};

class LinkBoost : public testing::Test {
 protected:
  LinkBoost() {
    set_log_sink([this](std::string_view channel, std::string_view line) {
      std::lock_guard lock(mutex);
      EXPECT_EQ(channel, "sensor.link_boost");
      lines.emplace_back(line);
    });
    platform.factories["throughput_optimized"] = [this] { return params; };
    device->operations["request_preferred_connection_parameters"] = [this](const ParameterSet& p) {
      // This compares shared pointers, so it passes only if the very object made by the factory
      // arrives here; the 7 inside is never examined.
      EXPECT_EQ(p, params);
      // Each request carries its running number, so the kept object tells which request it came
      // from: 1 after the first connect, 2 after the second.
      return std::make_shared<const int>(++requests);
    };
    client.device = device;
  }
  // The sink captures this, so it is replaced before the members it writes to are destroyed.
  ~LinkBoost() override { set_log_sink({}); }
  // Reading also empties the list, so each check sees only the lines logged since the previous
  // call. Tests call it bare to drop the installation line.
  std::vector<std::string> log() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }

  std::mutex mutex;
  std::vector<std::string> lines;
  FakePlatform platform;
  ParameterSet params = std::make_shared<const int>(7);
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  FakeClient client;
  int requests = 0;
};

TEST_F(LinkBoost, AwayFromWindowsChangesNothingAndSaysNothing) {
  platform.windows = false;
  apply(platform);
  EXPECT_EQ(platform.cls.wraps, 0);
  // Called directly, without the wrapper, to show that the request itself also declines away from
  // Windows.
  EXPECT_FALSE(_set_high_throughput(platform, client));
  EXPECT_TRUE(log().empty());
}

TEST_F(LinkBoost, WithoutTheWindowsClientOneLineAndNoChange) {
  platform.has_client = false;
  apply(platform);
  EXPECT_EQ(log(), std::vector<std::string>{"duver WinRT backend not available: No module named 'duver.backends.winrt'"});
}

TEST_F(LinkBoost, InstalledOnceAndEveryConnectRequestsAnew) {
  apply(platform);
  apply(platform);
  EXPECT_EQ(platform.cls.wraps, 1);
  EXPECT_EQ(log(), std::vector<std::string>{"Applied duver WinRT high-throughput patch"});

  EXPECT_TRUE(platform.cls.connect(client));
  ASSERT_TRUE(client.kept);
  EXPECT_EQ(*std::static_pointer_cast<const int>(client.kept), 1);
  EXPECT_TRUE(platform.cls.connect(client));
  EXPECT_EQ(*std::static_pointer_cast<const int>(client.kept), 2);  // the second request replaces the first
  EXPECT_EQ(log(), (std::vector<std::string>{"Requested WinRT high-throughput connection parameters",
                                             "Requested WinRT high-throughput connection parameters"}));
}

TEST_F(LinkBoost, AFailedConnectFailsUnchangedAndRequestsNothing) {
  apply(platform);
  log();
  platform.cls.fail_connect = true;
  EXPECT_THROW(platform.cls.connect(client), std::runtime_error);
  EXPECT_EQ(requests, 0);
  EXPECT_TRUE(log().empty());
}

TEST_F(LinkBoost, NoConnectedDeviceMeansNoRequestAndNoLine) {
  apply(platform);
  log();
  client.device = nullptr;
  EXPECT_TRUE(platform.cls.connect(client));
  EXPECT_FALSE(client.kept);
  EXPECT_TRUE(log().empty());
}

TEST_F(LinkBoost, FallsBackToTheSecondNames) {
  platform.factories.clear();
  // The first factory name exists but throws when called, so the fallback has to cover a failing
  // factory as well as an absent one. The device below covers the absent case, offering only the
  // second operation name.
  platform.factories["throughput_optimized"] = []() -> ParameterSet { throw std::runtime_error("not callable"); };
  platform.factories["ThroughputOptimized"] = [this] { return params; };
  device->operations["RequestPreferredConnectionParameters"] = device->operations["request_preferred_connection_parameters"];
  device->operations.erase("request_preferred_connection_parameters");
  EXPECT_TRUE(_set_high_throughput(platform, client));
  EXPECT_EQ(requests, 1);
}

// The failures are added from the last stage back to the first, and earlier ones stay in place.
// Once the factories are cleared the operations are still missing, yet the factory line appears
// alone: the parameters are obtained before the operation is looked up. In every case connect
// still returns true.
TEST_F(LinkBoost, EveryFailureOfTheRequestIsSwallowedWithItsLine) {
  apply(platform);
  log();
  device->operations["request_preferred_connection_parameters"] = [](const ParameterSet&) -> RequestObject {
    throw std::runtime_error("device busy");
  };
  EXPECT_TRUE(platform.cls.connect(client));
  EXPECT_EQ(log(), std::vector<std::string>{"Failed to request high-throughput connection parameters: device busy"});

  device->operations.clear();
  EXPECT_TRUE(platform.cls.connect(client));
  EXPECT_EQ(log(), std::vector<std::string>{"BluetoothLEDevice.request_preferred_connection_parameters not found"});

  platform.factories.clear();
  EXPECT_TRUE(platform.cls.connect(client));
  EXPECT_EQ(log(), std::vector<std::string>{"BluetoothLEPreferredConnectionParameters.throughput_optimized not found"});

  platform.has_projection = false;
  EXPECT_TRUE(platform.cls.connect(client));
  EXPECT_EQ(log(), std::vector<std::string>{"winrt BluetoothLEPreferredConnectionParameters not available: no projection"});
}

}  // namespace
}  // namespace sensor::link_boost
