#include "sensor/table_export/csv_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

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

// Created exclusively, without following a link, readable only by its owner until it is complete.
std::pair<int, std::filesystem::path> create_temporary(const std::filesystem::path& path) {
  std::string name = path.string() + ".XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw errno_error("create " + name);
  return {fd, std::filesystem::path(name)};
}

}  // namespace

CsvFile::CsvFile(const std::filesystem::path& path, const std::filesystem::path& keep) : path_(path) {
  struct stat target {};
  const bool exists = ::stat(path.c_str(), &target) == 0;
  struct stat kept {};
  if (exists && ::stat(keep.c_str(), &kept) == 0 && kept.st_dev == target.st_dev && kept.st_ino == target.st_ino)
    throw std::invalid_argument("csv path names the bin file itself: " + path.string());
  if (exists && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode)) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) throw errno_error("open " + path.string());
  } else {
    std::tie(fd_, temporary_) = create_temporary(path);
  }
  buffer_.reserve(FLUSH_SIZE + FLUSH_SIZE / 4);
}

CsvFile::~CsvFile() {
  if (fd_ >= 0) ::close(fd_);
  remove_temporary();
}

void CsvFile::remove_temporary() noexcept {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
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
  // Readable by others once complete, as a file the conversion had created by name.
  if (!failure_ && !temporary_.empty() && ::fchmod(fd_, 0644) != 0) failure_ = std::error_code(errno, std::generic_category());
  if (::close(fd_) != 0 && !failure_) failure_ = std::error_code(errno, std::generic_category());
  fd_ = -1;
  if (!failure_ && !temporary_.empty()) {
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
      failure_ = std::error_code(errno, std::generic_category());
    } else {
      temporary_.clear();
    }
  }
  remove_temporary();
  if (failure_) throw std::system_error(failure_, "write csv " + path_.string());
}

}  // namespace sensor::capture_export
