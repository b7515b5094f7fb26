#include "sensor/table_export/csv_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "sensor/trace_store/bin_format.hpp"

namespace sensor::capture_export {

namespace {

// One pass over the cell: find_first_of calls memchr on the four characters for every byte of the cell,
// a quarter of a conversion's time with its long hex cells.
bool needs_quotes(std::string_view cell) {
  return std::any_of(cell.begin(), cell.end(), [](char c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; });
}

// Whether the regular file at `path` holds a capture: another recording, which the CSV must not replace.
// Never through a link; nothing there, or nothing readable, holds none.
bool holds_capture(const std::filesystem::path& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return false;
  std::array<std::uint8_t, trace_store::HEADER_SIZE> head{};
  const ssize_t got = ::pread(file.get(), head.data(), head.size(), 0);
  return got > 0 && trace_store::opens_as_capture(std::span(head.data(), static_cast<std::size_t>(got)));
}

}  // namespace

CsvFile::CsvFile(const std::filesystem::path& path, const std::filesystem::path& keep) : path_(path) {
  struct stat target {};
  struct stat kept {};
  if (::stat(path.c_str(), &target) == 0 && ::stat(keep.c_str(), &kept) == 0 && kept.st_dev == target.st_dev &&
      kept.st_ino == target.st_ino)
    throw std::invalid_argument("csv path names the bin file itself: " + path.string());
  if (const auto why = refusal_at(path)) throw RefusedFile("csv path " + path.string() + " " + *why);
  if (holds_capture(path)) throw std::invalid_argument("csv path names a capture file: " + path.string());
  replace_ = std::filesystem::exists(std::filesystem::symlink_status(path));
  beside_.emplace(path);
  buffer_.reserve(FLUSH_SIZE + FLUSH_SIZE / 4);
}

void CsvFile::append_cell(std::string_view cell) {
  if (!needs_quotes(cell)) {
    buffer_ += cell;
    return;
  }
  buffer_ += '"';
  for (char c : cell) {
    if (c == '"') buffer_ += '"';
    buffer_ += c;
  }
  buffer_ += '"';
}

void CsvFile::check() const {
  if (failure_) throw std::system_error(failure_, "write csv");
  if (!beside_) throw std::logic_error("csv file closed");
}

void CsvFile::flush() {
  if (const int err = write_all(beside_->fd(), buffer_.data(), buffer_.size())) {
    failure_ = std::error_code(err, std::generic_category());
    throw std::system_error(failure_, "write csv");
  }
  buffer_.clear();
}

void CsvFile::close() {
  if (!beside_) {
    if (failure_) throw std::system_error(failure_, "write csv");
    return;
  }
  if (!failure_) {
    try {
      flush();
      beside_->commit(replace_);  // readable by others once complete, under the target's name
    } catch (const std::system_error& e) {
      failure_ = e.code();
    }
  }
  beside_.reset();  // an uncommitted temporary is removed
  if (failure_) throw std::system_error(failure_, "write csv " + path_.string());
}

}  // namespace sensor::capture_export
