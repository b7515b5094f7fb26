#include "sensor/table_export/csv_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>

namespace sensor::capture_export {

namespace {

std::system_error errno_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// One pass over the cell: find_first_of calls memchr on the four characters for every byte of the cell,
// a quarter of a conversion's time with its long hex cells.
bool needs_quotes(std::string_view cell) {
  return std::any_of(cell.begin(), cell.end(), [](char c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; });
}

// A device or pipe named as the target (directly or through a link, as /dev/stdout is), written in
// place; what was opened is checked, so a link swapped meanwhile for one to a regular file is refused.
int open_in_place(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw errno_error("open " + path.string());
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || S_ISREG(opened.st_mode)) {
    ::close(fd);
    throw std::system_error(std::make_error_code(std::errc::file_exists), "open " + path.string() + ": changed while opening");
  }
  return fd;
}

}  // namespace

CsvFile::CsvFile(const std::filesystem::path& path, const std::filesystem::path& keep) : path_(path) {
  struct stat target {};
  const bool exists = ::stat(path.c_str(), &target) == 0;
  struct stat kept {};
  if (exists && ::stat(keep.c_str(), &kept) == 0 && kept.st_dev == target.st_dev && kept.st_ino == target.st_ino)
    throw std::invalid_argument("csv path names the bin file itself: " + path.string());
  if (exists && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode)) {
    fd_ = open_in_place(path);
  } else {
    beside_.emplace(path);
    fd_ = beside_->fd();
  }
  buffer_.reserve(FLUSH_SIZE + FLUSH_SIZE / 4);
}

CsvFile::~CsvFile() {
  if (!beside_ && fd_ >= 0) ::close(fd_);  // a temporary closes and goes with beside_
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
  if (fd_ < 0) throw std::logic_error("csv file closed");
}

void CsvFile::flush() {
  if (const int err = write_all(fd_, buffer_.data(), buffer_.size())) {
    failure_ = std::error_code(err, std::generic_category());
    throw std::system_error(failure_, "write csv");
  }
  buffer_.clear();
}

void CsvFile::close() {
  if (fd_ < 0) {
    if (failure_) throw std::system_error(failure_, "write csv");
    return;
  }
  if (!failure_) {
    try {
      flush();
    } catch (const std::system_error&) {
      // reported below, after the descriptor is released
    }
  }
  if (beside_) {
    try {
      if (!failure_) beside_->commit();  // readable by others once complete, under the target's name
    } catch (const std::system_error& e) {
      failure_ = e.code();
    }
    beside_.reset();  // an uncommitted temporary is removed
  } else if (::close(fd_) != 0 && !failure_) {
    failure_ = std::error_code(errno, std::generic_category());
  }
  fd_ = -1;
  if (failure_) throw std::system_error(failure_, "write csv " + path_.string());
}

}  // namespace sensor::capture_export
