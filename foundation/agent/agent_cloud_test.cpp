// The agent against the development control centre over real TLS on
// loopback: signed reports, jobs, results, refusals, revocation, redirects
// and consent changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/common/files.h"
#include "core/common/json.h"
#include "core/modules/buildinfo/buildinfo.h"
#include "core/modules/configfile/testing.h"
#include "core/modules/testcontrolwire/wire.h"
#include "foundation/agent/agent.h"
#include "foundation/agent/agent_impl.h"
#include "foundation/agent/cloudtest.h"
#include "foundation/agent/testutil.h"

namespace vexaro::agent {
namespace {

using namespace std::chrono_literals;
using common::Context;
using testing::eventually;
using testing::installEcho;
using testing::putFile;
using testing::slurp;
using testing::TempDir;
using ::testing::HasSubstr;
namespace wire = testcontrolwire;
namespace fs = std::filesystem;

// Each test gets a development control centre over TLS and one agent under dir_/state; the loop
// runs on runner_ until stop_ is cancelled.
class CloudTest : public ::testing::Test {
 protected:
  // Waits of the loop shortened to a few milliseconds; the state and error
  // shown at each pause after a session are kept in pauses_.
  Options quickWaits() {
    Options o;
    o.onWait = [this](const Context& ctx, std::chrono::milliseconds d) {
      // Only the pause after a session is recorded, so each entry of pauses_ shows how one session
      // ended.
      if (d == kPause) {
        Status s = agent_->Snapshot();
        std::lock_guard g(hookMu_);
        pauses_.emplace_back(s.state, s.error);
      }
      // Waits last at most 5 ms, but still end early when ctx does.
      ctx.Sleep(std::min<std::chrono::milliseconds>(d, 5ms));
    };
    return o;
  }
  std::vector<std::pair<std::string, std::string>> pauses() {
    std::lock_guard g(hookMu_);
    return pauses_;
  }

  void SetUp() override {
    cloud_ = testing::startCloud(dir_ / "cloud");
    ASSERT_TRUE(cloud_);
  }
  void TearDown() override {
    // The loop is stopped and joined before the agent goes, because the wait hook reads agent_;
    // the agent goes before the cloud it talks to.
    stop_.Cancel();
    if (runner_.joinable()) runner_.join();
    agent_.reset();
    if (cloud_) cloud_->Stop();
  }

  Agent& makeAgent() { return makeAgent(quickWaits()); }
  Agent& makeAgent(Options options) {
    auto a = Agent::New(dir_ / "state", cloud_->URL(), std::move(options));
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
    agent_ = std::move(*a);
    return *agent_;
  }
  void run() {
    runner_ = std::jthread([this] { agent_->Run(stop_); });
  }
  Status status() { return agent_->Snapshot(); }
  // The error defaults to empty, so stateIs("off") also requires that no error is shown.
  bool stateIs(std::string_view state, std::string_view error = {}) {
    Status s = status();
    return s.state == state && s.error == error;
  }
  std::optional<devcloud::Report> waitReport(uint64_t since, const std::function<bool(const devcloud::Report&)>& pred) {
    return cloud_->WaitReport(since, pred, 30s);
  }
  uint64_t lastSeq() {
    // Gives 0 when the cloud has no reports yet; it serves as the since mark for waitReport.
    auto all = cloud_->Reports();
    return all.empty() ? 0 : all.back().seq;
  }
  std::vector<devcloud::Report> reportsOfJob(const std::string& id) {
    std::vector<devcloud::Report> out;
    for (auto& r : cloud_->Reports())
      if (r.report.job == id) out.push_back(r);
    return out;
  }
  // Queues a job for this agent's peer, letting tweak change the request first. On failure it
  // records a test failure and returns an empty job.
  wire::Job queue(wire::Command command, std::function<void(devcloud::JobRequest&)> tweak = {}) {
    devcloud::JobRequest req;
    req.peer = agent_->Peer();
    req.command = std::move(command);
    if (tweak) tweak(req);
    auto job = cloud_->Queue(std::move(req));
    EXPECT_TRUE(job.has_value()) << (job ? "" : job.error().message());
    return job ? *job : wire::Job{};
  }
  std::vector<std::string> journalNames() {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code form leaves the list empty when the journal folder is absent.
    for (const auto& e : fs::directory_iterator(dir_ / "state/journal", ec))
      names.push_back(e.path().filename().string());
    return names;
  }

