// The crash loop: an agent process killed with SIGKILL again and again at
// chosen moments of the job cycle while jobs keep arriving, started again
// after every kill, and then checked for at-most-once execution and exactly
// one outcome per accepted job.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/common/files.h"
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
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 100;
constexpr uint32_t kDefaultSeed = 20240611;
// Upper bound for one awaited moment on a slow machine; never an expectation.
constexpr auto kPatience = 30s;

// The agent host program on a state directory, its standard error appended to
// a file.
class Host {
 public:
  Host(const std::string& state, const std::string& url, const std::string& errors) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) ::dup2(fd, 2);
      ::execl(AGENT_HOST, AGENT_HOST, state.c_str(), url.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    EXPECT_GT(pid_, 0);
  }
  ~Host() { Kill(); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Kills the process; false when it had already ended by itself.
  bool Kill() {
    if (pid_ <= 0) return false;
    int status = 0;
    bool alive = ::waitpid(pid_, &status, WNOHANG) == 0;
    if (alive) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return alive;
  }

 private:
  pid_t pid_ = -1;
};

bool isJournalName(std::string_view name) {
  return name.size() == 37 && name.ends_with(".json") && wire::IsHexID(name.substr(0, 32));
}

// Watches the journal folder through inotify: the job ids whose journal file
// appeared (accepted), and how many temporary files the writes of each id
// created (the second one belongs to the write of the reply).
class JournalWatch {
 public:
  explicit JournalWatch(const std::string& dir) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0) << dir;
  }
  ~JournalWatch() { ::close(fd_); }
  JournalWatch(const JournalWatch&) = delete;
  JournalWatch& operator=(const JournalWatch&) = delete;

  // Takes the events that have arrived, waiting up to wait for the first.
  void Drain(std::chrono::milliseconds wait = 0ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    alignas(inotify_event) char buf[65536];
    while (true) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) overflowed = true;
        if (ev->len == 0) continue;
        std::string_view name(ev->name);
        if (isJournalName(name)) {
          accepted.insert(std::string(name.substr(0, 32)));
        } else if ((ev->mask & IN_CREATE) && name.size() > 39 && name[0] == '.' &&
                   isJournalName(name.substr(1, 37)) && name[38] == '.') {
          ++temps[std::string(name.substr(1, 32))];
        }
      }
    }
  }

  // Drains until pred holds; false after kPatience.
  bool Until(const std::function<bool()>& pred) {
    auto until = Clock::now() + kPatience;
    while (!pred()) {
      if (Clock::now() > until) return false;
      Drain(10ms);
    }
    return true;
  }

  std::set<std::string> accepted;
  std::map<std::string, int> temps;
  bool overflowed = false;

 private:
  int fd_ = -1;
};

// Lines "<pid> <op> <id>" that the test plugin appended to its log.
struct PluginLog {
  explicit PluginLog(std::string path) : path(std::move(path)) {}

  // The ids of the requests logged since the last call.
  std::vector<std::string> Fresh() {
    std::string text = slurp(path).value_or("");
    std::vector<std::string> ids;
    size_t end = text.rfind('\n');
    if (end == std::string::npos || end + 1 <= seen) return ids;
    std::istringstream lines(text.substr(seen, end + 1 - seen));
    seen = end + 1;
    std::string pid, op, id;
    while (lines >> pid >> op >> id) ids.push_back(id);
    return ids;
  }

  // How often each id was logged over the whole run.
  std::map<std::string, int> Counts() const {
    std::map<std::string, int> n;
    std::istringstream lines(slurp(path).value_or(""));
    std::string pid, op, id;
    while (lines >> pid >> op >> id) ++n[id];
    return n;
  }

  std::string path;
  size_t seen = 0;
};

enum Moment { kStarting, kPolling, kCalling, kReplying, kReporting, kMoments };
constexpr std::array<const char*, kMoments> kMomentNames = {"start-up", "poll", "plugin call",
                                                            "reply before its journal write", "result report"};

