// Scenario files: what they describe, what they refuse, and the environment variable that names one.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "radio_fixture.hpp"
#include "sim/scenario.hpp"
#include "tests/support/scratch_dir.hpp"

using namespace simtest;

namespace {

// The two entries take opposite paths: the first leaves seed and radio address to be derived, the
// second sets both itself. Between them they cover packet, reply and connection faults.
constexpr const char* kTwoSensors = R"({
  "pacing": "manual",
  "seed": 10,
  "sensors": [
    {"profile": "qrv-emg", "name": "Left arm", "mac": "AA:BB:CC:DD:EE:01", "rssi": -48, "battery": 77,
     "initial_package_index": 65530, "replies": {"0x87": {"code": 0, "data": "01"}},
     "faults": {"kind": "emg", "drop": [3], "swap": [5], "delay_ms": {"7": 40}, "loss_rate": 0.01,
                "replies": {"0x08": {"mode": "late", "delay_ms": 300, "times": 2}},
                "link_loss_after_packets": 500, "link_losses": 1, "half_dead": true}},
    {"profile": "rfstar", "mac": "AA:BB:CC:DD:EE:02", "address": "radio-2", "seed": 5,
     "connection_interval_ms": 7.5, "impedance_kind": 22,
     "faults": {"advertising": false, "connect_hangs": true, "connect_delay_ms": 250, "connect_limit": 2}}
  ]
})";

}  // namespace

