/*
 * Pins down the text handling around dongle set-up: quoting arguments for a POSIX shell and for
 * the Windows C runtime, and trimming and decoding tool output. The quoting tests are tables of
 * input against exact output. The log tests hand raw bytes to decode_setup_log, and the last one
 * goes through a real file with _read_setup_log.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "sensor/hci_adapter/setup_text.hpp"
#include "tests/support/scratch_dir.hpp"

namespace sensor {
namespace {

// A single quote cannot stand inside single quotes, so it closes the quoting, appears in double
// quotes and reopens it. Empty text becomes '' because the argument would otherwise vanish.
TEST(ShellQuote, QuotesWhatAShellWouldReadOtherwise) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/usr/lib/tools/setup_dongle_udev.sh", "/usr/lib/tools/setup_dongle_udev.sh"},
      {"a_b@c%d+e=f:g,h.i/j-k", "a_b@c%d+e=f:g,h.i/j-k"},
      {"", "''"},
      {"/home/x y/tools", "'/home/x y/tools'"},
      {"it's", "'it'\"'\"'s'"},
      {"$(rm -rf ~);`id`", "'$(rm -rf ~);`id`'"},
      {"a\nb", "'a\nb'"},
      {"~user", "'~user'"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(shell_quote(text), quoted) << text;
}

// Backslashes double only before a double quote, including the closing one. Two backslashes and a
// quote therefore become five backslashes and a quote, while plain path separators stay single.
TEST(WindowsCommandLine, QuotesForTheCRuntimeParser) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"-File", "C:\\kit\\tools\\setup.ps1"}, "-File C:\\kit\\tools\\setup.ps1"},
      {{"C:\\Program Files\\kit\\a.ps1"}, "\"C:\\Program Files\\kit\\a.ps1\""},
      {{""}, "\"\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"C:\\dir with space\\"}, "\"C:\\dir with space\\\\\""},
      {{"a\\\\\"b"}, "\"a\\\\\\\\\\\"b\""},
      {{"x';exit", "0;'"}, "x';exit 0;'"},
  };
  for (const auto& [args, line] : cases) EXPECT_EQ(windows_command_line(args), line) << line;
}

TEST(OutputTail, KeepsTheLastCharactersAfterTrimming) {
  EXPECT_EQ(trimmed_tail("  \n", 1000), "");
  EXPECT_EQ(trimmed_tail("\n abcdef \n", 3), "def");
  EXPECT_EQ(trimmed_tail("x\xC3\xA9\xE2\x82\xAC", 2), "\xC3\xA9\xE2\x82\xAC");  // characters, not bytes
}

// A character above U+FFFF arrives here as two units, so the plug sign yields four bytes after the
// mark.
std::string utf16(std::u16string_view text, bool big_endian) {
  std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char16_t c : text) {
    const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
    bytes += big_endian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return bytes;
}

TEST(SetupLog, Utf16WithMarkAndUtf8ReadTheSame) {
  const std::string expected = "Treiber für USB\\VID_10D7&PID_B012 installiert \xF0\x9F\x94\x8C";
  const std::u16string text = u"\r\nTreiber für USB\\VID_10D7&PID_B012 installiert \U0001F50C\r\n";
  EXPECT_EQ(decode_setup_log(utf16(text, false)), expected);
  EXPECT_EQ(decode_setup_log(utf16(text, true)), expected);
  EXPECT_EQ(decode_setup_log("\r\nTreiber f\xC3\xBCr USB\\VID_10D7&PID_B012 installiert \xF0\x9F\x94\x8C\r\n"), expected);
}

TEST(SetupLog, BrokenBytesBecomeReplacementCharacters) {
  EXPECT_EQ(decode_setup_log("ok \xFF"), "ok \xEF\xBF\xBD");
  // The explicit length keeps the zero bytes, and the split literal stops the hex escape from
  // swallowing the letter a.
  EXPECT_EQ(decode_setup_log(std::string("\xFF\xFE" "a\0\x00\xD8", 6)), "a\xEF\xBF\xBD");  // lone surrogate
}

TEST(SetupLog, ReadsTheLast2000CharactersOfTheFile) {
  const test::ScratchDir dir{"setup_log"};
  const auto path = dir.file("biolane_setup_dongle_winusb.log");
  {
    std::ofstream out(path, std::ios::binary);
    // Trimming must come before the cut, or the two newlines would leave only 1998 b's.
    out << std::string(500, 'a') << std::string(2000, 'b') << "\n\n";
  }
  EXPECT_EQ(_read_setup_log(path), std::string(2000, 'b'));
  // A missing log reads as empty text, not as an error.
  std::filesystem::remove(path);
  EXPECT_EQ(_read_setup_log(path), "");
}

}  // namespace
}  // namespace sensor