uint32_t seedFromEnvironment() {
  const char* s = std::getenv("VEXARO_CRASH_SEED");
  return s != nullptr && *s != '\0' ? static_cast<uint32_t>(std::strtoul(s, nullptr, 10)) : kDefaultSeed;
}

wire::Command sleepCall(int ms) {
  wire::Command c;
  c.op = "plugin.call";
  c.plugin = wire::PluginCommand{"echo", "sleep", std::to_string(ms)};
  return c;
}

// Every state file that is not a job's journal entry or a temporary file left
// by an interrupted write (".<name>.<suffix>" beside the file it was meant
// to replace).
struct StateFiles {
  std::vector<std::string> journal, temporary, other;
};

StateFiles stateFiles(const std::string& state) {
  static const std::set<std::string> known = {"identity.key", "config.json", "installed.json", "package.zip",
                                              "plugin.exe"};
  StateFiles out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(state, ec)) {
    if (e.is_directory()) continue;
    std::string name = e.path().filename().string();
    std::string rel = e.path().lexically_relative(state).string();
    size_t dot = name.rfind('.');
    std::string target = name.size() > 1 && dot != std::string::npos && dot > 1 ? name.substr(1, dot - 1) : "";
    if (isJournalName(name)) {
      out.journal.push_back(rel);
    } else if (name[0] == '.' && (known.contains(target) || isJournalName(target))) {
      out.temporary.push_back(rel);
    } else if (!known.contains(name)) {
      out.other.push_back(rel);
    }
  }
  return out;
}

