#pragma once
// Files the kit writes (logs, captures, CSVs): never opened through a symbolic link at their name, so
// a link planted in a shared directory cannot turn a write into one over someone else's file; created
// with mode 0644 at most; temporaries created exclusively with mode 0600. Header-only: the journal,
// below every other library, writes its logs through it too.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace sensor {

inline constexpr ::mode_t WRITTEN_FILE_MODE = 0644;

// open(2) of `path` with `flags` (O_WRONLY or O_RDWR, and O_APPEND, O_CREAT, O_TRUNC, O_EXCL as needed),
// never through a symbolic link at its name; a file it creates gets `mode`, limited to 0644. -1 and
// errno on failure.
inline int open_written_file(const std::filesystem::path& path, int flags, ::mode_t mode = WRITTEN_FILE_MODE) {
  return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode & WRITTEN_FILE_MODE);
}

// Writes all `size` bytes at `data` to `fd`, at `offset` or, when it is absent (a pipe or device cannot
// seek), at the file position. Returns 0 or the errno of the failure.
inline int write_all(int fd, const void* data, std::size_t size, std::optional<::off_t> offset = std::nullopt) {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ::ssize_t n = offset ? ::pwrite(fd, bytes + done, size - done, *offset + static_cast<::off_t>(done))
                               : ::write(fd, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// A file written under a temporary name beside its target, "<target>.XXXXXX", created exclusively with
// mode 0600; it takes the target's name only when committed, so a failed write leaves no partial file
// and an older file of that name stays whole until the new one is.
class FileBeside {
 public:
  explicit FileBeside(const std::filesystem::path& target) : target_(target) {
    std::string name = target.string() + ".XXXXXX";
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "create " + name);
    temporary_ = std::move(name);
  }
  ~FileBeside() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
  }
  FileBeside(const FileBeside&) = delete;
  FileBeside& operator=(const FileBeside&) = delete;

  int fd() const { return fd_; }

  // Gives the complete file `mode` (at most 0644) and the target's name. Throws std::system_error; the
  // temporary is then removed with this object.
  void commit(::mode_t mode = WRITTEN_FILE_MODE) {
    if (::fchmod(fd_, mode & WRITTEN_FILE_MODE) != 0) fail("chmod " + temporary_);
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) fail("close " + temporary_);
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) fail("rename " + temporary_);
    temporary_.clear();
  }

 private:
  [[noreturn]] static void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
  }

  std::filesystem::path target_;
  std::string temporary_;  // empty once committed
  int fd_ = -1;
};

}  // namespace sensor
