#pragma once
// Files the kit writes (logs, captures, CSVs). A log, a capture export or a CSV may lie in a directory
// that other users can write, where anything may have been planted at its name beforehand: so a file is
// never opened through a symbolic link at its name, an existing file is written into (or replaced) only
// when it is a regular file of this user that no one else may write, and new files are created
// exclusively with mode 0644 as the umask narrows it. Header-only: the journal, below every other
// library, writes its logs through it too.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "sensor/toolbox/unique_fd.hpp"

namespace sensor {

inline constexpr ::mode_t WRITTEN_FILE_MODE = 0644;

// A file the kit will not write: what() says why.
class RefusedFile : public std::system_error {
 public:
  explicit RefusedFile(std::string why)
      : std::system_error(std::make_error_code(std::errc::operation_not_permitted)), why_(std::move(why)) {}
  const char* what() const noexcept override { return why_.c_str(); }

 private:
  std::string why_;
};

// Why the kit must not write into the file that lstat(2) describes as `st`, or nothing when it may: a
// regular file of this user that no other user can write (group write only for the user's own group, as
// a umask of 002 leaves it). Root passes every permission check, so this is no job for open(2).
inline std::optional<std::string> refusal_of(const struct ::stat& st) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != ::geteuid()) return "is owned by another user";
  if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid()))
    return "is writable by other users";
  return std::nullopt;
}

// Why the kit must not write at `path`, or nothing when nothing is there or refusal_of() lets it.
// Throws std::system_error when the name cannot be looked at.
inline std::optional<std::string> refusal_at(const std::filesystem::path& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) == 0) return refusal_of(st);
  if (errno == ENOENT) return std::nullopt;
  throw std::system_error(errno, std::generic_category(), path.string());
}

// open(2) of `path` with `flags` (O_WRONLY or O_RDWR, and O_APPEND, O_CREAT, O_TRUNC, O_EXCL as needed),
// never through a symbolic link at its name; a file it creates gets `mode`, limited to 0644 and narrowed
// by the umask. -1 and errno on failure.
inline int open_written_file(const std::filesystem::path& path, int flags, ::mode_t mode = WRITTEN_FILE_MODE) {
  return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode & WRITTEN_FILE_MODE);
}

// Opens `path` to append to it, creating it first when `create` and nothing is there. Throws RefusedFile
// for anything refusal_of() refuses (a FIFO is never waited on, nor written), std::system_error with the
// bare errno for other failures (ENOENT when nothing is there and not `create`).
inline UniqueFd open_for_append(const std::filesystem::path& path, bool create) {
  const int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | (create ? O_CREAT : 0);
  UniqueFd fd(open_written_file(path, flags));
  struct ::stat st {};
  if (!fd) {
    const int err = errno;
    if (err != ENOENT && ::lstat(path.c_str(), &st) == 0)
      if (const auto why = refusal_of(st)) throw RefusedFile(*why);
    throw std::system_error(err, std::generic_category());
  }
  if (::fstat(fd.get(), &st) != 0) throw std::system_error(errno, std::generic_category());
  if (const auto why = refusal_of(st)) throw RefusedFile(*why);
  ::fcntl(fd.get(), F_SETFL, O_APPEND);  // O_NONBLOCK served the open only
  return fd;
}

// Creates `dir/name` exclusively with `mode` (narrowed by the umask), opened with O_WRONLY and `flags`
// (O_APPEND for a file that other processes append to as well); when the name is taken, the first free
// of "<stem>-2<ext>", "<stem>-3<ext>"... Returns the path and the open file.
inline std::pair<std::filesystem::path, UniqueFd> create_exclusive(const std::filesystem::path& dir,
                                                                   const std::string& name, ::mode_t mode,
                                                                   int flags = 0) {
  const std::filesystem::path base(name);
  for (int n = 1; n < 1000; ++n) {
    const auto candidate =
        dir / (n == 1 ? name : base.stem().string() + "-" + std::to_string(n) + base.extension().string());
    UniqueFd fd(open_written_file(candidate, O_WRONLY | O_CREAT | O_EXCL | flags, mode));
    if (fd) return {candidate, std::move(fd)};
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "create " + candidate.string());
  }
  throw std::system_error(std::make_error_code(std::errc::file_exists),
                          "no free file name for " + (dir / name).string());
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

// A file written under a temporary name beside its target, "<target>.XXXXXX", created exclusively and
// readable by its owner only while it is written; it takes the target's name only when committed, so a
// failed write leaves no partial file and an older file of that name stays whole until the new one is.
// A failure names the target: the temporary name means nothing to whoever asked for the file.
class FileBeside {
 public:
  explicit FileBeside(const std::filesystem::path& target) : target_(target) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device entropy;
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      std::string name = target.string() + ".";
      for (int k = 0; k < 6; ++k) name += kLetters[entropy() % (sizeof kLetters - 1)];
      fd_ = open_written_file(name, O_WRONLY | O_CREAT | O_EXCL, WRITTEN_FILE_MODE);
      if (fd_ >= 0) temporary_ = std::move(name);
      else if (errno != EEXIST) fail("create");
    }
    if (fd_ < 0) fail("create beside");
    // The mode the umask leaves is the finished file's; until then it is the owner's alone.
    struct ::stat st {};
    if (::fstat(fd_, &st) != 0) fail("stat");
    mode_ = st.st_mode & 0777;
    if (::fchmod(fd_, mode_ & 0600) != 0) fail("chmod");
  }
  ~FileBeside() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
  }
  FileBeside(const FileBeside&) = delete;
  FileBeside& operator=(const FileBeside&) = delete;

  int fd() const { return fd_; }

  // Gives the complete file its mode and the target's name: in place of what is there when `replace`,
  // otherwise only while nothing is (EEXIST when something is). Throws std::system_error; the temporary
  // is then removed with this object.
  void commit(bool replace) {
    if (::fchmod(fd_, mode_) != 0) fail("chmod");
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) fail("close");
    if (replace ? ::rename(temporary_.c_str(), target_.c_str()) != 0 : !rename_if_free()) fail("rename to");
    temporary_.clear();
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    const int err = errno;  // before building the text can touch it
    throw std::system_error(err, std::generic_category(), std::string(what) + " " + target_.string());
  }

  bool rename_if_free() const {
    if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: check, then rename.
    struct ::stat st {};
    if (::lstat(target_.c_str(), &st) == 0) {
      errno = EEXIST;
      return false;
    }
    return ::rename(temporary_.c_str(), target_.c_str()) == 0;
  }

  std::filesystem::path target_;
  std::string temporary_;  // empty once committed
  int fd_ = -1;
  ::mode_t mode_ = 0600;
};

}  // namespace sensor
