#pragma once
// A CSV file being written: cells quoted only where they must be, every line ending in CR LF, rows
// collected in memory and written in large blocks. A failed write sticks: every later row and close()
// report it, so a file that lost rows is never taken for complete.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace sensor::capture_export {

class CsvFile {
 public:
  // Creates `path`, or empties the file of that name. Refuses (std::invalid_argument, nothing touched)
  // when `path` names the same file as `keep`, however the two paths are spelled. File-system failures
  // throw std::system_error.
  CsvFile(const std::filesystem::path& path, const std::filesystem::path& keep);
  ~CsvFile();
  CsvFile(const CsvFile&) = delete;
  CsvFile& operator=(const CsvFile&) = delete;

  // One row of cells, each convertible to std::string_view.
  template <class Cells>
  void write_row(const Cells& cells) {
    check();
    bool first = true;
    for (const auto& cell : cells) {
      if (!first) buffer_ += ',';
      first = false;
      append_cell(std::string_view(cell));
    }
    buffer_ += "\r\n";
    if (buffer_.size() >= FLUSH_SIZE) flush();
  }

  // Writes what is buffered and closes the file; throws the first write failure. Harmless to repeat.
  void close();

 private:
  static constexpr std::size_t FLUSH_SIZE = std::size_t{1} << 20;

  void append_cell(std::string_view cell);
  void flush();
  void check() const;

  int fd_ = -1;
  std::string buffer_;
  std::error_code failure_;
};

}  // namespace sensor::capture_export
