/*
 * Tests the per-user installation by starting the probe program as a child process with a chosen
 * environment and then inspecting the files it leaves behind. Child wraps posix_spawn with pipes
 * on standard input and output, and run starts one child and collects its result. parseEntry and
 * splitExec read a desktop entry back the way a launcher does, so the tests can start the
 * installed copy from the entry itself. Each InstallTest gets a fresh temporary root, and its home
 * folders live below that root. The last three tests call LayoutOf, Install, Uninstall and
 * UserDataFolder directly, in the test process.
 */
#include "foundation/desktop/install.h"
#include "foundation/desktop/layout.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vexaro::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Path of the built probe, set at compile time. The window module is expected in the same folder
// as the probe.
const std::string kProbe = VEXARO_INSTALL_PROBE;
// The window module goes with the program.
const std::string kModuleName = VEXARO_WINDOW_MODULE;
const std::string kModule = fs::path(kProbe).parent_path().string() + "/" + kModuleName;

// A file that cannot be opened reads as an empty string, so a missing file only shows up as a
// failed comparison.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parent folders are created first, so a test can drop a file deep below a home folder that does
// not exist yet.
void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A copy of a built program or window module that names another build:
// every byte of its build token changed, as another build's would be.
void copyOfOtherBuild(const std::string& from, const std::string& to) {
  // The whole file is held in memory and patched there. The source is left untouched.
  std::string data = readFile(from);
  const std::string note("\x07\0\0\0\x10\0\0\0\x01\0\0\0Vexaro\0\0", 20);  // sizes, type, owner
  size_t at = data.find(note);
  // The file must hold the 20-byte marker exactly once, so which bytes get changed is never
  // ambiguous.
  ASSERT_NE(at, std::string::npos) << from << " carries no build token";
  ASSERT_EQ(data.find(note, at + 1), std::string::npos) << from << " carries two";
  // Flips the 16 bytes that follow the marker. A bitwise not changes every one of those bytes.
  for (size_t i = at + note.size(); i < at + note.size() + 16; ++i) data[i] = static_cast<char>(~data[i]);
  writeFile(to, data);
  // The copy is made executable, so it can be started as a program or offered as a module.
  fs::permissions(to, fs::perms(0755));
}

// Returns 0 when stat fails, so a missing file fails the mode check instead of crashing. The mask
// drops the file-type bits, so a regular file with mode 0100755 reads as 0755.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The tests compare inodes to tell whether install put a new file in place (new inode) or left the
// old one (same inode).
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Result of a child process: its exit code and everything it wrote to standard output.
struct Finished {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
};

// A child process with exactly env, started in dir when one is given; its
// standard output is read through a pipe, standard input is kept open until
// Finish so that "wait" can be told to end.
class Child {
 public:
  // The child's environment is exactly env, with nothing inherited from the test runner.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir = "") {
    int out[2], in[2];
    // Both pipes are close-on-exec, so the parent's pipe ends do not leak into the child. The dup2
    // actions give the child fresh copies as descriptors 0 and 1, and those copies stay open.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // addchdir_np is the glibc extension that changes the child's folder before exec. It lets a
    // test start a program in an entry's Path folder.
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // posix_spawn, unlike posix_spawnp, does no PATH search. So argv[0] must be a usable path, as
    // the Exec value of an entry is.
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes the child's ends. Once the child exits, nothing else holds the write end
    // of the output pipe, so reads on out_ see end of file.
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~Child() { Finish(); }

  // Writes one newline-ended line to the child's standard input. A short write fails the test.
  void Send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

