/*
 * Checks whether a logged line comes into being and which channels it reaches. Level and the debug
 * and data switches decide the first; the entry point, the device named by argument or in the
 * text, and whether that device's log is open decide the second. Tests give their lines distinct
 * markers, then look them up in the files after Journal::stop() or in a JournalCapture while it is
 * alive. The final test covers how exceptions are written beneath their message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "tests/journal/journal_test_support.hpp"
#include "tests/support/journal_capture.hpp"

namespace sensor {
namespace {

using test::JournalCapture;
using test::ParsedLine;

using test::fresh_mac;

// Turns "AA:BB" into "aa-bb", a spelling that differs from the registered one in both case and
// separators. The cast matters because std::tolower is undefined for negative char values.
std::string lower_hyphens(std::string mac) {
  for (char& c : mac) c = c == ':' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return mac;
}

// Where a marker ended up: "<file>:<channel>" for every line that contains it.
std::set<std::string> places(const std::map<std::string, std::vector<ParsedLine>>& files, const std::string& marker) {
  // Being a set, it merges repeats: a marker written twice to the same channel of one file looks
  // the same as one written once.
  std::set<std::string> found;
  for (const auto& [file, lines] : files) {
    for (const auto& line : lines) {
      if (line.text.find(marker) != std::string::npos) found.insert(file + ":" + line.channel);
    }
  }
  return found;
}

class JournalRouting : public test::JournalTest {};

TEST_F(JournalRouting, EachLineReachesTheChannelsOfItsDevicesState) {
  const std::string closed = fresh_mac();
  const std::string open = fresh_mac();
  Journal::set_debug_enabled(true, path("ctl.txt").string());
  Journal::register_profile(closed);
  ASSERT_TRUE(Journal::enable_profile_log(open, path("open.txt").string()));

  const std::string common = "ctl.txt:biolane";
  // This file is opened only after all cases have logged, so a line can get there only by replay
  // from the device's ring.
  const std::string in_closed_log = "closed.txt:biolane.profile." + closed;
  const std::string in_open_log = "open.txt:biolane.profile." + open;
  struct Case {
    std::string marker;
    std::function<void(const std::string&)> log;
    std::set<std::string> expected;
  };
  // A closed device's line goes to the common channel and its ring, an open device's line to its
  // own file alone. A MAC passed as an argument must match the registered spelling, while
  // route_external and bridge also find other spellings inside the text. When a text names two
  // devices, the one registered first wins, even if it is named second.
  const std::vector<Case> cases = {
      {"no-mac", [](auto& m) { Journal::i("T", m); }, {common}},
      {"empty-mac", [](auto& m) { Journal::w("T", m, ""); }, {common}},
      {"unregistered", [](auto& m) { Journal::e("T", m, "11:22:33:44:55:66"); }, {common}},
      {"registered-closed", [&](auto& m) { Journal::i("T", m, closed); }, {common, in_closed_log}},
      {"registered-open", [&](auto& m) { Journal::i("T", m, open); }, {in_open_log}},
      {"other-case-and-separators", [&](auto& m) { Journal::i("T", m, lower_hyphens(open)); }, {common}},
      {"external-names-open", [&](auto& m) { Journal::route_external("lib", m + " peer " + lower_hyphens(open)); },
       {in_open_log}},
      {"external-first-registered-wins",
       [&](auto& m) { Journal::route_external("lib", m + " " + open + " then " + Journal::_norm_mac(closed)); },
       {common, in_closed_log}},
      {"external-names-none", [](auto& m) { Journal::route_external("lib", m + " 12:34"); }, {common}},
      {"controller-ignores-mac", [&](auto& m) { Journal::controller("T", m + " " + open); },
       {"ctl.txt:biolane_controller"}},
      {"bridge-scan-line", [&](auto& m) { Journal::bridge(Journal::WARNING, "lib", m + " Discovery saw " + open); },
       {"ctl.txt:biolane_controller"}},
      {"bridge-names-open", [&](auto& m) { Journal::bridge(Journal::DEBUG, "lib", m + " peer " + lower_hyphens(open)); },
       {in_open_log}},
      {"bridge-names-none", [](auto& m) { Journal::bridge(Journal::ERROR, "lib", m + " 12:34"); }, {common}},
  };
  // The semicolon ends the marker, so a marker that is the beginning of a longer one would not be
  // found in the longer one's line.
  for (const auto& c : cases) c.log(c.marker + ";");

  // Opening the closed device's log replays what it kept.
  ASSERT_TRUE(Journal::enable_profile_log(closed, path("closed.txt").string()));
  Journal::stop();
  std::map<std::string, std::vector<ParsedLine>> files;
  for (const char* name : {"ctl.txt", "open.txt", "closed.txt"}) files[name] = test::read_log(path(name));
  for (const auto& c : cases) EXPECT_EQ(places(files, c.marker + ";"), c.expected) << c.marker;
}

TEST_F(JournalRouting, SwitchesDecideOnlyWhetherDebugAndDataLinesExist) {
  const std::string mac = fresh_mac();
  Journal::register_profile(mac);
  Journal::_debug_enabled = false;
  Journal::set_data_log_enabled(true);
  {
    // Each capture lives in its own scope, so the second one sees only what is logged after the
    // switches are flipped.
    JournalCapture capture;
    Journal::d("T", "debug-off", mac);
    Journal::d("T", [] { return std::string("lazy-debug-off"); }, mac);
    Journal::data("T", "data-on", mac);
    // An external DEBUG line passes with debug off, unlike the bridged one below; level 5, lower
    // than DEBUG, is dropped.
    Journal::route_external("lib", "external-debug", Journal::DEBUG);
    Journal::route_external("lib", "below-threshold", 5);
    Journal::bridge(Journal::DEBUG, "lib", "bridged-debug-off");
    // "debug-off" is also part of "lazy-debug-off" and "bridged-debug-off", so this one zero
    // covers all three calls.
    EXPECT_EQ(capture.count_containing("debug-off"), 0u);
    EXPECT_EQ(capture.count_containing("data-on"), 1u);
    EXPECT_EQ(capture.count_containing("external-debug"), 1u);
    EXPECT_EQ(capture.count_containing("below-threshold"), 0u);
  }
  Journal::set_data_log_enabled(false);
  Journal::_debug_enabled = true;
  {
    JournalCapture capture;
    Journal::data("T", [] { return std::string("data-off"); }, mac);
    Journal::d("T", "debug-on", mac);
    EXPECT_EQ(capture.count_containing("data-off"), 0u);
    EXPECT_EQ(capture.count_containing("debug-on"), 1u);
  }
  ASSERT_TRUE(Journal::enable_profile_log(mac, path("dev.txt").string()));
  Journal::stop();
  const auto texts = test::texts_of(test::read_log(path("dev.txt")));
  // The device's log was closed throughout, so this replay shows that suppressed lines did not
  // enter the ring either.
  const std::vector<std::string> expected = {"[T] data-on", "[T] debug-on",
                                             "biolane version: " + Journal::_sdk_version()};
  EXPECT_EQ(texts, expected);
}

TEST(JournalBridge, ScanLinesAreToldByTagOrText) {
  struct Case {
    const char* tag;
    const char* text;
    bool scan;
  };
  // Either the tag or the text is enough: "hci.scanner" counts whatever its text says, and
  // "ADVERTISING" counts in capitals. A dropped connection is no scan line although it names a
  // device.
  const Case cases[] = {
      {"hci", "LE Set Scan Enable failed", true},
      {"hci", "ADVERTISING report dropped", true},
      {"hci", "service Discovery of AA:BB:CC:DD:EE:FF", true},  // also inside a longer word
      {"hci.scanner", "anything at all", true},
      {"hci", "link to AA:BB:CC:DD:EE:FF down: 0x08 (Connection Timeout)", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Journal::_record_scan_related(c.tag, c.text), c.scan) << c.tag << " " << c.text;
}

TEST_F(JournalRouting, LogChoosesTheLevelByItsFirstLetter) {
  // Leading whitespace is skipped, then the first letter decides in either case, so "data" gives
  // DEBUG. Blank text and other letters fall back to INFO.
  const std::pair<const char*, const char*> cases[] = {
      {"", "INFO"},        {"   ", "INFO"},       {" debug ", "DEBUG"}, {"d", "DEBUG"},   {"data", "DEBUG"},
      {"Warn", "WARNING"}, {"w", "WARNING"},     {"ERROR", "ERROR"},   {"e", "ERROR"},   {"info", "INFO"},
      {"verbose", "INFO"}, {"\tE\n", "ERROR"},   {"\xC3\x89rror", "INFO"},  // a byte above 0x7F: no letter
  };
  JournalCapture capture;
  for (const auto& [level, expected] : cases) Journal::log(level, "App", fmt::format("level '{}'", level));
  for (const auto& [level, expected] : cases) {
    const std::string text = fmt::format("[App] level '{}'", level);
    std::vector<std::string> levels;
    for (const auto& line : capture.lines()) {
      if (line.text == text) levels.push_back(line.level);
    }
    // Comparing with a list of one also catches a line that is missing or logged twice.
    EXPECT_EQ(levels, std::vector<std::string>{expected}) << "level text '" << level << "'";
  }
  Journal::_debug_enabled = false;
  Journal::log("debug", "App", "suppressed");
  EXPECT_EQ(capture.count_containing("suppressed"), 0u);
}

// Not derived from std::exception, so it has no what() and only its type name can be logged.
struct DeviceFault {
  int code;
};

TEST_F(JournalRouting, ExceptionLogsTypeAndWhatBelowTheMessage) {
  const std::string ctl = path("ctl.txt").string();
  Journal::set_debug_enabled(true, ctl);
  try {
    throw std::runtime_error("link lost");
  } catch (...) {
    Journal::exception("Tag");
  }
  try {
    throw DeviceFault{3};
  } catch (...) {
    // This device's log is not open, so the line still reaches ctl.txt through the common channel.
    Journal::bind(fresh_mac()).exception("Bound", "while reading");
  }
  // No exception is being handled here, so the message stands without a type line below it.
  Journal::exception("Tag", "outside a handler");
  Journal::stop();
  const auto raw = test::read_raw_lines(ctl);
  std::vector<std::string> tails;
  for (const auto& line : raw) {
    auto parsed = test::parse_line(line);
    // The line with an exception's type has no time, level or channel in front and does not parse,
    // so it is kept raw.
    tails.push_back(parsed ? parsed->level + " " + parsed->text : line);
  }
  const std::vector<std::string> expected_tail = {
      "ERROR [Tag] ",
      "std::runtime_error: link lost",
      "ERROR [Bound] while reading",
      "sensor::(anonymous namespace)::DeviceFault",
      "ERROR [Tag] outside a handler",
  };
  // Must stop the test when lines are missing: the subtraction below would otherwise step before
  // the start of the vector. Only the tail is compared, so lines written earlier to the same file
  // do not matter.
  ASSERT_GE(tails.size(), expected_tail.size());
  EXPECT_EQ(std::vector<std::string>(tails.end() - static_cast<long>(expected_tail.size()), tails.end()),
            expected_tail);
}

}  // namespace
}  // namespace sensor
