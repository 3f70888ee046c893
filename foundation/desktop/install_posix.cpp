// Linux form of the per-user installation: the copy under the user's data
// folder, a desktop entry in the Desktop folder and an XDG autostart entry.
#include "foundation/desktop/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "core/common/files.h"
#include "core/modules/configfile/configfile.h"
#include "foundation/desktop/buildtoken.h"
#include "foundation/desktop/layout.h"
#include "vexaro_icon.h"

namespace vexaro::desktop {

using common::Error;
using common::Result;

namespace {

constexpr std::string_view kRole = "base";
constexpr const char* kSelf = "/proc/self/exe";
constexpr const char* kModule = VEXARO_WINDOW_MODULE;  // the window module's file name
constexpr const char* kAutostartName = "VexaroBase.desktop";
constexpr const char* kIconName = "vexaro-base";  // the icon theme's name of the program's icon
constexpr mode_t kProgramMode = 0755;
constexpr mode_t kShortcutMode = 0755;
constexpr size_t kUserDirsLimit = 65536;
constexpr mode_t kAutostartMode = 0644;

std::unexpected<Error> failErrno(std::string_view op, const std::string& path, int err) {
  return common::Fail(Error::Wrap(fmt::format("{} {}", op, path), Error::Errno(err)));
}

// A closed-on-every-way-out descriptor.
struct File {
  int fd = -1;
  ~File() {
    if (fd >= 0) close(fd);
  }
};

// An XDG base folder from its variable; relative values are ignored, as the
// XDG base directory rules ask.
std::optional<std::string> xdgFolder(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v != '/') return std::nullopt;
  return std::string(v);
}

Result<std::string> homeFolder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return common::Fail("$HOME is not defined");
  return std::string(home);
}

Result<std::string> configFolder() {
  if (auto dir = xdgFolder("XDG_CONFIG_HOME")) return *dir;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return common::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
}

// The value of XDG_DESKTOP_DIR in one line of user-dirs.dirs, read the way
// xdg-user-dirs writes it: "$HOME/..." or an absolute path in double quotes,
// backslash escaping the next character.
std::optional<std::string> desktopDirLine(std::string_view line, const std::string& home) {
  auto skipBlanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skipBlanks();
  if (!line.starts_with("XDG_DESKTOP_DIR")) return std::nullopt;
  line.remove_prefix(15);
  skipBlanks();
  if (!line.starts_with('=')) return std::nullopt;
  line.remove_prefix(1);
  skipBlanks();
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);
  bool relative = false;
  if (line.starts_with("$HOME")) {
    line.remove_prefix(5);
    if (line.starts_with('/')) {
      line.remove_prefix(1);
    } else if (!line.starts_with('"')) {
      return std::nullopt;
    }
    relative = true;
  } else if (!line.starts_with('/')) {
    return std::nullopt;
  }
  std::string value;
  for (size_t i = 0; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value.push_back(line[i]);
  }
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  if (!relative) return value;
  return value.empty() ? home : home + "/" + value;
}

// The Desktop folder: XDG_DESKTOP_DIR of user-dirs.dirs, else ~/Desktop.
Result<std::string> desktopFolder() {
  auto home = homeFolder();
  if (!home) return home;
  std::optional<std::string> found;
  if (auto config = configFolder()) {
    // A missing or unreadable file leaves the default.
    auto text = common::ReadFile(*config + "/user-dirs.dirs", kUserDirsLimit).value_or("");
    for (size_t begin = 0; begin < text.size();) {
      size_t end = std::min(text.find('\n', begin), text.size());
      if (auto dir = desktopDirLine(text.substr(begin, end - begin), *home)) found = std::move(dir);
      begin = end + 1;
    }
  }
  return found ? *found : *home + "/Desktop";
}

