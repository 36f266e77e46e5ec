#pragma once

// A full disk for plain file writes, as tests need it: for one scope no file
// of the process may grow beyond `bytes` (RLIMIT_FSIZE), so a write past it
// fails with EFBIG, as the file-size limit of a deployment makes it fail.
// SIGXFSZ, which would end the process instead, is ignored meanwhile. The
// limit is the whole process's: a test arms it only around the writes it
// means, and keeps it above the size of every other file it writes.

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

namespace oxvane::testing {

class FileSizeLimitScope {
 public:
  explicit FileSizeLimitScope(rlim_t bytes) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    EXPECT_EQ(::sigaction(SIGXFSZ, &ignore, &saved_action_), 0);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimitScope() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &saved_action_, nullptr);
  }
  FileSizeLimitScope(const FileSizeLimitScope&) = delete;
  FileSizeLimitScope& operator=(const FileSizeLimitScope&) = delete;

 private:
  rlimit saved_{};
  struct sigaction saved_action_ {};
};

}  // namespace oxvane::testing