  // Reads one byte at a time, so nothing past the newline is consumed and later output stays in
  // the pipe for Finish. At end of file it returns whatever it has read, without a newline.
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  // First closes stdin, which ends the probe's "wait" loop. Then it drains the output to end of
  // file, and only then calls waitpid, so a child blocked on a full pipe cannot deadlock the wait.
  // Each handle is reset to -1, so the destructor's call after an explicit Finish does nothing.
  Finished Finish() {
    Finished f;
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (out_ >= 0) {
      char buf[4096];
      for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;) f.out.append(buf, static_cast<size_t>(n));
      close(out_);
      out_ = -1;
    }
    if (pid_ > 0) {
      int st = 0;
      waitpid(pid_, &st, 0);
      // A child killed by a signal keeps status -1.
      if (WIFEXITED(st)) f.status = WEXITSTATUS(st);
      pid_ = -1;
    }
    return f;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
};

// Standard input is closed at once, so a child that reads stdin sees end of file immediately.
Finished run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir = "") {
  return Child(argv, env, dir).Finish();
}

// Reads a desktop entry back the way a launcher does: the string escapes of
// the value first, then the Exec quoting and field codes.
std::map<std::string, std::string> parseEntry(const std::string& text) {
  // Only backslash escapes are decoded. For example, the file text "a\sb" becomes "a b". Exec
  // quoting is left for splitExec.
  std::map<std::string, std::string> keys;
  std::istringstream in(text);
  std::string line;
  // The first line must be the group header. Any other line without '=' fails the test.
  std::getline(in, line);
  EXPECT_EQ(line, "[Desktop Entry]");
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      ADD_FAILURE() << "not a key line: " << line;
      continue;
    }
    std::string value;
    for (size_t i = eq + 1; i < line.size(); ++i) {
      char c = line[i];
      // A backslash as the last character of a line has nothing to escape and is kept as it is.
      if (c == '\\' && i + 1 < line.size()) {
        char e = line[++i];
        if (e == 's') value += ' ';
        else if (e == 'n') value += '\n';
        else if (e == 't') value += '\t';
        else if (e == 'r') value += '\r';
        else if (e == '\\') value += '\\';
        else ADD_FAILURE() << "unknown escape in " << line;
        continue;
      }
      value += c;
    }
    // If a key appears twice, the later line wins.
    keys[line.substr(0, eq)] = value;
  }
  return keys;
}

// Splits an Exec value into arguments. Outside double quotes, a space separates arguments, "%%" is
// a literal percent, and any reserved character or other field code fails the test.
std::vector<std::string> splitExec(const std::string& exec) {
  std::vector<std::string> argv;
  std::string arg;
  bool inArg = false;
  const std::string reserved = "\t\n\"'\\><~|&;$*?#()`";
  for (size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (c == ' ') {
      if (inArg) argv.push_back(arg);
      arg.clear();
      inArg = false;
    } else if (c == '"') {
      inArg = true;
      for (++i; i < exec.size() && exec[i] != '"'; ++i) {
        if (exec[i] == '\\' && i + 1 < exec.size() && std::string("\"`$\\").find(exec[i + 1]) != std::string::npos)
          ++i;
        else if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%')
          ++i;
        else if (exec[i] == '%')
          ADD_FAILURE() << "field code in " << exec;
        arg += exec[i];
      }
      // The loop ended without finding a closing quote.
      if (i >= exec.size()) ADD_FAILURE() << "unterminated quote in " << exec;
    } else if (c == '%') {
      inArg = true;
      if (i + 1 < exec.size() && exec[i + 1] == '%') arg += '%';
      else ADD_FAILURE() << "field code in " << exec;
      // Steps over the second '%' (or over the field-code letter).
      ++i;
    } else {
      if (reserved.find(c) != std::string::npos) ADD_FAILURE() << "unquoted reserved character in " << exec;
      inArg = true;
      arg += c;
    }
  }
  // The last argument has no trailing space to close it.
  if (inArg) argv.push_back(arg);
  return argv;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the new folder's name.
    char tmpl[] = "/tmp/vexaro-install-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // An empty data or config argument leaves that variable unset, rather than set to an empty
  // value.
  static std::vector<std::string> env(const std::string& home, const std::string& data = "",
                                      const std::string& config = "") {
    std::vector<std::string> e = {"PATH=/usr/bin:/bin", "HOME=" + home};
    if (!data.empty()) e.push_back("XDG_DATA_HOME=" + data);
    if (!config.empty()) e.push_back("XDG_CONFIG_HOME=" + config);
    return e;
  }

  std::string root_;
};

