/*
 * Exercises configfile::Write in a fresh temporary folder per test: content, modes, folder
 * creation, failures before and after the rename, and concurrent writers. After each write the
 * tests check that no temporary file named ".<name>." is left behind. Writes that need a privilege
 * drop or a resource limit run in a forked child, which reports a string through a pipe so the
 * limits never reach the test process.
 */
#include "core/modules/configfile/configfile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/modules/configfile/testing.h"

namespace vexaro::configfile {
namespace {

namespace fs = std::filesystem;

class ConfigfileWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "configfile_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  // A test may leave folders read-only, so owner permissions are added back before removal; errors
  // go to ec and are ignored.
  void TearDown() override {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root_, ec))
      if (e.is_directory()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  std::string root_;
};

// Returns nullopt when the file cannot be opened, which the tests treat as different from empty
// content.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The mode applies only when open creates the file; an existing file keeps its mode, hence the
// extra chmod in GivesTheRequestedMode.
void putFile(const std::string& path, std::string_view data, mode_t mode = 0600) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in dir that look like temporary files of name.
std::vector<std::string> leftovers(const std::string& dir, const std::string& name) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    // Write names its temporary files "." + file name + "." plus a suffix, so this prefix finds
    // any that were left behind.
    if (n.starts_with("." + name + ".")) found.push_back(n);
  }
  return found;
}

// Runs body in a forked child and returns what it reported.
std::string inChild(const std::function<std::string()>& body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The child writes its report and leaves through _exit, which skips exit handlers and the test
    // framework's teardown in the forked copy.
    std::string report = body();
    ssize_t unused = ::write(fds[1], report.data(), report.size());
    (void)unused;
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reading until end of file works because the parent closed its write end and the child's end
  // closes when it exits.
  std::string report;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return report;
}

TEST_F(ConfigfileWrite, CreatesTheFolderChain) {
  // The umask can only be read by setting it, so it is set to 0 and put back; the created folders
  // should get 0755 minus that mask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  const std::string path = root_ + "/a/b/c/state.json";
  ASSERT_TRUE(Write(path, "{\"x\":1}", 0600));
  EXPECT_EQ(readFile(path), "{\"x\":1}");
  for (const char* dir : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(modeOf(root_ + dir), 0755 & ~mask) << dir;
  EXPECT_TRUE(leftovers(root_ + "/a/b/c", "state.json").empty());
}

TEST_F(ConfigfileWrite, ReplacesTheWholeContent) {
  struct {
    const char* name;
    std::optional<std::string> before;
    std::string data;
  } cases[] = {
      {"new file", std::nullopt, "fresh"},
      {"longer", "short", "a much longer content than before"},
      {"shorter", "a much longer content than before", "tiny"},
      {"empty data", "something", ""},
      {"binary", "x", std::string("\0\xff\n\r\0zz", 7)},
      {"large", "x", std::string(3 << 20, 'q')},
  };
  // Separate paths per flush mode keep the "new file" case new on the second pass; the ".<name>."
  // prefix also matches temporaries of the .fileonly paths.
  for (Flush flush : {Flush::FileAndFolder, Flush::FileOnly}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (flush == Flush::FileOnly ? ", file only" : ""));
      const std::string path = root_ + "/" + c.name + (flush == Flush::FileOnly ? ".fileonly" : "");
      if (c.before) putFile(path, *c.before);
      auto r = Write(path, c.data, 0600, flush);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(readFile(path), c.data);
      EXPECT_TRUE(leftovers(root_, c.name).empty());
    }
  }
}

TEST_F(ConfigfileWrite, LastWriterWins) {
  const std::string path = root_ + "/config.json";
  ASSERT_TRUE(Write(path, "first", 0600));
  ASSERT_TRUE(Write(path, "second", 0600));
  EXPECT_EQ(readFile(path), "second");
}

