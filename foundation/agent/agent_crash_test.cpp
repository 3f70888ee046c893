// At most once across crashes: a real agent process killed during a plugin
// call and started again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "core/modules/testcontrolwire/wire.h"
#include "foundation/agent/agent.h"
#include "foundation/agent/agent_impl.h"
#include "foundation/agent/cloudtest.h"
#include "foundation/agent/testutil.h"

namespace vexaro::agent {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::slurp;
using testing::TempDir;
namespace wire = testcontrolwire;
namespace fs = std::filesystem;

// The agent host program on a state directory; killed when it goes.
class Host {
 public:
  // Forks and runs the agent host on the state directory and cloud URL; if exec fails the child
  // exits with 127, so it never goes on to run the rest of the test.
  Host(const std::string& state, const std::string& url) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(AGENT_HOST, AGENT_HOST, state.c_str(), url.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // EXPECT rather than ASSERT because a constructor cannot return early; a failed fork leaves
    // pid_ at -1, so Kill does nothing.
    EXPECT_GT(pid_, 0);
  }
  ~Host() { Kill(); }
  // SIGKILL gives the host no chance to finish the call or write a reply, which is the crash this
  // test needs; waitpid reaps it before another Host starts on the same state directory.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Resetting to -1 makes a second Kill, such as the destructor's, a no-op.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The pid of the plugin process that received the request id.
pid_t pluginOf(const std::string& log, const std::string& id) {
  // The log is read afresh on each call; a missing log gives empty text and so -1. A line is taken
  // to start with a pid and end with " id"; stol parses the leading digits, and the first match
  // wins.
  std::istringstream lines(slurp(log).value_or(""));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.ends_with(" " + id)) return static_cast<pid_t>(std::stol(line));
  }
  return -1;
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  // The search resumes one past each hit, so overlapping hits count too: "aa" in "aaa" gives 2.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

wire::Command sleepCall() {
  wire::Command c;
  c.op = "plugin.call";
  c.plugin = wire::PluginCommand{"echo", "sleep", "60000"};
  return c;
}

TEST(AgentCrash, CallCutByAKillIsReportedUncertainOnceAndDroppedAfterAConsentChange) {
  TempDir dir;
  auto cloud = testing::startCloud(dir / "cloud");
  ASSERT_TRUE(cloud);
  std::string state = dir / "state";
  std::string log = dir / "plugin.log";
  std::string peer;
  Config cfg;
  {
    auto a = Agent::New(state, cloud->URL());
    ASSERT_TRUE(a.has_value()) << a.error().message();
    testing::installEcho(**a, log);
    ASSERT_TRUE((*a)->SetPlugin("echo", true).has_value());
    ASSERT_TRUE((*a)->Configure(true, "pc").has_value());
    peer = (*a)->Peer();
    cfg = (*a)->Snapshot().config;
  }
  auto queueSleep = [&] {
    devcloud::JobRequest req;
    req.peer = peer;
    req.command = sleepCall();
    auto job = cloud->Queue(req);
    EXPECT_TRUE(job.has_value());
    // A failed queue gives an empty Job, so later checks fail instead of reading an empty result.
    return job ? *job : wire::Job{};
  };
  auto lastSeq = [&] {
    auto all = cloud->Reports();
    // The newest report's seq, or 0 when there is none; used as a mark so WaitReport sees only
    // reports that come after a restart.
    return all.empty() ? uint64_t{0} : all.back().seq;
  };
  auto journal = [&](const std::string& id) { return state + "/journal/" + id + ".json"; };

  // Killed while the plugin runs the call.
  auto host = std::make_unique<Host>(state, cloud->URL());
  ASSERT_TRUE(cloud->WaitAgent(peer, 30s));
  wire::Job first = queueSleep();
  // Waiting until the plugin has logged the id makes the kill land while the call is running.
  ASSERT_TRUE(eventually([&] { return pluginOf(log, first.id) > 0; }));
  host->Kill();
  ::kill(pluginOf(log, first.id), SIGKILL);
  auto accepted = slurp(journal(first.id));
  ASSERT_TRUE(accepted);
  // The journal entry exists but has no reply: the job was accepted and never finished.
  EXPECT_EQ(accepted->find("\"reply\""), std::string::npos) << *accepted;

  // Started again under the same consent session: reported first, as uncertain.
  uint64_t mark = lastSeq();
  host = std::make_unique<Host>(state, cloud->URL());
  // The predicate accepts any report, so the first report after the mark must be the uncertain
  // result.
  auto report = cloud->WaitReport(mark, [](const devcloud::Report&) { return true; }, 30s);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->report.action, "result");
  EXPECT_EQ(report->report.job, first.id);
  EXPECT_EQ(report->report.session, cfg.session);
  ASSERT_TRUE(report->report.reply);
  EXPECT_EQ(wire::Encode(*report->report.reply), R"({"id":")" + first.id +
                                                      R"(","ok":false,"code":"uncertain","error":")" +
                                                      kUncertainError + "\"}");
  auto done = cloud->WaitDone(first.id, 30s);
  ASSERT_TRUE(done && done->reply);
  EXPECT_EQ(done->reply->code, "uncertain");
  EXPECT_TRUE(eventually([&] { return !fs::exists(journal(first.id)); }));

  // Killed again; then cloud control goes off and on before the next start.
  wire::Job second = queueSleep();
  ASSERT_TRUE(eventually([&] { return pluginOf(log, second.id) > 0; }));
  host->Kill();
  ::kill(pluginOf(log, second.id), SIGKILL);
  ASSERT_TRUE(fs::exists(journal(second.id)));
  Config renewed;
  {
    auto a = Agent::New(state, cloud->URL());
    ASSERT_TRUE(a.has_value()) << a.error().message();
    // Turning cloud control off and on yields a new session, and the expected report carries this
    // renewed session.
    ASSERT_TRUE((*a)->Configure(false, "pc").has_value());
    ASSERT_TRUE((*a)->Configure(true, "pc").has_value());
    renewed = (*a)->Snapshot().config;
  }
  mark = lastSeq();
  host = std::make_unique<Host>(state, cloud->URL());
  report = cloud->WaitReport(mark, [](const devcloud::Report&) { return true; }, 30s);
  ASSERT_TRUE(report);
  // After the session change, the first report is a poll, and the pending job's journal entry has
  // been dropped without a result.
  EXPECT_EQ(report->report.action, "poll");
  EXPECT_EQ(report->report.session, renewed.session);
  EXPECT_FALSE(fs::exists(journal(second.id)));
  host->Kill();

  for (const auto& r : cloud->Reports()) EXPECT_NE(r.report.job, second.id);
  // The second job is never reported, so it stays delivered.
  EXPECT_EQ(cloud->FindJob(second.id)->status, "delivered");
  std::string ran = slurp(log).value_or("");
  // Each id appears once in the plugin log, so no call was run again after a restart.
  EXPECT_EQ(countOf(ran, first.id), 1) << ran;
  EXPECT_EQ(countOf(ran, second.id), 1) << ran;
}

}  // namespace
}  // namespace vexaro::agent