// After each replacement the search moves past the inserted text, so text in `to` that contains
// `from` is never replaced again.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// The installed copy, started from each entry as a launcher would, is the
// installed file, with the entry's arguments and folder.
TEST_F(InstallTest, EntriesStartTheInstalledCopy) {
  // The second home name contains a space and the characters ", $, \, %, ' and `. Exec must escape
  // them for both the entry's string rules and its quoting rules, while Path needs only the string
  // escape for the backslash.
  struct {
    std::string home;      // below the temporary root "@"
    std::string exec;      // the expected Exec value of the shortcut
    std::string path;      // the expected Path value
  } cases[] = {
      {"home", R"("@/home/.local/share/Vexaro/base/vexaro-base")", "@/home/.local/share/Vexaro/base"},
      {"a b\"c$d\\e%f'g`h",
       R"("@/a b\\"c\\$d\\\\e%%f'g\\`h/.local/share/Vexaro/base/vexaro-base")",
       R"(@/a b"c$d\\e%f'g`h/.local/share/Vexaro/base)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    const std::string home = root_ + "/" + c.home;
    // create_directories returns true only when it made the folder, which proves the home folder
    // started out fresh.
    ASSERT_TRUE(fs::create_directories(home));
    Finished installed = run({kProbe, "install"}, env(home));
    ASSERT_EQ(installed.status, 0) << installed.out;
    EXPECT_EQ(installed.out, "ok\n");

    const std::string folder = home + "/.local/share/Vexaro/base";
    const std::string program = folder + "/vexaro-base";
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(program), 0755u);
    EXPECT_EQ(readFile(program), readFile(kProbe));
    EXPECT_EQ(modeOf(folder + "/" + kModuleName), 0755u);
    EXPECT_EQ(readFile(folder + "/" + kModuleName), readFile(kModule));

    const std::string shortcut = home + "/Desktop/Vexaro base.desktop";
    const std::string autostart = home + "/.config/autostart/VexaroBase.desktop";
    EXPECT_EQ(modeOf(shortcut), 0755u);
    EXPECT_EQ(modeOf(autostart), 0644u);
    const std::string exec = replaceAll(c.exec, "@", root_);
    // Only the desktop shortcut names a Path folder. The autostart entry adds --background
    // instead.
    EXPECT_EQ(readFile(shortcut), "[Desktop Entry]\nType=Application\nName=Vexaro base\nExec=" + exec +
                                      "\nPath=" + replaceAll(c.path, "@", root_) +
                                      "\nIcon=vexaro-base\nTerminal=false\n");
    EXPECT_EQ(readFile(autostart), "[Desktop Entry]\nType=Application\nName=Vexaro base\nExec=" + exec +
                                       " --background\nIcon=vexaro-base\nTerminal=false\n");
    // The icon the entries name, in the user's icon theme.
    const std::string icon = home + "/.local/share/icons/hicolor/scalable/apps/vexaro-base.svg";
    EXPECT_THAT(readFile(icon), StartsWith("<svg "));
    EXPECT_EQ(modeOf(icon), 0644u);

    auto desktopKeys = parseEntry(readFile(shortcut));
    EXPECT_EQ(desktopKeys["Path"], folder);
    auto argv = splitExec(desktopKeys["Exec"]);
    // One argument, the installed program's path. Any escaping error would have split it or failed
    // the test inside splitExec.
    ASSERT_EQ(argv.size(), 1u);
    // Started in the entry's Path folder, as a launcher does. With no action argument, the probe
    // prints its file and folder.
    Finished started = run(argv, env(home), desktopKeys["Path"]);
    EXPECT_EQ(started.status, 0);
    EXPECT_EQ(started.out, "exe=" + program + "\ncwd=" + folder + "\n");

    argv = splitExec(parseEntry(readFile(autostart))["Exec"]);
    ASSERT_EQ(argv.size(), 2u);
    // The autostart copy is started from the temporary root, so its output shows the folder the
    // caller chose.
    started = run(argv, env(home), root_);
    EXPECT_EQ(started.status, 0);
    EXPECT_EQ(started.out, "exe=" + program + "\ncwd=" + root_ + "\narg=--background\n");
  }
}