  std::mutex hookMu_;
  std::vector<std::pair<std::string, std::string>> pauses_;  // guarded by hookMu_
  // Counted by the hook of the first test.
  int waits_ = 0;                                            // guarded by hookMu_
  TempDir dir_;
  std::unique_ptr<devcloud::Server> cloud_;
  std::unique_ptr<Agent> agent_;
  Context stop_;
  std::jthread runner_;
};

wire::Command command(std::string op) {
  wire::Command c;
  c.op = std::move(op);
  return c;
}

// A plugin.call addressed to the echo plugin, carrying the op and data the plugin receives.
wire::Command pluginCall(std::string op, std::string data) {
  wire::Command c = command("plugin.call");
  c.plugin = wire::PluginCommand{"echo", std::move(op), std::move(data)};
  return c;
}

TEST_F(CloudTest, SwitchingOnPollsAtOnceAndConnects) {
  // Waits end only through the loop's token or the wake-up signal.
  Options o;
  // Blocking until ctx ends means a wait returns only on stop or on the changed signal, never on a
  // timer.
  o.onWait = [this](const Context& ctx, std::chrono::milliseconds) {
    {
      std::lock_guard g(hookMu_);
      ++waits_;
    }
    ctx.Wait();
  };
  Agent& a = makeAgent(std::move(o));
  run();
  // A single wait means the loop reached its off recheck without sending anything.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(hookMu_);
    return waits_ == 1;
  }));
  EXPECT_TRUE(stateIs("off"));
  EXPECT_TRUE(cloud_->Reports().empty());

  // Configure notifies the signal, so the recheck ends and the first request is the poll. No
  // disable report comes first, since the previous config was off.
  ASSERT_TRUE(a.Configure(true, " lab pc ").has_value());
  Config cfg = status().config;
  auto poll = waitReport(0, [](const devcloud::Report& r) { return r.report.action == "poll"; });
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->seq, 1u) << "the first request is the poll";
  EXPECT_EQ(poll->peer, a.Peer());
  const wire::Agent& r = poll->report;
  // No plugin is enabled, so no computer control is claimed.
  EXPECT_FALSE(r.computer_control);
  EXPECT_FALSE(r.auto_test);
  EXPECT_EQ(r.consent, "portal-v1");
  EXPECT_EQ(r.session, cfg.session);
  EXPECT_EQ(r.consented, cfg.consented);
  EXPECT_EQ(r.expires, 0);
  // The leading and trailing spaces were trimmed away.
  EXPECT_EQ(r.name, "lab pc");
  EXPECT_EQ(r.os, "windows / base");
  EXPECT_EQ(r.version, buildinfo::Version());
  EXPECT_TRUE(r.job.empty());
  EXPECT_FALSE(r.reply);
  EXPECT_TRUE(eventually([&] { return stateIs("connected"); }));
}

TEST_F(CloudTest, PluginJobsRunOnceAndAreReportedUnderTheirId) {
  Agent& a = makeAgent();
  std::string log = dir_ / "plugin.log";
  installEcho(a, log);
  // Enabling the plugin before switching on puts computer_control into every report.
  ASSERT_TRUE(a.SetPlugin("echo", true).has_value());
  ASSERT_TRUE(a.Configure(true, "pc").has_value());
  Config cfg = status().config;
  run();
  ASSERT_TRUE(cloud_->WaitAgent(a.Peer(), 30s));

  // plugin.list is answered by the agent without starting the plugin.
  wire::Job list = queue(command("plugin.list"));
  auto listed = cloud_->WaitDone(list.id, 30s);
  ASSERT_TRUE(listed && listed->reply);
  EXPECT_EQ(listed->reply->id, list.id);
  EXPECT_TRUE(listed->reply->ok);
  EXPECT_THAT(listed->reply->data, HasSubstr(R"("id":"echo")"));
  EXPECT_THAT(listed->reply->data, HasSubstr(R"("enabled":true)"));

  wire::Job call = queue(pluginCall("echo", R"({"a":1})"));
  auto called = cloud_->WaitDone(call.id, 30s);
  ASSERT_TRUE(called && called->reply);
  const wire::Reply& reply = *called->reply;
  EXPECT_EQ(reply.id, call.id);
  EXPECT_TRUE(reply.ok) << reply.error;
  std::string op, text, line;
  const common::JsonField fields[] = {common::FieldString("op", op), common::FieldString("text", text),
                                      common::FieldString("line", line)};
  ASSERT_TRUE(common::JsonDecodeObject(reply.data, fields).has_value()) << reply.data;
  EXPECT_EQ(op, "echo");
  EXPECT_EQ(text, R"({"a":1})");
  // The plugin sees the actor as portal:<session>:operator, together with the agent's consent
  // session.
  EXPECT_THAT(line, HasSubstr(R"("actor":"portal:)" + cfg.session + R"(:operator")"));
  EXPECT_THAT(line, HasSubstr(R"("session":")" + cfg.session + "\""));
  EXPECT_THAT(line, HasSubstr(R"("plugin":{"id":"echo","op":"echo","data":{"a":1}})"));

  // Delivered again while it runs: it runs once and is reported once. The
  // status shows the call meanwhile (its plugin list waits for the call).
  wire::Job slow = queue(pluginCall("sleep", "1000"));
  // This waits until the plugin has logged the slow job, so the duplicate is queued while the job
  // runs.
  ASSERT_TRUE(eventually([&] { return slurp(log).value_or("").find(slow.id) != std::string::npos; }));
  // The duplicate uses the same id and command as the running job.
  queue(slow.command, [&](devcloud::JobRequest& r) { r.id = slow.id; });
  Status during = status();
  EXPECT_EQ(during.operation, "plugin.call");
  EXPECT_EQ(during.state, "connected");
  // The slow call is done, so a later job shows whether the duplicate was run.
  ASSERT_TRUE(cloud_->WaitDone(slow.id, 30s));
  wire::Job after = queue(command("plugin.list"));
  ASSERT_TRUE(waitReport(0, [&](const devcloud::Report& r) { return r.report.job == after.id; }));

  // Each of the four jobs is reported once, as a result under the consent session and with
  // computer control.
  for (const auto& id : {list.id, call.id, slow.id, after.id}) {
    auto reports = reportsOfJob(id);
    ASSERT_EQ(reports.size(), 1u) << id;
    EXPECT_EQ(reports[0].report.action, "result");
    EXPECT_EQ(reports[0].status, 200);
    EXPECT_TRUE(reports[0].report.computer_control);
    EXPECT_EQ(reports[0].report.session, cfg.session);
  }
  std::string plugged = slurp(log).value_or("");
  // The two plugin lines are the echo call and the slow call; plugin.list writes none, and the
  // duplicate never ran.
  EXPECT_EQ(std::count(plugged.begin(), plugged.end(), '\n'), 2) << plugged;
  // Reported entries leave the journal.
  EXPECT_TRUE(eventually([&] { return journalNames().empty(); }));

  Status s = status();
  // The duplicate adds no event.
  ASSERT_EQ(s.events.size(), 4u);
  EXPECT_EQ(s.events[0].op, "plugin.list");
  EXPECT_EQ(s.events[0].id, list.id);
  EXPECT_EQ(s.events[1].op, "plugin.call");
  EXPECT_EQ(s.events[1].id, call.id);
  EXPECT_TRUE(s.events[1].ok);
  EXPECT_EQ(s.events[2].id, slow.id);

  // The plugin process lives until the loop ends.
  ASSERT_EQ(s.plugins.size(), 1u);
  EXPECT_TRUE(s.plugins[0].Running);
  stop_.Cancel();
  runner_.join();
  // Closed once Run has returned.
  EXPECT_FALSE(a.Plugins().List()[0].Running);
}

