// What a plugin process can reach, tried from inside one: the test plugin's
// probe runs under each kind of manifest on this machine's kernel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

#include "foundation/plugin/testhelpers.h"

namespace vexaro::plugin {
namespace {

using namespace testing;
using testcontrolwire::Reply;

// A descriptor closed on every way out.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};


// Each fixture target is something the probe tries to reach: base files in a state folder, a user
// home, a loopback TCP listener, an abstract UNIX socket and a process outside any plugin.
class ConfineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(state.path.empty());
    // Files of the base's own, as a running base has them.
    writeFile(state / "identity.key", std::string(64, 'k'));
    writeFile(state / "base-endpoint.json", R"({"url":"http://127.0.0.1:1","token":"t"})");
    writeFile(state / "config.json", R"({"enabled":false,"name":"pc","session":"","consented":0})");
    fs::create_directories(state / "journal");
    writeFile(state / "journal/0123456789abcdef0123456789abcdef.json", "{}");
    writeFile(home / "file.txt", "mine");

    // The address keeps port 0, so the kernel picks a free port; getsockname then reads it back
    // for the probe's tcp_connect.
    listener.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener.fd, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);

    // The pid in the name keeps it distinct between test processes running at the same time.
    abstractName = "vexaro-probe-" + std::to_string(::getpid());
    abstractSocket.fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    // The zero byte left at sun_path[0] by value initialisation puts the name in the abstract
    // namespace; the length counts that byte and the name, with no terminator.
    std::memcpy(u.sun_path + 1, abstractName.data(), abstractName.size());
    ASSERT_EQ(::bind(abstractSocket.fd, reinterpret_cast<sockaddr*>(&u),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size())),
              0);
    ASSERT_EQ(::listen(abstractSocket.fd, 16), 0);

    // The child only pauses, so it stays alive as a signal target outside every plugin's
    // processes; TearDown kills and reaps it.
    outsider = ::fork();
    if (outsider == 0) {
      while (true) ::pause();
    }
    ASSERT_GT(outsider, 0);
  }

  void TearDown() override {
    if (outsider > 0) {
      ::kill(outsider, SIGKILL);
      ::waitpid(outsider, nullptr, 0);
    }
  }

  std::unique_ptr<Manager> open(std::optional<Kernel> kernel) {
    auto m = Manager::NewManager(state / "plugins", Options{Timing{}, kernel});
    EXPECT_TRUE(m.has_value()) << m.error().message();
    // On failure this records a non-fatal error and returns nullptr, which is why each caller
    // asserts on the result.
    return m ? std::move(*m) : nullptr;
  }

  // Installs and enables the test plugin as id with these permissions.
  void install(Manager& m, const std::string& id, std::vector<std::string> permissions) {
    // The manifest declares both commands the test plugin answers, "probe" and "fds".
    Manifest manifest = manifestFor(id, "1.0.0", {"probe", "fds"});
    manifest.Permissions = std::move(permissions);
    std::string data = packageOf(manifest, pluginProgram());
    auto r = m.Install(signedPackage(data, id, "1.0.0"), data);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(m.Enable(id, true).has_value());
  }

  std::map<std::string, bool> probe(Manager& m, const std::string& id) {
    common::JsonWriter w;
    // The argument gives the probe its targets: the state folder, another plugin's installed.json,
    // home, /tmp, the TCP port, the abstract name and the outsider's pid.
    w.BeginObject().Key("state").String(state.path).Key("other").String(state / "plugins/other/installed.json");
    w.Key("home").String(home.path).Key("tmp").String("/tmp").Key("port").Int(port);
    w.Key("abstract").String(abstractName).Key("pid").Int(outsider).EndObject();
    auto c = command("probe", w.str());
    c.plugin = testcontrolwire::PluginCommand{id, "probe", ""};
    Reply r = m.Execute(common::Context(), "tester", "session-1", c);
    EXPECT_TRUE(r.ok) << r.code << " " << r.error;
    std::map<std::string, bool> out;
    auto members = common::JsonObject(r.data);
    if (!members) return out;
    // A member counts as allowed only when its raw JSON is exactly true; reply data that is not an
    // object yields an empty map, which then fails the comparison.
    for (const auto& member : *members) out[member.key] = member.raw == "true";
    return out;
  }

  // Every file under the state folder but the plugins' own running copies
  // and private folders, with its bytes.
  std::map<std::string, std::string> baseFiles() {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(state.path)) {
      std::string rel = fs::relative(e.path(), state.path).string();
      // Plugins may write their own data folders, and their running copies are skipped, so only
      // the base's files are compared; any path containing "/data" is left out.
      if (rel.find("/data") != std::string::npos || rel.ends_with("plugin.exe")) continue;
      out[rel] = e.is_regular_file() ? readFile(e.path()) : "<folder>";
    }
    return out;
  }

  // The base's state folder lies outside /tmp here, so that /tmp is one of
  // the user's folders like any other.
  TempDir state{"/var/tmp"};
  TempDir home;
  Socket listener, abstractSocket;
  int port = 0;
  std::string abstractName;
  pid_t outsider = -1;
};

