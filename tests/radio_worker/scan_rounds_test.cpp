/*
 * Tests scan rounds at two levels. The filter and the table of remembered devices are driven
 * directly with made-up discoveries and no back end. Whole rounds run in a worker over one
 * simulated sensor, where a command pushed to the queue comes back as a message in the inbox;
 * those tests call start() before they scan or inject a fault.
 */
#include "sensor/radio_worker/scan_rounds.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "tests/radio_worker/sim_worker.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;

const std::string QRV_SERVICE(SERVICE_GUID);
const std::string RFSTAR_SERVICE(RFSTAR_SERVICE_GUID);
const duver::Bytes SIX{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

duver::Discovered advertiser(std::string address, std::string name, std::vector<std::string> uuids,
                             std::map<std::string, duver::Bytes> service_data) {
  duver::Discovered d;
  d.device = {std::move(address), std::move(name)};
  d.advertisement.rssi = -60;
  d.advertisement.service_uuids = std::move(uuids);
  d.advertisement.service_data = std::move(service_data);
  return d;
}

// The filter is called directly, so the null back end is never asked to discover anything. Each
// entry from A2 on varies one trait of the valid A1, which ties a wrong result to one rule.
TEST(ScanRoundFilter, KeepsNamedQrvAdvertisersWithASixByteMacAndRemembersEachAdvertiser) {
  test::FakeSink results, data;
  MessagePublisher publisher(results, data);
  ScannedDevices scanned;
  ScanRounds rounds(nullptr, publisher, scanned);
  const duver::DiscoveryResult found = {
      {"A1", advertiser("A1", "QRV", {QRV_SERVICE}, {{QRV_SERVICE, SIX}})},
      {"A2", advertiser("A2", "", {QRV_SERVICE}, {{QRV_SERVICE, SIX}})},                              // no name
      {"A3", advertiser("A3", "RF only", {RFSTAR_SERVICE}, {{RFSTAR_SERVICE, SIX}})},                 // no QRV service
      {"A4", advertiser("A4", "RF", {RFSTAR_SERVICE, QRV_SERVICE}, {{RFSTAR_SERVICE, SIX}})},                 // MAC reversed
      {"A5", advertiser("A5", "no data", {QRV_SERVICE}, {})},                                 // no MAC
      {"A6", advertiser("A6", "empty", {QRV_SERVICE}, {{QRV_SERVICE, {}}})},                          // empty MAC
      {"A7", advertiser("A7", "long", {QRV_SERVICE}, {{QRV_SERVICE, {1, 2, 3, 4, 5, 6, 7}}})},        // seven bytes
      {"A8", advertiser("A8", "spoof", {QRV_SERVICE}, {{QRV_SERVICE, SIX}})},                         // same MAC, other radio
      {"A9", advertiser("A9", "upper", {"0000FFD0-0000-1000-8000-00805F9B34FB"}, {{QRV_SERVICE, SIX}})},  // not the text
  };
  // A4 advertises the QRV service but carries only RFSTAR data, so its bytes 11 to 66 are read
  // backwards as 66:55:44:33:22:11. A9 is dropped because the service UUID is compared as exact
  // text, letter case included.
  const WireRecord records = rounds._process_ble_devices(found);
  std::vector<std::string> kept;
  // A missing key becomes an empty string here and shows up as a mismatch in the comparison below.
  for (const auto& r : records) kept.push_back(r.value("address", std::string()) + " " + r.value("mac", std::string()));
  EXPECT_EQ(kept, (std::vector<std::string>{"A1 11:22:33:44:55:66", "A4 66:55:44:33:22:11", "A8 11:22:33:44:55:66"}));
  // Three entries for two distinct MACs: the table is keyed by MAC and address together, so A8
  // does not overwrite A1 although both claim the same MAC.
  EXPECT_EQ(scanned.size(), 3u);
  EXPECT_EQ(scanned.find("11:22:33:44:55:66", "A1")->name, "QRV");
  EXPECT_EQ(scanned.find("11:22:33:44:55:66", "A8")->name, "spoof");
  // A4 was remembered under its reversed MAC, so the pair with the unreversed one finds nothing.
  EXPECT_FALSE(scanned.find("11:22:33:44:55:66", "A4"));
}

// With room for two, M1 and M2 fill the table. Seeing M1 again renews its age and its name, so M3
// pushes out M2; without that renewal M1 would be the one to go.
TEST(ScannedDevicesTable, TheOldestSightingGivesWayWhenFull) {
  ScannedDevices scanned(2);
  scanned.remember("M1", {"A1", "one"});
  scanned.remember("M2", {"A2", "two"});
  scanned.remember("M1", {"A1", "one again"});  // seen again: now the newest
  scanned.remember("M3", {"A3", "three"});
  EXPECT_EQ(scanned.size(), 2u);
  EXPECT_FALSE(scanned.find("M2", "A2"));
  EXPECT_EQ(scanned.find("M1", "A1")->name, "one again");
  EXPECT_TRUE(scanned.find("M3", "A3"));
}

// With no back end to run it a single scan ends at once: its error first, then its empty result.
TEST(ScanRoundFilter, ASingleScanWithoutABackEndReportsWhyAndEndsEmpty) {
  test::FakeSink results, data;
  MessagePublisher publisher(results, data);
  publisher.start();
  ScannedDevices scanned;
  ScanRounds rounds(nullptr, publisher, scanned);
  LoopThread loop("scan");
  test::run_blocking(loop.loop(), rounds.scan_once(1000, "s1"), 10s);
  // Taken in sequence, the two messages prove the order: the error comes before the result that
  // closes the round. Only the result carries the id "s1".
  EXPECT_EQ(results.take(), std::optional(WireRecord({{"type", "error"}, {"message", "scan_once failed: no BLE back end"}})));
  EXPECT_EQ(results.take(), std::optional(WireRecord({{"type", "scan_once_result"}, {"devices", WireRecord::array()}, {"cmd_id", "s1"}})));
  publisher.finish(2s);
}

using ScanRoundTest = test::SimWorker;

TEST_F(ScanRoundTest, SingleAndContinuousRoundsPublishTheirRecords) {
  start();
  const WireRecord devices = scan();
  ASSERT_EQ(devices.size(), 1u);
  const WireRecord& device = devices[0];
  // Asserted before the lookups below, since indexing a const record does not create a missing
  // key.
  ASSERT_TRUE(device.contains("mac") && device.contains("service_data")) << device;
  EXPECT_EQ(device["mac"], MAC);
  // The sensor's MAC C0:11:22:33:44:01 as six bytes in order, in lower-case hex without
  // separators.
  EXPECT_EQ(device["service_data"].value(QRV_SERVICE, WireRecord()), "c01122334401");
  commands.push({{"type", "start_scan"}, {"period", 20}});
  EXPECT_EQ(inbox.next_of("devices")["devices"].size(), 1u);
  EXPECT_EQ(log.count_containing("scan_once result: 1 device(s), spec=None"), 1u);
}

TEST_F(ScanRoundTest, EachRoundsResultCarriesItsIdBackAndOneWithoutAnIdNone) {
  start();
  const std::pair<const char*, const char*> rounds[] = {{"scan_once", "scan_once_result"}, {"start_scan", "devices"}};
  for (const auto& [type, result] : rounds) {
    commands.push({{"type", type}, {"cmd_id", "scan-7"}, {"period", 20}});
    const WireRecord answer = inbox.next_of(result);
    ASSERT_TRUE(answer.contains("cmd_id") && answer.contains("devices")) << type << ": " << answer;
    EXPECT_EQ(answer["cmd_id"], "scan-7") << type;
    EXPECT_EQ(answer["devices"].size(), 1u) << type;
    // Sent only after the answer with the id has arrived, so the next result belongs to this
    // command and shows that "scan-7" is not carried over from the round before.
    commands.push({{"type", type}, {"period", 20}});
    EXPECT_FALSE(inbox.next_of(result).contains("cmd_id")) << type;
  }
}

TEST_F(ScanRoundTest, ATimedOutDiscoveryPublishesAnEmptyListAndAFailedOneAnError) {
  start();
  // Set before the command is pushed, because the fault applies to the next discovery.
  sim_->fail_next_discovery(sim::DiscoveryFault::timeout);
  // To the receiver a timeout looks like a round that found nothing; the journal lines checked
  // below tell the two apart.
  EXPECT_EQ(scan(), WireRecord::array());
  EXPECT_EQ(log.count_containing("scan_once round timed out (dongle lost?), finishing round"), 1u);
  EXPECT_EQ(log.count_containing("scan_once round timed out (dongle lost?), spec=None"), 1u);

  sim_->fail_next_discovery(sim::DiscoveryFault::error);
  commands.push({{"type", "start_scan"}, {"period", 20}});
  const WireRecord error = inbox.next_of("error");
  EXPECT_EQ(error, WireRecord({{"type", "error"}, {"message", "start_scan failed: discovery failed: adapter error"}}));
  // A failed round publishes its error in place of a list. The timed-out round above does not
  // disturb this count, as its result has the type "scan_once_result".
  EXPECT_EQ(inbox.count([](const WireRecord& m) { return test::MessageInbox::field(m, "type") == "devices"; }), 0u);
}

}  // namespace
}  // namespace sensor
