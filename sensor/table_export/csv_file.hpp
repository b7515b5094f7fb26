#pragma once
// A CSV file being written: cells quoted only where they must be, every line ending in CR LF, rows
// collected in memory and written in large blocks. A failed write sticks: every later row and close()
// report it, so a file that lost rows is never taken for complete. The rows go to a temporary file beside
// the target, which takes the target's name only when close() succeeds: a conversion that fails leaves no
// partial CSV, and an older file of that name stays until the new one is complete. Only nothing or a
// regular file of this user that no one else may write is replaced (see written_file.hpp).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "sensor/toolbox/written_file.hpp"

namespace sensor::capture_export {

class CsvFile {
 public:
  // Refuses (std::invalid_argument, nothing touched) when `path` names the same file as `keep`, however
  // the two paths are spelled, or a file that holds a capture; and (RefusedFile) when something else than
  // such a regular file is at `path`: a link, a device, a pipe. File-system failures throw std::system_error.
  CsvFile(const std::filesystem::path& path, const std::filesystem::path& keep);
  // Without a successful close(), the temporary file is removed.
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

  // Writes what is buffered, closes the file and gives it the target's name; throws the first failure,
  // after removing the temporary file. Harmless to repeat.
  void close();

 private:
  static constexpr std::size_t FLUSH_SIZE = std::size_t{1} << 20;

  void append_cell(std::string_view cell);
  void flush();
  void check() const;

  std::filesystem::path path_;
  bool replace_ = false;              // a file of ours was at `path`
  std::optional<FileBeside> beside_;  // none once closed
  std::string buffer_;
  std::error_code failure_;
};

}  // namespace sensor::capture_export