// XDG_DATA_HOME and XDG_CONFIG_HOME place the copy and the autostart entry;
// user-dirs.dirs names the Desktop folder.
TEST_F(InstallTest, FoldersFollowTheXdgSettings) {
  // The cases cover: no user-dirs.dirs; a non-ASCII name; a commented line; an absolute path with
  // a trailing slash; spaces around '=' with escaped quotes and backslashes; a duplicate key,
  // where the last one wins; and a relative value, which is ignored.
  struct {
    std::optional<std::string> userDirs;  // content of user-dirs.dirs, none for no file
    std::string desktop;                  // expected Desktop folder, "~" the home folder, "@" the root
  } cases[] = {
      {std::nullopt, "~/Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOME/Arbeitsfläche\"\n", "~/Arbeitsfläche"},
      {"# XDG_DESKTOP_DIR=\"$HOME/no\"\nXDG_DOWNLOAD_DIR=\"$HOME/dl\"\n", "~/Desktop"},
      {"XDG_DESKTOP_DIR=\"@/elsewhere/desk/\"\n", "@/elsewhere/desk"},
      {"  XDG_DESKTOP_DIR = \"$HOME/sp \\\"q\\\" \\\\x\"\n", "~/sp \"q\" \\x"},
      {"XDG_DESKTOP_DIR=\"$HOME/first\"\nXDG_DESKTOP_DIR=\"$HOME/last\"\n", "~/last"},
      {"XDG_DESKTOP_DIR=\"relative/desk\"\n", "~/Desktop"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop);
    // Each case gets its own numbered base folder, so files from one case cannot satisfy the next.
    const std::string base = root_ + "/" + std::to_string(n++);
    const std::string home = base + "/home", data = base + "/data", config = base + "/config";
    ASSERT_TRUE(fs::create_directories(home));
    if (c.userDirs) writeFile(config + "/user-dirs.dirs", replaceAll(*c.userDirs, "@", base));
    const std::string desktop = replaceAll(replaceAll(c.desktop, "~", home), "@", base);

    Finished installed = run({kProbe, "install"}, env(home, data, config));
    ASSERT_EQ(installed.status, 0) << installed.out;
    EXPECT_EQ(readFile(data + "/Vexaro/base/vexaro-base"), readFile(kProbe));
    EXPECT_EQ(readFile(data + "/Vexaro/base/" + kModuleName), readFile(kModule));
    EXPECT_TRUE(fs::exists(desktop + "/Vexaro base.desktop"));
    EXPECT_TRUE(fs::exists(config + "/autostart/VexaroBase.desktop"));
    // With both XDG variables set, nothing is created under the home folder's default locations.
    EXPECT_FALSE(fs::exists(home + "/.local"));
    EXPECT_FALSE(fs::exists(home + "/.config"));

    Finished removed = run({kProbe, "uninstall"}, env(home, data, config));
    ASSERT_EQ(removed.status, 0) << removed.out;
    EXPECT_FALSE(fs::exists(desktop + "/Vexaro base.desktop"));
    EXPECT_FALSE(fs::exists(config + "/autostart/VexaroBase.desktop"));
    // Uninstall removes only the two entries. The copied program and module stay.
    EXPECT_TRUE(fs::exists(data + "/Vexaro/base/vexaro-base"));
    EXPECT_TRUE(fs::exists(data + "/Vexaro/base/" + kModuleName));
  }
}

