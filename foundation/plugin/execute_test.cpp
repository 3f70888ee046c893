// The process half of the plugin host: Execute, stop and Close with real
// plugin processes (tests/testplugin behind an "MZ" shell line).
#include "foundation/plugin/manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/plugin/testhelpers.h"

namespace vexaro::plugin {
namespace {

using namespace testing;
using testcontrolwire::Reply;

constexpr const char* kCrashed = "Plugin exited or returned an invalid response";

class ExecuteTest : public HostTest {
 protected:
  // The members of a reply's data object.
  static std::map<std::string, std::string> data(const Reply& r) {
    std::map<std::string, std::string> out;
    auto members = common::JsonObject(r.data);
    if (!members) return out;
    for (const auto& m : *members) {
      auto s = common::JsonString(m.raw);
      out[m.key] = s ? *s : std::string(m.raw);
    }
    return out;
  }
  int64_t pidOf(const std::string& id) {
    auto rec = find(id);
    return rec && rec->Running ? rec->PID : 0;
  }
  std::vector<std::string> executions() {
    std::vector<std::string> out;
    std::istringstream in(readFile(logFile()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(ExecuteTest, RequestLineAndProcessReuse) {
  install("echo", "1.0.0", {"echo"});
  EXPECT_FALSE(fs::exists(pluginDir("echo") + "/plugin.exe"));

  auto c = command("echo", "a<b>&c \xE2\x80\xA8 \xE2\x80\xA9");
  c.viewport_width = 800;
  Reply r = manager->Execute(common::Context(), "actor<1>", "session&2", c);
  ASSERT_TRUE(r.ok) << r.code << " " << r.error;
  EXPECT_EQ(r.id, c.id);
  auto d = data(r);
  EXPECT_EQ(d["line"], R"({"protocol":1,"actor":"actor\u003c1\u003e","session":"session\u00262","command":)" +
                           testcontrolwire::Encode(c) + "}");
  EXPECT_NE(d["line"].find(R"(a\u003cb\u003e\u0026c \u2028 \u2029)"), std::string::npos);

  // The executable was extracted with mode 0700; the process stays for the next command.
  EXPECT_EQ(modeOf(pluginDir("echo") + "/plugin.exe"), 0700u);
  int64_t pid = pidOf("echo");
  EXPECT_EQ(std::to_string(pid), d["pid"]);
  EXPECT_TRUE(alive(pid));
  Reply again = run(command("echo"));
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(data(again)["pid"], std::to_string(pid));
  // A request line larger than the pipe's buffer: what fits goes at once,
  // the rest follows while the plugin reads.
  std::string big(200000, 'x');
  Reply large = run(command("echo", big));
  ASSERT_TRUE(large.ok) << large.code << " " << large.error;
  EXPECT_EQ(data(large)["text"], big);
  EXPECT_EQ(data(large)["pid"], std::to_string(pid));
  // Nothing about the process reaches installed.json.
  EXPECT_EQ(readFile(pluginDir("echo") + "/installed.json").find("\"running\":true"), std::string::npos);
}

// Replies as the plugin gives them, and what each does to the process.
TEST_F(ExecuteTest, Replies) {
  install("echo", "1.0.0", {"echo", "wrongid", "log", "exit", "big", "crlf", "crash"});
  struct {
    const char* what;
    std::string op, text;
    bool ok;
    std::string code, error;  // of the reply
    bool stopped;             // the host stopped the process and recorded error
  } cases[] = {
      {"plain reply", "echo", "", true, "", "", false},
      {"reply ended by CR LF", "crlf", "", true, "", "", false},
      {"reply of exactly 3 MiB", "big", "3145728", true, "", "", false},
      {"reply one byte over 3 MiB", "big", "3145729", false, "plugin_crashed", kCrashed, true},
      {"reply with another id", "wrongid", "", false, "plugin_crashed", kCrashed, true},
      {"log line before the reply", "log", "", false, "plugin_crashed", kCrashed, true},
      {"exit without reply", "exit", "", false, "plugin_crashed", kCrashed, true},
      {"plugin's own plugin_crashed", "crash", "disk on fire", false, "plugin_crashed", "disk on fire", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run(command("echo")).ok) << c.what;  // a running process to start from
    int64_t pid = pidOf("echo");
    ASSERT_NE(pid, 0) << c.what;

    auto cmd = command(c.op, c.text);
    Reply r = run(cmd);
    EXPECT_EQ(r.id, cmd.id) << c.what;
    EXPECT_EQ(r.ok, c.ok) << c.what;
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
    if (c.op == "big" && c.ok) {
      std::string head = R"({"id":")" + cmd.id + R"(","ok":true,"data":)";
      EXPECT_EQ(head.size() + r.data.size() + 1, 3145728u) << c.what;  // the line without its "}"
    }

    auto rec = find("echo");
    if (c.stopped) {
      EXPECT_FALSE(rec->Running) << c.what;
      EXPECT_EQ(rec->Error, c.error) << c.what;
      EXPECT_TRUE(gone(pid)) << c.what;
    } else {
      EXPECT_EQ(rec->PID, pid) << c.what;
    }
    // Whatever happened, the next command works, on a new process after a stop.
    Reply next = run(command("echo"));
    ASSERT_TRUE(next.ok) << c.what << ": " << next.code << " " << next.error;
    if (c.stopped) {
      EXPECT_NE(data(next)["pid"], std::to_string(pid)) << c.what;
    }
  }
}

// A process that ended by itself between commands is noticed by the next one.
TEST_F(ExecuteTest, ProcessGoneBetweenCommands) {
  install("echo", "1.0.0", {"echo", "noeol"});
  ASSERT_TRUE(run(command("noeol")).ok);  // replies, then ends
  int64_t pid = pidOf("echo");
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(gone(pid));

  Reply r = run(command("echo"));
  EXPECT_EQ(r.code, "plugin_crashed");
  EXPECT_EQ(r.error, kCrashed);
  EXPECT_EQ(find("echo")->Error, kCrashed);
  EXPECT_FALSE(find("echo")->Running);
  Reply fresh = run(command("echo"));
  ASSERT_TRUE(fresh.ok);
  EXPECT_NE(data(fresh)["pid"], std::to_string(pid));
  // The error stays in memory until the next start-up load.
  EXPECT_EQ(find("echo")->Error, kCrashed);
  reopen();
  EXPECT_TRUE(find("echo")->Error.empty());

  // Once more on this thread, whose SIGPIPE stays blocked after the first write.
  ASSERT_TRUE(run(command("noeol")).ok);
  ASSERT_TRUE(gone(pidOf("echo")));
  EXPECT_EQ(run(command("echo")).code, "plugin_crashed");
}

TEST_F(ExecuteTest, TimeOutStopsTheProcess) {
  timing.reply = std::chrono::milliseconds(300);
  reopen();
  install("echo", "1.0.0", {"echo", "sleep"});
  ASSERT_TRUE(run(command("echo")).ok);
  int64_t pid = pidOf("echo");

  auto slow = command("sleep", "30000");
  Reply r = run(slow);
  EXPECT_EQ(r.id, slow.id);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, "plugin_timeout");
  EXPECT_EQ(r.error, "plugin response timed out; plugin stopped");
  EXPECT_TRUE(gone(pid));
  auto rec = find("echo");
  EXPECT_FALSE(rec->Running);
  EXPECT_EQ(rec->PID, 0);
  EXPECT_TRUE(rec->Error.empty());  // a time-out is not a crash
  // The command reached the plugin once and is never sent again.
  EXPECT_TRUE(run(command("echo")).ok);
  int sent = 0;
  for (const auto& line : executions()) sent += line.find(slow.id) != std::string::npos;
  EXPECT_EQ(sent, 1);
}

TEST_F(ExecuteTest, Cancellation) {
  install("echo", "1.0.0", {"echo", "sleep"});
  struct {
    const char* what;
    std::function<common::Context()> make;  // called just before Execute
    bool during;                            // ends while the plugin works
    std::string want;
  } cases[] = {
      {"cancelled before",
       [] {
         auto c = common::Context().WithCancel();
         c.Cancel();
         return c;
       },
       false, common::kCanceled},
      {"deadline passed before",
       [] { return common::Context().WithDeadline(common::Clock::now() - std::chrono::seconds(1)); }, false,
       common::kDeadlineExceeded},
      {"cancelled during the call",
       [] {
         auto c = common::Context().WithCancel();
         std::thread([c] {
           std::this_thread::sleep_for(std::chrono::milliseconds(300));
           c.Cancel();
         }).detach();
         return c;
       },
       true, common::kCanceled},
      {"deadline during the call",
       [] { return common::Context().WithTimeout(std::chrono::milliseconds(300)); }, true,
       common::kDeadlineExceeded},
  };
  for (const auto& c : cases) {
    manager->Close();
    int64_t pid = 0;
    if (c.during) {
      ASSERT_TRUE(run(command("echo")).ok);
      pid = pidOf("echo");
    }
    auto cmd = command("sleep", "30000");
    Reply r = run(cmd, c.make());
    EXPECT_EQ(r.id, cmd.id) << c.what;
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.code, "canceled") << c.what;
    EXPECT_EQ(r.error, c.want) << c.what;
    EXPECT_TRUE(r.data.empty()) << c.what;
    // No process either way: never started, or stopped.
    EXPECT_FALSE(find("echo")->Running) << c.what;
    EXPECT_TRUE(find("echo")->Error.empty()) << c.what;
    if (pid) {
      EXPECT_TRUE(gone(pid)) << c.what;
    }
  }
}

TEST_F(ExecuteTest, ChoosingThePlugin) {
  install("first", "1.0.0", {"shared", "only-first"});
  install("second", "1.0.0", {"shared", "disabled-op"});
  install("off", "1.0.0", {"disabled-op", "off-op"}, false);
  auto withPayload = [](std::string op, std::string plugin) {
    auto c = command(op);
    c.plugin = testcontrolwire::PluginCommand{plugin, op, ""};
    return c;
  };
  struct {
    const char* what;
    testcontrolwire::Command cmd;
    std::string code;    // empty: answered by plugin
    std::string plugin;  // the process that answered
  } cases[] = {
      {"two offer it", command("shared"), "ambiguous", ""},
      {"payload names the first", withPayload("shared", "first"), "", "first"},
      {"payload names the second", withPayload("shared", "second"), "", "second"},
      {"only one offers it", command("only-first"), "", "first"},
      {"listed by an enabled and a disabled one", command("disabled-op"), "", "second"},
      {"listed only by a disabled one", command("off-op"), "plugin_disabled", ""},
      {"nobody lists it", command("missing"), "plugin_disabled", ""},
      {"payload names one without the operation", withPayload("only-first", "second"), "plugin_disabled", ""},
      {"payload names an unknown plugin", withPayload("shared", "third"), "plugin_disabled", ""},
      {"operation differs in case", command("Shared"), "plugin_disabled", ""},
  };
  for (const auto& c : cases) {
    Reply r = run(c.cmd);
    EXPECT_EQ(r.id, c.cmd.id) << c.what;
    EXPECT_EQ(r.code, c.code) << c.what;
    if (!c.code.empty()) {
      EXPECT_FALSE(r.ok) << c.what;
      EXPECT_EQ(r.error, c.code == "ambiguous" ? "multiple enabled plugins provide this operation"
                                               : "Install and enable the required plugin locally")
          << c.what;
      continue;
    }
    ASSERT_TRUE(r.ok) << c.what;
    EXPECT_EQ(data(r)["pid"], std::to_string(pidOf(c.plugin))) << c.what;
  }
  EXPECT_FALSE(find("off")->Running);
}

TEST_F(ExecuteTest, CloseStopsEverythingAndExecuteStartsAgain) {
  manager->Close();  // nothing runs: nothing to do
  install("one", "1.0.0", {"a", "spawn"});
  install("two", "1.0.0", {"b"});
  ASSERT_TRUE(run(command("a")).ok);
  Reply spawned = run(command("spawn"));
  ASSERT_TRUE(spawned.ok);
  int64_t grandchild = std::stoll(data(spawned)["grandchild"]);
  ASSERT_TRUE(run(command("b")).ok);
  int64_t one = pidOf("one"), two = pidOf("two");
  ASSERT_TRUE(alive(grandchild));

  manager->Close();
  EXPECT_FALSE(find("one")->Running);
  EXPECT_FALSE(find("two")->Running);
  EXPECT_TRUE(gone(one));
  EXPECT_TRUE(gone(two));
  // The plugin's own child dies with it: the whole process group is killed.
  EXPECT_TRUE(gone(grandchild));

  Reply again = run(command("a"));
  ASSERT_TRUE(again.ok);
  EXPECT_NE(data(again)["pid"], std::to_string(one));
}

TEST_F(ExecuteTest, DisableAndRemoveStopTheProcess) {
  install("echo", "1.0.0", {"echo"});
  ASSERT_TRUE(run(command("echo")).ok);
  int64_t pid = pidOf("echo");
  ASSERT_TRUE(manager->Enable("echo", false).has_value());
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(run(command("echo")).code, "plugin_disabled");

  // Destroying the Manager ends its processes too.
  ASSERT_TRUE(manager->Enable("echo", true).has_value());
  ASSERT_TRUE(run(command("echo")).ok);
  pid = pidOf("echo");
  manager.reset();
  EXPECT_TRUE(gone(pid));
}

// The stored package is checked again before every process start.
TEST_F(ExecuteTest, IntegrityBeforeStart) {
  std::string original = install("echo", "1.0.0", {"echo"});
  install("other", "1.0.0", {"other-op"});

  // installed.json edited to offer one more operation: loads, but never starts.
  {
    std::string path = pluginDir("echo") + "/installed.json";
    std::string s = readFile(path);
    s.replace(s.find(R"("operations":["echo"])"), 21, R"("operations":["echo","extra"])");
    writeFile(path, s);
  }
  reopen();
  EXPECT_FALSE(find("echo")->Quarantined);
  for (const char* op : {"extra", "echo"}) {
    Reply r = run(command(op));
    EXPECT_EQ(r.code, "integrity") << op;
    EXPECT_EQ(r.error, "installed manifest changed") << op;
    EXPECT_FALSE(find("echo")->Running);
  }

  // package.zip replaced while the process runs: noticed at the next start.
  ASSERT_TRUE(run(command("other-op")).ok);
  std::string path = pluginDir("other") + "/package.zip";
  writeFile(path, packageOf(manifestFor("other", "1.0.0", {"other-op"}), pluginProgram() + "# changed\n"));
  EXPECT_TRUE(run(command("other-op")).ok);
  manager->Close();
  Reply r = run(command("other-op"));
  EXPECT_EQ(r.code, "integrity");
  EXPECT_EQ(r.error, "plugin package digest/size mismatch");
  EXPECT_FALSE(find("other")->Running);

  // At the next start-up it is quarantined and stays so until installed again.
  reopen();
  auto rec = find("other");
  EXPECT_TRUE(rec->Quarantined);
  EXPECT_EQ(rec->Error, "plugin package digest/size mismatch");
  EXPECT_EQ(manager->Enable("other", true).error().message(), "plugin is quarantined; reinstall the signed package");
  install("other", "1.0.0", {"other-op"});
  EXPECT_TRUE(run(command("other-op")).ok);
}

TEST_F(ExecuteTest, StartFailures) {
  install("echo", "1.0.0", {"echo"});
  // "plugin.exe" cannot be replaced: a folder with something in it stands there.
  fs::create_directories(pluginDir("echo") + "/plugin.exe/inside");
  Reply r = run(command("echo"));
  EXPECT_EQ(r.code, "plugin_start");
  EXPECT_NE(r.error.find("plugin.exe"), std::string::npos) << r.error;
  EXPECT_FALSE(find("echo")->Running);
  fs::remove_all(pluginDir("echo") + "/plugin.exe");
  EXPECT_TRUE(run(command("echo")).ok);
}

}  // namespace
}  // namespace vexaro::plugin
