/*
 * Checks the Linux dongle setup from the choice of elevation down to the udev rules it installs.
 * The middle tests use a fake runner, which records the command lines and plays the terminal
 * window, so nothing is started with raised rights. A window run hands its result back through a
 * status file, and the scripted child writes that file or ends at a chosen poll to try out the
 * possible orders. The later suites start real processes: first to test the system runner itself,
 * then to run the shell script against a scratch rules directory and compare its rules with the
 * known dongle ids.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include "sensor/hci_adapter/dongle_ids.hpp"
#include "sensor/hci_adapter/linux_setup.hpp"
#include "sensor/hci_adapter/setup_text.hpp"
#include "tests/hci_adapter/fake_runner.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/scratch_dir.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using test::ScratchDir;
using Argv = std::vector<std::string>;

TEST(LinuxElevation, FirstMatchingPathWins) {
  struct Case {
    LinuxLogin login;
    bool terminal, pkexec;
    LinuxElevation expected;
  };
  // The rows follow the order of preference: root, a terminal at hand, a display with a terminal
  // program, a display with pkexec, then plain sudo. The fourth row shows that a Wayland display
  // alone is enough.
  const std::vector<Case> cases{
      {{0, true, ":0", ""}, true, true, LinuxElevation::AsRoot},
      {{1000, true, ":0", "wayland-0"}, true, true, LinuxElevation::SudoOnTerminal},
      {{1000, false, ":0", ""}, true, true, LinuxElevation::TerminalWindow},
      {{1000, false, "", "wayland-0"}, true, false, LinuxElevation::TerminalWindow},
      {{1000, false, ":0", ""}, false, true, LinuxElevation::Pkexec},
      {{1000, false, ":0", ""}, false, false, LinuxElevation::Sudo},
      {{1000, false, "", ""}, true, true, LinuxElevation::Sudo},  // an empty DISPLAY is no display
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(choose_linux_elevation(cases[i].login, cases[i].terminal, cases[i].pkexec), cases[i].expected) << i;
  }
}

class LinuxSetupTest : public testing::Test {
 protected:
  void SetUp() override {
    script_ = dir_.file("setup_dongle_udev.sh");
    std::ofstream(script_) << "exit 0\n";
    // Set outright because the umask could leave the file group-writable, and the setup refuses
    // such a script.
    std::filesystem::permissions(script_, std::filesystem::perms(0644));
  }

  LinuxSetup setup(LinuxLogin login, LinuxSetupTimings timings = fast()) {
    // Built anew on each call from the fixture's present state, so a test changes script_ or
    // installed_ first and then calls setup().
    return LinuxSetup(runner_, std::move(login), script_,
                      [this](std::string_view name) -> std::optional<std::filesystem::path> {
                        // Only names in installed_ are found. The paths need not exist, since the
                        // fake runner starts nothing.
                        if (!installed_.contains(std::string(name))) return std::nullopt;
                        return std::filesystem::path("/usr/bin") / name;
                      },
                      dir_.path(), timings);
  }
  static LinuxSetupTimings fast() {
    LinuxSetupTimings t;
    // Shortens only the pause between polls, so a child scripted to act at its fifth poll does so
    // within milliseconds. The other limits keep their defaults.
    t.terminal_poll = 1ms;
    return t;
  }
  // The setup reports the resolved path, which differs from script_ if the scratch directory lies
  // behind a symlink.
  std::string script() const { return std::filesystem::canonical(script_).string(); }

  ScratchDir dir_{"linux_setup"};
  std::filesystem::path script_;
  test::FakeRunner runner_;
  std::set<std::string> installed_;
};

TEST_F(LinuxSetupTest, EachElevationPathStartsItsProgramByAbsolutePath) {
  // No terminal program is installed, so the third login falls through to pkexec. sudo is missing
  // here as well and is still expected as /usr/bin/sudo, so that path does not come from the
  // lookup.
  installed_ = {"pkexec"};
  ASSERT_TRUE(setup({0, false, "", ""})._setup_dongle_linux().ok);
  ASSERT_TRUE(setup({1000, true, ":0", ""})._setup_dongle_linux().ok);
  ASSERT_TRUE(setup({1000, false, ":0", ""})._setup_dongle_linux().ok);
  ASSERT_TRUE(setup({1000, false, "", ""})._setup_dongle_linux().ok);
  // sh runs the content read from the file it checked, whatever the file holds by then.
  const std::string content = "exit 0\n";
  // After -c, sh takes the next argument as the command text and the one after it as $0, so the
  // script still sees its own path as its name.
  EXPECT_EQ(runner_.runs, (std::vector<Argv>{{"/bin/sh", "-c", content, script()},
                                             {"/usr/bin/sudo", "/bin/sh", "-c", content, script()},
                                             {"/usr/bin/pkexec", "/bin/sh", "-c", content, script()},
                                             {"/usr/bin/sudo", "/bin/sh", "-c", content, script()}}));
}

TEST_F(LinuxSetupTest, ScriptMustExistAndBeSafeToRunAsRoot) {
  std::filesystem::remove(script_);
  // The path is expected as it was given, because a missing file has no canonical form.
  EXPECT_EQ(setup({0, false, "", ""})._setup_dongle_linux(),
            (SetupOutcome{false, "dongle setup script not found: " + script_.string()}));
  EXPECT_TRUE(runner_.runs.empty());
}

// Nobody but root and the owner may change the script, nor swap it through a directory above it.
TEST_F(LinuxSetupTest, RefusesAScriptOthersCouldChange) {
  // A directory of its own lets the test change the mode and owner of the parent without touching
  // the scratch directory.
  const std::filesystem::path sub = dir_.file("tools");
  std::filesystem::create_directory(sub);
  const std::filesystem::path inner = sub / "setup_dongle_udev.sh";
  std::ofstream(inner) << "exit 0\n";
  script_ = inner;
  const std::string dir = std::filesystem::canonical(sub).string();
  struct Case {
    unsigned script_mode, dir_mode;
    std::string why;  // empty: runs
  };
  // 0664 gives write access to the group and 0646 to everyone else; either one is enough for a
  // refusal. The directory rows repeat this one level up with a script that is itself in order.
  const std::vector<Case> cases{
      {0644, 0755, ""},
      {0664, 0755, "writable by others: " + script()},
      {0646, 0755, "writable by others: " + script()},
      {0644, 0775, "in a directory others can write: " + dir},
      {0644, 0757, "in a directory others can write: " + dir},
      {0644, 01777, ""},  // sticky: nobody renames or removes what is not theirs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::filesystem::permissions(inner, std::filesystem::perms(c.script_mode));
    std::filesystem::permissions(sub, std::filesystem::perms(c.dir_mode));
    // Cleared for each row, so the check for an empty list speaks of this row and not of an
    // earlier one that ran.
    runner_.runs.clear();
    const SetupOutcome outcome = setup({1000, true, "", ""})._setup_dongle_linux();
    if (c.why.empty()) {
      EXPECT_EQ(outcome, (SetupOutcome{true, ""}));
    } else {
      EXPECT_EQ(outcome, (SetupOutcome{false, "dongle setup script not safe to run as root (" + c.why + ")"}));
      EXPECT_TRUE(runner_.runs.empty());
    }
  }
  // The last row left mode 01777. Back at 0755, only ownership can decide the checks below.
  std::filesystem::permissions(sub, std::filesystem::perms(0755));
  // The skip leaves the test here, so an ordinary user gets the mode checks but not the ownership
  // checks.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const unsigned stranger = 4242;
  ASSERT_EQ(::chown(inner.c_str(), stranger, stranger), 0);
  EXPECT_EQ(setup({0, false, "", ""})._setup_dongle_linux().detail,
            "dongle setup script not safe to run as root (owned by another user: " + script() + ")");
  // The script goes back to root before the directory is given away, so the next refusal can only
  // be about the directory.
  ASSERT_EQ(::chown(inner.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(sub.c_str(), stranger, stranger), 0);
  EXPECT_EQ(setup({0, false, "", ""})._setup_dongle_linux().detail,
            "dongle setup script not safe to run as root (in a directory owned by another user: " + dir + ")");
  // For login 4242 the directory is the user's own and the script is root's, so the tree refused a
  // moment ago is accepted.
  EXPECT_EQ(setup({stranger, false, "", ""})._setup_dongle_linux(), (SetupOutcome{true, ""}));  // the owner's own
  ASSERT_EQ(::chown(sub.c_str(), 0, 0), 0);
}

TEST_F(LinuxSetupTest, DirectRunOutcomes) {
  struct Case {
    ProcessRunner::Finished finished;
    SetupOutcome outcome;
  };
  // 1200 characters, of which the last 1000 are kept, so no x is left. The newline is trimmed
  // before the cut; otherwise it would take the place of one y.
  const std::string long_out = std::string(200, 'x') + std::string(1000, 'y');
  // The detail puts stderr before stdout, both trimmed, and drops the colon when nothing but
  // blanks remains. A run with status 0 carries no detail even if it printed a warning. A missing
  // status means the time limit was reached.
  const std::vector<Case> cases{
      {{0, "rules installed\n", "warning\n"}, {true, ""}},
      {{1, "", "sudo: a password is required\n"}, {false, "dongle setup script failed (exit 1): sudo: a password is required"}},
      {{2, "out\n", "err\n"}, {false, "dongle setup script failed (exit 2): err\nout"}},
      {{1, " \n", "\t"}, {false, "dongle setup script failed (exit 1)"}},
      {{1, long_out + "\n", ""}, {false, "dongle setup script failed (exit 1): " + std::string(1000, 'y')}},
      {{std::nullopt, "", ""}, {false, "dongle setup did not finish within 900 s"}},
  };
  for (const auto& c : cases) {
    runner_.answer = c.finished;
    EXPECT_EQ(setup({1000, true, "", ""})._run_linux_setup({"/usr/bin/sudo", "/bin/sh", "x"}), c.outcome);
  }
  // The fake runner throws ENOENT with the program's name, and the system error's own text
  // completes the message.
  runner_.fail_start = true;
  EXPECT_EQ(setup({1000, true, "", ""})._run_linux_setup({"/usr/bin/sudo"}).detail,
            "failed to launch dongle setup: /usr/bin/sudo: No such file or directory");
}

TEST_F(LinuxSetupTest, FirstInstalledTerminalBuildsTheWindowCommand) {
  // The script text holds single quotes and the status path a blank, so both kinds of quoting are
  // put to the test.
  const CheckedScript checked{"/opt/kit/tools/setup_dongle_udev.sh", "echo 'it'\n"};
  const std::string command = window_command(checked, "/tmp/d x/rc");
  // Inside single quotes a quote is written as '"'"', which closes the string, adds a quoted quote
  // and opens it again. rc=$? has to follow the script directly, as the next echo would overwrite
  // the status. The final read keeps the window open until Enter is pressed.
  EXPECT_EQ(command,
            "/usr/bin/sudo /bin/sh -c 'echo '\"'\"'it'\"'\"'\n' /opt/kit/tools/setup_dongle_udev.sh; rc=$?; "
            "echo $rc > '/tmp/d x/rc.part' && /bin/mv -f '/tmp/d x/rc.part' '/tmp/d x/rc'; echo; "
            "echo 'Press Enter to close this window...'; read dummy");
  struct Case {
    std::set<std::string> installed;
    TerminalCommand expected;
  };
  // Each row with two programs shows which one is preferred. lxterminal gets the whole command as
  // a single argument, so it is quoted a second time. The flag marks terminals whose own process
  // may end while the window lives on, as FactoryTerminals below tries out.
  const std::vector<Case> cases{
      {{"xterm", "gnome-terminal"}, {{"/usr/bin/gnome-terminal", "--", "/bin/sh", "-c", command}, true}},
      {{"konsole", "xterm"}, {{"/usr/bin/konsole", "-e", "/bin/sh", "-c", command}, false}},
      {{"mate-terminal"}, {{"/usr/bin/mate-terminal", "-x", "/bin/sh", "-c", command}, true}},
      {{"lxterminal"}, {{"/usr/bin/lxterminal", "-e", "/bin/sh -c " + shell_quote(command)}, false}},
      {{"x-terminal-emulator", "xterm"}, {{"/usr/bin/x-terminal-emulator", "-e", "/bin/sh", "-c", command}, false}},
  };
  for (const auto& c : cases) {
    installed_ = c.installed;
    EXPECT_EQ(setup({})._linux_terminal_argv(checked, "/tmp/d x/rc"), c.expected);
  }
  // pkexec raises rights but opens no window, so there is no terminal command to build.
  installed_ = {"pkexec"};
  EXPECT_EQ(setup({})._linux_terminal_argv(checked, "r"), std::nullopt);
}

// The status part of the window's line, run by a real shell: the file appears whole under its name.
TEST_F(LinuxSetupTest, WindowCommandRenamesTheWrittenStatusIntoPlace) {
  const std::string command = window_command({"/opt/kit/tools/setup_dongle_udev.sh", ""}, dir_.file("rc").string());
  // Only the part from rc=$? up to the blank echo is run: the sudo call before it and the read
  // after it would need a user.
  const auto from = command.find("rc=$?");
  const auto to = command.find("; echo;");
  ASSERT_NE(to, std::string::npos);
  // The subshell ends with 3, so $? is 3 when the cut-out part begins, just as if the setup script
  // had failed with that status.
  const auto finished =
      make_system_process_runner()->run({SH_PATH, "-c", "(exit 3); " + command.substr(from, to - from)}, 20s);
  ASSERT_EQ(finished.exit_code, 0) << finished.err;
  std::ifstream rc(dir_.file("rc"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(rc), {}), "3\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("rc.part")));
}

TEST_F(LinuxSetupTest, WindowRunWritesItsResultIntoAPrivateDirectory) {
  test::JournalCapture journal;
  // pkexec is there too, but an installed terminal comes first, so nothing may appear in runs.
  installed_ = {"xterm", "pkexec"};
  std::filesystem::path rc_seen;
  runner_.child = [&](int poll) -> std::optional<int> {
    if (poll == 2) {
      // The window command is the fifth argument, after the terminal, its -e, /bin/sh and -c.
      const std::string& line = runner_.spawns.back()[4];
      const std::string status = line.substr(0, line.find("; echo;"));
      // The last word before the blank echo is the target of the rename. This works because the
      // path needs no quotes, so it can be used as it stands.
      rc_seen = status.substr(status.rfind(' ') + 1);  // where the status is renamed to
      std::ofstream(rc_seen) << "0\n";
    }
    // The window never ends by itself, so the success can only come from the status file.
    return std::nullopt;
  };
  EXPECT_EQ(setup({1000, false, ":0", ""})._setup_dongle_linux(), (SetupOutcome{true, ""}));
  ASSERT_EQ(runner_.spawns.size(), 1u);
  EXPECT_TRUE(runner_.runs.empty());
  const std::filesystem::path private_dir = rc_seen.parent_path();
  EXPECT_EQ(private_dir.parent_path(), dir_.path());
  EXPECT_EQ(rc_seen.filename(), "sensor_dongle_setup_rc_" + std::to_string(::getuid()) + "_" + std::to_string(::getpid()));
  EXPECT_FALSE(std::filesystem::exists(private_dir));  // removed after the run
  EXPECT_EQ(journal.count_containing("[HciAdapter] Opening terminal window for dongle setup: /usr/bin/xterm"), 1u);
}

class TerminalRun : public LinuxSetupTest {
 protected:
  // Enters at the waiting step with a fixed status path, so a test picks the kind of terminal
  // freely and no private directory is made.
  SetupOutcome run(bool factory, LinuxSetupTimings timings = fast()) {
    return setup({1000, false, ":0", ""}, timings)._run_linux_setup_in_terminal({"/usr/bin/xterm"}, rc(), factory);
  }
  std::filesystem::path rc() const { return dir_.file("rc"); }
  // The child writes `content` into the rc file at its n-th poll.
  void write_rc_at(int n, std::string content, std::optional<int> ends_at = std::nullopt) {
    // Captures by value because the script runs after this function has returned. The write comes
    // before the check for the end, so a child can write and end in the same poll.
    runner_.child = [this, n, content, ends_at](int poll) -> std::optional<int> {
      if (poll == n) std::ofstream(rc()) << content;
      if (ends_at && poll >= *ends_at) return 0;
      return std::nullopt;
    };
  }
};

TEST_F(TerminalRun, ResultFileContents) {
  // An empty or unreadable status counts as exit 1, so a damaged file is never taken for a
  // success.
  const std::vector<std::pair<std::string, SetupOutcome>> cases{
      {"0\n", {true, ""}},
      {"3\n", {false, "dongle setup script failed (exit 3)"}},
      {"", {false, "dongle setup script failed (exit 1)"}},
      {"abc", {false, "dongle setup script failed (exit 1)"}},
  };
  for (const auto& [content, outcome] : cases) {
    write_rc_at(1, content);
    EXPECT_EQ(run(false), outcome) << content;
    // The file is removed once it has been read, so no row can see the result of the one before.
    EXPECT_FALSE(std::filesystem::exists(rc()));
  }
}

TEST_F(TerminalRun, StaleResultOfAnEarlierRunIsNeverTaken) {
  std::ofstream(rc()) << "0\n";
  // The window ends at its second poll without writing. If the old 0 were still there to be read,
  // the run would pass as a success.
  runner_.child = [](int poll) -> std::optional<int> { return poll >= 1 ? std::optional(0) : std::nullopt; };
  EXPECT_EQ(run(false), (SetupOutcome{false, "dongle setup cancelled (terminal window closed)"}));
}

TEST_F(TerminalRun, ClosedWindowBeforeAndAfterTheResult) {
  write_rc_at(5, "0", 2);  // closed before the script ended
  EXPECT_EQ(run(false), (SetupOutcome{false, "dongle setup cancelled (terminal window closed)"}));
  // Poll 1 writes the file, and the next look at it comes before poll 2 could report the closed
  // window.
  write_rc_at(1, "0", 2);  // closed after: the result is looked for before the process
  EXPECT_EQ(run(false), (SetupOutcome{true, ""}));
}

TEST_F(TerminalRun, ResultFileThroughASymlinkIsNotTaken) {
  const auto target = dir_.file("elsewhere");
  std::ofstream(target) << "0\n";
  runner_.child = [&](int poll) -> std::optional<int> {
    // The link appears only after the run has begun, so clearing an old result beforehand would
    // not remove it. Followed, it would lead to a 0 and a success.
    if (poll == 0) std::filesystem::create_symlink(target, rc());
    return poll >= 3 ? std::optional(0) : std::nullopt;
  };
  EXPECT_EQ(run(false), (SetupOutcome{false, "dongle setup cancelled (terminal window closed)"}));
}

TEST_F(TerminalRun, FactoryTerminals) {
  // The process reports its end from poll 0 on and the file comes at poll 4. With run(false) the
  // same script would count as a cancelled setup.
  write_rc_at(4, "0\n", 0);  // its own process ends at once with 0: the window lives on
  EXPECT_EQ(run(true), (SetupOutcome{true, ""}));

  // A status other than 0 at the start means that no window was opened, so the run ends without
  // waiting for a file.
  runner_.child = [](int) -> std::optional<int> { return 4; };
  EXPECT_EQ(run(true), (SetupOutcome{false, "failed to open terminal for dongle setup (exit 4)"}));

  LinuxSetupTimings short_limit = fast();
  // The child still answers 4, but with no time allowed for the start this is not taken as a
  // failure to open. The wait goes on until the 20 ms limit.
  short_limit.factory_start = 0ns;
  short_limit.factory_limit = 20ms;
  EXPECT_EQ(run(true, short_limit), (SetupOutcome{false, "dongle setup timed out waiting for the terminal window"}));
}

TEST_F(TerminalRun, TerminalThatCannotStart) {
  runner_.fail_start = true;
  EXPECT_EQ(run(false).detail, "failed to open terminal for dongle setup: /usr/bin/xterm: No such file or directory");
}

TEST(SystemProcessRunner, CapturesBothStreamsAndTheStatus) {
  auto runner = make_system_process_runner();
  // printf writes the single byte 0xFF, which is never valid in UTF-8. It comes back as the
  // replacement character U+FFFD, the bytes EF BF BD.
  const auto finished = runner->run({"/bin/sh", "-c", "echo out; echo err >&2; printf '\\377'; exit 3"}, 20s);
  EXPECT_EQ(finished.exit_code, 3);
  EXPECT_EQ(finished.out, "out\n\xEF\xBF\xBD");
  EXPECT_EQ(finished.err, "err\n");
}

// Polls a child left running until it ends (or a generous limit passes).
std::optional<int> status_when_ended(ProcessRunner::Child& child) {
  // Stays empty if the child outlasts the limit, so the caller's comparison fails instead of the
  // test hanging.
  std::optional<int> status;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!(status = child.poll()) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  return status;
}

// A descriptor the application left inheritable reaches neither a program run nor one left running.
TEST(SystemProcessRunner, ChildrenGetTheStandardStreamsAlone) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(leaked, 0);
  // $$ is the shell's own process id. If the descriptor is 5, the shell looks for fd/5 among its
  // open files and ends with 9 if it finds it.
  const std::string probe = fmt::format("[ -e /proc/$$/fd/{} ] && exit 9; exit 0", leaked);
  auto runner = make_system_process_runner();
  EXPECT_EQ(runner->run({"/bin/sh", "-c", probe}, 20s).exit_code, 0);
  // The temporary that owns the child lives to the end of the full expression, so the reference
  // stays valid while it is polled.
  EXPECT_EQ(status_when_ended(*runner->spawn({"/bin/sh", "-c", probe})), 0);
  ::close(leaked);
}

TEST(SystemProcessRunner, StopsAProgramAtItsLimit) {
  auto runner = make_system_process_runner();
  const auto start = std::chrono::steady_clock::now();
  // exec turns the shell itself into sleep, so there is only one process to stop. What was printed
  // before the limit is still returned.
  const auto finished = runner->run({"/bin/sh", "-c", "echo started; exec sleep 60"}, 300ms);
  EXPECT_EQ(finished.exit_code, std::nullopt);
  EXPECT_EQ(finished.out, "started\n");
  // Far above the 300 ms limit to allow for a slow machine, yet well below the 60 s that an
  // unstopped sleep would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(SystemProcessRunner, RefusesRelativeAndMissingPrograms) {
  auto runner = make_system_process_runner();
  // A bare name is refused rather than looked up in PATH.
  EXPECT_THROW(runner->run({"sh", "-c", "exit 0"}, 5s), std::system_error);
  EXPECT_THROW(runner->run({"/nonexistent/program"}, 5s), std::system_error);
  EXPECT_THROW(runner->spawn({"/nonexistent/program"}), std::system_error);
}

TEST(SystemProcessRunner, SpawnedChildIsPolledWithoutWaiting) {
  auto runner = make_system_process_runner();
  EXPECT_EQ(status_when_ended(*runner->spawn({"/bin/sh", "-c", "exit 7"})), 7);
}

class UdevScript : public testing::Test {
 protected:
  ProcessRunner::Finished run(Argv args) {
    // The macro is a string literal that joins with the file name when compiled. The script's
    // first argument is the directory for the rules.
    Argv argv{"/bin/sh", TOOLS_SOURCE_DIR "/setup_dongle_udev.sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return make_system_process_runner()->run(argv, 30s);
  }
  ScratchDir rules_{"udev_rules"};
};

TEST_F(UdevScript, ParsesAsPosixShell) {
  // With -n the shell only parses the script and runs none of it.
  const auto finished = make_system_process_runner()->run({"/bin/sh", "-n", TOOLS_SOURCE_DIR "/setup_dongle_udev.sh"}, 30s);
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
}

TEST_F(UdevScript, InstallsRulesForExactlyTheKnownDonglesForTheUserOnly) {
  for (int round = 0; round < 2; ++round) {  // a second run replaces the file
    const auto finished = run({rules_.path().string()});
    ASSERT_EQ(finished.exit_code, 0) << finished.err;
  }
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(rules_.path())) files.push_back(e.path());
  // Comparing the whole listing also shows that neither round left another file behind.
  ASSERT_EQ(files, std::vector{rules_.file("70-biolane-usb-dongle.rules")});
  EXPECT_EQ(std::filesystem::status(files[0]).permissions(), std::filesystem::perms(0644));

  std::ifstream in(files[0]);
  const std::regex rule(
      R"re(SUBSYSTEM=="usb", ENV\{DEVTYPE\}=="usb_device", ATTR\{idVendor\}=="([0-9a-f]{4})", ATTR\{idProduct\}=="([0-9a-f]{4})", MODE="0660"(, GROUP="plugdev")?, TAG\+="uaccess")re");
  std::set<UsbId> ids;
  for (std::string line; std::getline(in, line);) {
    // Apart from blank lines and comments, every line has to match the full pattern, so a rule
    // with a wider mode or an upper-case id fails.
    if (line.empty() || line.front() == '#') continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, rule)) << line;
    // The ids are read as hexadecimal: "33fa" becomes 0x33FA, which is 13306.
    ids.insert({static_cast<std::uint16_t>(std::stoi(m[1], nullptr, 16)),
                static_cast<std::uint16_t>(std::stoi(m[2], nullptr, 16))});
  }
  // Equal sets mean that no known dongle lacks a rule and no other device has one.
  EXPECT_EQ(ids, std::set<UsbId>(KNOWN_DONGLE_IDS.begin(), KNOWN_DONGLE_IDS.end()));
}

TEST_F(UdevScript, MissingRulesDirectoryFails) {
  // The directory is never created, and the script is expected to report that on stderr rather
  // than make it.
  const auto finished = run({rules_.file("missing").string()});
  EXPECT_EQ(finished.exit_code, 1);
  EXPECT_NE(finished.err.find("udev rules directory not found"), std::string::npos);
}

}  // namespace
}  // namespace sensor
