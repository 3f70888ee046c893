// One job through the agent: queued at the development control centre,
// picked up by the agent's held poll, run on the echo plugin, journaled, and
// its result acknowledged, all over real TLS on loopback.
//
// The poll is long: the control centre holds it open and answers it the
// moment a job is queued. Each run therefore first waits until the agent's
// poll has arrived (and lets it settle), then queues the job; from there on
// no timer is involved, and the run ends when the control centre stores the
// result, just before it answers the result report with 200. The baseline is
// timed between the same two points on the same server.
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <thread>
#include <unistd.h>

#include "bench/figures/figures.h"
#include "core/common/context.h"
#include "core/common/crypto.h"
#include "core/common/encoding.h"
#include "core/modules/testcontrolwire/wire.h"
#include "foundation/agent/agent.h"
#include "tools/devcloud/devcloud.h"

namespace vexaro::figures {

namespace wire = testcontrolwire;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 60s;
// Lets the poll that just arrived be held, and the machine go quiet.
constexpr auto kSettle = 20ms;
// Shorter than the agent's 27 s request time-out, so a held poll never fails.
constexpr auto kLongPoll = 25s;

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string echoData(std::string_view text) {
  common::JsonWriter w;
  w.BeginObject().Key("text").String(text).EndObject();
  return w.Take();
}

// The baseline's client: the agent-queue exchanges with one libcurl handle
// (so one reused connection), signed as the control centre demands, and the
// journal records written and flushed in place, with the folder flushed
// after the first: the least a crash-safe journal needs, nothing more.
class BareClient {
 public:
  BareClient(std::string url, const std::string& caFile, std::string journalDir)
      : url_(std::move(url) + std::string(wire::kAgentPath)), journalDir_(std::move(journalDir)) {
    auto key = common::Ed25519Generate();
    if (!key) Die("key: " + key.error().message());
    key_ = *key;
    std::string encoded = wire::EncodedPublicKey(std::string_view(key_).substr(32));
    public_ = common::Base64Encode(encoded);
    peer_ = wire::PeerID(encoded);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    easy_ = curl_easy_init();
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 27000L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
  }
  ~BareClient() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
    curl_global_cleanup();
  }

  const std::string& peer() const { return peer_; }
  const std::string& session() const { return session_; }

  // One job: the poll (held until a job comes), the accepted record, the
  // answered record, the result report. Sizes of the records written.
  std::pair<size_t, size_t> Exchange() {
    std::string answer = post(report("poll"));
    auto parsed = wire::ParseJobAnswer(answer);
    if (!parsed || !parsed->job) Die("baseline poll answered without a job: " + answer);
    const wire::Job& job = *parsed->job;
    agent::Journal entry{job, std::nullopt};
    std::string path = journalDir_ + "/" + job.id + ".json";
    size_t accepted = writeFlushed(path, agent::EncodeJournal(entry));
    flushFolder(journalDir_);

    wire::Reply reply;
    reply.id = job.id;
    reply.ok = true;
    reply.data = echoData(job.command.plugin ? job.command.plugin->data : "");
    entry.reply = reply;
    size_t answered = writeFlushed(path, agent::EncodeJournal(entry));

    wire::Agent result = report("result");
    result.job = job.id;
    result.reply = reply;
    post(result);
    ::unlink(path.c_str());
    return {accepted, answered};
  }

 private:
  static size_t onBody(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
  }

  wire::Agent report(std::string action) const {
    wire::Agent r;
    r.action = std::move(action);
    r.consent = "portal-v1";
    r.session = session_;
    r.consented = consented_;
    r.name = "baseline";
    r.os = "windows / base";
    r.version = "bench";
    return r;
  }

  std::string post(const wire::Agent& r) {
    wire::Envelope env;
    env.body = wire::Encode(r);
    env.public_key = public_;
    env.at = nowMillis();
    env.nonce = wire::NewID();
    env.peer = peer_;
    auto sig = common::Ed25519Sign(key_, wire::SigningBytes(env));
    if (!sig) Die("sign: " + sig.error().message());
    env.signature = common::Base64Encode(*sig);
    std::string payload = wire::Encode(env);
    body_.clear();
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(payload.size()));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, payload.c_str());
    if (CURLcode rc = curl_easy_perform(easy_); rc != CURLE_OK) Die(std::string("baseline: ") + curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) Die(fmt::format("baseline: HTTP {}: {}", status, body_));
    return body_;
  }

  static size_t writeFlushed(const std::string& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || !WriteAll(fd, data) || ::fsync(fd) != 0) Die("baseline: cannot write " + path);
    ::close(fd);
    return data.size();
  }

  static void flushFolder(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) Die("baseline: cannot flush " + dir);
    ::close(fd);
  }

  std::string url_, journalDir_;
  std::string key_, public_, peer_;
  std::string session_ = wire::NewID();
  int64_t consented_ = nowMillis();
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

wire::Command echoJob(const std::string& plugin, std::string_view text) {
  wire::Command c;
  c.op = "plugin.call";
  c.plugin = wire::PluginCommand{plugin, "echo", common::JsonQuote(text)};
  return c;
}

}  // namespace