// Whether the open file is the one at path (same device and inode).
bool sameFile(int fd, const std::string& path) {
  struct stat a, b;
  if (fstat(fd, &a) != 0 || stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Result<std::string> readAll(int fd, const char* name) {
  std::string data;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failErrno("read", name, errno);
    if (n == 0) return data;
    data.append(chunk, static_cast<size_t>(n));
  }
}

// Copies a file of the running program over the installed one through a new
// file, so that a copy already running from there keeps its own file.
Result<> copyOver(const std::string& source, const std::string& installed) {
  File from{open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (from.fd < 0) return failErrno("open", source, errno);
  if (sameFile(from.fd, installed)) return {};
  auto data = readAll(from.fd, source.c_str());
  if (!data) return std::unexpected(data.error());
  return configfile::Write(installed, *data, kProgramMode);
}

// Whether the running program may install itself: the file it was started
// from must still hold its build. Otherwise a newer installation replaced it
// while it ran, and copying the running image would put the older build back
// over the newer one (beside the newer window module).
Result<> stillInPlace(const std::string& self) {
  File image{open(kSelf, O_RDONLY | O_CLOEXEC)};
  if (image.fd < 0) return failErrno("open", kSelf, errno);
  if (sameFile(image.fd, self)) return {};
  auto own = OwnBuildToken();
  if (!own) return std::unexpected(own.error());
  auto there = BuildTokenOf(self);
  if (there && !own->empty() && *there == *own) return {};
  return common::Fail(fmt::format("{} no longer holds the running program; start it again to install", self));
}

// The program and its window module, the module first: the program is what
// a start runs, and it loads the module it finds beside it. Both must be of
// the running program's build.
Result<> copySelf(const ProgramLayout& self, const std::string& folder, const std::string& program) {
  if (auto r = stillInPlace(self.program); !r) return r;
  if (auto r = CheckWindowModule(self.module); !r) return r;
  if (auto r = copyOver(self.module, folder + "/" + kModule); !r) return r;
  return copyOver(kSelf, program);
}

// The icon the entries name, in the user's icon theme, for a copy that the
// system's theme does not know.
Result<> writeIcon(const std::string& data) {
  const std::string icon = fmt::format("{}/icons/hicolor/scalable/apps/{}.svg", data, kIconName);
  if (auto r = common::MakeFolders(icon.substr(0, icon.rfind('/')), 0755); !r) return r;
  return configfile::Write(icon, std::string(kIconSvg), kAutostartMode);
}

// A desktop entry string value: backslash, line breaks and tab escaped,
// a leading space written as \s so that readers keep it.
std::string escapeValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  if (out.starts_with(' ')) out.replace(0, 1, "\\s");
  return out;
}

// The Exec value: the program quoted (with " ` $ \ escaped inside the
// quotes), then the arguments, '%' doubled so that no field code is read,
// then escaped as any string value.
std::string execValue(std::string_view program, std::string_view arguments) {
  std::string line = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') line.push_back('\\');
    line.push_back(c);
  }
  line += "\"";
  line += arguments;
  std::string doubled;
  for (char c : line) {
    doubled.push_back(c);
    if (c == '%') doubled.push_back('%');
  }
  return escapeValue(doubled);
}

std::string desktopEntry(std::string_view role, const std::string& exec, const std::string* workDir) {
  std::string entry = "[Desktop Entry]\nType=Application\n";
  entry += fmt::format("Name=Vexaro {}\n", role);
  entry += fmt::format("Exec={}\n", exec);
  if (workDir != nullptr) entry += fmt::format("Path={}\n", escapeValue(*workDir));
  entry += fmt::format("Icon={}\n", kIconName);
  entry += "Terminal=false\n";
  return entry;
}

// "<what>: <cause> (<file>)", keeping the cause's kind.
std::unexpected<Error> failStep(std::string_view what, const Error& cause, const std::string& file) {
  return common::Fail(Error::WithCause(fmt::format("{}: {} ({})", what, cause.message(), file), cause));
}

std::string shortcutPath(const std::string& desktop, std::string_view role) {
  return fmt::format("{}/Vexaro {}.desktop", desktop, role);
}

}  // namespace

Result<std::string> UserDataFolder() {
  if (auto dir = xdgFolder("XDG_DATA_HOME")) return *dir;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return common::Fail("neither $XDG_DATA_HOME nor $HOME are defined");
  return std::string(home) + "/.local/share";
}

Result<> Install(std::string_view role) {
  if (role != kRole) return common::Fail("unknown product");
  auto self = RunningLayout();
  if (!self) return std::unexpected(self.error());
  auto data = UserDataFolder();
  if (!data) return std::unexpected(data.error());
  // A program of the system package stays where the package put it: the
  // entries start it there, and the package's files are its own.
  std::string program = self->program;
  std::optional<std::string> folder;
  if (!self->packaged) {
    folder = fmt::format("{}/Vexaro/{}", *data, role);
    if (auto r = common::MakeFolders(*folder, 0700); !r) return r;
    program = fmt::format("{}/vexaro-{}", *folder, role);
    if (auto r = copySelf(*self, *folder, program); !r) return r;
    if (auto r = writeIcon(*data); !r) return r;
  }

  auto desktop = desktopFolder();
  if (!desktop) return failStep("create shortcut", desktop.error(), "Desktop");
  const std::string shortcut = shortcutPath(*desktop, role);
  const std::string* workDir = folder ? &*folder : nullptr;
  if (auto r = configfile::Write(shortcut, desktopEntry(role, execValue(program, ""), workDir), kShortcutMode); !r)
    return failStep("create shortcut", r.error(), shortcut);

  auto config = configFolder();
  if (!config) return failStep("enable logon startup", config.error(), kAutostartName);
  const std::string autostart = fmt::format("{}/autostart/{}", *config, kAutostartName);
  if (auto r = configfile::Write(autostart, desktopEntry(role, execValue(program, " --background"), nullptr),
                                 kAutostartMode);
      !r)
    return failStep("enable logon startup", r.error(), autostart);
  return {};
}

Result<> Uninstall(std::string_view role) {
  if (role != kRole) return common::Fail("unknown product");
  auto config = configFolder();
  if (!config) return std::unexpected(config.error());
  const std::string autostart = fmt::format("{}/autostart/{}", *config, kAutostartName);
  if (unlink(autostart.c_str()) != 0 && errno != ENOENT) return failErrno("remove", autostart, errno);

  auto desktop = desktopFolder();
  if (!desktop) return std::unexpected(desktop.error());
  const std::string shortcut = shortcutPath(*desktop, role);
  if (unlink(shortcut.c_str()) != 0 && errno != ENOENT) return failErrno("remove", shortcut, errno);
  return {};
}

}  // namespace vexaro::desktop
