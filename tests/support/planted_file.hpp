#pragma once
// What another user may have put at the name of a file the kit writes, in a directory both can write,
// and the test that none of it was written, followed or deleted. Root passes every permission check, so a
// kit run as root must refuse these by looking at them: the tests plant them as root.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sensor::test {

class PlantedFile {
 public:
  enum Kind { link_to_file, dangling_link, fifo, link_to_fifo, foreign_file, foreign_empty_file, shared_file };

  // Every kind this process can plant: another user's files need root.
  static std::vector<Kind> kinds() {
    std::vector<Kind> all = {link_to_file, dangling_link, fifo, link_to_fifo, shared_file};
    if (::geteuid() == 0) all.insert(all.end(), {foreign_file, foreign_empty_file});
    return all;
  }

  // Plants `kind` at `at`; what a link points to lies beside it, as "<at>.target".
  PlantedFile(Kind kind, std::filesystem::path at)
      : kind_(kind), at_(std::move(at)), target_(at_.string() + ".target") {
    namespace fs = std::filesystem;
    switch (kind) {
      case link_to_file:
        write_theirs(target_, "theirs\n");
        fs::create_symlink(target_, at_);
        break;
      case dangling_link:
        fs::create_symlink(target_, at_);
        break;
      case fifo:
      case link_to_fifo: {
        const fs::path pipe = kind == fifo ? at_ : target_;
        EXPECT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
        if (kind == link_to_fifo) fs::create_symlink(target_, at_);
        reader_ = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // a writer's open would succeed
        EXPECT_GE(reader_, 0);
        break;
      }
      case foreign_file:
        write_theirs(at_, "theirs\n");
        break;
      case foreign_empty_file:
        write_theirs(at_, "");
        break;
      case shared_file:
        write_theirs(at_, "shared\n");
        EXPECT_EQ(::chown(at_.c_str(), ::geteuid(), ::getegid()), 0);  // ours, but anyone may write it
        break;
    }
    EXPECT_EQ(::lstat(at_.c_str(), &before_), 0);
    content_ = read(kind == link_to_file ? target_ : at_);
  }
  ~PlantedFile() {
    if (reader_ >= 0) ::close(reader_);
  }
  PlantedFile(const PlantedFile&) = delete;
  PlantedFile& operator=(const PlantedFile&) = delete;

  const std::filesystem::path& path() const { return at_; }

  // What the kit says of it when it refuses it.
  std::string reason() const {
    switch (kind_) {
      case link_to_file:
      case dangling_link:
      case link_to_fifo: return "is a symbolic link";
      case fifo: return "is not a regular file";
      case foreign_file:
      case foreign_empty_file: return "is owned by another user";
      case shared_file: return "is writable by other users";
    }
    return {};
  }

  std::string name() const {
    static const char* const names[] = {"link to a file",      "dangling link",        "fifo", "link to a fifo",
                                        "another user's file", "another user's empty file", "a file anyone may write"};
    return names[kind_];
  }

  // Adds a failure when anything of it was written, followed, replaced or deleted.
  void expect_untouched() const {
    SCOPED_TRACE(name());
    struct stat now {};
    ASSERT_EQ(::lstat(at_.c_str(), &now), 0) << "deleted";
    EXPECT_EQ(now.st_ino, before_.st_ino) << "replaced";
    EXPECT_EQ(now.st_mode, before_.st_mode);
    EXPECT_EQ(now.st_uid, before_.st_uid);
    EXPECT_EQ(now.st_size, before_.st_size);
    EXPECT_EQ(read(kind_ == link_to_file ? target_ : at_), content_);
    if (kind_ == dangling_link) {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target_)));
    }
    if (reader_ >= 0) {
      char byte = 0;
      EXPECT_LE(::read(reader_, &byte, 1), 0) << "the fifo received bytes";
    }
  }

 private:
  static constexpr uid_t kOtherUser = 65534;

  // A file with `text`, mode 0666, of another user when this process may give it away.
  static void write_theirs(const std::filesystem::path& path, const std::string& text) {
    { std::ofstream(path, std::ios::binary) << text; }
    EXPECT_EQ(::chmod(path.c_str(), 0666), 0);
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
    }
  }

  static std::string read(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  Kind kind_;
  std::filesystem::path at_;
  std::filesystem::path target_;
  int reader_ = -1;
  struct stat before_ {};
  std::string content_;
};

}  // namespace sensor::test