void Job(const Options& o) {
  RequireDevReleaseKey();
  WorkDir work(o);
  const std::string id = "bench-job";

  devcloud::Options co;
  co.dir = work / "cloud";
  co.longPoll = kLongPoll;
  auto started = devcloud::Server::Start(co);
  if (!started) Die("control centre: " + started.error().message());
  std::unique_ptr<devcloud::Server> cloud = std::move(*started);
  // The agent's HTTPS client takes its roots from here, as on any Linux, and
  // its proxy from the standard variables: loopback is reached directly.
  ::setenv("SSL_CERT_FILE", cloud->CAFile().c_str(), 1);
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::unsetenv(name);

  auto made = agent::Agent::New(work / "state", cloud->URL());
  if (!made) Die("agent: " + made.error().message());
  std::unique_ptr<agent::Agent> a = std::move(*made);
  SignedPackage pkg = MakePackage(id, {"echo"}, EchoExecutable());
  if (auto r = a->Plugins().Install(pkg.package, pkg.data); !r) Die("install: " + r.error().message());
  if (auto r = a->SetPlugin(id, true); !r) Die("enable: " + r.error().message());
  if (auto r = a->Configure(true, "bench"); !r) Die("configure: " + r.error().message());
  common::Context stop;
  std::jthread loop([&] { a->Run(stop); });
  // Declared after the loop's thread, so it ends the loop before that thread
  // is joined, also when a failure leaves this function early.
  struct StopOnExit {
    common::Context& stop;
    ~StopOnExit() { stop.Cancel(); }
  } stopOnExit{stop};
  if (!cloud->WaitAgent(a->Peer(), kWait)) Die("the agent never reported");

  std::string text;
  for (int i = 0; text.size() < 200; ++i) text += static_cast<char>('a' + i % 26);
  const wire::Command command = echoJob(id, text);

  // Waits for a report of peer after mark that matches action (and job).
  auto awaitReport = [&](uint64_t mark, const std::string& peer, const std::string& action, const std::string& job) {
    auto matches = [&](const devcloud::Report& r) {
      return r.peer == peer && r.report.action == action && r.report.job == job;
    };
    auto r = cloud->WaitReport(mark, matches, kWait);
    if (!r) Die(fmt::format("no {} report from {}", action, peer));
    return r->seq;
  };
  auto queueAndWait = [&](devcloud::JobRequest req) {
    std::this_thread::sleep_for(kSettle);
    auto t0 = Clock::now();
    auto job = cloud->Queue(std::move(req));
    if (!job) Die("queue: " + job.error().message());
    auto done = cloud->WaitDone(job->id, kWait);
    double dt = Seconds(Clock::now() - t0);
    if (!done || !done->reply || !done->reply->ok)
      Die("job failed: " + (done && done->reply ? done->reply->code + " " + done->reply->error : "no result"));
    return std::pair{dt, *done};
  };

  uint64_t agentMark = 0;
  wire::Job lastProductJob;
  auto product = [&] {
    awaitReport(agentMark, a->Peer(), "poll", "");
    devcloud::JobRequest req;
    req.peer = a->Peer();
    req.command = command;
    auto [dt, job] = queueAndWait(std::move(req));
    agentMark = awaitReport(agentMark, a->Peer(), "result", job.id);
    lastProductJob = job;
    return dt;
  };

  BareClient bare(cloud->URL(), cloud->CAFile().string(), work / "bare-journal");
  std::filesystem::create_directories(work / "bare-journal");
  uint64_t bareMark = 0;
  std::pair<size_t, size_t> bareSizes;
  auto baseline = [&] {
    std::string failed;
    std::jthread client([&] {
      try {
        bareSizes = bare.Exchange();
      } catch (const Failure& e) {
        failed = e.what();
      }
    });
    bareMark = awaitReport(bareMark, bare.peer(), "poll", "");
    devcloud::JobRequest req;
    req.peer = bare.peer();
    req.session = bare.session();
    req.command = command;
    auto [dt, job] = queueAndWait(std::move(req));
    client.join();
    if (!failed.empty()) Die(failed);
    bareMark = awaitReport(bareMark, bare.peer(), "result", job.id);
    return dt;
  };

  // Warm-up, outside the figures: the plugin process starts, both
  // connections are opened, the code paths run once.
  Progress("warm-up");
  for (int i = 0; i < 3; ++i) {
    product();
    baseline();
  }
  Samples s = Interleave(o.runs, product, baseline);

  // The product's journal records for the last job, to compare with the
  // baseline's writes.
  agent::Journal entry{lastProductJob, std::nullopt};
  entry.job.reply.reset();
  entry.job.status = "delivered";
  const size_t accepted = agent::EncodeJournal(entry).size();
  entry.reply = lastProductJob.reply;
  const size_t answered = agent::EncodeJournal(entry).size();

  common::JsonWriter d;
  d.BeginObject();
  d.Key("measured").String("job queued at the control centre until its result is stored there: held poll answered, "
                           "journal, echo plugin call (process running), journal, signed result report");
  d.Key("baseline").String("the same two signed HTTPS exchanges on one reused libcurl connection to the same "
                           "server, with three flushes: write+fsync of the accepted record, fsync of its folder, "
                           "write+fsync of the answered record (the journal records' sizes)");
  d.Key("text_bytes").Int(static_cast<int64_t>(text.size()));
  d.Key("journal_accepted_bytes").Int(static_cast<int64_t>(accepted));
  d.Key("journal_answered_bytes").Int(static_cast<int64_t>(answered));
  d.Key("baseline_write_bytes").BeginArray();
  d.Int(static_cast<int64_t>(bareSizes.first)).Int(static_cast<int64_t>(bareSizes.second));
  d.EndArray();
  d.Key("settle_s").Number(std::chrono::duration<double>(kSettle).count());
  WriteSamples(d, s);
  d.EndObject();
  PrintFigure("job", s, d);
}

}  // namespace vexaro::figures
