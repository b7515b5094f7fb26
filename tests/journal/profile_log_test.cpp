/*
 * Checks how a device's log file and its in-memory ring share the lines logged for that device:
 * while the log is closed they wait in the ring, and opening it writes them out ahead of new ones.
 * Tests log through the static Journal or a handle bound to one MAC, and read a file back only
 * after Journal::stop(), when the queued lines have been written. Each opening also adds a version
 * line, so expected contents show how often a file was opened. The last tests run logging,
 * reopening and registration on several threads at once.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>

#include "tests/journal/journal_test_support.hpp"
#include "tests/support/journal_capture.hpp"

namespace sensor {
namespace {

namespace fs = std::filesystem;
using test::JournalCapture;

using test::fresh_mac;
using test::kVersionLine;

class JournalProfileLog : public test::JournalTest {};

TEST_F(JournalProfileLog, OpeningTellsTheDroppedThenReplaysTheLatestBufferedLinesThenTheVersion) {
  const std::string mac = fresh_mac();
  Journal::register_profile(mac);
  for (int k = 1; k <= 2500; ++k) Journal::i("T", fmt::format("line {}", k), mac);
  Journal::register_profile(mac);  // a second registration keeps the buffer
  const std::string log = path("dev.txt").string();
  ASSERT_EQ(Journal::enable_profile_log(mac, log), log);
  // Stopping also closes the device's log: the line logged further down waits in the ring and
  // turns up in again.txt.
  Journal::stop();

  const auto lines = test::read_log(log);
  // The ring kept the latest 2000 and says how many older ones it dropped.
  std::vector<std::string> expected{
      "[Journal] 500 log lines dropped: the device's buffer was full while its log was closed"};
  // 2500 lines into a ring of 2000 push out 2500 - 2000 = 500, so the first one kept is 501. A
  // different ring size changes the 500 in the note and both the 501 here and the loop above it.
  for (int k = 501; k <= 2500; ++k) expected.push_back(fmt::format("[T] line {}", k));
  expected.push_back(kVersionLine);
  EXPECT_EQ(test::texts_of(lines), expected);
  for (const auto& line : lines) EXPECT_EQ(line.channel, "biolane.profile." + mac);

  // Opened again, it tells only what its buffer dropped since: nothing.
  Journal::i("T", "while closed", mac);
  const std::string again = path("again.txt").string();
  ASSERT_EQ(Journal::enable_profile_log(mac, again), again);
  Journal::stop();
  EXPECT_EQ(test::texts_of(test::read_log(again)), (std::vector<std::string>{"[T] while closed", kVersionLine}));
}

// A path refused or a file that cannot be opened leaves the device's log as it was: the open one keeps
// receiving its lines.
TEST_F(JournalProfileLog, OpenRefusalsAndFailuresLeaveTheDeviceLogAsItWas) {
  JournalCapture capture;
  const std::string mac = fresh_mac();
  const std::string first = path("first.txt").string();
  ASSERT_EQ(Journal::enable_profile_log(mac, first), first);

  // An empty MAC names no device, so even a path that could be opened is refused.
  EXPECT_EQ(Journal::enable_profile_log("", first), std::nullopt);
  EXPECT_EQ(Journal::get_profile_log_path(mac), first);

  // With file output off there is no default file to open, so only a call that passes a path
  // succeeds.
  Journal::set_log_dir(dir_.path().string(), false);
  EXPECT_EQ(Journal::enable_profile_log(mac), std::nullopt);
  EXPECT_EQ(capture.count_containing("[Journal] default profile log disabled (file output off): " + mac), 1u);
  EXPECT_EQ(Journal::get_profile_log_path(mac), first);
  const std::string explicit_path = path("explicit.txt").string();  // a path given opens all the same
  EXPECT_EQ(Journal::enable_profile_log(mac, explicit_path), explicit_path);

  // The second path uses first.txt, a regular file opened above, as a directory; without that
  // earlier opening the error would be a different one.
  const struct {
    std::string path;
    std::string failure;
  } failures[] = {{"", "No such file or directory"}, {path("first.txt/dev.txt").string(), "Not a directory"}};
  for (const auto& f : failures) {
    EXPECT_EQ(Journal::enable_profile_log(mac, f.path), std::nullopt) << f.path;
    EXPECT_EQ(capture.count_containing("Failed to create profile log file " + f.path + ": " + f.failure), 1u);
    EXPECT_EQ(Journal::get_profile_log_path(mac), explicit_path);
  }
  // Logged after both failures, so it must land in explicit.txt, which is still the device's log,
  // and not in the nested file opened next.
  Journal::i("T", "after failures", mac);
  const std::string nested = path("a/b/c/dev.txt").string();
  EXPECT_EQ(Journal::enable_profile_log(mac, nested), nested);
  Journal::stop();
  // Nothing was logged while first.txt was open, which leaves just the version line of its
  // opening.
  EXPECT_EQ(test::texts_of(test::read_log(first)), std::vector<std::string>{kVersionLine});
  EXPECT_EQ(test::texts_of(test::read_log(explicit_path)),
            (std::vector<std::string>{kVersionLine, "[T] after failures"}));
  EXPECT_EQ(test::texts_of(test::read_log(nested)), std::vector<std::string>{kVersionLine});
}

TEST_F(JournalProfileLog, ReopeningAppendsAndKeepsThePathAsPassed) {
  const std::string mac = fresh_mac();
  // A relative spelling shows that the path comes back as it was passed; the test reads the same
  // file through its absolute path at the end.
  const fs::path relative = fs::relative(path("rel.txt"), fs::current_path());
  ASSERT_EQ(Journal::enable_profile_log(mac, relative.string()), relative.string());
  EXPECT_EQ(Journal::get_profile_log_path(mac), relative.string());
  // Both handles are bound before the log is reopened, yet the second one logs after it: a handle
  // must follow its device's current log, not the file open at binding.
  const BoundJournal one = Journal::bind(mac);
  const BoundJournal two = Journal::bind(mac);
  JournalCapture capture;  // sees device channels too
  one.i("T", "first");
  EXPECT_EQ(capture.count_containing("[T] first"), 1u);
  ASSERT_EQ(Journal::enable_profile_log(mac, relative.string()), relative.string());
  two.w("T", "second");
  Journal::disable_profile_log(mac);
  EXPECT_EQ(Journal::get_profile_log_path(mac), std::nullopt);
  Journal::stop();
  EXPECT_EQ(test::texts_of(test::read_log(path("rel.txt"))),
            (std::vector<std::string>{kVersionLine, "[T] first", kVersionLine, "[T] second"}));
}

TEST_F(JournalProfileLog, DefaultPathsStayInsideTheLogDirectory) {
  Journal::_debug_enabled = false;
  Journal::set_log_dir(dir_.path().string());
  // A run of dots shrinks to one and other unsuitable bytes become underscores, so
  // "../../etc/passwd" gives "._._etc_passwd" plus the separator. The two Chinese characters are
  // six UTF-8 bytes, hence six underscores and a seventh as separator. Prefixes are cut to 64
  // characters, and an empty one gets no separator.
  const struct {
    std::string prefix;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"AABBCCDDEEFF", "AABBCCDDEEFF_"},
      {"Sensor-01.v2", "Sensor-01.v2_"},
      {"../../etc/passwd", "._._etc_passwd_"},
      {"...", "._"},
      {"/abs", "_abs_"},
      {"a\nb c", "a_b_c_"},
      {"名字", "_______"},
      {std::string(200, 'x'), std::string(64, 'x') + "_"},
  };
  for (const auto& c : cases) {
    for (const auto& [made, kind, ext] : {std::tuple{Journal::get_default_profile_log_path(c.prefix), "log_", ".txt"},
                                          std::tuple{Journal::get_default_bin_path(c.prefix), "data_", ".bin"}}) {
      const fs::path result(made);
      EXPECT_EQ(result.parent_path(), dir_.path()) << c.prefix;
      // Dots are escaped first, or a dot in the expected prefix or extension would match any
      // character.
      EXPECT_TRUE(
          std::regex_match(result.filename().string(),
                           std::regex(std::regex_replace(c.expected, std::regex(R"([.])"), R"(\.)") + kind +
                                      R"(\d{8}_\d{6})" + std::regex_replace(ext, std::regex(R"([.])"), R"(\.)"))))
          << c.prefix << " -> " << made;
    }
  }
  // The journal's own default device log is named after the MAC without separators.
  Journal::set_log_dir(dir_.path().string(), true);
  const auto opened = Journal::enable_profile_log("aa:bb:cc:dd:ee:ff");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(
      std::regex_match(fs::path(*opened).filename().string(), std::regex(R"(AABBCCDDEEFF_log_\d{8}_\d{6}\.txt)")));
  EXPECT_EQ(fs::path(*opened).parent_path(), dir_.path());
}

// Lines logged while the log closes and reopens go to the file or wait in the ring: none is lost.
TEST_F(JournalProfileLog, NoLineIsLostWhileTheLogClosesAndReopens) {
  const std::string mac = fresh_mac();
  const std::string log = path("dev.txt").string();
  ASSERT_TRUE(Journal::enable_profile_log(mac, log));
  constexpr int kLines = 2000;  // no more than the ring holds, so nothing may be dropped
  std::atomic<bool> done{false};
  // A pause every 20 lines, 100 in all, spreads the writing over at least 10 ms so that it
  // overlaps with many reopenings.
  std::thread writer([&] {
    const BoundJournal journal = Journal::bind(mac);
    for (int k = 0; k < kLines; ++k) {
      journal.i("T", fmt::format("seq {}", k));
      if (k % 20 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    done = true;
  });
  int toggles = 0;
  // Each pass ends with the log open, so whatever still waits in the ring reaches the file before
  // the journal stops. The minimum of 10 keeps the test meaningful when the writer finishes early.
  while (!done || toggles < 10) {
    Journal::disable_profile_log(mac);
    EXPECT_EQ(Journal::enable_profile_log(mac, log), log);
    ++toggles;
  }
  writer.join();
  Journal::stop();
  std::vector<int> seen;
  for (const auto& line : test::read_log(log)) {
    int k = -1;
    if (std::sscanf(line.text.c_str(), "[T] seq %d", &k) == 1) seen.push_back(k);
  }
  // Only completeness is checked, not order across reopenings. A line written twice fails too,
  // because the vectors then differ in length.
  std::sort(seen.begin(), seen.end());
  std::vector<int> all(kLines);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(seen, all) << "after " << toggles << " reopenings";
}

TEST_F(JournalProfileLog, RegistryIsSafeUnderConcurrentRegistration) {
  std::vector<std::string> macs;
  for (int k = 0; k < 200; ++k) macs.push_back(fresh_mac());
  // The registry may already hold devices of other tests, so the new ones are counted from here.
  const auto before = Journal::_profiles().size();
  std::atomic<bool> done{false};
  std::thread router([&] {
    while (!done) Journal::route_external("lib", "peer " + macs.back() + " says hi", Journal::DEBUG);
  });
  std::vector<std::thread> registrars;
  for (int t = 0; t < 3; ++t) {
    registrars.emplace_back([&, t] {
      // 7 and 200 share no factor, so k * 7 + t visits every MAC once, for t = 1 as 1, 8, 15 and
      // so on. All three threads thus register the same MACs in different orders, and each must
      // still be added once.
      for (std::size_t k = 0; k < macs.size(); ++k) {
        if (t == 0)
          Journal::bind(macs[k]).i("T", "hello");
        else
          Journal::register_profile(macs[(k * 7 + t) % macs.size()]);
      }
    });
  }
  for (auto& r : registrars) r.join();
  done = true;
  router.join();
  const auto all = Journal::_profiles();
  ASSERT_EQ(all.size(), before + macs.size());
  // Relies on the registry listing new devices after the ones it already had.
  std::vector<std::string> added(all.begin() + static_cast<long>(before), all.end());
  std::sort(added.begin(), added.end());
  std::sort(macs.begin(), macs.end());
  EXPECT_EQ(added, macs);
}

}  // namespace
}  // namespace sensor
