#pragma once
// A full disk, as far as this process can tell: while a FileSizeLimit lives, no file of the process grows
// beyond its bound, and a write that would is cut short there and then fails with EFBIG (SIGXFSZ is
// ignored). Both are put back when it goes.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

namespace sensor::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : handler_before_(::signal(SIGXFSZ, SIG_IGN)) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &before_), 0);
    const rlimit small{bytes, before_.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::signal(SIGXFSZ, handler_before_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  const sighandler_t handler_before_;
  rlimit before_{};
};

}  // namespace sensor::test