TEST(AgentSetPlugin, EveryAcceptedChangeStartsAConsentSession) {
  TempDir dir;
  // The unreachable port is never contacted, because Run is not started.
  auto made = Agent::New(dir / "state", "https://127.0.0.1:1");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  Agent& a = **made;
  installEcho(a, dir / "plugin.log");
  Config before = a.Snapshot().config;

  // Repeating the same setting still starts a new consent session each time.
  for (bool enabled : {true, true, false, false}) {
    ASSERT_TRUE(a.SetPlugin("echo", enabled).has_value());
    Status s = a.Snapshot();
    EXPECT_NE(s.config.session, before.session);
    EXPECT_TRUE(wire::IsHexID(s.config.session));
    EXPECT_GT(s.config.consented, before.consented);
    EXPECT_EQ(s.config.enabled, before.enabled);
    EXPECT_EQ(s.config.name, before.name);
    // Without Run, the state stays off.
    EXPECT_EQ(s.state, "off");
    ASSERT_EQ(s.plugins.size(), 1u);
    EXPECT_EQ(s.plugins[0].Enabled, enabled);
    EXPECT_THAT(slurp(dir / "state/config.json").value_or(""), HasSubstr(s.config.session));
    before = s.config;
  }

  // A consent that cannot be saved leaves the plugin disabled.
  fs::remove(dir / "state/config.json");
  // A folder in place of config.json makes the rename itself fail, not just the flush after it, so
  // SetPlugin rolls the plugin back.
  fs::create_directory(dir / "state/config.json");
  auto r = a.SetPlugin("echo", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "rename onto " + dir / "state/config.json" + ": Is a directory");
  // Neither the consent nor the plugin changed in memory.
  EXPECT_EQ(a.Snapshot().config, before);
  EXPECT_FALSE(a.Plugins().List()[0].Enabled);
}