TEST(CrashLoop, KilledAgentsNeverRunAJobTwiceNorLoseAnAcceptedOne) {
  const uint32_t seed = seedFromEnvironment();
  std::printf("crash loop: seed %u (set VEXARO_CRASH_SEED to repeat another)\n", seed);
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  TempDir dir;
  auto cloud = testing::startCloud(dir / "cloud", 300ms);
  ASSERT_TRUE(cloud);
  const std::string state = dir / "state";
  const std::string errors = dir / "host.err";
  PluginLog log(dir / "plugin.log");
  std::string peer;
  Config cfg;
  {
    auto a = Agent::New(state, cloud->URL());
    ASSERT_TRUE(a.has_value()) << a.error().message();
    testing::installEcho(**a, log.path);
    ASSERT_TRUE((*a)->SetPlugin("echo", true).has_value());
    ASSERT_TRUE((*a)->Configure(true, "pc").has_value());
    peer = (*a)->Peer();
    cfg = (*a)->Snapshot().config;
  }
  const std::string journalDir = state + "/journal";
  ASSERT_TRUE(common::MakeFolders(journalDir, 0700).has_value());
  JournalWatch watch(journalDir);
  const auto identity = slurp(state + "/identity.key");
  const auto config = slurp(state + "/config.json");
  ASSERT_TRUE(identity && config);

  // Jobs keep arriving: now and then one more, at most two waiting, so that
  // some polls find work at once and some are held open.
  std::mutex feedMu;
  std::vector<std::string> fed;    // guarded by feedMu
  std::map<std::string, int> nap;  // guarded by feedMu; the plugin's sleep per job
  std::jthread feeder([&, feedRng = std::mt19937(seed ^ 0x9e3779b9u)](std::stop_token stop) mutable {
    while (!stop.stop_requested()) {
      auto jobs = cloud->Jobs();
      auto waiting = std::ranges::count_if(jobs, [](const wire::Job& j) { return j.status == "queued"; });
      if (waiting < 2 && feedRng() % 2 == 0) {
        int ms = static_cast<int>(feedRng() % 41);
        devcloud::JobRequest req;
        req.peer = peer;
        req.session = cfg.session;
        req.command = sleepCall(ms);
        auto job = cloud->Queue(std::move(req));
        if (!job) {
          ADD_FAILURE() << job.error().message();
          return;
        }
        std::lock_guard g(feedMu);
        fed.push_back(job->id);
        nap[job->id] = ms;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + feedRng() % 36));
    }
  });

  auto lastSeq = [&] {
    auto all = cloud->Reports();
    return all.empty() ? uint64_t{0} : all.back().seq;
  };
  // A job the plugin received in this round; empty after kPatience.
  auto nextCall = [&] {
    std::string id;
    eventually(
        [&] {
          auto ids = log.Fresh();
          if (!ids.empty()) id = ids.front();
          return !id.empty();
        },
        kPatience);
    return id;
  };

  auto started = Clock::now();
  std::array<int, kMoments> kills{};
  int startsServed = 0;
  for (int round = 1; round <= kRounds; ++round) {
    auto moment = static_cast<Moment>(pick(0, kMoments - 1));
    uint64_t mark = lastSeq();
    log.Fresh();
    Host host(state, cloud->URL(), errors);
    bool reached = true;
    switch (moment) {
      case kStarting:
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 40)));
        break;
      case kPolling:
        reached = cloud->WaitReport(mark, [](const devcloud::Report& r) { return r.report.action == "poll"; },
                                    kPatience).has_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 350)));
        break;
      case kCalling: {
        std::string id = nextCall();
        reached = !id.empty();
        int ms;
        {
          std::lock_guard g(feedMu);
          ms = nap[id];
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, ms + 5)));
        break;
      }
      case kReplying: {
        // The second temporary file of the job is the write of its reply.
        std::string id = nextCall();
        reached = !id.empty() && watch.Until([&] { return watch.temps[id] >= 2; });
        break;
      }
      case kReporting:
        reached = cloud->WaitReport(mark, [](const devcloud::Report& r) { return r.report.action == "result"; },
                                    kPatience).has_value();
        break;
      case kMoments:
        break;
    }
    EXPECT_TRUE(reached) << "round " << round << ": the " << kMomentNames[moment] << " never came";
    bool alive = host.Kill();
    EXPECT_TRUE(alive) << "round " << round << ": the agent ended by itself: " << slurp(errors).value_or("");
    if (alive) ++startsServed;
    ++kills[moment];
    watch.Drain();
    if (!reached || !alive) break;
  }
  feeder.request_stop();
  feeder.join();
  int rounds = 0;
  for (int k : kills) rounds += k;

  // One more start, left to finish everything that is waiting.
  {
    Host host(state, cloud->URL(), errors);
    auto settled = [&] {
      watch.Drain();
      for (const auto& j : cloud->Jobs())
        if (j.status == "queued") return false;
      for (const auto& id : watch.accepted)
        if (cloud->FindJob(id)->status != "done") return false;
      return stateFiles(state).journal.empty();
    };
    // Lost work shows below, job by job.
    bool finished = eventually(settled, 60s);
    EXPECT_TRUE(finished) << "the last start did not finish the work";
    if (finished) {
      // The agent polls only with nothing left to report; after that poll no
      // job can be half done.
      uint64_t mark = lastSeq();
      EXPECT_TRUE(cloud->WaitReport(mark, [](const devcloud::Report& r) { return r.report.action == "poll"; },
                                    kPatience));
      EXPECT_TRUE(settled());
    }
    EXPECT_TRUE(host.Kill()) << slurp(errors).value_or("");
    ++startsServed;
  }
  watch.Drain();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);

  // What happened to every job.
  auto ran = log.Counts();
  const size_t ranJobs = ran.size();
  int duplicates = 0, ranUnaccepted = 0, lost = 0, real = 0, uncertain = 0, uncertainRan = 0, neverAccepted = 0,
      wrong = 0;
  for (const auto& [id, n] : ran) {
    if (n > 1) ++duplicates;
    if (!watch.accepted.contains(id)) ++ranUnaccepted;
    EXPECT_EQ(n, 1) << id << " ran " << n << " times";
    EXPECT_TRUE(watch.accepted.contains(id)) << id << " ran without a journal entry";
  }
  for (const auto& id : watch.accepted) {
    auto job = cloud->FindJob(id);
    ASSERT_TRUE(job) << id;
    if (job->status != "done" || !job->reply) {
      ++lost;
      ADD_FAILURE() << id << " was accepted and never reported (" << job->status << ")";
      continue;
    }
    const wire::Reply& r = *job->reply;
    bool isReal = r.id == id && r.ok && r.data.find(R"("op":"sleep")") != std::string::npos;
    bool isUncertain = r.id == id && !r.ok && r.code == "uncertain" && r.error == kUncertainError;
    EXPECT_TRUE(isReal || isUncertain) << id << ": " << wire::Encode(r);
    if (isReal) {
      ++real;
      EXPECT_EQ(ran[id], 1) << id << " has a reply but never ran";
    } else if (isUncertain) {
      ++uncertain;
      if (ran[id] > 0) ++uncertainRan;
    } else {
      ++wrong;
    }
  }
  std::vector<std::string> all;
  {
    std::lock_guard g(feedMu);
    all = fed;
  }
  for (const auto& id : all) {
    if (watch.accepted.contains(id)) continue;
    ++neverAccepted;
    // Handed out while the agent died: it never reached the disk, so it never ran.
    EXPECT_EQ(cloud->FindJob(id)->status, "delivered") << id;
    EXPECT_EQ(ran[id], 0) << id;
  }
  // A result the control centre acknowledged just as the agent died is sent
  // again by the next start; it must be the same reply.
  std::map<std::string, std::set<std::string>> replies;
  int repeated = 0;
  for (const auto& r : cloud->Reports()) {
    if (r.report.action != "result") continue;
    EXPECT_TRUE(watch.accepted.contains(r.report.job)) << "result for a job never accepted: " << r.report.job;
    ASSERT_TRUE(r.report.reply) << r.report.job;
    if (!replies[r.report.job].insert(wire::Encode(*r.report.reply)).second) ++repeated;
  }
  for (const auto& [id, distinct] : replies) EXPECT_EQ(distinct.size(), 1u) << id << " was reported differently";

  StateFiles files = stateFiles(state);
  EXPECT_TRUE(files.journal.empty()) << files.journal.front();
  for (const auto& f : files.other) ADD_FAILURE() << "unexpected state file " << f;
  EXPECT_EQ(slurp(state + "/identity.key"), identity);
  EXPECT_EQ(slurp(state + "/config.json"), config);
  EXPECT_FALSE(watch.overflowed) << "journal events were lost; the accepted set is incomplete";

  std::printf("crash loop: %d rounds in %lld ms; kills %d:", rounds, static_cast<long long>(elapsed.count()), rounds);
  for (int m = 0; m < kMoments; ++m) std::printf(" %s %d%s", kMomentNames[m], kills[m], m + 1 < kMoments ? "," : "\n");
  std::printf("crash loop: starts %d, all served until killed: %s\n", startsServed,
              startsServed == rounds + 1 ? "yes" : "no");
  std::printf("crash loop: jobs %zu, accepted %zu, never accepted (handed out as the agent died) %d, ran %zu\n",
              all.size(), watch.accepted.size(), neverAccepted, ranJobs);
  std::printf("crash loop: reported with the plugin's reply %d, as uncertain %d (of which the plugin ran %d), "
              "other %d\n",
              real, uncertain, uncertainRan, wrong);
  std::printf("crash loop: results sent again after an acknowledgement %d, temporary files left %zu\n", repeated,
              files.temporary.size());
  std::printf("crash loop: duplicates: %d, lost: %d, ran without a journal entry: %d\n", duplicates, lost,
              ranUnaccepted);

  EXPECT_EQ(rounds, kRounds);
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_GT(real, 0);
  for (int m = 0; m < kMoments; ++m) EXPECT_GT(kills[m], 0) << kMomentNames[m];
}

}  // namespace
}  // namespace vexaro::agent
