// Helpers for tests that make Write fail on real folders, through the
// permission bits the kernel checks. Not part of the library.
//
// A folder that its owner may write and search but not read (0300) lets Write
// create its temporary file and rename it over the destination, then refuses
// the open that the folder flush needs: the destination holds the new content
// and Write fails with "flush <folder>: Permission denied". A folder that its
// owner may only read and search (0500) refuses the temporary file, so the
// destination stays as it was.
//
// The bits bind only a thread without the capabilities that override them,
// and the tests may run as root: such a thread gives them up first. Linux keeps
// capabilities per thread, so the rest of the test process keeps its own.
#pragma once

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

namespace vexaro::configfile::testing {

// From here on the file access of the calling thread follows the permission
// bits, as an ordinary user's does.
inline void GiveUpOverride() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
    data[cap / 32].effective &= ~(1u << (cap % 32));
  ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
}

// Runs fn on a thread of its own that has given up the override; returns
// when fn has.
inline void OnOrdinaryThread(const std::function<void()>& fn) {
  std::thread t([&] {
    GiveUpOverride();
    fn();
  });
  t.join();
}

// Gives folder mode for the life of the object, then its mode from before.
class FolderMode {
 public:
  FolderMode(std::string folder, mode_t mode) : folder_(std::move(folder)) {
    struct stat st {};
    EXPECT_EQ(::stat(folder_.c_str(), &st), 0) << folder_;
    before_ = st.st_mode & 07777;
    EXPECT_EQ(::chmod(folder_.c_str(), mode), 0) << folder_;
  }
  ~FolderMode() { ::chmod(folder_.c_str(), before_); }
  FolderMode(const FolderMode&) = delete;
  FolderMode& operator=(const FolderMode&) = delete;

 private:
  std::string folder_;
  mode_t before_ = 0700;
};

inline constexpr mode_t kFlushFails = 0300;  // the rename succeeds, the folder flush fails
inline constexpr mode_t kWriteFails = 0500;  // no temporary file can be made

// Runs fn on an ordinary thread while every Write into folder fails at its
// folder flush, after the rename.
inline void WithFolderFlushFailing(const std::string& folder, const std::function<void()>& fn) {
  FolderMode mode(folder, kFlushFails);
  OnOrdinaryThread(fn);
}

}  // namespace vexaro::configfile::testing