TEST_F(ConfigfileWrite, GivesTheRequestedMode) {
  // Each mode is checked on a fresh path and on an existing 0666 file, so the result is the
  // requested mode whatever the destination had; after 0400 the rewrite still works because
  // replacing a file needs write access to the folder, not the file.
  for (mode_t mode : {0600, 0700, 0644, 0400}) {
    SCOPED_TRACE(mode);
    const std::string fresh = root_ + "/fresh" + std::to_string(mode);
    ASSERT_TRUE(Write(fresh, "x", mode));
    EXPECT_EQ(modeOf(fresh), mode);

    const std::string existing = root_ + "/existing" + std::to_string(mode);
    // The chmod sets 0666 exactly, since the umask may have removed bits at creation.
    putFile(existing, "old", 0666);
    ::chmod(existing.c_str(), 0666);
    ASSERT_TRUE(Write(existing, "new", mode));
    EXPECT_EQ(modeOf(existing), mode);

    // A read-only destination is still replaced.
    ASSERT_TRUE(Write(existing, "newer", 0600));
    EXPECT_EQ(readFile(existing), "newer");
  }
}

TEST_F(ConfigfileWrite, BareFileNameGoesToTheWorkingFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(root_);
  auto r = Write("plain.json", "here", 0600);
  // The working folder is restored before any assertion, so a failure cannot leave later tests
  // running inside root_.
  fs::current_path(before);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readFile(root_ + "/plain.json"), "here");
  EXPECT_TRUE(leftovers(root_, "plain.json").empty());
}

TEST_F(ConfigfileWrite, FailuresKeepTheDestinationAndLeaveNoTemporaryFile) {
  putFile(root_ + "/plain", "a file, not a folder");
  fs::create_directories(root_ + "/taken/inside");
  struct {
    const char* name;
    std::string path;
    std::string dir;
    std::string message;
    std::errc kind;
  } cases[] = {
      {"folder under a file", root_ + "/plain/sub/f.json", root_ + "/plain/sub",
       "create " + root_ + "/plain/sub: mkdir " + root_ + "/plain: Not a directory", std::errc::not_a_directory},
      {"destination is a folder", root_ + "/taken", root_, "rename onto " + root_ + "/taken: Is a directory",
       std::errc::is_a_directory},
  };
  // Both failures come before the destination changes, one in folder creation and one in the
  // rename itself; each keeps its errno kind through the wrapped message, and Replaced stays
  // false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Write(c.path, "data", 0600);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(r.error().Is(c.kind));
    EXPECT_FALSE(r.error().Is(std::errc::no_such_file_or_directory));
    EXPECT_FALSE(Replaced(r.error()));
    EXPECT_TRUE(leftovers(c.dir, fs::path(c.path).filename().string()).empty());
  }
  EXPECT_EQ(readFile(root_ + "/plain"), "a file, not a folder");
  EXPECT_TRUE(fs::is_directory(root_ + "/taken/inside"));
}

// Root ignores permission bits, so the write runs in a child that first drops
// to an unprivileged user; the folder is owned by root and read-only.
TEST_F(ConfigfileWrite, UnwritableFolder) {
  const std::string dir = root_ + "/locked";
  // mkdtemp makes root_ 0700; it is opened to 0755 so the unprivileged user can reach the locked
  // folder, and chmod repeats 0555 in case the umask removed bits from mkdir's mode.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  const std::string path = dir + "/state.json";

  std::string report = inChild([&]() -> std::string {
    if (::geteuid() == 0) {
      // setgroups comes first and setuid last, since after setuid the process can no longer change
      // its groups or group id.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
        return "cannot drop privileges";
    }
    auto r = Write(path, "data", 0600);
    if (r) return "written";
    return (r.error().Is(std::errc::permission_denied) ? "denied|" : "other|") + r.error().message();
  });
  // MakeFolders accepts the existing folder, and Write then stops at createTemp, so the folder
  // stays empty.
  EXPECT_EQ(report, "denied|create a temporary file in " + dir + ": Permission denied");
  EXPECT_TRUE(fs::is_empty(dir));
}