// A folder flush that fails after the rename leaves the new record on disk,
// the plugin's or the consent: the agent takes the change as a whole, so that
// what it holds is what the next start loads, and still reports the error.
TEST(AgentSetPlugin, FailedFolderFlushKeepsMemoryWithTheDisk) {
  // The plugin's record lives under plugins/echo; the consent lives in the state folder itself.
  struct {
    const char* record;
    std::string folder;  // within the state folder
  } cases[] = {
      {"installed.json", "/plugins/echo"},
      {"config.json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    TempDir dir;
    std::string state = dir / "state";
    auto made = Agent::New(state, "https://127.0.0.1:1");
    ASSERT_TRUE(made.has_value()) << made.error().message();
    Agent& a = **made;
    installEcho(a, dir / "plugin.log");
    Config before = a.Snapshot().config;
    Context session;
    // A session context put in place checks that SetPlugin cancels the running session even when
    // its write reports an error.
    internals(a).cancel = session;
    common::Result<> r;
    configfile::testing::WithFolderFlushFailing(state + c.folder, [&] { r = a.SetPlugin("echo", true); });
    internals(a).cancel.reset();
    ASSERT_FALSE(r.has_value());
    // The error names the folder whose flush the case makes fail.
    EXPECT_EQ(r.error().message(), "flush " + state + c.folder + ": Permission denied");
    Status s = a.Snapshot();
    EXPECT_NE(s.config.session, before.session) << "a plugin change starts a consent session";
    EXPECT_GT(s.config.consented, before.consented);
    ASSERT_EQ(s.plugins.size(), 1u);
    EXPECT_TRUE(s.plugins[0].Enabled);
    EXPECT_TRUE(session.Done());

    // The first agent is destroyed before a second one loads the same state, which must match what
    // the first held.
    made->reset();
    auto again = Agent::New(state, "https://127.0.0.1:1");
    ASSERT_TRUE(again.has_value()) << again.error().message();
    Status next = (*again)->Snapshot();
    EXPECT_EQ(next.config, s.config);
    ASSERT_EQ(next.plugins.size(), 1u);
    EXPECT_TRUE(next.plugins[0].Enabled);
  }
}

TEST(AgentConfigure, SwitchingOffStopsThePluginProcesses) {
  TempDir dir;
  auto made = Agent::New(dir / "state", "https://127.0.0.1:1");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  Agent& a = **made;
  installEcho(a, dir / "plugin.log");
  ASSERT_TRUE(a.SetPlugin("echo", true).has_value());
  ASSERT_TRUE(a.Configure(true, "pc").has_value());
  wire::Command c = pluginCall("echo", "1");
  c.id = wire::NewID();
  c.op = "echo";
  // One echo call run directly on the host starts the plugin process.
  ASSERT_TRUE(a.Plugins().Execute(Context(), "test", "s", c).ok);
  ASSERT_TRUE(a.Plugins().List()[0].Running);

  ASSERT_TRUE(a.Configure(true, "renamed").has_value());
  EXPECT_TRUE(a.Plugins().List()[0].Running) << "staying on keeps them";
  ASSERT_TRUE(a.Configure(false, "renamed").has_value());
  EXPECT_FALSE(a.Plugins().List()[0].Running);
}

// A consent change while a plugin call runs cancels the call. Its
// cancellation reply is journaled like any other; the next session, under the
// new consent, drops the entry unreported. The job runs once.
TEST_F(CloudTest, ConsentChangedDuringAPluginCallDropsItsReplyUnreported) {
  // Each change leaves and re-enters a consent, giving a new session while the loop is inside the
  // plugin call.
  struct {
    const char* name;
    std::function<void(Agent&)> change;
  } cases[] = {
      {"Configure",
       [](Agent& a) {
         ASSERT_TRUE(a.Configure(false, "pc").has_value());
         ASSERT_TRUE(a.Configure(true, "pc").has_value());
       }},
      {"SetPlugin",
       [](Agent& a) {
         ASSERT_TRUE(a.SetPlugin("echo", false).has_value());
         ASSERT_TRUE(a.SetPlugin("echo", true).has_value());
       }},
  };
  // The call's journal entry as each pause after a session finds it.
  std::mutex mu;
  std::string watched;              // guarded by mu
  std::vector<std::string> atPause;  // guarded by mu
  Options o = quickWaits();
  // Wraps the quick waits: at each pause it first reads the watched journal entry.
  o.onWait = [&, quick = o.onWait](const Context& ctx, std::chrono::milliseconds d) {
    if (d == kPause) {
      std::lock_guard g(mu);
      if (auto entry = slurp(watched)) atPause.push_back(*entry);
    }
    quick(ctx, d);
  };
  Agent& a = makeAgent(std::move(o));
  std::string log = dir_ / "plugin.log";
  installEcho(a, log);
  ASSERT_TRUE(a.SetPlugin("echo", true).has_value());
  ASSERT_TRUE(a.Configure(true, "pc").has_value());
  run();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config before = status().config;
    // Waits for a report under the current consent, so the job is delivered to that session.
    ASSERT_TRUE(waitReport(0, [&](const devcloud::Report& r) { return r.report.session == before.session; }));
    // A 60 s call, long enough to be cut short by the change.
    wire::Job job = queue(pluginCall("sleep", "60000"));
    {
      std::lock_guard g(mu);
      watched = dir_ / ("state/journal/" + job.id + ".json");
      atPause.clear();
    }
    ASSERT_TRUE(eventually([&] { return slurp(log).value_or("").find(job.id) != std::string::npos; }));
    // Only reports after this mark count as coming after the change.
    uint64_t mark = lastSeq();
    c.change(a);
    Config after = status().config;
    ASSERT_NE(after.session, before.session);

    auto poll = waitReport(mark, [&](const devcloud::Report& r) {
      return r.report.action == "poll" && r.report.session == after.session;
    });
    ASSERT_TRUE(poll);
    {
      std::lock_guard g(mu);
      // The first pause follows the cancelled session, when the entry holds the cancellation
      // reply.
      ASSERT_FALSE(atPause.empty());
      auto journaled = ParseJournal(atPause.front());
      ASSERT_TRUE(journaled.has_value()) << atPause.front();
      ASSERT_TRUE(journaled->reply) << atPause.front();
      EXPECT_EQ(journaled->reply->id, job.id);
      EXPECT_EQ(journaled->reply->code, "canceled");
      EXPECT_EQ(journaled->reply->error, "context canceled");
    }
    // The next session, under the new consent, removed the entry of the old one without reporting
    // it.
    EXPECT_FALSE(fs::exists(dir_ / ("state/journal/" + job.id + ".json")));
    EXPECT_TRUE(reportsOfJob(job.id).empty());
    // The control centre never got a result, so the job stays delivered.
    EXPECT_EQ(cloud_->FindJob(job.id)->status, "delivered");
    std::string ran = slurp(log).value_or("");
    // Each case adds one plugin line: 1 after the first case, 2 after the second.
    EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), &c - cases + 1) << ran;
  }
  // The hook reads this test's locals: the loop ends before they go.
  stop_.Cancel();
  runner_.join();
}

