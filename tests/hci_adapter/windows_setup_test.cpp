/*
 * Tests the dongle set-up check from the status script's JSON up to the message the user sees. The
 * parser is fed text directly. WindowsSetup runs against a fake process runner and a fake
 * elevation shell, with its scripts and logs in a scratch directory. check_setup_dongle is then
 * driven by scripted steps that record their calls, so the tests fix the order of steps as well as
 * the answer. The last test goes through the real hook and is skipped if a known dongle is plugged
 * in.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "sensor/hci_adapter/setup_check.hpp"
#include "sensor/toolbox/bridges.hpp"
#include "tests/hci_adapter/fake_runner.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/scratch_dir.hpp"

namespace sensor {
namespace {

using Argv = std::vector<std::string>;
using test::ScratchDir;

// The parser is lenient about shape but strict about meaning. A total may be a number in text, and
// 1.9 is cut to 1; a single device may stand without its list.
TEST(PnpStatusParse, AcceptsTheScriptsShapes) {
  const PnpStatus one = parse_pnp_status(
      R"( {"total": "2", "devices": {"instance_id": "USB\\VID_10D7&PID_B012\\5&1", "problem": 22, "service": null}} )");
  EXPECT_EQ(one.total, 2);
  ASSERT_EQ(one.devices.size(), 1u);
  EXPECT_EQ(one.devices[0].instance_id, "USB\\VID_10D7&PID_B012\\5&1");
  EXPECT_TRUE(one.devices[0].has_problem());
  EXPECT_FALSE(one.devices[0].on_winusb());

  // The bare 5 is no object, yet it still yields a device with empty fields, so the list keeps its
  // length.
  const PnpStatus list = parse_pnp_status(R"({"total": 1.9, "devices": [{"problem": 0, "service": "WinUSB"}, 5]})");
  EXPECT_EQ(list.total, 1);
  ASSERT_EQ(list.devices.size(), 2u);
  EXPECT_FALSE(list.devices[0].has_problem());
  EXPECT_TRUE(list.devices[0].on_winusb());
  EXPECT_EQ(list.devices[1].instance_id, std::nullopt);

  // Missing, null and false parts count as nothing found.
  for (const char* empty : {R"({})", R"({"total": null, "devices": false})", R"({"total": 0, "devices": []})"}) {
    const PnpStatus s = parse_pnp_status(empty);
    EXPECT_EQ(s.total, 0) << empty;
    EXPECT_TRUE(s.devices.empty()) << empty;
  }
  // Text that is not a number, a wrong type, a top level that is no object and cut-off JSON must
  // throw, so that bad output is not taken for an empty bus.
  for (const char* bad : {"", "[1]", R"({"total": "two"})", R"({"total": [1]})", R"({"devices": 3})", "{"}) {
    EXPECT_THROW(parse_pnp_status(bad), std::invalid_argument) << bad;
  }
}

// Plays the elevated start. It takes the last argument as the log path, so it depends on -LogFile
// and its path closing the command line.
class FakeShell final : public WindowsShell {
 public:
  bool admin = false;
  std::optional<int> code = 0;
  bool declined = false;
  std::string log_text;  // written into the -LogFile the run is given
  std::vector<Argv> runs;

  bool is_admin() override { return admin; }
  std::optional<int> run_elevated(const Argv& argv, std::chrono::nanoseconds) override {
    // Recorded before the throw, so a declined start still counts as a run.
    runs.push_back(argv);
    if (declined) throw std::system_error(1223, std::generic_category(), "elevated start");
    // With empty log_text no file is created at all, which lets a test tell a fresh log from one
    // left by an earlier run.
    if (!log_text.empty()) std::ofstream(argv.back(), std::ios::binary) << log_text;
    return code;
  }
};

class WindowsSetupTest : public testing::Test {
 protected:
  // The scripts must exist on disk, because the set-up steps report a missing script instead of
  // running it; their content is never executed here.
  void SetUp() override {
    std::filesystem::create_directories(root_.file("tools"));
    std::filesystem::create_directories(root_.file("temp"));
    for (auto name : {PNP_STATUS_SCRIPT, WINUSB_SETUP_SCRIPT}) std::ofstream(root_.path() / "tools" / name) << "# script\n";
  }
  // Builds a new object for each call on the fixture's runner and shell, so changes a test makes
  // to those between calls take effect.
  WindowsSetup setup() { return WindowsSetup(runner_, shell_, {"C:\\Windows\\System32\\powershell.exe", root_.file("tools"), root_.file("temp")}); }
  std::string script(std::string_view name) const { return (root_.path() / "tools" / name).string(); }
  std::string log(std::string_view stem) const { return (root_.path() / "temp" / ("biolane_" + std::string(stem) + ".log")).string(); }

  ScratchDir root_{"windows_setup"};
  test::FakeRunner runner_;
  FakeShell shell_;
};

// With administrator rights the script goes through the runner and the shell stays unused.
// Standard output and standard error are joined and trimmed at the ends but not cut: all 3003
// characters come back, though a log file would be limited to 2000.
TEST_F(WindowsSetupTest, AdministratorRunsTheScriptDirectlyWithItsWholeOutput) {
  shell_.admin = true;
  runner_.answer = {1, "\n" + std::string(3000, 'o'), "err\n"};
  EXPECT_EQ(setup()._run_tool_ps1(script(PNP_STATUS_SCRIPT), {"-Recover"}),
            (ToolRun{1, std::string(3000, 'o') + "err"}));
  EXPECT_EQ(runner_.runs, (std::vector<Argv>{{"C:\\Windows\\System32\\powershell.exe", "-NoProfile", "-ExecutionPolicy",
                                              "Bypass", "-File", script(PNP_STATUS_SCRIPT), "-Recover"}}));
  EXPECT_TRUE(shell_.runs.empty());
  // A failed start comes back as detail text, not as an exception.
  runner_.fail_start = true;
  EXPECT_EQ(setup()._run_tool_ps1(script(PNP_STATUS_SCRIPT)).detail,
            "failed to launch check_dongle_status.ps1: C:\\Windows\\System32\\powershell.exe: No such file or directory");
}

TEST_F(WindowsSetupTest, ElevatedRunPassesArgumentsAsAVectorAndReadsItsLog) {
  std::ofstream(log("setup_dongle_winusb")) << "stale log of an earlier run";
  shell_.code = 5;
  // The explicit length keeps the zero bytes; after the mark they spell "bad" in little-endian
  // UTF-16.
  shell_.log_text = "\xFF\xFE" + std::string("b\0a\0d\0", 6);
  EXPECT_EQ(setup()._run_tool_ps1(script(WINUSB_SETUP_SCRIPT)), (ToolRun{5, "bad"}));
  EXPECT_EQ(shell_.runs, (std::vector<Argv>{{"C:\\Windows\\System32\\powershell.exe", "-NoProfile", "-ExecutionPolicy",
                                             "Bypass", "-File", script(WINUSB_SETUP_SCRIPT), "-LogFile",
                                             log("setup_dongle_winusb")}}));
  shell_.log_text.clear();  // no log this time: the earlier one was deleted first
  EXPECT_EQ(setup()._run_tool_ps1(script(WINUSB_SETUP_SCRIPT)), (ToolRun{5, ""}));
  // Only the start of the message is compared, because std::system_error appends a description
  // that differs between platforms.
  shell_.declined = true;
  EXPECT_EQ(setup()._run_tool_ps1(script(WINUSB_SETUP_SCRIPT)).detail.rfind(
                "failed to launch elevated setup_dongle_winusb.ps1: elevated start", 0),
            0u);
}

// Exit code 2 has its own message only for the set-up script; for the recovery it is a failure
// like any other, reported with its code and log text.
TEST_F(WindowsSetupTest, SetUpOutcomesByExitCode) {
  shell_.log_text = "binding failed: access";
  struct Case {
    int code;
    SetupOutcome setup, recover;
  };
  const std::vector<Case> cases{
      {0, {true, ""}, {true, ""}},
      {2, {false, "no USB BLE dongle found by the setup script, plug one in and retry"},
       {false, "dongle status recovery failed (exit 2): binding failed: access"}},
      {1, {false, "dongle setup script failed (exit 1): binding failed: access"},
       {false, "dongle status recovery failed (exit 1): binding failed: access"}},
  };
  // shell_.admin stays false, so both steps take the elevated path and draw their reason from the
  // log.
  for (const auto& c : cases) {
    shell_.code = c.code;
    EXPECT_EQ(setup()._setup_dongle_windows(), c.setup) << c.code;
    EXPECT_EQ(setup()._recover_dongle_status_windows(), c.recover) << c.code;
  }
  // Without log text the message ends at the exit code, with no dangling colon.
  shell_.code = 1;
  shell_.log_text.clear();
  EXPECT_EQ(setup()._setup_dongle_windows(), (SetupOutcome{false, "dongle setup script failed (exit 1)"}));
  // With the scripts gone, set-up and recovery name the missing path, while the status query just
  // gives no record.
  std::filesystem::remove_all(root_.file("tools"));
  EXPECT_EQ(setup()._setup_dongle_windows(),
            (SetupOutcome{false, "dongle setup script not found: " + script(WINUSB_SETUP_SCRIPT)}));
  EXPECT_EQ(setup()._recover_dongle_status_windows(),
            (SetupOutcome{false, "dongle check script not found: " + script(PNP_STATUS_SCRIPT)}));
  EXPECT_EQ(setup()._windows_pnp_dongle_status(), std::nullopt);
}

// The shell is not an administrator here, yet the query goes through the runner, so merely asking
// for the status raises no elevation prompt. Exit code 1 with valid JSON is still a usable answer.
TEST_F(WindowsSetupTest, StatusQueryRunsUnelevatedAndAcceptsAnyExitCode) {
  test::JournalCapture journal;
  runner_.answer = {1, R"({"total": 1, "devices": [{"instance_id": "X", "problem": 0, "service": "WinUSB"}]})", ""};
  const auto status = setup()._windows_pnp_dongle_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->total, 1);
  EXPECT_EQ(runner_.runs.back().back(), "-Json");
  EXPECT_TRUE(shell_.runs.empty());

  // Exit code 0 does not help when the output is empty: the JSON decides. The journal tells this
  // case apart from a start that failed, although both return no record.
  runner_.answer = {0, "", ""};
  EXPECT_EQ(setup()._windows_pnp_dongle_status(), std::nullopt);
  EXPECT_EQ(journal.count_containing("PnP dongle status check returned no usable data (exit 0): "), 1u);
  runner_.fail_start = true;
  EXPECT_EQ(setup()._windows_pnp_dongle_status(), std::nullopt);
  EXPECT_EQ(journal.count_containing("PnP dongle status check failed: "), 1u);
}

// The check's steps as a script: detections in turn, PnP records in turn, set-up outcomes.
class ScriptedSteps final : public DongleSetupSteps {
 public:
  HostOs host = HostOs::Windows;
  std::vector<std::vector<TransportSpec>> detections;  // the last one repeats
  std::vector<std::optional<PnpStatus>> pnp_records;   // the last one repeats
  bool known_plugged = true;
  SetupOutcome linux_outcome{true, ""};
  SetupOutcome setup_outcome{true, ""};
  // Names of the steps in the order they ran, for comparison with the expected sequence.
  std::vector<std::string> calls;

  HostOs os() const override { return host; }
  std::string os_name() const override { return "plan9"; }
  std::vector<TransportSpec> detect() override { return next(detections, "detect"); }
  bool known_dongle_plugged() override {
    calls.push_back("known");
    return known_plugged;
  }
  SetupOutcome setup_linux() override {
    calls.push_back("setup_linux");
    return linux_outcome;
  }
  std::optional<PnpStatus> windows_pnp_status() override { return next(pnp_records, "pnp"); }
  // Recovery fails in every scripted run; the tests show that the check then goes by a second
  // detection and status query.
  SetupOutcome recover_windows() override {
    calls.push_back("recover");
    return {false, "recovery failed"};
  }
  SetupOutcome setup_windows() override {
    calls.push_back("setup");
    return setup_outcome;
  }

 private:
  template <class T>
  T next(std::vector<T>& queue, const char* name) {
    calls.push_back(name);
    // The queue must not be empty, so a test has to fill pnp_records if its path asks for the
    // status. The Linux, macOS and other cases leave it empty because they never get there.
    T v = queue.front();
    // The last entry stays in place and so answers all later calls.
    if (queue.size() > 1) queue.erase(queue.begin());
    return v;
  }
};

// Usable means no problem code and the WinUSB service. The two helpers below each break one of
// these, which leads the check to recovery or to driver binding.
PnpDevice healthy(std::string id) { return {std::move(id), 0, "WinUSB"}; }
PnpDevice disabled(std::string id) { return {std::move(id), 22, "WinUSB"}; }
PnpDevice unbound(std::string id) { return {std::move(id), 0, "BTHUSB"}; }

// Two seen, two healthy and two detected leave nothing to repair, so no step that could need
// elevation runs.
TEST(WindowsCheck, AllUsableRunsOnlyTheStatusQuery) {
  ScriptedSteps s;
  s.detections = {{"usb:1-1", "usb:1-2"}};
  s.pnp_records = {PnpStatus{2, {healthy("A"), healthy("B")}}};
  EXPECT_EQ(check_setup_dongle(s), "OK: 2");
  EXPECT_EQ(s.calls, (std::vector<std::string>{"detect", "pnp"}));
}

// A problem code leads to recovery, not binding, followed by a fresh detection and query. The
// answer is still OK because one dongle works; the second line names the other.
TEST(WindowsCheck, DisabledDongleThatStaysDisabledIsNamed) {
  test::JournalCapture journal;
  ScriptedSteps s;
  s.detections = {{"usb:1-1"}};
  s.pnp_records = {PnpStatus{2, {healthy("A"), disabled("USB\\VID_33FA&PID_0001\\7")}}};
  const std::string expected =
      "OK: 1\n1 of 2 USB BLE dongle(s) unusable and could not be recovered: USB\\VID_33FA&PID_0001\\7 (device error, "
      "problem code 22)";
  EXPECT_EQ(check_setup_dongle(s), expected);
  EXPECT_EQ(s.calls, (std::vector<std::string>{"detect", "pnp", "recover", "detect", "pnp"}));
  // The whole two-line answer is also written to the journal, exactly once.
  EXPECT_EQ(journal.count_containing(expected), 1u);
}

// Binding failed and nothing is usable, so the check stops there and returns the script's reason
// without detecting again.
TEST(WindowsCheck, NoDongleAtAllRunsTheBindingAndReportsItsReason) {
  ScriptedSteps s;
  s.detections = {{}};
  s.pnp_records = {PnpStatus{0, {}}};
  s.setup_outcome = {false, "no USB BLE dongle found by the setup script, plug one in and retry"};
  EXPECT_EQ(check_setup_dongle(s), "Error: no USB BLE dongle found by the setup script, plug one in and retry");
  EXPECT_EQ(s.calls, (std::vector<std::string>{"detect", "pnp", "setup"}));
}

// One usable dongle keeps a failed binding from being fatal. The total is 3 with one healthy,
// hence "2 of 3".
TEST(WindowsCheck, BindingFailureWithAnotherDongleUsableGoesOn) {
  ScriptedSteps s;
  s.detections = {{"usb:1-1"}};
  // The empty device has neither an id nor a service, so it counts as unbound and is printed as
  // None.
  s.pnp_records = {PnpStatus{3, {healthy("A"), unbound("B"), PnpDevice{}}}};
  s.setup_outcome = {false, "dongle setup script failed (exit 1)"};
  EXPECT_EQ(check_setup_dongle(s),
            "OK: 1\n2 of 3 USB BLE dongle(s) unusable and could not be recovered: B (driver not switched to WinUSB); "
            "None (driver not switched to WinUSB)");
  EXPECT_EQ(s.calls, (std::vector<std::string>{"detect", "pnp", "setup", "detect", "pnp"}));
}

// The total of 2 exceeds the one listed device, but no listed device is faulty, so there is
// nothing to name and no second line.
TEST(WindowsCheck, MoreSeenThanUsableButAllHealthy) {
  ScriptedSteps s;
  s.detections = {{"usb:1-1"}};
  s.pnp_records = {PnpStatus{2, {healthy("A")}}};
  EXPECT_EQ(check_setup_dongle(s), "OK: 1");  // K counts a dongle no item names
  // The status record is unchanged; only detection now finds nothing. Healthy drivers alone do not
  // make the answer OK.
  s.detections = {{}};
  EXPECT_EQ(check_setup_dongle(s),
            "Error: driver installed but the dongle is still not accessible; replug the dongle and check again");
}

// With no record there is nothing to say which device needs repair, so the empty detection alone
// triggers the binding. The second detection then finds the dongle, and the still missing record
// adds no warning.
TEST(WindowsCheck, WithoutStatusRecordTheBindingRunsOnlyWhenNothingIsUsable) {
  ScriptedSteps s;
  s.detections = {{}, {"usb:1-1"}};
  s.pnp_records = {std::nullopt};
  EXPECT_EQ(check_setup_dongle(s), "OK: 1");
  EXPECT_EQ(s.calls, (std::vector<std::string>{"detect", "pnp", "setup", "detect", "pnp"}));
}

// Linux goes from detection to the known-dongle test to set-up and detects again only after a
// successful set-up. Each stage can end the check: a dongle found, none plugged in, or set-up
// cancelled. macOS and other systems stop after one detection. An address ending in "!" counts as
// usable, which gives "OK: 2".
TEST(OtherSystemsCheck, LinuxMacosAndTheRest) {
  struct Case {
    HostOs os;
    std::vector<std::vector<TransportSpec>> detections;
    bool known;
    SetupOutcome linux_outcome;
    std::string result;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases{
      {HostOs::Linux, {{"usb:1-1"}}, true, {true, ""}, "OK: 1", {"detect"}},
      {HostOs::Linux, {{}}, false, {true, ""},
       "Error: no known USB BLE dongle plugged in (10d7:b008, 10d7:b012, 33fa:0001, 33fa:0010, 33fa:0012)",
       {"detect", "known"}},
      {HostOs::Linux, {{}, {"usb:1-1!", "usb:2-1"}}, true, {true, ""}, "OK: 2",
       {"detect", "known", "setup_linux", "detect"}},
      {HostOs::Linux, {{}}, true, {false, "dongle setup cancelled (terminal window closed)"},
       "Error: dongle setup cancelled (terminal window closed)", {"detect", "known", "setup_linux"}},
      {HostOs::Linux, {{}}, true, {true, ""},
       "Error: udev rules installed but the dongle is still not accessible; replug the dongle and check again",
       {"detect", "known", "setup_linux", "detect"}},
      {HostOs::MacOS, {{}}, true, {true, ""},
       "Error: no usable USB BLE dongle detected (macOS is driverless; check the dongle is plugged in and not "
       "claimed by macOS)",
       {"detect"}},
      {HostOs::Other, {{}}, true, {true, ""}, "Error: check_setup_dongle not supported on plan9", {"detect"}},
  };
  for (const auto& c : cases) {
    // Fresh steps for each case, since next() uses up the queues and calls keeps growing.
    ScriptedSteps s;
    s.host = c.os;
    s.detections = c.detections;
    s.known_plugged = c.known;
    s.linux_outcome = c.linux_outcome;
    EXPECT_EQ(check_setup_dongle(s), c.result);
    EXPECT_EQ(s.calls, c.calls) << c.result;
  }
}

TEST(SetupCheckHook, TheToolboxAnswersThroughThisModule) {
  // A known dongle plugged in would start a real set-up asking for a password.
  if (_known_dongle_plugged()) GTEST_SKIP() << "a dongle is plugged in";
  // The same answer as the Linux case above with no known dongle, here reached through the real
  // steps.
  EXPECT_EQ(checkSetupDongle(), "Error: no known USB BLE dongle plugged in (10d7:b008, 10d7:b012, 33fa:0001, "
                                "33fa:0010, 33fa:0012)");
}

}  // namespace
}  // namespace sensor