// A file size limit makes the write itself fail after the temporary file exists.
TEST_F(ConfigfileWrite, FailedWriteKeepsTheOldContent) {
  const std::string path = root_ + "/big.json";
  putFile(path, "old");
  std::string report = inChild([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {1024, 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "cannot limit";
    auto r = Write(path, std::string(64 * 1024, 'n'), 0600);
    if (r) return "written";
    return (r.error().Is(std::errc::file_too_large) ? "too large|" : "other|") + r.error().message();
  });
  // The temporary name's random suffix is unknown, so only the start and end of the message are
  // checked.
  const std::string prefix = "too large|write " + root_ + "/.big.json.";
  EXPECT_TRUE(report.starts_with(prefix)) << report;
  EXPECT_TRUE(report.ends_with(": File too large")) << report;
  EXPECT_EQ(readFile(path), "old");
  EXPECT_TRUE(leftovers(root_, "big.json").empty());
}

// Only a failed folder flush comes after the rename: then the destination
// already holds the new content, and the error says so through Replaced.
TEST_F(ConfigfileWrite, FolderFlushFailureComesWithTheNewContentInPlace) {
  struct {
    const char* name;
    mode_t mode;
    Flush flush;
    std::string message;  // the error after the folder; empty: none
    bool replaced;
    std::string content;
  } cases[] = {
      {"folder flush refused", testing::kFlushFails, Flush::FileAndFolder, "flush ", true, "new"},
      {"no folder flush asked", testing::kFlushFails, Flush::FileOnly, "", false, "new"},
      {"no temporary file", testing::kWriteFails, Flush::FileAndFolder, "create a temporary file in ", false, "old"},
      {"writable folder", 0700, Flush::FileAndFolder, "", false, "new"},
  };
  // Going by the expected messages, only the first row fails at the folder flush, after the
  // rename, so it alone is Replaced and finds the new content; the third fails at createTemp and
  // keeps the old.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root_ + "/" + c.name;
    const std::string path = dir + "/state.json";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    putFile(path, "old");
    std::optional<common::Result<>> r;
    {
      testing::FolderMode mode(dir, c.mode);
      testing::OnOrdinaryThread([&] { r = Write(path, "new", 0600, c.flush); });
    }
    ASSERT_TRUE(r);
    if (c.message.empty()) {
      EXPECT_TRUE(*r) << r->error().message();
    } else {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().message(), c.message + dir + ": Permission denied");
      EXPECT_TRUE(r->error().Is(std::errc::permission_denied));
      EXPECT_EQ(Replaced(r->error()), c.replaced);
    }
    EXPECT_EQ(readFile(path), c.content);
    EXPECT_TRUE(leftovers(dir, "state.json").empty());
  }
  // A plain error with the same text is not Replaced: only the mark that Write attaches counts.
  EXPECT_FALSE(Replaced(common::Error("flush " + root_ + ": Permission denied")));
}

// A reader loops while two threads each write 150 times, one the 300 KiB of a and one the 200 KiB
// of b; any read that finds no file, or neither whole content, counts as a mixture.
TEST_F(ConfigfileWrite, SamePathFromTwoThreadsNeverMixes) {
  const std::string path = root_ + "/journal.json";
  const std::string a(300 * 1024, 'a');
  const std::string b(200 * 1024, 'b');
  ASSERT_TRUE(Write(path, a, 0600));

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> mixtures{0};
  std::thread reader([&] {
    while (!done) {
      auto seen = readFile(path);
      if (!seen || (*seen != a && *seen != b)) ++mixtures;
    }
  });
  {
    // The jthreads join when this block ends, so done is set only after every write has returned.
    std::vector<std::jthread> writers;
    for (const std::string* content : {&a, &b})
      writers.emplace_back([&, content] {
        for (int i = 0; i < 150; ++i)
          if (!Write(path, *content, 0600)) ++failures;
      });
  }
  done = true;
  reader.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(mixtures, 0);
  auto last = readFile(path);
  EXPECT_TRUE(last == a || last == b);
  EXPECT_TRUE(leftovers(root_, "journal.json").empty());
}

// Eight threads each write their own file in one folder 50 times; afterwards each file holds its
// last content and exactly eight entries remain, so no temporary survives.
TEST_F(ConfigfileWrite, ManyPathsInOneFolderAtOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i)
          if (!Write(root_ + "/f" + std::to_string(t), "t" + std::to_string(t) + "-" + std::to_string(i), 0600))
            ++failures;
      });
  }
  EXPECT_EQ(failures, 0);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(readFile(root_ + "/f" + std::to_string(t)), "t" + std::to_string(t) + "-49");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), kThreads);
}

}  // namespace
}  // namespace vexaro::configfile