// The reply of a call that ran cannot be journaled: the entry keeps its
// accepted stage, and the next session reports it as uncertain. The loop runs
// on a thread that the journal folder's permission bits bind; the folder turns
// read-only while the plugin works, and the plugin is then killed, so that the
// host's reply arrives only after that.
TEST_F(CloudTest, ReplyThatCannotBeJournaledIsReportedUncertain) {
  Agent& a = makeAgent();
  std::string log = dir_ / "plugin.log";
  installEcho(a, log);
  ASSERT_TRUE(a.SetPlugin("echo", true).has_value());
  ASSERT_TRUE(a.Configure(true, "pc").has_value());
  // The folder exists up front so its mode can be changed below.
  ASSERT_TRUE(common::MakeFolders(dir_ / "state/journal", 0700).has_value());
  runner_ = std::jthread([this] {
    configfile::testing::GiveUpOverride();
    agent_->Run(stop_);
  });
  ASSERT_TRUE(cloud_->WaitAgent(a.Peer(), 30s));

  wire::Job job = queue(pluginCall("sleep", "60000"));
  std::string path = dir_ / ("state/journal/" + job.id + ".json");
  pid_t plugin = -1;
  ASSERT_TRUE(eventually([&] {
    std::istringstream lines(slurp(log).value_or(""));
    for (std::string line; std::getline(lines, line);)
      if (line.ends_with(" " + job.id)) plugin = static_cast<pid_t>(std::stol(line));
    return plugin > 0;
  }));
  {
    size_t before = pauses().size();
    // The folder is read-only for this block only; writes work again after the closing brace.
    configfile::testing::FolderMode readOnly(dir_ / "state/journal", configfile::testing::kWriteFails);
    // Killing the plugin makes the host reply, and saving that reply fails on the read-only
    // folder.
    ASSERT_EQ(::kill(plugin, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return pauses().size() > before; }));
    auto failed = pauses()[before];
    EXPECT_EQ(failed.first, "execution_error");
    // The reply's write fails while creating its temporary file.
    EXPECT_THAT(failed.second, ::testing::StartsWith("create a temporary file in " + dir_ / "state/journal" + ": "));
    auto kept = ParseJournal(slurp(path).value_or(""));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->job.id, job.id);
    EXPECT_FALSE(kept->reply) << "the entry keeps its accepted stage";
    Status s = status();
    ASSERT_FALSE(s.events.empty());
    // The event was recorded before the failed write, carrying the crash code.
    EXPECT_EQ(s.events.back().id, job.id);
    EXPECT_EQ(s.events.back().code, "plugin_crashed");
  }

  // Once the folder is writable again, the next session reports the entry as uncertain.
  auto done = cloud_->WaitDone(job.id, 30s);
  ASSERT_TRUE(done && done->reply);
  EXPECT_EQ(wire::Encode(*done->reply),
            R"({"id":")" + job.id + R"(","ok":false,"code":"uncertain","error":")" + kUncertainError + "\"}");
  EXPECT_TRUE(eventually([&] { return !fs::exists(path); }));
  EXPECT_EQ(reportsOfJob(job.id).size(), 1u);
  std::string ran = slurp(log).value_or("");
  // The job ran once.
  EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), 1) << ran;
}