TEST(Scenario, DescribesSensorsTheirAnswersAndFaults) {
  const auto s = sim::parse_scenario(kTwoSensors);
  EXPECT_EQ(s.pacing, sim::Pacing::manual);
  ASSERT_EQ(s.sensors.size(), 2u);
  const auto& left = s.sensors[0];
  EXPECT_EQ(left.profile.profile_name, "qrv-emg");
  EXPECT_EQ(left.profile.name, "Left arm");
  // With no "address" given, the MAC serves as the radio address; the second sensor's explicit
  // "radio-2" takes precedence over its MAC.
  EXPECT_EQ(left.profile.radio_address(), "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(left.profile.battery, 77);
  EXPECT_EQ(left.profile.initial_package_index, 65530u);
  // Both the key and the data are hex text: "0x87" becomes the command byte and "01" a single
  // byte.
  EXPECT_EQ(left.profile.replies.at(0x87).data, bytes({0x01}));
  EXPECT_EQ(left.seed, 10u);  // the scenario's seed, plus the sensor's position
  EXPECT_EQ(left.faults.packets.kind, sim::StreamKind::emg);
  EXPECT_EQ(left.faults.packets.drop, std::set<std::uint64_t>{3});
  EXPECT_EQ(left.faults.packets.swap_with_next, std::set<std::uint64_t>{5});
  // JSON object keys are strings, so the packet number "7" is converted to an integer key.
  EXPECT_EQ(left.faults.packets.delay.at(7), 40ms);
  EXPECT_EQ(left.faults.replies.at(0x08).mode, sim::ReplyMode::late);
  EXPECT_EQ(left.faults.replies.at(0x08).times, 2);
  EXPECT_EQ(left.faults.link_loss_after_packets, 500u);
  EXPECT_EQ(left.faults.link_losses, 1u);
  EXPECT_TRUE(left.faults.half_dead);
  const auto& right = s.sensors[1];
  EXPECT_EQ(right.profile.family, sim::ChipFamily::RFSTAR);
  EXPECT_EQ(right.profile.radio_address(), "radio-2");
  // An explicit seed is taken as it is; neither the scenario's 10 nor the sensor's position is
  // added.
  EXPECT_EQ(right.seed, 5u);
  EXPECT_EQ(right.profile.link.interval_ms, 7.5);
  EXPECT_EQ(right.profile.impedance_kind, 22);
  EXPECT_FALSE(right.faults.advertising);
  EXPECT_TRUE(right.faults.connect_hangs);
  EXPECT_EQ(right.faults.connect_delay, 250ms);
  EXPECT_EQ(right.faults.connect_limit, 2u);
}

TEST(Scenario, RefusesWhatItCannotUseAndSaysWhere) {
  struct Case {
    const char* json;
    // A fragment the error message must contain, usually the path to the offending key, so a
    // refusal for some other reason does not pass.
    const char* where;
  };
  // Several rows sit just past a type's edge. Battery 150 fits a byte and is still refused. 1.5e19
  // would fit an unsigned 64-bit integer but is written as a real number, so it is no integer.
  // 1e400 exceeds a double and fails in the JSON parser already. Two entries of one profile
  // without a "mac" collide, and the second is the one reported.
  const Case cases[] = {
      {"{", "not JSON"},
      {R"({"sensors": [{"mac": "AA:BB:CC:DD:EE:01"}]})", "sensors[0]: \"profile\" is required"},
      {R"({"sensors": [{"profile": "nope"}]})", "unknown profile \"nope\" (known: qrv-emg, qrv-velmo, rfstar)"},
      {R"({"sensors": [{"profile": "qrv-emg", "colour": 1}]})", "sensors[0]: unknown key \"colour\""},
      {R"({"sensors": [{"profile": "qrv-emg", "mac": "AA:BB"}]})", "sensors[0].mac"},
      {R"({"sensors": [{"profile": "qrv-emg", "battery": 300}]})", "sensors[0].battery: 300 is out of range"},
      {R"({"sensors": [{"profile": "qrv-emg", "faults": {"drop": [-1]}}]})", "sensors[0].faults.drop"},
      {R"({"sensors": [{"profile": "qrv-emg", "faults": {"loss_rate": 2}}]})", "sensors[0].faults.loss_rate"},
      {R"({"sensors": [{"profile": "qrv-emg", "faults": {"replies": {"0x108": {}}}}]})", "no command byte"},
      {R"({"sensors": [{"profile": "qrv-emg", "faults": {"replies": {"8": {"mode": "slow"}}}}]})", "unknown mode \"slow\""},
      {R"({"sensors": [{"profile": "qrv-emg", "faults": {"kind": "sound"}}]})", "unknown stream \"sound\""},
      {R"({"sensors": [{"profile": "qrv-emg", "replies": {"8": {"data": "0G"}}}]})", "not hex text"},
      {R"({"sensors": [{"profile": "qrv-emg", "mtu": 600}]})", "sensors[0].mtu"},
      {R"({"pacing": "fast"})", "scenario.pacing"},
      {R"({"sensors": [{"profile": "qrv-emg"}, {"profile": "qrv-emg"}]})", "sensors[1]: same MAC"},
      {R"({"sensors": [{"profile": "qrv-velmo", "name": "Arm"}]})", "sensors[0].name: \"Arm\" does not name"},
      {R"({"sensors": [{"profile": "rfstar", "name": "Velmo 2"}]})", "newer generation"},
      {R"({"seed": 1e400})", "not JSON"},
      {R"({"sensors": [{"profile": "qrv-emg", "battery": 150}]})", "sensors[0].battery: 150 is out of range"},
      {R"({"sensors": [{"profile": "qrv-emg", "features": -1}]})", "sensors[0].features: -1 is out of range"},
      {R"({"sensors": [{"profile": "qrv-emg", "faults": {"link_loss_after_ms": -5}}]})",
       "sensors[0].faults.link_loss_after_ms: -5 is out of range"},
      {R"({"sensors": [{"profile": "qrv-emg", "faults": {"link_loss_after_ms": 1e20}}]})",
       "sensors[0].faults.link_loss_after_ms: expected an integer"},
      {R"({"sensors": [{"profile": "qrv-emg", "faults": {"link_loss_after_packets": 1.5e19}}]})",
       "sensors[0].faults.link_loss_after_packets: expected an integer"},
      {R"({"sensors": [{"profile": "qrv-emg", "faults": {"link_loss_after_packets": -1}}]})",
       "sensors[0].faults.link_loss_after_packets: -1 is out of range"},
      {R"({"sensors": [{"profile": "qrv-emg", "faults": {"delay_ms": {"-1": 5}}}]})", "\"-1\" is no packet number"},
      {R"({"sensors": [{"profile": "qrv-emg", "faults": {"delay_ms": {"7abc": 5}}}]})", "\"7abc\" is no packet number"},
      {R"({"sensors": [{"profile": "qrv-emg", "faults": {"replies": {"8": {"times": -2}}}}]})",
       "sensors[0].faults.replies.8.times: -2 is out of range"},
      {R"({"sensors": [{"profile": "qrv-emg", "mtu": 23}]})", "sensors[0].mtu: 23 is too small"},
      // A wrong checksum needs a frame that carries one: not an older QRV sensor's lone packet, nor a
      // QRV response.
      {R"({"sensors": [{"profile": "qrv-velmo", "faults": {"bad_checksum": [1]}}]})",
       "sensors[0].faults.bad_checksum: without concatenated frames"},
      {R"({"sensors": [{"profile": "qrv-emg", "faults": {"replies": {"8": {"mode": "bad_checksum"}}}}]})",
       "sensors[0].faults.replies.8: a QRV sensor's response"},
  };
  for (const auto& c : cases) {
    // Caught by hand because the message matters as well as the type. An exception of another type
    // escapes the loop and fails the test.
    try {
      sim::parse_scenario(c.json);
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const sim::ScenarioError& e) {
      EXPECT_NE(std::string(e.what()).find(c.where), std::string::npos) << e.what();
    }
  }
}

// A QRV sensor answers in one notification: its MTU must carry its longest reply, configured ones included.
TEST(Scenario, MtuMustCarryTheLongestReply) {
  // Builds a scenario whose reply to 0x0A carries `bytes` data bytes. Hex text takes two
  // characters a byte, so 242 bytes become 484 letters. Doubled braces are fmt's escape for a
  // literal one.
  const auto with_reply = [](std::size_t bytes, int mtu) {
    return fmt::format(R"({{"sensors": [{{"profile": "qrv-emg", "mtu": {}, "replies": {{"0x0A": {{"data": "{}"}}}}}}]}})",
                       mtu, std::string(2 * bytes, 'A'));
  };
  // The tightest fit: an ATT notification spends 3 bytes of the MTU on its header, which leaves
  // 244 of 247, and the reply puts 2 bytes beside its 242 of data. One more data byte needs an MTU
  // of 248.
  EXPECT_NO_THROW(sim::parse_scenario(with_reply(242, 247)));
  EXPECT_THROW(sim::parse_scenario(with_reply(243, 247)), sim::ScenarioError);
  // The limit applies to QRV only: the same MTU of 23 is refused for qrv-emg in the table above.
  EXPECT_NO_THROW(sim::parse_scenario(R"({"sensors": [{"profile": "rfstar", "mtu": 23}]})"));
}

TEST(Scenario, EnvironmentVariableNamesTheRadio) {
  const sensor::test::ScratchDir dir{"scenario"};
  const auto path = dir.write("two_sensors.json", kTwoSensors);
  ::unsetenv("BIOLANE_SIM_SENSORS");
  // The variable is cleared first, since one inherited from the calling shell would give a back
  // end here. Unset means null, not an error.
  EXPECT_EQ(sim::backend_from_environment(), nullptr);
  ::setenv("BIOLANE_SIM_SENSORS", path.c_str(), 1);
  // The variable is removed right after this call, ahead of the assertions, because a failing
  // ASSERT returns early and would leave it set for later tests in the process.
  auto backend = sim::backend_from_environment();
  ::unsetenv("BIOLANE_SIM_SENSORS");
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->pacing(), sim::Pacing::manual);
  ASSERT_EQ(backend->sensors().size(), 2u);
  // sensor() is looked up by MAC, even though this sensor's radio address is a different string.
  EXPECT_EQ(backend->sensor("AA:BB:CC:DD:EE:02")->profile().radio_address(), "radio-2");

  sensor::LoopThread app("scenario_app");
  // Discovery runs on the loop while the test thread waits; found[0] below is safe to read only
  // because of the ASSERT on the size.
  const auto found = run_blocking(app.loop(), backend->discover(10ms, {}));
  ASSERT_EQ(found.size(), 1u);  // the second one is off the air
  EXPECT_EQ(found[0].second.device.name, "Left arm");
}