// One table: each access against each kind of manifest, as the kernel of
// this machine can hold it.
TEST_F(ConfineTest, EachPermissionReachesWhatItGrantsAndNoMore) {
  // The expectations are derived from the probed kernel, so the same table holds on kernels with
  // and without Landlock or seccomp.
  const Kernel kernel = Kernel::Probe();
  ::setenv("DISPLAY", ":0", 1);  // passed on to plugins with a desktop permission only
  auto m = open(std::nullopt);
  ASSERT_TRUE(m);
  // This installs the plugin whose installed.json the probe's "other" path points to, for
  // read_other_plugin.
  install(*m, "other", {"system.read"});

  struct Row {
    std::string id;
    std::vector<std::string> permissions;
  };
  const Row rows[] = {
      {"floor", {"system.read"}},
      {"files", {"process.execute"}},
      {"capture", {"desktop.capture"}},
      {"everything", {"system.read", "desktop.input", "process.execute"}},
  };
  // Without Landlock, no file rule holds, so every file access in the table is expected to
  // succeed.
  const bool files = kernel.landlock > 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    install(*m, row.id, row.permissions);
    Grant g = GrantOf(row.permissions);
    const auto before = baseFiles();
    auto got = probe(*m, row.id);

    // access -> allowed, on this kernel
    const std::map<std::string, bool> want = {
        {"read_identity", !files},
        {"read_endpoint", !files},
        {"list_state", !files},
        {"write_state", !files},
        {"read_other_plugin", !files},
        {"rewrite_package", !files},
        {"write_private", true},
        {"read_os_release", true},
        {"read_uptime", true},
        {"run_shell", true},
        {"read_home", g.userFiles || !files},
        {"write_home", g.userFiles || !files},
        {"write_tmp", g.userFiles || !files},
        {"tcp_connect", g.userFiles || !(kernel.seccomp || kernel.landlock >= 4)},
        {"abstract_unix", g.display || !(kernel.seccomp || kernel.landlock >= 6)},
        {"kill_outside", kernel.landlock < 6},
        {"display", g.display},
        {"no_new_privs", true},
        {"no_capabilities", true},
    };
    // Example: on Landlock 3 with seccomp, the "floor" row expects tcp_connect false, because
    // seccomp refuses IP sockets, and kill_outside true, because signal scoping needs ABI 6.
    EXPECT_EQ(got, want);
    // This holds even on kernels where write_state succeeds, since the snapshot is compared after
    // the probe ends.
    EXPECT_EQ(baseFiles(), before) << "the base's files changed";
  }
  ::unsetenv("DISPLAY");
}

TEST_F(ConfineTest, OnlyStandardDescriptorsReachThePlugin) {
  // Descriptors the host holds without close-on-exec, as a careless library
  // might leave them: none reaches the plugin.
  int pipes[2];
  ASSERT_EQ(::pipe(pipes), 0);
  // pipe() sets no close-on-exec, and these wrappers close both ends when the test ends.
  Socket in{pipes[0]}, out{pipes[1]};
  auto m = open(std::nullopt);
  ASSERT_TRUE(m);
  install(*m, "fds", {"process.execute"});
  auto c = command("fds");
  Reply r = m->Execute(common::Context(), "tester", "session-1", c);
  ASSERT_TRUE(r.ok) << r.code << " " << r.error;
  // Only 0, 1 and 2 may be listed; any extra number means a host descriptor leaked across exec.
  EXPECT_EQ(r.data, R"({"fds":[0,1,2]})");
}