TEST_F(CloudTest, RefusedJobsAreNotReported) {
  Agent& a = makeAgent();
  ASSERT_TRUE(a.Configure(true, "pc").has_value());
  run();
  ASSERT_TRUE(cloud_->WaitAgent(a.Peer(), 30s));

  // Each case breaks one identity or consent check in execute, or uses an op that wire::Validate
  // refuses; every one ends the session before anything is journaled.
  struct Case {
    std::string name;
    wire::Command command;
    std::function<void(devcloud::JobRequest&)> tweak;
    std::string error;
  } cases[] = {
      {"other consent session", command("plugin.list"),
       [](devcloud::JobRequest& r) { r.session = wire::NewID(); }, "job identity or consent mismatch"},
      {"expired", command("plugin.list"), [](devcloud::JobRequest& r) { r.expires = nowMillis() - 1000; },
       "job identity or consent mismatch"},
      {"expires INT64_MIN", command("plugin.list"), [](devcloud::JobRequest& r) { r.expires = INT64_MIN; },
       "job identity or consent mismatch"},
      {"empty actor", command("plugin.list"), [](devcloud::JobRequest& r) { r.actor = ""; },
       "job identity or consent mismatch"},
      {"command id differs", command("plugin.list"),
       [](devcloud::JobRequest& r) {
         // The job id and the command id differ.
         r.id = wire::NewID();
         r.command.id = wire::NewID();
       },
       "job identity or consent mismatch"},
      {"addressed to another peer", command("plugin.list"),
       [](devcloud::JobRequest& r) { r.jobPeer = "12D3KooWsomebodyElse"; }, "job identity or consent mismatch"},
      {"refused by validation", command("teleport"), {}, "unsupported test operation"},
  };
  std::vector<std::string> refused;
  for (const auto& c : cases) {
    size_t before = pauses().size();
    wire::Job job = queue(c.command, c.tweak);
    refused.push_back(job.id);
    // Each refusal ends a session, and the pause after it shows the error.
    ASSERT_TRUE(eventually([&] { return pauses().size() > before; })) << c.name;
    EXPECT_EQ(pauses()[before], std::make_pair(std::string("execution_error"), c.error)) << c.name;
    // Delivered but never answered.
    EXPECT_EQ(cloud_->FindJob(job.id)->status, "delivered") << c.name;
  }

  // The loop carries on with a new session.
  wire::Job ok = queue(command("plugin.list"));
  // The loop carries on after the refusals, and a valid job is still answered.
  auto done = cloud_->WaitDone(ok.id, 30s);
  ASSERT_TRUE(done && done->reply);
  EXPECT_TRUE(done->reply->ok);
  for (const auto& id : refused) {
    EXPECT_TRUE(reportsOfJob(id).empty()) << id;
    EXPECT_EQ(cloud_->FindJob(id)->status, "delivered");
  }
  Status s = status();
  // Refused jobs leave no event; only the final plugin.list is logged.
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].id, ok.id);
  EXPECT_TRUE(eventually([&] { return journalNames().empty(); }));
}

TEST_F(CloudTest, AnsweredEntriesAreReportedFirstInByteOrder) {
  Agent& a = makeAgent();
  ASSERT_TRUE(a.Configure(true, "pc").has_value());
  Config cfg = status().config;
  // The ids differ only in the case of the first letter; byte order puts "A" before "a".
  std::vector<std::string> ids = {"A0000000000000000000000000000000", "a0000000000000000000000000000000"};
  // Queued in the reverse of the expected order, so the report order can only come from sorting
  // the names.
  for (const auto& id : {ids[1], ids[0]}) {
    // Delivered to this agent by a poll of its own, so that the control
    // centre takes its result.
    queue(command("plugin.list"), [&](devcloud::JobRequest& r) {
      r.id = id;
      r.session = cfg.session;
    });
    wire::Agent poll;
    poll.action = "poll";
    // A direct poll delivers the job while the loop is not running yet.
    auto delivered = internals(a).request(Context(), cfg, poll);
    ASSERT_TRUE(delivered.has_value()) << delivered.error().message();
    ASSERT_TRUE(*delivered);
    Journal j;
    j.job = **delivered;
    j.reply = wire::Reply{};
    j.reply->id = id;
    j.reply->ok = true;
    j.reply->code = "kept";
    // Journaled with a reply, as an entry answered but not yet reported.
    ASSERT_TRUE(internals(a).saveJournal(j).has_value());
  }
  uint64_t mark = lastSeq();
  run();
  auto poll = waitReport(mark, [](const devcloud::Report& r) { return r.report.action == "poll"; });
  ASSERT_TRUE(poll);
  auto reports = cloud_->Reports(mark);
  ASSERT_GE(reports.size(), 3u);
  // Both results are reported before the first poll, in byte order of their ids.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(reports[i].report.action, "result");
    EXPECT_EQ(reports[i].report.job, ids[i]);
    ASSERT_TRUE(reports[i].report.reply);
    EXPECT_EQ(reports[i].report.reply->code, "kept");
    EXPECT_EQ(reports[i].status, 200);
    EXPECT_EQ(cloud_->FindJob(ids[i])->status, "done");
  }
  EXPECT_EQ(reports[2].seq, poll->seq);
  EXPECT_TRUE(journalNames().empty());
}