// Installing again replaces the copy and its module even while it runs; the
// installed copy installing itself copies nothing but rewrites both entries.
TEST_F(InstallTest, RepeatedInstall) {
  const std::string home = root_ + "/home";
  const std::string program = home + "/.local/share/Vexaro/base/vexaro-base";
  const std::string module = home + "/.local/share/Vexaro/base/" + kModuleName;
  const std::string shortcut = home + "/Desktop/Vexaro base.desktop";
  const std::string autostart = home + "/.config/autostart/VexaroBase.desktop";
  ASSERT_EQ(run({kProbe, "install"}, env(home)).status, 0);
  ino_t first = inodeOf(program);
  ino_t firstModule = inodeOf(module);

  // The installed copy keeps running from the installed folder while a second install happens.
  Child running({program, "wait"}, env(home));
  ASSERT_EQ(running.ReadLine(), "waiting");
  Finished again = run({kProbe, "install"}, env(home));
  ASSERT_EQ(again.status, 0) << again.out;
  ino_t second = inodeOf(program);
  ino_t secondModule = inodeOf(module);
  // New inodes show that the program and module were replaced by new files while the old ones were
  // still in use.
  EXPECT_NE(second, first);
  EXPECT_NE(secondModule, firstModule);
  EXPECT_EQ(readFile(program), readFile(kProbe));
  EXPECT_EQ(readFile(module), readFile(kModule));
  // The running copy still exits normally after its file was replaced.
  EXPECT_EQ(running.Finish().status, 0);

  const std::string entry = readFile(shortcut);
  ASSERT_TRUE(fs::remove(shortcut));
  ASSERT_TRUE(fs::remove(autostart));
  // The installed program installing itself: the inodes stay the same and the removed entries are
  // written again, byte for byte the same.
  Finished self = run({program, "install"}, env(home));
  ASSERT_EQ(self.status, 0) << self.out;
  EXPECT_EQ(inodeOf(program), second);
  EXPECT_EQ(inodeOf(module), secondModule);
  EXPECT_EQ(readFile(shortcut), entry);
  EXPECT_TRUE(fs::exists(autostart));
}

// Uninstall removes the two entries and nothing else, and succeeds when
// there is nothing to remove.
TEST_F(InstallTest, UninstallKeepsProgramAndData) {
  const std::string home = root_ + "/home";
  const std::string folder = home + "/.local/share/Vexaro/base";
  // Uninstall with nothing installed reports "ok" and creates no folders.
  EXPECT_EQ(run({kProbe, "uninstall"}, env(home)).out, "ok\n");
  EXPECT_FALSE(fs::exists(home + "/.local"));

  ASSERT_EQ(run({kProbe, "install"}, env(home)).status, 0);
  // A file the program keeps under its folder must survive uninstall.
  writeFile(folder + "/state/config.json", "{}");
  Finished removed = run({kProbe, "uninstall"}, env(home));
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "ok\n");
  EXPECT_FALSE(fs::exists(home + "/Desktop/Vexaro base.desktop"));
  EXPECT_FALSE(fs::exists(home + "/.config/autostart/VexaroBase.desktop"));
  EXPECT_EQ(readFile(folder + "/vexaro-base"), readFile(kProbe));
  EXPECT_EQ(readFile(folder + "/" + kModuleName), readFile(kModule));
  EXPECT_EQ(readFile(folder + "/state/config.json"), "{}");
  EXPECT_EQ(run({kProbe, "uninstall"}, env(home)).out, "ok\n");
}

