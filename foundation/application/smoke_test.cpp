/*
 * Tests smokeCheck in a fresh temporary directory per test. It checks the exact JSON written and
 * its 0600 mode, and the byte limits on the heading. It also checks that quit runs once for each
 * accepted heading, and never after a refused heading or a failed write. The delayed quit is
 * observed by polling an atomic counter.
 */
#include "foundation/application/smoke.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/modules/buildinfo/buildinfo.h"

namespace vexaro::application {
namespace {

namespace fs = std::filesystem;

class SmokeCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the path of the created
    // directory.
    std::string pattern = ::testing::TempDir() + "smoke_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits (bounded) for the delayed quit.
  static bool waitFor(const std::atomic<int>& n, int want) {
    // Polls every 10 ms for at most 500 rounds, about 5 seconds, well past the 150 ms delay.
    for (int i = 0; i < 500 && n.load() < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return n.load() >= want;
  }
  std::string dir_;
};

TEST_F(SmokeCheck, WritesTheResultThenQuitsOnItsOwnTask) {
  std::atomic<int> quits{0};
  std::string heading = "插件<底座>&";
  auto r = smokeCheck(dir_, "base", heading, [&] { ++quits; });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::string want = "{\"heading\":\"插件\\u003c底座\\u003e\\u0026\",\"native_webview\":true,\"role\":\"base\","
                     "\"version\":\"" + buildinfo::Version() + "\"}";
  EXPECT_EQ(read("native-smoke.json"), want);
  struct stat st{};
  ASSERT_EQ(::stat((dir_ + "/native-smoke.json").c_str(), &st), 0);
  // Only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(waitFor(quits, 1));

  // A second check writes again and quits again.
  ASSERT_TRUE(smokeCheck(dir_, "base", "x", [&] { ++quits; }).has_value());
  EXPECT_TRUE(waitFor(quits, 2));
  EXPECT_EQ(read("native-smoke.json").substr(0, 15), "{\"heading\":\"x\",");
}

TEST_F(SmokeCheck, HeadingMustHoldOneTo128Bytes) {
  std::atomic<int> quits{0};
  std::string chinese43;
  for (int i = 0; i < 43; ++i) chinese43 += "底";  // 129 bytes in 43 characters
  struct {
    std::string heading;
    bool ok;
  } cases[] = {{"", false}, {std::string(128, 'h'), true}, {std::string(129, 'h'), false}, {chinese43, false}};
  for (const auto& c : cases) {
    std::error_code ec;
    // The file is removed before each case, so its existence shows whether this case wrote it.
    fs::remove(dir_ + "/native-smoke.json", ec);
    auto r = smokeCheck(dir_, "base", c.heading, [&] { ++quits; });
    EXPECT_EQ(r.has_value(), c.ok) << c.heading.size();
    EXPECT_EQ(fs::exists(dir_ + "/native-smoke.json"), c.ok) << c.heading.size();
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "native UI not ready");
    }
  }
  EXPECT_TRUE(waitFor(quits, 1));
  // Waits past the 150 ms delay so that a late quit from a refused heading would still be counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(quits.load(), 1);  // only the accepted heading quits
}

TEST_F(SmokeCheck, WriteFailureIsReturnedAndDoesNotQuit) {
  std::atomic<int> quits{0};
  // A regular file stands where the directory should be, so the write below it fails with
  // not_a_directory before any quit is scheduled.
  std::ofstream(dir_ + "/plain") << "a file where the state directory should be";
  auto r = smokeCheck(dir_ + "/plain", "base", "heading", [&] { ++quits; });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(std::errc::not_a_directory)) << r.error().message();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(quits.load(), 0);
}

}  // namespace
}  // namespace vexaro::application
