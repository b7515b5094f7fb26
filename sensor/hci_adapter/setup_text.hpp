#pragma once
// Texts of the dongle set-up: quoting for the two shells, trimming and tails of program output,
// and reading the log an elevated run leaves.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sensor {

// Quoting for a POSIX shell: unchanged when made only of [A-Za-z0-9_@%+=:,./-], '' when empty,
// else in single quotes with each ' written as '"'"'.
std::string shell_quote(std::string_view text);

// One Windows command line from an argument vector, quoted so that CommandLineToArgvW (and every
// program using the Microsoft C runtime) reads back exactly `args`.
std::string windows_command_line(const std::vector<std::string>& args);

std::string_view trim(std::string_view text);

// The last `count` characters of `text` trimmed.
std::string trimmed_tail(std::string_view text, std::size_t count);

// The log of an elevated run as text: UTF-16 when it opens with a byte-order mark (the mark
// dropped), else UTF-8; invalid sequences as U+FFFD; trimmed, its last 2000 characters. Empty when
// the file cannot be read.
std::string _read_setup_log(const std::filesystem::path& log_file);

// The same for bytes already read.
std::string decode_setup_log(std::string_view bytes);

}  // namespace sensor