// Each failing step reports its own error and keeps what earlier steps did.
TEST_F(InstallTest, Failures) {
  // Each case puts a plain file where the code needs a folder, then checks how far the install or
  // uninstall got before it failed.
  struct {
    std::string blocked;  // made a plain file below the home folder
    std::string action;
    std::string error;  // "~" the home folder
    bool copied, shortcut;
  } cases[] = {
      {".local", "install", "error: mkdir ~/.local: Not a directory\n", false, false},
      {"Desktop", "install", "error: create shortcut: ", true, false},
      {".config/autostart", "install", "error: enable logon startup: ", true, true},
      {".config/autostart/VexaroBase.desktop/x", "uninstall",
       "error: remove ~/.config/autostart/VexaroBase.desktop: Is a directory\n", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocked);
    const std::string home = root_ + "/" + std::to_string(n++);
    writeFile(home + "/" + c.blocked, "");
    Finished f = run({kProbe, c.action}, env(home));
    EXPECT_EQ(f.status, 1);
    EXPECT_THAT(f.out, StartsWith(replaceAll(c.error, "~", home)));
    EXPECT_EQ(fs::exists(home + "/.local/share/Vexaro/base/vexaro-base"), c.copied);
    EXPECT_EQ(fs::exists(home + "/Desktop/Vexaro base.desktop"), c.shortcut);
    // In the last case the entry path is a folder, so checking for a regular file holds in every
    // case.
    EXPECT_FALSE(fs::is_regular_file(home + "/.config/autostart/VexaroBase.desktop"));
  }
  // The entry's path closes the message.
  const std::string home = root_ + "/1";
  EXPECT_THAT(run({kProbe, "install"}, env(home)).out, HasSubstr("(" + home + "/Desktop/Vexaro base.desktop)\n"));

  // A program without its window module beside it, or beside the module of
  // another build, installs nothing.
  struct {
    // The program is copied into a folder of its own, so its module is looked up there.
    std::string folder;
    bool foreignModule;  // beside the program; else no module at all
    std::string error;   // "@" the module beside the program
  } alone[] = {
      {"bare", false, "error: open @: No such file or directory\n"},
      {"mixed", true, "error: @: window module does not belong to this program\n"},
  };
  for (const auto& c : alone) {
    SCOPED_TRACE(c.folder);
    const std::string dir = root_ + "/" + c.folder;
    const std::string program = dir + "/" + fs::path(kProbe).filename().string();
    const std::string module = dir + "/" + kModuleName;
    ASSERT_TRUE(fs::create_directories(dir));
    ASSERT_TRUE(fs::copy_file(kProbe, program));
    // The module has a changed token, so it does not match the unchanged program copied beside it.
    if (c.foreignModule) copyOfOtherBuild(kModule, module);
    const std::string home2 = root_ + "/home-" + c.folder;
    ASSERT_TRUE(fs::create_directories(home2));
    Finished f = run({program, "install"}, env(home2));
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.out, replaceAll(c.error, "@", module));
    // A failed module check leaves the home folder untouched.
    EXPECT_FALSE(fs::exists(home2 + "/.local/share/Vexaro/base/vexaro-base"));
    EXPECT_FALSE(fs::exists(home2 + "/.local/share/Vexaro/base/" + kModuleName));
    EXPECT_FALSE(fs::exists(home2 + "/Desktop"));
    EXPECT_FALSE(fs::exists(home2 + "/.config"));
  }
}

