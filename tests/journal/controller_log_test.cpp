#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <regex>
#include <thread>

#include "tests/journal/journal_test_support.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/planted_file.hpp"

extern char** environ;

namespace sensor {
namespace {

namespace fs = std::filesystem;
using test::JournalCapture;
using test::ParsedLine;

using test::kVersionLine;
const std::string kOverflow = "SDK startup log buffer overflowed, earliest logs were dropped";

pid_t spawn_helper(std::vector<std::string> args) {
  args.insert(args.begin(), JOURNAL_HELPER_PATH);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// Exit status of the helper; kills it if it has not ended within a generous bound.
int wait_helper(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long long millis_of_day(const std::string& time) {
  int h = 0, m = 0, s = 0, ms = 0;
  std::sscanf(time.c_str() + 11, "%d:%d:%d.%d", &h, &m, &s, &ms);
  return ((h * 60LL + m) * 60 + s) * 1000 + ms;
}

// The default log directory, under the HOME of the moment.
std::string default_log_dir_of_home() {
  const char* home = std::getenv("HOME");
  const std::string expected_home = home != nullptr && *home != '\0' ? home : getpwuid(getuid())->pw_dir;
  return (fs::path(expected_home) / "Documents" / "biolanelog").string();
}

class JournalControllerLog : public test::JournalTest {};

TEST_F(JournalControllerLog, StartupBufferIsReplayedOnceIntoTheFirstFile) {
  // A full buffer is told to have overflowed; how many it dropped is told when it dropped any.
  struct Case {
    int records;
    bool overflow;
    int first_kept;
    const char* dropped;
  };
  for (const Case c : {Case{10003, true, 4, ": 3 log lines"}, Case{10001, true, 2, ": 1 log line"},
                       Case{10000, true, 1, ""}, Case{9999, false, 1, ""}}) {
    SCOPED_TRACE(c.records);
    const fs::path log = path(fmt::format("startup_{}.txt", c.records));
    constexpr int kPauseMs = 150;
    ASSERT_EQ(wait_helper(spawn_helper({"startup", log.string(), std::to_string(c.records), std::to_string(kPauseMs)})),
              0);
    const std::vector<ParsedLine> lines = test::read_log(log);
    std::vector<std::string> expected;
    if (c.overflow) expected.push_back(kOverflow + c.dropped);
    for (int k = c.first_kept; k <= c.records; ++k) expected.push_back(fmt::format("[Helper] startup {}", k));
    expected.insert(expected.end(),
                    {kVersionLine, "[Helper] after first open", kVersionLine, "[Helper] after second open"});
    ASSERT_EQ(test::texts_of(lines), expected);

    const std::size_t last_replayed = expected.size() - 5;
    EXPECT_EQ(lines[last_replayed].level, "INFO");
    EXPECT_EQ(lines[last_replayed].channel, "biolane");
    if (c.overflow) {
      EXPECT_EQ(lines.front().level, "WARNING");
    }
    // Replayed records keep the time they were logged, before the pause that preceded the open.
    const long long gap = millis_of_day(lines[last_replayed + 1].time) - millis_of_day(lines[last_replayed].time);
    if (gap >= 0) {  // a day boundary in between makes it negative
      EXPECT_GE(gap, kPauseMs - 10);
    }
  }
}

// Between the cases of a test program run whole in one process: after a restart the settings are at their
// defaults, no log is open, and the lines logged from then on, none from before, are kept until one opens.
TEST_F(JournalControllerLog, ARestartKeepsOnlyTheLinesLoggedAfterItUntilALogOpens) {
  Journal::set_log_dir(path("first").string(), true);  // a log opens: the start-up buffer is spent
  ASSERT_TRUE(Journal::get_controller_log_path());
  Journal::set_data_log_enabled(true);
  Journal::set_log_dir(path("first").string(), false);
  Journal::_debug_enabled = false;
  Journal::_restart();
  EXPECT_EQ(Journal::get_controller_log_path(), std::nullopt);
  EXPECT_TRUE(Journal::is_debug_enabled());
  EXPECT_TRUE(Journal::is_file_output_enabled());
  EXPECT_FALSE(Journal::is_data_log_enabled());
  EXPECT_EQ(Journal::get_log_dir(), default_log_dir_of_home());

  Journal::i("T", "before the second restart");
  Journal::_restart();
  Journal::i("T", "after it");
  const fs::path log = path("second.txt");
  Journal::set_debug_enabled(true, log.string());
  Journal::stop();
  EXPECT_EQ(test::texts_of(test::read_log(log)), (std::vector<std::string>{"[T] after it", kVersionLine}));
}

TEST_F(JournalControllerLog, TwoProcessesAppendWholeLinesToOneFile) {
  const fs::path log = path("shared.txt");
  constexpr int kLines = 1500;
  constexpr int kBytes = 2000;
  const pid_t a = spawn_helper({"append", log.string(), "A", std::to_string(kLines), std::to_string(kBytes)});
  const pid_t b = spawn_helper({"append", log.string(), "B", std::to_string(kLines), std::to_string(kBytes)});
  ASSERT_EQ(wait_helper(a), 0);
  ASSERT_EQ(wait_helper(b), 0);

  std::map<char, int> next{{'A', 0}, {'B', 0}};
  int versions = 0;
  for (const ParsedLine& line : test::read_log(log)) {
    if (line.text == kVersionLine) {
      ++versions;
      continue;
    }
    const char id = line.text.size() > 9 ? line.text[9] : '?';  // "[Writer] A <k> AAAA..."
    ASSERT_TRUE(next.count(id)) << line.text.substr(0, 40);
    ASSERT_EQ(line.text, fmt::format("[Writer] {} {} {}", id, next[id], std::string(kBytes, id)));
    ++next[id];
  }
  EXPECT_EQ(versions, 2);
  EXPECT_EQ(next['A'], kLines);
  EXPECT_EQ(next['B'], kLines);
}

TEST_F(JournalControllerLog, ReopeningTheSamePathAppendsWithANewVersionLine) {
  const fs::path log = path("ctl.txt");
  { std::ofstream(log) << "kept\n"; }
  Journal::set_debug_enabled(true, log.string());
  EXPECT_EQ(Journal::get_controller_log_path(), log.string());
  Journal::i("T", "one");
  Journal::set_debug_enabled(true, log.string());
  Journal::i("T", "two");
  Journal::set_debug_enabled(false);
  EXPECT_EQ(Journal::get_controller_log_path(), std::nullopt);
  Journal::i("T", "while closed");
  Journal::set_debug_enabled(true, log.string());
  Journal::stop();
  Journal::stop();
  Journal::i("T", "after stop");

  auto raw = test::read_raw_lines(log);
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.front(), "kept");
  raw.erase(raw.begin());
  std::vector<std::string> texts;
  for (const auto& line : raw) texts.push_back(test::parse_line(line).value_or(ParsedLine{}).text);
  // The first open of this process may replay what earlier tests logged; the tail is ours.
  const std::vector<std::string> tail = {kVersionLine, "[T] one", kVersionLine, "[T] two", kVersionLine};
  ASSERT_GE(texts.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(texts.end() - static_cast<long>(tail.size()), texts.end()), tail);
}

TEST_F(JournalControllerLog, SetLogDirTakesDirectoriesOnly) {
  JournalCapture capture;
  const std::string good = path("logs").string();
  Journal::set_log_dir(good, true, path("logs/ctl.txt").string());
  ASSERT_EQ(Journal::get_log_dir(), good);
  ASSERT_EQ(Journal::get_controller_log_path(), path("logs/ctl.txt").string());

  const fs::path file = path("plain-file");
  { std::ofstream(file) << "x"; }
  Journal::set_log_dir(file.string());
  EXPECT_EQ(capture.count_containing("[Journal] set_log_dir rejected, not a directory: " + file.string()), 1u);
  EXPECT_EQ(Journal::get_log_dir(), good);
  EXPECT_EQ(Journal::get_controller_log_path(), path("logs/ctl.txt").string());
  EXPECT_TRUE(Journal::is_file_output_enabled());

  // A relative path of missing directories is created and kept in absolute form; the log opens there.
  const fs::path relative = fs::relative(path("x/y/z"), fs::current_path());
  Journal::set_log_dir(relative.string());
  EXPECT_EQ(Journal::get_log_dir(), path("x/y/z").string());
  const auto opened = Journal::get_controller_log_path();
  ASSERT_TRUE(opened);
  EXPECT_EQ(fs::path(*opened).parent_path(), path("x/y/z"));
  EXPECT_TRUE(
      std::regex_match(fs::path(*opened).filename().string(), std::regex(R"(device_hub_log_\d{8}_\d{6}\.txt)")));
  EXPECT_TRUE(fs::exists(*opened));
}

// A folder the log cannot go into is refused with the reason; the directory and the open log stay, and
// the lines logged meanwhile go into that log.
struct UnusableFolder {
  const char* name;
  std::string folder;  // in the test's directory, or absolute
  std::string why;     // the reason, as a regular expression
};

void PrintTo(const UnusableFolder& row, std::ostream* out) { *out << row.name; }

class JournalUnusableFolder : public test::JournalTest, public ::testing::WithParamInterface<UnusableFolder> {};

TEST_P(JournalUnusableFolder, IsRefusedWithTheReasonAndTheLogStaysWhereItWas) {
  JournalCapture capture;
  { std::ofstream(path("plain-file")) << "x"; }
  const std::string good = path("logs").string();
  Journal::set_log_dir(good);
  const auto log = Journal::get_controller_log_path();
  ASSERT_TRUE(log);
  const std::string folder = (dir_.path() / GetParam().folder).string();

  Journal::set_log_dir(folder);
  Journal::i("T", "meanwhile");

  const std::string start = "[Journal] set_log_dir rejected, ";
  const std::string end = ": " + folder;
  std::vector<std::string> reasons;
  for (const auto& line : capture.lines()) {
    if (line.text.starts_with(start) && line.text.ends_with(end))
      reasons.push_back(line.text.substr(start.size(), line.text.size() - start.size() - end.size()));
  }
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_TRUE(std::regex_match(reasons[0], std::regex(GetParam().why))) << reasons[0];
  EXPECT_EQ(Journal::get_log_dir(), good);
  EXPECT_EQ(Journal::get_controller_log_path(), log);
  Journal::stop();
  const auto texts = test::texts_of(test::read_log(*log));
  EXPECT_EQ(std::ranges::count(texts, "[T] meanwhile"), 1);
  EXPECT_EQ(std::ranges::count(texts, start + reasons[0] + end), 1);
}

INSTANTIATE_TEST_SUITE_P(
    SetLogDir, JournalUnusableFolder,
    ::testing::Values(UnusableFolder{"UnderARegularFile", "plain-file/logs",
                                     R"(the directory cannot be made \(Not a directory\))"},
                      UnusableFolder{"WithANameTooLong", std::string(300, 'n'),
                                     R"(the directory cannot be made \(File name too long\))"},
                      UnusableFolder{"WhereNoFileCanBeMade", "/proc",
                                     R"(no controller log opens there \(/proc/device_hub_log_\d{8}_\d{6}\.txt: .+\))"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(JournalControllerLog, FileOutputOffClosesAndKeepsEverythingShut) {
  Journal::set_log_dir(dir_.path().string());
  ASSERT_TRUE(Journal::get_controller_log_path());
  Journal::set_log_dir(path("elsewhere").string(), false);
  EXPECT_FALSE(Journal::is_file_output_enabled());
  EXPECT_EQ(Journal::get_controller_log_path(), std::nullopt);
  EXPECT_EQ(Journal::get_log_dir(), dir_.path().string());
  Journal::set_debug_enabled(true);
  EXPECT_EQ(Journal::get_controller_log_path(), std::nullopt);
  EXPECT_FALSE(fs::exists(path("elsewhere")));
  Journal::set_log_dir(dir_.path().string(), true);
  EXPECT_TRUE(Journal::get_controller_log_path());
}

TEST_F(JournalControllerLog, EmptyDirectoryMeansTheDefaultUnderHome) {
  Journal::_debug_enabled = false;  // no log opens, so nothing is created in the real home
  Journal::set_log_dir(dir_.path().string());
  Journal::set_log_dir("");
  EXPECT_EQ(Journal::get_log_dir(), default_log_dir_of_home());
}

TEST_F(JournalControllerLog, OpenAndWriteFailuresAreReportedNotThrown) {
  JournalCapture capture;
  { std::ofstream(path("plain-file")) << "x"; }
  const std::string under_file = path("plain-file/ctl.txt").string();
  const std::string failure = "Failed to create controller log file " + under_file + ": Not a directory";
  testing::internal::CaptureStderr();
  Journal::set_debug_enabled(true, under_file);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("journal: " + failure), std::string::npos);
  EXPECT_EQ(capture.count_containing(failure), 1u);
  EXPECT_EQ(Journal::get_controller_log_path(), std::nullopt);

  // Files that cannot grow past 4 KiB, as on a full disk: the log opens, its long lines fail, the journal
  // goes on (the captured stderr stays below the bound).
  const std::string full = path("full.txt").string();
  testing::internal::CaptureStderr();
  {
    const test::FileSizeLimit disk_full(4096);
    Journal::set_debug_enabled(true, full);
    EXPECT_EQ(Journal::get_controller_log_path(), full);
    for (int k = 0; k < 3; ++k) Journal::i("T", std::string(5000, 'x'));
    Journal::stop();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("journal: cannot write " + full + ": File too large"), std::string::npos) << err;
  EXPECT_EQ(err.find("cannot write", err.find("cannot write") + 1), std::string::npos) << "reported once";
}

// The system's calls read a path up to its first NUL byte: each way a path enters the journal refuses
// one holding a NUL, in its own failure form, before anything is made at the name in front of the byte,
// and shows the byte escaped, on stderr too.
TEST_F(JournalControllerLog, APathWithANulByteIsRefusedBeforeAnythingIsMadeInFrontOfIt) {
  using namespace std::string_literals;
  const std::string dir = path("logs").string();
  Journal::set_log_dir(dir);
  const auto controller_log = Journal::get_controller_log_path();
  ASSERT_TRUE(controller_log);
  const std::string mac = test::fresh_mac();
  const std::string device_log = path("device.txt").string();
  ASSERT_EQ(Journal::enable_profile_log(mac, device_log), device_log);

  const std::string front = path("made").string();  // what the system's calls would see
  const std::string nul = front + "\0/log.txt"s;
  const std::string refused = front + "\\x00/log.txt: the path contains a NUL byte";
  std::string profile_failure;
  struct Case {
    const char* entry;
    std::function<void()> call;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"set_log_dir", [&] { Journal::set_log_dir(nul); },
       "[Journal] set_log_dir rejected, the path contains a NUL byte: " + front + "\\x00/log.txt"},
      {"set_log_dir's controller log", [&] { Journal::set_log_dir(dir, true, nul); },
       "[Journal] set_log_dir rejected, no controller log opens there (" + refused + "): " + dir},
      {"set_debug_enabled", [&] { Journal::set_debug_enabled(true, nul); }, "Failed to create controller log file " + refused},
      {"enable_profile_log", [&] { EXPECT_EQ(Journal::enable_profile_log(mac, nul, &profile_failure), std::nullopt); },
       "Failed to create profile log file " + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    JournalCapture capture;
    testing::internal::CaptureStderr();
    c.call();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(capture.count_containing(c.line), 1u);
    EXPECT_EQ(err.find('\0'), std::string::npos);
    EXPECT_FALSE(fs::exists(front));
  }
  EXPECT_EQ(profile_failure, refused);
  EXPECT_EQ(Journal::get_log_dir(), dir);
  // The logs given such a path stay as they were, as those given a path that cannot be opened do.
  EXPECT_EQ(Journal::get_controller_log_path(), controller_log);
  EXPECT_EQ(Journal::get_profile_log_path(mac), device_log);
}

// In a shared directory nothing planted at a log's name, the controller log's or a device log's,
// receives a line; the refusal says why, on the common channel (written into the next log that opens)
// and at once on stderr.
TEST_F(JournalControllerLog, NothingPlantedAtALogsNameReceivesLines) {
  JournalCapture capture;
  const std::string mac = test::fresh_mac();
  struct Log {
    std::string name;  // as its failure line names it
    std::function<void(const std::string& path)> open;
    std::function<std::optional<std::string>()> open_path;
  };
  const Log logs[] = {
      {"controller", [](const std::string& at) { Journal::set_debug_enabled(true, at); },
       [] { return Journal::get_controller_log_path(); }},
      {"profile", [&](const std::string& at) { Journal::enable_profile_log(mac, at); },
       [&] { return Journal::get_profile_log_path(mac); }},
  };
  for (const Log& log : logs) {
    for (const auto kind : test::PlantedFile::kinds()) {
      const test::PlantedFile planted(kind, path(fmt::format("{}-{}.txt", log.name, static_cast<int>(kind))));
      SCOPED_TRACE(log.name + " log at " + planted.name());
      const std::string failure =
          fmt::format("Failed to create {} log file {}: {}", log.name, planted.path().string(), planted.reason());
      testing::internal::CaptureStderr();
      log.open(planted.path().string());
      EXPECT_NE(testing::internal::GetCapturedStderr().find("journal: " + failure), std::string::npos);
      EXPECT_EQ(capture.count_containing(failure), 1u);
      EXPECT_EQ(log.open_path(), std::nullopt);
      Journal::i("T", "nowhere");
      Journal::i("T", "nowhere", mac);
      Journal::stop();
      planted.expect_untouched();
    }
  }
}

TEST_F(JournalControllerLog, ALogTakesTheModeTheUmaskLeavesOf0644) {
  for (const auto& [mask, mode] : {std::pair<::mode_t, unsigned>{077, 0600}, {0, 0644}}) {
    const auto log = path(fmt::format("umask-{:o}.txt", mask));
    const ::mode_t before = ::umask(mask);
    Journal::set_debug_enabled(true, log.string());
    ::umask(before);
    Journal::stop();
    EXPECT_EQ(fs::status(log).permissions(), fs::perms(mode)) << fmt::format("umask {:o}", mask);
  }
}

// The default name of a second may be taken: by another application of the user started in that second,
// or by anything planted there. The log then opens under a name of its own and leaves the other file alone.
TEST_F(JournalControllerLog, ATakenDefaultNameGivesTheLogANameOfItsOwn) {
  Journal::_debug_enabled = false;
  Journal::set_log_dir(dir_.path().string());
  const auto kinds = test::PlantedFile::kinds();
  std::deque<test::PlantedFile> planted;
  std::vector<fs::path> other_logs;
  const std::time_t now = std::time(nullptr);
  for (int k = 0; k < 120; ++k) {  // every name of the next two minutes
    const std::time_t second = now + k;
    std::tm local{};
    localtime_r(&second, &local);
    const auto name = path(fmt::format("device_hub_log_{:%Y%m%d_%H%M%S}.txt", local));
    if (k % 2 == 0) {
      std::ofstream(name) << "another application\n";
      other_logs.push_back(name);
    } else {
      planted.emplace_back(kinds[static_cast<std::size_t>(k / 2) % kinds.size()], name);
    }
  }
  Journal::set_debug_enabled(true);
  Journal::i("T", "mine");
  const auto opened = Journal::get_controller_log_path();
  Journal::stop();
  ASSERT_TRUE(opened);
  const std::string file = fs::path(*opened).filename().string();
  EXPECT_TRUE(std::regex_match(file, std::regex(R"(device_hub_log_\d{8}_\d{6}-2\.txt)"))) << file;
  EXPECT_EQ(test::texts_of(test::read_log(*opened)).back(), "[T] mine");
  for (const auto& other : other_logs)
    EXPECT_EQ(test::read_raw_lines(other), std::vector<std::string>{"another application"});
  for (const auto& p : planted) p.expect_untouched();
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  return files;
}

// One run, one controller log: reopened under the default name, in the same second or a later one, it is
// this process's own file that takes the lines, not a "-2" beside it.
TEST_F(JournalControllerLog, ReopenedUnderTheDefaultNameTheLogAppendsToThisRunsFile) {
  Journal::_debug_enabled = false;
  Journal::set_log_dir(dir_.path().string());
  Journal::set_debug_enabled(true);
  const auto opened = Journal::get_controller_log_path();
  Journal::i("T", "one");
  Journal::set_debug_enabled(true);
  EXPECT_EQ(Journal::get_controller_log_path(), opened);
  Journal::i("T", "two");
  Journal::stop();

  ASSERT_TRUE(opened);
  EXPECT_EQ(files_in(dir_.path()), std::vector<fs::path>{*opened});
  const auto texts = test::texts_of(test::read_log(*opened));
  const std::vector<std::string> tail = {kVersionLine, "[T] one", kVersionLine, "[T] two"};
  ASSERT_GE(texts.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(texts.end() - static_cast<long>(tail.size()), texts.end()), tail);
}

// A worker started before this process opens its controller log gets the file that the log opens into
// later; no log opens here until then. With debug logging or file output off there is none to give.
TEST_F(JournalControllerLog, AWorkerStartedBeforeTheLogOpensIsGivenTheFileItWillOpen) {
  Journal::_debug_enabled = false;
  Journal::set_log_dir(dir_.path().string());
  EXPECT_EQ(Journal::controller_log_for_worker(), std::nullopt);
  Journal::_debug_enabled = true;
  const auto for_worker = Journal::controller_log_for_worker();
  ASSERT_TRUE(for_worker);
  EXPECT_EQ(Journal::get_controller_log_path(), std::nullopt);
  EXPECT_EQ(files_in(dir_.path()), std::vector<fs::path>{*for_worker});
  EXPECT_EQ(Journal::controller_log_for_worker(), for_worker);

  Journal::set_debug_enabled(true);
  EXPECT_EQ(Journal::get_controller_log_path(), for_worker);
  EXPECT_EQ(Journal::controller_log_for_worker(), for_worker);
  Journal::stop();
  EXPECT_EQ(files_in(dir_.path()), std::vector<fs::path>{*for_worker});
  Journal::set_log_dir(dir_.path().string(), false);
  EXPECT_EQ(Journal::controller_log_for_worker(), std::nullopt);
}

// The worker writes into the application's controller log: the application's lines must go to the end
// of the file too, not over what the worker added since.
TEST_F(JournalControllerLog, AnotherProcessAppendingToTheDefaultLogLosesNoLine) {
  Journal::_debug_enabled = false;
  Journal::set_log_dir(dir_.path().string());
  Journal::set_debug_enabled(true);
  Journal::i("T", "before");
  const auto opened = Journal::get_controller_log_path();
  ASSERT_TRUE(opened);
  const auto written = [&](const std::string& text) {
    const auto texts = test::texts_of(test::read_log(*opened));
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  for (int k = 0; k < 3000 && !written("[T] before"); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(written("[T] before"));
  ASSERT_EQ(wait_helper(spawn_helper({"append", *opened, "W", "3", "40"})), 0);
  Journal::i("T", "after");
  Journal::stop();

  const auto texts = test::texts_of(test::read_log(*opened));
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(written(fmt::format("[Writer] W {} {}", k, std::string(40, 'W')))) << k;
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "[T] after");
}

TEST_F(JournalControllerLog, DataSwitchStaysInMemory) {
  const char* before = std::getenv(Journal::DATA_LOG_ENV);
  const std::string before_text = before ? before : "<unset>";
  Journal::set_data_log_enabled(true);
  EXPECT_TRUE(Journal::is_data_log_enabled());
  Journal::set_data_log_enabled(false);
  EXPECT_FALSE(Journal::is_data_log_enabled());
  const char* after = std::getenv(Journal::DATA_LOG_ENV);
  EXPECT_EQ(after ? after : "<unset>", before_text);
}

}  // namespace
}  // namespace sensor