TEST(Scenario, UnreadableFileIsNamed) {
  const sensor::test::ScratchDir dir{"scenario"};
  // Only a path is made here; nothing is written to it, so the load has to fail on opening.
  const auto missing = dir.file("no_such_scenario.json");
  try {
    sim::load_scenario(missing);
    ADD_FAILURE();
  } catch (const sim::ScenarioError& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_scenario.json"), std::string::npos);
  }
  // Valid JSON with a wrong type. The message must give the file name first and then the place
  // inside it, so a failure during parsing is tied to its file as well.
  const auto bad = dir.write("bad_scenario.json", R"({"sensors": 3})");
  try {
    sim::load_scenario(bad);
    ADD_FAILURE();
  } catch (const sim::ScenarioError& e) {
    EXPECT_NE(std::string(e.what()).find("bad_scenario.json: scenario.sensors: expected a list"), std::string::npos)
        << e.what();
  }
}

namespace {

// Returns the refusal's message, or an empty string if the file loads, so success and failure can
// both be checked with one comparison. Other exception types pass through and fail the test.
std::string scenario_error(const std::filesystem::path& path) {
  try {
    sim::load_scenario(path);
  } catch (const sim::ScenarioError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// A scenario is read whole: a path to an endless or huge file must be refused, not read into memory.
TEST(Scenario, OversizedFileIsRefusedUnread) {
  const sensor::test::ScratchDir dir{"scenario"};
  const std::string body = R"({"sensors": []})";
  // JSON allows leading blanks, so padding the 15-byte body gives a valid scenario of exactly the
  // limit. This file must load, which shows that the limit itself is still allowed.
  const auto at_limit = dir.write("at_limit.json", std::string(sim::kScenarioFileLimit - body.size(), ' ') + body);
  // The same content one byte longer, so its size is the only possible ground for refusal.
  const auto over = dir.write("over.json", std::string(sim::kScenarioFileLimit + 1 - body.size(), ' ') + body);
  EXPECT_EQ(scenario_error(at_limit), "");
  EXPECT_EQ(scenario_error(over), "scenario file " + over.string() + " is larger than 1024 KiB");
}

// Only a regular file is opened for reading: a FIFO nobody writes to would hold the worker's start.
TEST(Scenario, AnythingButARegularFileWithContentIsRefusedAtOnce) {
  const sensor::test::ScratchDir dir{"scenario"};
  const auto fifo = dir.file("fifo.json");
  // An ASSERT, because without the FIFO the check below would report a missing file instead.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto empty = dir.write("empty.json", "");
  EXPECT_EQ(scenario_error(fifo), "scenario file " + fifo.string() + " is not a regular file");
  EXPECT_EQ(scenario_error(dir.path()), "scenario file " + dir.path().string() + " is not a regular file");
  // A device that never runs out of bytes, so reading to its end would not finish; the file type
  // has to be checked before any reading.
  EXPECT_EQ(scenario_error("/dev/zero"), "scenario file /dev/zero is not a regular file");
  // An empty file gets its own message rather than the parser's "not JSON".
  EXPECT_EQ(scenario_error(empty), "scenario file " + empty.string() + " is empty");
  // The tail is the system's own text for a missing file, so this line depends on the platform's
  // wording.
  EXPECT_EQ(scenario_error(dir.file("missing.json")),
            "scenario file " + dir.file("missing.json").string() + " cannot be read: No such file or directory");
}

TEST(Scenario, ShippedScenariosLoad) {
  // Ties the test to demo.json: it must keep three sensors, realtime pacing and an RFSTAR sensor
  // in third place, so a change to that file may need a change here.
  const auto demo = sim::load_scenario(std::filesystem::path(SIM_SCENARIO_DIR) / "demo.json");
  ASSERT_EQ(demo.sensors.size(), 3u);
  EXPECT_EQ(demo.pacing, sim::Pacing::realtime);
  EXPECT_EQ(demo.sensors[2].profile.family, sim::ChipFamily::RFSTAR);
}