// An upgrade while an older build runs from the installed folder: the newer
// build installs over it; the older one, asked to install afterwards (the
// page of a base started before the upgrade), is refused and leaves the newer
// copy and module as they are. A build replaced by itself still installs.
TEST_F(InstallTest, UpgradeWhileRunning) {
  const std::string home = root_ + "/home";
  const std::string folder = home + "/.local/share/Vexaro/base";
  const std::string program = folder + "/vexaro-base";
  const std::string module = folder + "/" + kModuleName;
  const std::string older = root_ + "/older";
  // Both files of the older build get altered tokens. The first install still succeeds, so this
  // pair is accepted as one build.
  copyOfOtherBuild(kProbe, older + "/" + fs::path(kProbe).filename().string());
  copyOfOtherBuild(kModule, older + "/" + kModuleName);
  Finished first = run({older + "/" + fs::path(kProbe).filename().string(), "install"}, env(home));
  ASSERT_EQ(first.out, "ok\n");
  // The comparison goes through ASSERT_TRUE, so a failure prints no binary file contents.
  ASSERT_TRUE(readFile(program) == readFile(older + "/" + fs::path(kProbe).filename().string()));

  // The older build runs from the installed folder, the setup for an upgrade.
  Child old({program, "wait"}, env(home));
  ASSERT_EQ(old.ReadLine(), "waiting");
  Finished newer = run({kProbe, "install"}, env(home));
  ASSERT_EQ(newer.out, "ok\n");
  const std::string newProgram = readFile(kProbe), newModule = readFile(kModule);
  EXPECT_TRUE(readFile(program) == newProgram);
  EXPECT_TRUE(readFile(module) == newModule);
  const ino_t programInode = inodeOf(program), moduleInode = inodeOf(module);

  // The older copy, now replaced on disk, is asked to install. The program path no longer holds
  // it, so it must refuse.
  old.Send("install");
  EXPECT_EQ(old.ReadLine(), "error: " + program + " no longer holds the running program; start it again to install");
  EXPECT_TRUE(readFile(program) == newProgram) << "the older build was copied over the newer one";
  EXPECT_TRUE(readFile(module) == newModule);
  // Unchanged inodes show the refusal replaced no file.
  EXPECT_EQ(inodeOf(program), programInode);
  EXPECT_EQ(inodeOf(module), moduleInode);
  EXPECT_EQ(old.Finish().status, 0);

  // A copy started after the upgrade matches the files on disk, so its own install succeeds even
  // after the same build installed again.
  Child same({program, "wait"}, env(home));
  ASSERT_EQ(same.ReadLine(), "waiting");
  ASSERT_EQ(run({kProbe, "install"}, env(home)).out, "ok\n");
  same.Send("install");
  EXPECT_EQ(same.ReadLine(), "ok");
  EXPECT_TRUE(readFile(program) == newProgram);
  EXPECT_TRUE(readFile(module) == newModule);
  EXPECT_EQ(same.Finish().status, 0);
}

// A program in the system package's layout (<prefix>/bin, its module in the
// package's library folder, as installed or unpacked from the package) copies
// nothing: both entries start it where it is. A module beside the program
// still comes first, and then it is installed as any other build.
TEST_F(InstallTest, PackagedLayoutCopiesNothing) {
  // The space in "pkg root" means the Exec quoting is still exercised.
  const std::string usr = root_ + "/pkg root/usr";
  const std::string program = usr + "/bin/vexaro-base";
  // The module sits only in the package's library folder, not beside the program, which is what
  // makes this the packaged layout.
  const std::string libModule = usr + "/" + VEXARO_MODULE_FOLDER + "/" + kModuleName;
  writeFile(libModule, readFile(kModule));
  ASSERT_TRUE(fs::create_directories(usr + "/bin"));
  ASSERT_TRUE(fs::copy_file(kProbe, program));
  const std::string home = root_ + "/home";
  ASSERT_TRUE(fs::create_directories(home));
  const std::string shortcut = home + "/Desktop/Vexaro base.desktop";
  const std::string autostart = home + "/.config/autostart/VexaroBase.desktop";

  Finished installed = run({program, "install"}, env(home));
  ASSERT_EQ(installed.out, "ok\n");
  EXPECT_FALSE(fs::exists(home + "/.local")) << "the packaged program copied something";
  // The program is started where it is, with no Path key in the shortcut.
  const std::string exec = "\"" + program + "\"";  // no character of the path needs escaping
  EXPECT_EQ(readFile(shortcut), "[Desktop Entry]\nType=Application\nName=Vexaro base\nExec=" + exec +
                                    "\nIcon=vexaro-base\nTerminal=false\n");
  EXPECT_EQ(readFile(autostart), "[Desktop Entry]\nType=Application\nName=Vexaro base\nExec=" + exec +
                                     " --background\nIcon=vexaro-base\nTerminal=false\n");
  auto argv = splitExec(parseEntry(readFile(autostart))["Exec"]);
  Finished started = run(argv, env(home), root_);
  EXPECT_EQ(started.out, "exe=" + program + "\ncwd=" + root_ + "\narg=--background\n");

  Finished removed = run({program, "uninstall"}, env(home));
  EXPECT_EQ(removed.out, "ok\n");
  EXPECT_FALSE(fs::exists(shortcut));
  EXPECT_FALSE(fs::exists(autostart));
  // Uninstall removes only the entries, never the packaged files.
  EXPECT_TRUE(fs::exists(program));
  EXPECT_TRUE(fs::exists(libModule));

  // A module beside it: not the packaged layout, so it is copied.
  writeFile(usr + "/bin/" + kModuleName, readFile(kModule));
  ASSERT_EQ(run({program, "install"}, env(home)).out, "ok\n");
  EXPECT_EQ(readFile(home + "/.local/share/Vexaro/base/vexaro-base"), readFile(kProbe));
}