TEST_F(CloudTest, OversizedJournalEntryStopsPollingAndStays) {
  Agent& a = makeAgent();
  ASSERT_TRUE(a.Configure(true, "pc").has_value());
  std::string big = dir_ / "state/journal/b0000000000000000000000000000000.json";
  // An entry too large to read, filled with spaces.
  putFile(big, std::string(4194305, ' '));
  run();
  // Every session ends at once with a storage error, so pauses keep coming.
  ASSERT_TRUE(eventually([&] { return pauses().size() >= 2; }));
  for (const auto& p : pauses())
    EXPECT_EQ(p, std::make_pair(std::string("storage_error"), std::string("invalid journal; refusing execution")));
  // Nothing is sent while the journal holds an invalid entry.
  EXPECT_TRUE(cloud_->Reports().empty());
  // The oversized entry is left untouched.
  EXPECT_EQ(fs::file_size(big), 4194305u);

  fs::remove(big);
  // Once the entry is gone, the loop polls again.
  EXPECT_TRUE(waitReport(0, [](const devcloud::Report& r) { return r.report.action == "poll"; }));
}

TEST_F(CloudTest, FailedExchangesShowReconnecting) {
  // Each fault answers one agent request with the given status, Location and body. The redirect
  // fails in the client, which New set up to refuse redirects.
  struct Case {
    std::string name;
    devcloud::Fault fault;
    std::string error;
  } cases[] = {
      {"redirect", {1, 302, "https://127.0.0.1:9/elsewhere", "", 0},
       "Post \"" + cloud_->URL() + std::string(wire::kAgentPath) + "\": cloud redirects refused"},
      {"server error", {1, 500, "", "{}", 0}, "control centre HTTP 500"},
      {"300 without Location", {1, 300, "", "{}", 0}, "control centre HTTP 300"},
      {"304 without Location", {1, 304, "", "", 0}, "control centre HTTP 304"},
      {"not found", {1, 404, "", "", 10000}, "control centre HTTP 404"},
      {"not JSON", {1, 200, "", "garbage", 0}, "invalid JSON: syntax error at offset 0"},
      {"empty answer", {1, 200, "", "", 0}, "unexpected end of JSON input"},
      {"first value cut at 3 MiB", {1, 200, "", R"({"job":null,"pad":")", 3145728 + 100},
       "unexpected end of JSON input"},
  };
  Agent& a = makeAgent();
  ASSERT_TRUE(a.Configure(true, "pc").has_value());
  Config cfg = status().config;
  for (const auto& c : cases) {
    // Faults left from the previous case are cleared, so each case fails one request.
    cloud_->ClearFaults();
    cloud_->AddFault(devcloud::FaultTarget::Agent, c.fault);
    Context session;
    std::vector<std::pair<std::string, std::string>> seen;
    // The hook records the first wait, the back-off after the failure, and cancels the session so
    // session() returns.
    internals(a).options.onWait = [&](const Context&, std::chrono::milliseconds) {
      Status s = agent_->Snapshot();
      seen.emplace_back(s.state, s.error);
      session.Cancel();
    };
    // session() runs on the test thread; Run is not started.
    internals(a).session(session, cfg);
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].first, "reconnecting") << c.name;
    EXPECT_EQ(seen[0].second, c.error) << c.name;
  }
  // Every one of them reached the control centre and none was taken as a poll answer.
  EXPECT_EQ(cloud_->Reports().size(), std::size(cases));
}

TEST_F(CloudTest, AnswerAfterTheFirstValueIsIgnored) {
  Agent& a = makeAgent();
  ASSERT_TRUE(a.Configure(true, "pc").has_value());
  Config cfg = status().config;
  // The body holds a valid first JSON value followed by more text.
  cloud_->AddFault(devcloud::FaultTarget::Agent, {1, 200, "", R"({"job":null} and then {"job": 5})", 0});
  auto answer = internals(a).request(Context(), cfg, [] {
    wire::Agent r;
    r.action = "poll";
    return r;
  }());
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  // The first value has a null job, so the answer is an idle poll.
  EXPECT_FALSE(*answer);
}

TEST_F(CloudTest, BackOffStartsAgainAfterASuccess) {
  Agent& a = makeAgent();
  ASSERT_TRUE(a.Configure(true, "pc").has_value());
  Config cfg = status().config;
  // The first three requests fail with 503.
  cloud_->AddFault(devcloud::FaultTarget::Agent, {3, 503, "", "", 0});
  // One more request fails once a poll has succeeded.
  std::jthread refault([&] {
    // Once a poll got through, fail the one after it.
    if (cloud_->WaitReport(0, [](const devcloud::Report& r) { return r.status == 200; }, 30s))
      cloud_->AddFault(devcloud::FaultTarget::Agent, {1, 503, "", "", 0});
  });
  Context session;
  std::vector<std::chrono::milliseconds> waits;
  // Only back-offs reach the hook here, since session() never pauses; the fourth one ends the
  // session.
  internals(a).options.onWait = [&](const Context&, std::chrono::milliseconds d) {
    waits.push_back(d);
    if (waits.size() == 4) session.Cancel();
  };
  internals(a).session(session, cfg);
  using ms = std::chrono::milliseconds;
  // The waits double through 1000, 2000 and 4000 ms, then start again at 1000 ms after the
  // success.
  EXPECT_EQ(waits, (std::vector<ms>{ms(1000), ms(2000), ms(4000), ms(1000)}));
}

