/*
 * Checks resolveBuildVersion on stamps, blanks and raw times in several zones. It then runs a
 * copied probe program as a child to show that Version is fixed per process: the value holds after
 * the program's file is replaced, while a fresh process sees the new file's time.
 */
#include "core/modules/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vexaro::buildinfo {
namespace {

namespace fs = std::filesystem;

constexpr std::time_t kMarch5 = 1772694489;  // 2026-03-05 07:08:09 UTC

TEST(ResolveBuildVersion, Cases) {
  struct {
    const char* name;
    std::string stamp;
    std::optional<std::time_t> modified;
    std::string want;
  } cases[] = {
      {"stamp", "20261128025443", std::nullopt, "v0.1.20261128025443"},
      {"stamp with spaces", " 20261128025443 ", kMarch5, "v0.1.20261128025443"},
      {"stamp with line ends", "\r\n20261128025443\t\n", kMarch5, "v0.1.20261128025443"},
      {"stamp with Unicode spaces", "\u00a0\u300020261128025443\u2029\u0085", std::nullopt, "v0.1.20261128025443"},
      {"inner space kept", "2026 1128", std::nullopt, "v0.1.2026 1128"},
      {"empty stamp", "", kMarch5, "v0.1.20260305070809"},
      {"blank stamp", " \t\n\v\f\r ", kMarch5, "v0.1.20260305070809"},
      {"Unicode blank stamp", "\u2000\u200a\u202f\u205f\u1680\u2028", kMarch5, "v0.1.20260305070809"},
      {"last second of a day", "", 946684799, "v0.1.19991231235959"},
      {"leap day", "", 1709164800, "v0.1.20240229000000"},
      {"epoch", "", 0, "v0.1.19700101000000"},
      {"nothing", "", std::nullopt, "v0.1.0"},
      {"blank and nothing", "   ", std::nullopt, "v0.1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolveBuildVersion(c.stamp, c.modified), c.want);
  }
}

// TZ is set for each zone and afterwards restored, or unset if it was unset, so later tests keep
// the process's zone; every zone must give the same UTC digits.
TEST(ResolveBuildVersion, TimeIsUtcInEveryZone) {
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  for (const char* zone : {"UTC0", "IST-5:30", "NST+3:30", "LINT-14", "America/Los_Angeles"}) {
    SCOPED_TRACE(zone);
    ::setenv("TZ", zone, 1);
    ::tzset();
    EXPECT_EQ(resolveBuildVersion("", kMarch5), "v0.1.20260305070809");
  }
  if (saved) ::setenv("TZ", saved->c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

// Spawns program with its standard input and output on pipes and TZ overridden; the destructor
// closes both ends and reaps the child unless Wait already did.
class Child {
 public:
  Child(const std::string& program, const std::string& tz) {
    int in[2], out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions give it copies on
    // 0 and 1, which do not carry the flag.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // TZ goes first and any inherited TZ entry is skipped, so the child sees exactly one.
    std::vector<std::string> env{"TZ=" + tz};
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("TZ=")) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // With the child's ends closed above, the parent holds only the write end of its input and the
    // read end of its output, so ReadLine sees end of file once the child exits.
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    ::close(stdin_);
    ::close(stdout_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // Reads one byte at a time up to a newline, so nothing past the line is consumed; on end of file
  // or error it returns what it has.
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void WriteLine() { EXPECT_EQ(::write(stdin_, "\n", 1), 1); }
  int Wait() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// Copies with owner permissions and sets both access and modification times to modified, so an
// unstamped probe's version comes from that time.
void copyWithTime(const std::string& from, const std::string& to, std::time_t modified) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all);
  const struct timespec times[2] = {{modified, 0}, {modified, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
}

// A real program: its own file's time, read in UTC, fixed for the whole run.
TEST(Version, OneValuePerProcess) {
  std::string dir = ::testing::TempDir() + "buildinfo_test.XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string program = dir + "/probe";
  copyWithTime(BUILDINFO_PROBE, program, kMarch5);

  const std::string stamp = VEXARO_BUILD_STAMP;
  // A stamped build ignores file times, so the expectation becomes the stamp and the fresh-process
  // check is skipped.
  const bool stamped = resolveBuildVersion(stamp, std::nullopt) != "v0.1.0";
  const std::string want = stamped ? resolveBuildVersion(stamp, std::nullopt) : "v0.1.20260305070809";
  {
    Child child(program, "IST-5:30");
    EXPECT_EQ(child.ReadLine(), "one " + want);

    // Replace the running program's file by a copy with another time.
    copyWithTime(BUILDINFO_PROBE, program + ".new", 981173106);
    // The child has already computed Version, so its second answer must equal the first despite
    // the new file in place.
    fs::rename(program + ".new", program);
    child.WriteLine();
    EXPECT_EQ(child.ReadLine(), want);
    int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The replacement would have given another version to a new process.
  if (!stamped) {
    // A new process started from the replaced file reads the replacement's time; WriteLine lets it
    // finish before the destructor waits.
    Child fresh(program, "UTC0");
    EXPECT_EQ(fresh.ReadLine(), "one v0.1.20010203040506");
    fresh.WriteLine();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vexaro::buildinfo
