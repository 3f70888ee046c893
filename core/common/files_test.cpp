/*
 * Tests MakeFolders and ReadFile inside a fresh temporary folder per test: tables of paths with
 * their expected folders, modes and error messages; four threads racing on one path; and reads
 * with limits, a kernel file and a file larger than one read buffer.
 */
#include "core/common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace vexaro::common {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "files_test.XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so pattern ends up naming the created folder.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  void put(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }
  // Keeps only permission and special bits; 0 means stat failed, which no expected mode equals.
  static unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  std::string root_;
};

TEST_F(FilesTest, MakeFoldersCreatesEveryMissingParentWithItsMode) {
  put(root_ + "/plain", "a file");
  fs::create_directory(root_ + "/there");
  struct {
    const char* name;
    std::string path;
    std::string made;  // a folder that must exist afterwards; empty on failure
    std::string error;
  } cases[] = {
      {"deep new path", root_ + "/a/b/c", root_ + "/a/b/c", ""},
      {"doubled and trailing slashes", root_ + "//d//e///", root_ + "/d/e", ""},
      {"existing folder", root_ + "/there", root_ + "/there", ""},
      {"a file in the way", root_ + "/plain/sub", "", "mkdir " + root_ + "/plain: Not a directory"},
      {"the path is a file", root_ + "/plain", "", "mkdir " + root_ + "/plain: Not a directory"},
      {"empty path", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MakeFolders(c.path, 0700);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      // For "a file in the way" the message names /plain, not /plain/sub: the recursion reaches
      // /plain, finds a file and fails there.
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_TRUE(r.error().Is(std::errc::not_a_directory));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    if (!c.made.empty()) EXPECT_TRUE(fs::is_directory(c.made));
  }
  // Checked after all cases; /a was made only as a parent in the first case, so this shows parents
  // get the mode as well.
  EXPECT_EQ(modeOf(root_ + "/a"), 0700u);
  EXPECT_EQ(modeOf(root_ + "/a/b/c"), 0700u);
}

TEST_F(FilesTest, MakeFoldersRacingOnTheSamePathAllSucceed) {
  for (int round = 0; round < 20; ++round) {
    // A fresh path each round, so every round races the creation of all four levels from nothing.
    std::string path = root_ + "/r" + std::to_string(round) + "/x/y/z";
    std::vector<std::thread> threads;
    std::vector<int> failed(4, 0);
    // Each thread writes only its own slot in failed, so no lock is needed.
    for (size_t t = 0; t < failed.size(); ++t)
      threads.emplace_back([&, t] { failed[t] = MakeFolders(path, 0755).has_value() ? 0 : 1; });
    for (auto& t : threads) t.join();
    for (int f : failed) EXPECT_EQ(f, 0) << path;
  }
}

TEST_F(FilesTest, ReadFileReadsAtMostTheLimitAndNamesWhatFailed) {
  put(root_ + "/ten", "0123456789");
  put(root_ + "/empty", "");
  struct {
    const char* name;
    std::string path;
    size_t limit;
    std::string want;
    std::string error;
  } cases[] = {
      {"whole file", root_ + "/ten", 100, "0123456789", ""},
      {"exactly the limit", root_ + "/ten", 10, "0123456789", ""},
      {"cut at the limit", root_ + "/ten", 4, "0123", ""},
      {"empty file", root_ + "/empty", 100, "", ""},
      {"missing file", root_ + "/none", 100, "", "open " + root_ + "/none: No such file or directory"},
      {"a folder", root_, 100, "", "read " + root_ + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadFile(c.path, c.limit);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      // Opening a folder read-only succeeds; the failure comes from read, so that message begins
      // with "read".
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  auto missing = ReadFile(root_ + "/none", 1);
  // The system code survives the wrapping into the "open <path>" message.
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory));
}

TEST_F(FilesTest, ReadFileDoesNotTrustTheReportedSize) {
  // Files of the kernel report a size of 0 and still have content.
  auto status = ReadFile("/proc/self/status", 1 << 20);
  // This file reports size 0 to fstat, so its content is found only because the reads go past the
  // size hint.
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_NE(status->find("Name:"), std::string::npos);

  // A file larger than one read buffer, read whole.
  std::string big(3 << 20, 'x');
  // Letters every 4093 bytes make a piece copied to the wrong offset visible, which a file of only
  // 'x' would hide.
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  put(root_ + "/big", big);
  // With SIZE_MAX as limit the file alone decides the length; the first reservation is 3 MiB plus
  // one.
  auto r = ReadFile(root_ + "/big", SIZE_MAX);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, big);
}

}  // namespace
}  // namespace vexaro::common