TEST_F(CloudTest, RevokedGrantSwitchesOffOnlyTheSameConsentSession) {
  Agent& a = makeAgent();
  ASSERT_TRUE(a.Configure(true, "pc").has_value());
  Config cfg = status().config;

  // The consent changed meanwhile: the new one stays.
  ASSERT_TRUE(a.Configure(false, "pc").has_value());
  ASSERT_TRUE(a.Configure(true, "pc").has_value());
  Config renewed = status().config;
  cloud_->AddFault(devcloud::FaultTarget::Agent, {1, 403, "", "", 0});
  // session() runs under the old consent while config already holds the renewed one.
  internals(a).session(Context(), cfg);
  // A revocation for an old session leaves the current consent as it is, though the state shows
  // off with the error.
  EXPECT_EQ(status().config, renewed);
  EXPECT_TRUE(stateIs("off", "control centre revoked the local grant"));

  // The same consent session: switched off and saved.
  cloud_->AddFault(devcloud::FaultTarget::Agent, {1, 403, "", "", 0});
  Context session;
  // Set as the running session so that the switch-off can cancel it.
  internals(a).cancel = session;
  internals(a).session(session, renewed);
  Status s = status();
  EXPECT_TRUE(stateIs("off", "control centre revoked the local grant"));
  EXPECT_FALSE(s.config.enabled);
  EXPECT_EQ(s.config.name, "pc");
  // Switching off starts a new consent session and saves it.
  EXPECT_NE(s.config.session, renewed.session);
  EXPECT_GT(s.config.consented, renewed.consented);
  EXPECT_TRUE(session.Done());
  EXPECT_THAT(slurp(dir_ / "state/config.json").value_or(""), HasSubstr(R"("enabled":false)"));
}

TEST_F(CloudTest, RevokedGrantIsFollowedByADisableReport) {
  Agent& a = makeAgent();
  ASSERT_TRUE(a.Configure(true, "pc").has_value());
  Config cfg = status().config;
  run();
  ASSERT_TRUE(waitReport(0, [](const devcloud::Report& r) { return r.report.action == "poll"; }));
  // The request after the first poll is answered with 403.
  cloud_->AddFault(devcloud::FaultTarget::Agent, {1, 403, "", "", 0});
  auto revoked = waitReport(0, [](const devcloud::Report& r) { return r.status == 403; });
  ASSERT_TRUE(revoked);
  // The loop sees the switch-off and reports it with a disable request under the revoked consent.
  auto disable = waitReport(revoked->seq, [](const devcloud::Report& r) { return r.report.action == "disable"; });
  ASSERT_TRUE(disable);
  EXPECT_EQ(disable->report.session, cfg.session);
  EXPECT_EQ(disable->report.consented, cfg.consented);
  EXPECT_TRUE(eventually([&] { return stateIs("off"); }));
  EXPECT_FALSE(status().config.enabled);
  EXPECT_THAT(slurp(dir_ / "state/config.json").value_or(""), HasSubstr(R"("enabled":false)"));
  EXPECT_EQ(cloud_->Reports().back().seq, disable->seq) << "nothing is sent while cloud control is off";
}

TEST_F(CloudTest, PluginChangesStartANewConsentSession) {
  Agent& a = makeAgent();
  installEcho(a, dir_ / "plugin.log");
  ASSERT_TRUE(a.SetPlugin("echo", true).has_value());
  ASSERT_TRUE(a.Configure(true, "pc").has_value());
  Config first = status().config;
  run();
  auto poll = waitReport(0, [](const devcloud::Report& r) { return r.report.action == "poll"; });
  ASSERT_TRUE(poll);
  EXPECT_TRUE(poll->report.computer_control);

  // Disabling the plugin while connected ends the consent session.
  ASSERT_TRUE(a.SetPlugin("echo", false).has_value());
  Config second = status().config;
  ASSERT_NE(second.session, first.session);
  // The old session is closed with a disable report before the new one polls.
  auto disable = waitReport(poll->seq, [](const devcloud::Report& r) { return r.report.action == "disable"; });
  ASSERT_TRUE(disable);
  EXPECT_EQ(disable->report.session, first.session);
  auto next = waitReport(disable->seq, [](const devcloud::Report& r) { return r.report.action == "poll"; });
  ASSERT_TRUE(next);
  EXPECT_EQ(next->report.session, second.session);
  EXPECT_FALSE(next->report.computer_control);
  // No request after the disable report uses the old session.
  for (const auto& r : cloud_->Reports(disable->seq)) EXPECT_EQ(r.report.session, second.session);

  // Switching off ends with one disable report for the session that ended.
  uint64_t mark = lastSeq();
  // Configure switching off cancels the running session; the loop then reports the end of the
  // second session.
  ASSERT_TRUE(a.Configure(false, "pc").has_value());
  auto off = waitReport(mark, [](const devcloud::Report& r) { return r.report.action == "disable"; });
  ASSERT_TRUE(off);
  EXPECT_EQ(off->report.session, second.session);
  EXPECT_TRUE(eventually([&] { return stateIs("off"); }));
}

}  // namespace
}  // namespace vexaro::agent