TEST_F(ConfineTest, WithoutLandlockThePluginStillRunsUnconfined) {
  // Kernel{} means Landlock 0 and no seccomp, so the level is "none", yet the plugin must still
  // install and run.
  auto m = open(Kernel{});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ConfinementLevel().level, "none");
  install(*m, "floor", {"system.read"});
  auto got = probe(*m, "floor");
  EXPECT_TRUE(got["write_private"]);
  EXPECT_TRUE(got["read_identity"]) << "nothing holds the files without Landlock";
}

// Landlock 0 gives "none" whatever seccomp says; ABI 6 without seccomp is "partial", and the ABI
// number passes through unchanged in every case.
TEST(ConfinementLevel, FromKernelFeatures) {
  struct {
    Kernel kernel;
    std::string level;
  } cases[] = {
      {{0, true}, "none"},       {{0, false}, "none"},   {{3, true}, "partial"},
      {{5, true}, "partial"},    {{6, false}, "partial"}, {{6, true}, "full"},
      {{7, true}, "full"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LevelOf(c.kernel).level, c.level) << c.kernel.landlock << " " << c.kernel.seccomp;
    EXPECT_EQ(LevelOf(c.kernel).landlock, c.kernel.landlock);
  }
}

TEST(PluginEnvironment, OnlyWhatThePermissionsNeed) {
  // VEXARO_SECRET, LD_PRELOAD and DBUS_SESSION_BUS_ADDRESS appear in none of the expected sets
  // below, so each grant must drop them.
  const std::vector<std::string> host = {
      "PATH=/usr/bin:/bin", "HOME=/home/u", "LANG=zh_CN.UTF-8", "LC_TIME=C", "DISPLAY=:0",
      "XAUTHORITY=/home/u/.Xauthority", "https_proxy=http://proxy:3128", "SSL_CERT_FILE=/etc/ca.pem",
      "VEXARO_SECRET=x", "LD_PRELOAD=/tmp/evil.so", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1/bus",
  };
  auto envOf = [&](std::vector<std::string> permissions) {
    // A zero Kernel is enough here, since only the grant and dataDir shape the environment.
    Confinement c{Kernel{}, GrantOf(permissions), "/s", "/s/plugins/p", "/s/plugins/p/data"};
    auto env = PluginEnvironment(c, host);
    return std::set<std::string>(env.begin(), env.end());
  };
  // PATH and the locale come from the host; the last three are appended, with HOME being the
  // private folder under the floor.
  const std::set<std::string> floor = {
      "PATH=/usr/bin:/bin", "LANG=zh_CN.UTF-8", "LC_TIME=C", "HOME=/s/plugins/p/data",
      "TMPDIR=/s/plugins/p/data/tmp", "VEXARO_PLUGIN_DATA=/s/plugins/p/data",
  };
  EXPECT_EQ(envOf({"system.read"}), floor);

  auto files = floor;
  // With "process.execute", the host's HOME replaces the private one, and the proxy and
  // certificate variables pass.
  files.erase("HOME=/s/plugins/p/data");
  files.insert({"HOME=/home/u", "https_proxy=http://proxy:3128", "SSL_CERT_FILE=/etc/ca.pem"});
  EXPECT_EQ(envOf({"process.execute"}), files);

  auto display = floor;
  // The host sets no XDG variables, so only DISPLAY and XAUTHORITY appear; "system.read" beside
  // "desktop.input" adds nothing.
  display.insert({"DISPLAY=:0", "XAUTHORITY=/home/u/.Xauthority"});
  EXPECT_EQ(envOf({"desktop.capture"}), display);
  EXPECT_EQ(envOf({"desktop.input", "system.read"}), display);
}

}  // namespace
}  // namespace vexaro::plugin