// LayoutOf is checked against a fake exists, so no real files are needed. In order: the packaged
// case; a module beside the program winning; nothing present; a folder not named bin; and a prefix
// below /r.
TEST(Install, LayoutOf) {
  const std::string lib = std::string("/usr/") + VEXARO_MODULE_FOLDER + "/" + kModuleName;
  struct {
    std::string program;
    std::vector<std::string> present;
    std::string module;
    bool packaged;
  } cases[] = {
      {"/usr/bin/vexaro-base", {lib}, lib, true},
      {"/usr/bin/vexaro-base", {lib, "/usr/bin/" + kModuleName}, "/usr/bin/" + kModuleName, false},
      {"/usr/bin/vexaro-base", {}, "/usr/bin/" + kModuleName, false},
      {"/opt/x/vexaro-base", {"/opt/" + std::string(VEXARO_MODULE_FOLDER) + "/" + kModuleName}, "/opt/x/" + kModuleName, false},
      {"/r/usr/bin/vexaro-base", {"/r" + lib}, "/r" + lib, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto layout = LayoutOf(c.program, [&](const std::string& p) {
      return std::find(c.present.begin(), c.present.end(), p) != c.present.end();
    });
    EXPECT_EQ(layout.program, c.program);
    EXPECT_EQ(layout.module, c.module);
    EXPECT_EQ(layout.packaged, c.packaged);
  }
}

// Only "base" is accepted, and case matters, so "Base" is unknown.
TEST(Install, UnknownProduct) {
  EXPECT_EQ(Install("agent").error().message(), "unknown product");
  EXPECT_EQ(Uninstall("Base").error().message(), "unknown product");
}

// An empty or relative XDG_DATA_HOME falls back to HOME. With neither variable set, UserDataFolder
// reports the error.
TEST(Install, UserDataFolder) {
  struct {
    const char* data;
    const char* home;
    std::string want;  // "!" followed by the error
  } cases[] = {
      {"/x/data", "/h", "/x/data"},
      {nullptr, "/h", "/h/.local/share"},
      {"", "/h", "/h/.local/share"},
      {"relative", "/h", "/h/.local/share"},
      {nullptr, nullptr, "!neither $XDG_DATA_HOME nor $HOME are defined"},
  };
  // These tests change the test process's own environment, so the previous values are saved here
  // and restored after the loop.
  std::optional<std::string> savedData, savedHome;
  if (const char* v = std::getenv("XDG_DATA_HOME")) savedData = v;
  if (const char* v = std::getenv("HOME")) savedHome = v;
  // A null value unsets the variable rather than setting it empty.
  auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
  for (const auto& c : cases) {
    set("XDG_DATA_HOME", c.data);
    set("HOME", c.home);
    auto got = UserDataFolder();
    EXPECT_EQ(got ? *got : "!" + got.error().message(), c.want);
  }
  set("XDG_DATA_HOME", savedData ? savedData->c_str() : nullptr);
  set("HOME", savedHome ? savedHome->c_str() : nullptr);
}

}  // namespace
}  // namespace vexaro::desktop
