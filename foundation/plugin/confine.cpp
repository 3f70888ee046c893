/*
 * Turns a plugin's declared permissions into a Grant, the kernel's features into the reported
 * confinement level, and the host's environment into the plugin's own. PluginEnvironment reads the
 * Grant that GrantOf made: userFiles lets the host's HOME and the proxy and certificate variables
 * through, and display lets the display variables through.
 */
#include "foundation/plugin/confine.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace vexaro::plugin {

namespace {

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool oneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Grant GrantOf(const std::vector<std::string>& permissions) {
  Grant g;
  for (const auto& p : permissions) {
    // Only this string sets userFiles; any other string, such as "system.read", adds nothing, and
    // a repeated permission changes nothing.
    if (p == "process.execute") g.userFiles = true;
    if (p == "desktop.capture" || p == "desktop.input") g.display = true;
  }
  return g;
}

Level LevelOf(const Kernel& kernel) {
  // Abstract-socket and signal scoping came last, with ABI 6; TCP rules with 4.
  if (kernel.landlock <= 0) return {"none", 0};
  // Both are needed for "full": {6, false} gives "partial", {0, true} gives "none", and the ABI
  // number is reported unchanged.
  if (kernel.landlock >= 6 && kernel.seccomp) return {"full", kernel.landlock};
  return {"partial", kernel.landlock};
}

std::vector<std::string> PluginEnvironment(const Confinement& c, const std::vector<std::string>& host) {
  std::vector<std::string> env;
  std::string home = c.dataDir;
  bool havePath = false;
  for (const auto& entry : host) {
    std::string_view name = nameOf(entry);
    // An entry with no '=' has its whole text as its name, so it is dropped here.
    if (name.size() == entry.size()) continue;
    bool keep = oneOf(name, {"PATH", "LANG", "LANGUAGE", "TZ", "USER", "LOGNAME"}) || name.starts_with("LC_");
    if (c.grant.userFiles) {
      keep = keep || oneOf(name, {"http_proxy", "https_proxy", "no_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                  "NO_PROXY", "ALL_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"});
      // Strips "HOME=". HOME is never in the keep lists, so this value only feeds the single HOME
      // appended below; with several host HOME entries, the last one wins.
      if (name == "HOME") home = entry.substr(5);
    }
    if (c.grant.display)
      keep = keep || oneOf(name, {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE"});
    if (!keep) continue;
    havePath = havePath || name == "PATH";
    env.push_back(entry);
  }
  if (!havePath) env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  env.push_back("HOME=" + home);
  env.push_back("TMPDIR=" + c.dataDir + "/tmp");
  env.push_back("VEXARO_PLUGIN_DATA=" + c.dataDir);
  return env;
}

}  // namespace vexaro::plugin
