#include "sensor/table_export/csv_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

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

}  // namespace

CsvFile::CsvFile(const std::filesystem::path& path, const std::filesystem::path& keep) {
  // Opened without truncation first: the file actually opened is compared with the one to keep, and only
  // then emptied, so no spelling of the same file (links, "..", another name) can destroy it.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) throw errno_error("open " + path.string());
  struct stat opened {};
  struct stat kept {};
  if (::fstat(fd_, &opened) != 0) {
    const auto error = errno_error("stat " + path.string());
    ::close(fd_);
    throw error;
  }
  if (::stat(keep.c_str(), &kept) == 0 && kept.st_dev == opened.st_dev && kept.st_ino == opened.st_ino) {
    ::close(fd_);
    throw std::invalid_argument("csv path names the bin file itself: " + path.string());
  }
  if (::ftruncate(fd_, 0) != 0) {
    const auto error = errno_error("truncate " + path.string());
    ::close(fd_);
    throw error;
  }
  buffer_.reserve(FLUSH_SIZE + FLUSH_SIZE / 4);
}

CsvFile::~CsvFile() {
  if (fd_ >= 0) ::close(fd_);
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
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure_ = std::error_code(n < 0 ? errno : EIO, std::generic_category());
      throw std::system_error(failure_, "write csv");
    }
    done += static_cast<std::size_t>(n);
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
  if (::close(fd_) != 0 && !failure_) failure_ = std::error_code(errno, std::generic_category());
  fd_ = -1;
  if (failure_) throw std::system_error(failure_, "write csv");
}

}  // namespace sensor::capture_export
