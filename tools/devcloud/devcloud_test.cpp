/*
 * Tests the devcloud server end to end over real HTTPS. TestAgent holds an Ed25519 key and seals
 * agent reports into signed envelopes, the same way the base does. The fixture makes a temporary
 * folder, starts an in-process Server there and points SSL_CERT_FILE at its CA, so an
 * https::Client trusts it. The tests cover envelope authentication, the queue–deliver–acknowledge
 * cycle, result ownership, job overrides, long polls, faults, catalog paths, the operator port,
 * the command line run as a child process, and certificate choices. Start must run before Send or
 * Call, and TearDown resets the client before the server.
 */
#include "tools/devcloud/devcloud.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/common/crypto.h"
#include "core/common/encoding.h"
#include "core/common/json.h"
#include "core/https/client.h"
#include "tools/devcloud/files.h"
#include "tools/devcloud/operator.h"

namespace vexaro::devcloud {
namespace {

namespace wire = testcontrolwire;
using common::Context;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Wall-clock milliseconds since the epoch, the clock the envelope's "at" is checked against.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An agent as the base runs it: its own key, signed envelopes.
struct TestAgent {
  // The key bytes from offset 32 on are used as the public key.
  std::string privateKey = *common::Ed25519Generate();
  std::string encoded = wire::EncodedPublicKey(privateKey.substr(32));
  // The peer id is derived from the encoded public key, which is why an envelope naming another
  // agent's peer fails.
  std::string peer = wire::PeerID(encoded);
  // A fresh id per agent; the server copies it into jobs as their default session.
  std::string session = wire::NewID();

  // Every field except action is fixed, so tests vary only the action and, for results, the job
  // and reply.
  wire::Agent Report(std::string action) const {
    wire::Agent a;
    a.action = std::move(action);
    a.consent = "portal-v1";
    a.session = session;
    a.consented = 1700000000000;
    a.name = "test pc";
    a.os = "windows / base";
    a.version = "1.0.0";
    return a;
  }
  // Default arguments are evaluated on each call, so every seal gets the current time and a fresh
  // nonce unless the caller passes them in.
  wire::Envelope Seal(const wire::Agent& report, int64_t at = nowMs(), std::string nonce = wire::NewID()) const {
    wire::Envelope e;
    e.peer = peer;
    e.public_key = common::Base64Encode(encoded);
    e.at = at;
    e.nonce = std::move(nonce);
    e.body = wire::Encode(report);
    Sign(e);
    return e;
  }
  // Tests call this again after changing a field, so the signature is valid and only that field is
  // wrong.
  void Sign(wire::Envelope& e) const { e.signature = common::Base64Encode(*common::Ed25519Sign(privateKey, wire::SigningBytes(e))); }
};

class DevcloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/devcloud_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("no_proxy", "127.0.0.1,localhost", 1);
  }
  // The client goes first, then the server, whose destructor stops it and removes devcloud.json,
  // and only then is the folder deleted.
  void TearDown() override {
    client_.reset();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  void Start(Options o = {}) {
    if (o.dir.empty()) o.dir = dir_ / "cloud";
    auto s = Server::Start(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    // The client trusts the service's CA, as the base does through SSL_CERT_FILE.
    setenv("SSL_CERT_FILE", server_->CAFile().c_str(), 1);
    // The second option is the message used when a redirect is refused, checked in
    // FaultsAnswerTheNextRequests.
    client_ = std::make_unique<https::Client>(https::Options{27s, "cloud redirects refused"});
  }

  // Posts a raw body, so tests can send malformed or tampered envelopes; the lambda caps the
  // accepted response at 8 << 20 bytes.
  common::Result<https::Response> Send(const std::string& body) {
    return client_->Do(Context(), "POST", server_->URL() + std::string(wire::kAgentPath),
                       {{"Content-Type", "application/json"}}, body, [](long) { return size_t(8 << 20); });
  }
  // Sends a signed report; returns the status and the job of the answer.
  std::pair<long, std::optional<wire::Job>> Call(const TestAgent& agent, const wire::Agent& report) {
    // Error answers carry {"error":...} rather than a job, so only a 200 is parsed as a job
    // answer.
    auto r = Send(wire::Encode(agent.Seal(report)));
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {0, std::nullopt};
    if (r->status != 200) return {r->status, std::nullopt};
    auto answer = wire::ParseJobAnswer(r->body);
    EXPECT_TRUE(answer) << r->body;
    return {r->status, answer ? answer->job : std::nullopt};
  }
  std::optional<wire::Job> Poll(const TestAgent& agent) {
    auto [status, job] = Call(agent, agent.Report("poll"));
    EXPECT_EQ(status, 200);
    return job;
  }
  // A result answer is always {"job":null}, so no job is expected back.
  void ReportResult(const TestAgent& agent, const std::string& id, const wire::Reply& reply) {
    auto report = agent.Report("result");
    report.job = id;
    report.reply = reply;
    auto [status, job] = Call(agent, report);
    EXPECT_EQ(status, 200);
    EXPECT_FALSE(job);
  }

  std::filesystem::path dir_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<https::Client> client_;
};

// Each case breaks exactly one property of a sealed poll. The time cases bracket the accepted
// window: 4 minutes ago passes, while 6 minutes ago or ahead is refused.
TEST_F(DevcloudTest, RefusesEnvelopesThatDoNotProveTheirAgent) {
  Start({.longPoll = 0ms});
  TestAgent agent, other;
  auto poll = agent.Report("poll");

  auto tampered = agent.Seal(poll);
  tampered.body = wire::Encode(agent.Report("disable"));
  auto otherKey = agent.Seal(poll);
  // Reuses the time and nonce of the original, so the signature differs only by the key that made
  // it.
  otherKey.signature = other.Seal(poll, otherKey.at, otherKey.nonce).signature;
  auto wrongPeer = agent.Seal(poll);
  wrongPeer.peer = other.peer;
  agent.Sign(wrongPeer);
  auto badPublic = agent.Seal(poll);
  // Base64 of the raw key bytes instead of the encoded form, re-signed so only the key format is
  // wrong.
  badPublic.public_key = common::Base64Encode(agent.privateKey.substr(32));
  agent.Sign(badPublic);
  auto badNonce = agent.Seal(poll, nowMs(), "not-an-id");

  struct {
    std::string name;
    std::string body;
    long status;
  } cases[] = {
      {"signature over other bytes", wire::Encode(tampered), 401},
      {"signature by another key", wire::Encode(otherKey), 401},
      {"peer of another key", wire::Encode(wrongPeer), 401},
      {"public key without its prefix", wire::Encode(badPublic), 401},
      {"at six minutes ago", wire::Encode(agent.Seal(poll, nowMs() - 6 * 60 * 1000)), 401},
      {"at six minutes ahead", wire::Encode(agent.Seal(poll, nowMs() + 6 * 60 * 1000)), 401},
      {"nonce not an id", wire::Encode(badNonce), 401},
      {"not an envelope", "[1,2]", 400},
      {"good", wire::Encode(agent.Seal(poll, nowMs() - 4 * 60 * 1000)), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send(c.body);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status) << r->body;
  }
  // Only the good one counts as a report.
  auto reports = server_->Reports();
  // Refused envelopes are not recorded, so only the "good" case appears.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].peer, agent.peer);

  // A nonce is good once.
  auto once = wire::Encode(agent.Seal(poll));
  // The same envelope sent twice: the first is accepted and the second is refused for its nonce.
  auto first = Send(once);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  auto again = Send(once);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
  EXPECT_THAT(again->body, HasSubstr("nonce reused"));
}

TEST_F(DevcloudTest, PollGetsTheQueuedJobAndAnAcknowledgedResultIsNeverRedelivered) {
  Start({.longPoll = 0ms});
  TestAgent agent;
  // Queue needs the agent's session from a report, and no report has arrived yet.
  EXPECT_FALSE(server_->Queue({.peer = agent.peer, .command = {.op = "plugin.list"}}));  // unknown agent
  EXPECT_FALSE(Poll(agent));

  auto agents = server_->Agents();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].peer, agent.peer);
  EXPECT_EQ(agents[0].last.session, agent.session);
  EXPECT_EQ(agents[0].last.name, "test pc");
  EXPECT_EQ(agents[0].last.action, "poll");

  int64_t before = nowMs();
  // An empty command.id makes the command take the job id, checked below.
  auto queued = server_->Queue({.peer = agent.peer, .command = {.id = "", .op = "plugin.list"}});
  ASSERT_TRUE(queued) << queued.error().message();
  auto job = Poll(agent);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id, queued->id);
  EXPECT_EQ(job->command.id, job->id);
  EXPECT_TRUE(wire::IsHexID(job->id));
  EXPECT_EQ(job->peer, agent.peer);
  EXPECT_EQ(job->session, agent.session);
  EXPECT_EQ(job->actor, "operator");
  EXPECT_EQ(job->command.op, "plugin.list");
  EXPECT_GT(job->expires, before);
  EXPECT_EQ(server_->FindJob(job->id)->status, "delivered");

  wire::Reply reply{.id = job->id, .ok = true, .data = R"([{"id":"p"}])"};
  ReportResult(agent, job->id, reply);
  auto done = server_->FindJob(job->id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "done");
  ASSERT_TRUE(done->reply);
  EXPECT_EQ(wire::Encode(*done->reply), wire::Encode(reply));

  EXPECT_FALSE(Poll(agent));
  // Once a result is stored, queuing the same id again is refused.
  auto redo = server_->Queue({.peer = agent.peer, .command = {.op = "plugin.list"}, .id = job->id});
  ASSERT_FALSE(redo);
  EXPECT_EQ(redo.error().message(), "job already acknowledged");
  EXPECT_FALSE(Poll(agent));

  std::vector<std::string> actions;
  for (const auto& r : server_->Reports()) actions.push_back(r.report.action);
  // Polls at 626 and 638, the result, then polls at 658 and 662: five reports in arrival order.
  EXPECT_EQ(actions, (std::vector<std::string>{"poll", "poll", "result", "poll", "poll"}));
}

// A result counts only from the agent that the job was delivered to; any
// other is refused and leaves no trace, in the jobs or among the reports.
TEST_F(DevcloudTest, ResultsAreTakenOnlyForJobsDeliveredToTheirAgent) {
  // Three jobs are set up: one delivered to agent, one queued for agent but not yet delivered, and
  // one delivered to other.
  Start({.longPoll = 0ms});
  TestAgent agent, other;
  Poll(agent);
  Poll(other);
  auto delivered = server_->Queue({.peer = agent.peer, .command = {.op = "plugin.list"}});
  ASSERT_TRUE(delivered);
  ASSERT_TRUE(Poll(agent));
  auto waiting = server_->Queue({.peer = agent.peer, .command = {.op = "plugin.list"}});
  ASSERT_TRUE(waiting);
  auto elsewhere = server_->Queue({.peer = other.peer, .command = {.op = "plugin.list"}});
  ASSERT_TRUE(elsewhere);
  ASSERT_TRUE(Poll(other));

  auto result = [](const TestAgent& from, const std::string& id) {
    auto r = from.Report("result");
    r.job = id;
    r.reply = wire::Reply{.id = id, .ok = true, .data = "[]"};
    return r;
  };
  struct {
    const char* name;
    const TestAgent* from;
    std::string id;
    std::string status;  // of the job afterwards; empty: no such job
  } refused[] = {
      {"job of another agent", &other, delivered->id, "delivered"},
      {"job not delivered yet", &agent, waiting->id, "queued"},
      {"job delivered to another agent", &agent, elsewhere->id, "delivered"},
      {"job never issued", &agent, wire::NewID(), ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Reports(mark) returns seq > mark; sequence numbers start at 1 and none are removed, so the
    // current count marks the latest seq.
    uint64_t mark = server_->Reports().size();
    auto sent = Send(wire::Encode(c.from->Seal(result(*c.from, c.id))));
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent->status, 404);
    EXPECT_THAT(sent->body, HasSubstr("unknown job"));
    auto job = server_->FindJob(c.id);
    EXPECT_EQ(job ? job->status : "", c.status);
    EXPECT_FALSE(job && job->reply);
    EXPECT_TRUE(server_->Reports(mark).empty());
  }
  // The refused result for a never-issued id created no job, so only the three queued jobs exist.
  EXPECT_EQ(server_->Jobs().size(), 3u);

  // The agent it went to: stored, and again when the acknowledgement was lost.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Call(agent, result(agent, delivered->id)).first, 200);
    auto done = server_->FindJob(delivered->id);
    ASSERT_TRUE(done && done->reply);
    EXPECT_EQ(done->status, "done");
  }
  EXPECT_FALSE(Poll(other));
  // The stored result does not disturb the queue; the job still waiting is delivered next.
  auto next = Poll(agent);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, waiting->id);
}

TEST_F(DevcloudTest, OperatorOverridesAndRedeliveryBeforeAcknowledgement) {
  Start({.longPoll = 0ms});
  TestAgent agent;
  Poll(agent);
  wire::Command cmd{.plugin = wire::PluginCommand{"demo", "echo", R"({"a":1})"}, .id = "", .op = "plugin.call"};
  // Every override is set: a mixed-case hex id, a session other than the agent's, an empty actor
  // (kept, not defaulted to "operator"), an expiry of 5 ms after the epoch, and a foreign job
  // peer. The server delivers them all as given.
  auto queued = server_->Queue({.peer = agent.peer,
                                .command = cmd,
                                .id = "0123456789abcdef0123456789ABCDEF",
                                .session = "old-session",
                                .actor = "",
                                .expires = 5,
                                .jobPeer = "someone-else"});
  ASSERT_TRUE(queued) << queued.error().message();
  for (int delivery = 0; delivery < 2; delivery++) {
    auto job = Poll(agent);
    ASSERT_TRUE(job) << delivery;
    EXPECT_EQ(job->id, "0123456789abcdef0123456789ABCDEF");
    EXPECT_EQ(job->command.id, job->id);
    EXPECT_EQ(job->session, "old-session");
    EXPECT_EQ(job->actor, "");
    EXPECT_EQ(job->expires, 5);
    EXPECT_EQ(job->peer, "someone-else");
    ASSERT_TRUE(job->command.plugin);
    EXPECT_EQ(job->command.plugin->data, R"({"a":1})");
    // The same id queued again goes out again.
    if (delivery == 0) {
      // Queued again before any result, so the same job is delivered a second time.
      ASSERT_TRUE(server_->Queue({.peer = agent.peer, .command = cmd, .id = job->id, .session = "old-session",
                                  .actor = "", .expires = 5, .jobPeer = "someone-else"}));
    }
  }
  EXPECT_FALSE(Poll(agent));

  // A command id of its own stays, so the pair can disagree.
  auto mismatched = server_->Queue({.peer = agent.peer, .command = {.id = "aa", .op = "plugin.list"}, .id = "bb"});
  ASSERT_TRUE(mismatched);
  auto job = Poll(agent);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id, "bb");
  EXPECT_EQ(job->command.id, "aa");
}

TEST_F(DevcloudTest, LongPollAnswersNullAfterItsTimeOrTheJobQueuedMeanwhile) {
  Start({.longPoll = 300ms});
  TestAgent agent;
  EXPECT_FALSE(Poll(agent));  // held, then {"job":null}

  // With a long hold, only a job queued meanwhile can end the poll in time.
  server_.reset();
  client_.reset();
  Start({.longPoll = 20s});
  uint64_t seen = server_->Reports().size();
  auto held = std::async(std::launch::async, [&] { return Poll(agent); });
  // The poll is recorded before it is held, so this returns once the server holds it, and the
  // Queue below is sure to arrive while it waits.
  ASSERT_TRUE(server_->WaitReport(seen, [&](const Report& r) { return r.peer == agent.peer; }, 10s));
  ASSERT_TRUE(server_->Queue({.peer = agent.peer, .command = {.op = "plugin.list"}}));
  auto job = held.get();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->command.op, "plugin.list");
}

TEST_F(DevcloudTest, FaultsAnswerTheNextRequests) {
  std::filesystem::create_directories(dir_ / "catalog");
  std::ofstream(dir_ / "catalog" / "catalog.json") << R"({"version":"1","packages":[]})";
  std::ofstream(dir_ / "catalog" / "demo.zip") << "PK";
  Start({.catalog = dir_ / "catalog", .longPoll = 0ms});
  TestAgent agent;

  // Faults are used in the order added: two 500s, then a 403, then a 200 whose body is cut off
  // inside the job object.
  server_->AddFault(FaultTarget::Agent, {.count = 2, .status = 500});
  server_->AddFault(FaultTarget::Agent, {.count = 1, .status = 403});
  server_->AddFault(FaultTarget::Agent, {.count = 1, .status = 200, .body = R"({"job":{"id":)"});
  for (long want : {500, 500, 403}) EXPECT_EQ(Call(agent, agent.Report("poll")).first, want);
  auto truncated = Send(wire::Encode(agent.Seal(agent.Report("poll"))));
  ASSERT_TRUE(truncated);
  EXPECT_EQ(truncated->status, 200);
  EXPECT_FALSE(wire::ParseJobAnswer(truncated->body));
  EXPECT_FALSE(Poll(agent));

  // The client refuses the redirect itself, reporting the message set in its options.
  server_->AddFault(FaultTarget::Agent, {.count = 1, .status = 302, .location = "https://elsewhere.example/"});
  auto redirected = Send(wire::Encode(agent.Seal(agent.Report("poll"))));
  ASSERT_FALSE(redirected);
  EXPECT_THAT(redirected.error().message(), HasSubstr("cloud redirects refused"));

  // A result answered with a fault is not stored.
  server_->AddFault(FaultTarget::Agent, {.count = 1, .status = 500});
  auto result = agent.Report("result");
  result.job = wire::NewID();
  result.reply = wire::Reply{.ok = true};
  EXPECT_EQ(Call(agent, result).first, 500);
  // The faulted result was never stored, so no job exists under that random id.
  EXPECT_FALSE(server_->FindJob(result.job));

  std::vector<int> statuses;
  for (const auto& r : server_->Reports()) statuses.push_back(r.status);
  // 500, 500 and 403 from the loop, 200 from the truncated fault, 200 from the normal poll, 302
  // from the redirect and 500 from the faulted result.
  EXPECT_EQ(statuses, (std::vector<int>{500, 500, 403, 200, 200, 302, 500}));

  // Sends GET with a 2 MiB response cap, enough for the 1048577-byte fault body below.
  auto get = [&](const std::string& path) {
    auto r = client_->Do(Context(), "GET", server_->URL() + path, {}, "", [](long) { return size_t(2 << 20); });
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : https::Response{};
  };
  struct {
    std::string path;
    long status;
    std::string body;
  } files[] = {
      {"/platform/catalog.json", 200, R"({"version":"1","packages":[]})"},
      {"/platform/demo.zip", 200, "PK"},
      {"/platform/missing.zip", 404, ""},
      {"/platform/%2e%2e", 404, ""},
      {"/platform/..%2fcatalog%2fcatalog.json", 404, ""},
      {"/platform/", 404, ""},
      {"/other", 404, ""},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    auto r = get(f.path);
    EXPECT_EQ(r.status, f.status);
    if (f.status == 200) {
      EXPECT_EQ(r.body, f.body);
    }
  }

  // The 204 body is dropped because such a status carries none. The next fault pads to 1048577
  // bytes, 1 MiB plus one, and after the faults are used up the real file is served again.
  server_->AddFault(FaultTarget::Catalog, {.count = 1, .status = 204, .body = "no body goes with 204"});
  server_->AddFault(FaultTarget::Catalog, {.count = 1, .status = 200, .size = 1048577});
  EXPECT_EQ(get("/platform/catalog.json").status, 204);
  EXPECT_EQ(get("/platform/catalog.json").body.size(), 1048577u);
  EXPECT_EQ(get("/platform/catalog.json").body, R"({"version":"1","packages":[]})");
}

TEST_F(DevcloudTest, OperatorInterface) {
  Start({.longPoll = 0ms});
  TestAgent agent;
  auto call = [&](std::string_view method, std::string_view target, const std::string& body = "") {
    auto r = OperatorRequest(server_->OperatorURL(), method, target, body);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::pair<int, std::string>{};
  };

  JobRequest request{.peer = agent.peer,
                     .command = {.plugin = wire::PluginCommand{"demo", "echo", R"({"a":1})"}, .op = "plugin.call"}};
  // The agent has not reported yet, so the job is refused with 404, and the unknown "extra" member
  // makes the next request a 400.
  auto unknown = call("POST", "/api/jobs", JobRequestJson(request));
  EXPECT_EQ(unknown.first, 404);
  EXPECT_THAT(unknown.second, HasSubstr("unknown agent"));
  EXPECT_EQ(call("POST", "/api/jobs", R"({"peer":"x","command":{"op":"plugin.list"},"extra":1})").first, 400);

  Poll(agent);
  auto agents = call("GET", "/api/agents");
  EXPECT_EQ(agents.first, 200);
  EXPECT_THAT(agents.second, HasSubstr("\"peer\":\"" + agent.peer + "\""));
  EXPECT_THAT(agents.second, HasSubstr("\"session\":\"" + agent.session + "\""));

  auto queued = call("POST", "/api/jobs", JobRequestJson(request));
  ASSERT_EQ(queued.first, 200) << queued.second;
  auto answer = wire::ParseJobAnswer(queued.second);
  ASSERT_TRUE(answer && answer->job);
  std::string id = answer->job->id;

  auto job = Poll(agent);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id, id);
  EXPECT_EQ(job->command.plugin->data, R"({"a":1})");
  ReportResult(agent, id, {.id = id, .ok = true, .data = R"({"echo":1})"});

  auto read = call("GET", "/api/jobs/" + id);
  ASSERT_EQ(read.first, 200);
  auto stored = wire::ParseJobAnswer(read.second);
  ASSERT_TRUE(stored && stored->job && stored->job->reply);
  EXPECT_EQ(stored->job->status, "done");
  EXPECT_EQ(stored->job->reply->data, R"({"echo":1})");
  EXPECT_EQ(call("GET", "/api/jobs/" + wire::NewID()).first, 404);

  // since=1 drops the first poll (seq 1); the second poll (seq 2) and the result (seq 3) remain.
  auto reports = call("GET", "/api/reports?since=1");
  EXPECT_EQ(reports.first, 200);
  EXPECT_THAT(reports.second, HasSubstr("\"seq\":2"));
  EXPECT_THAT(reports.second, Not(HasSubstr("\"seq\":1,")));
  EXPECT_THAT(reports.second, HasSubstr("\"action\":\"result\""));
  EXPECT_THAT(reports.second, HasSubstr("\"job\":\"" + id + "\""));

  EXPECT_EQ(call("POST", "/api/faults", R"({"target":"agent","count":1,"status":403})").first, 200);
  EXPECT_EQ(Call(agent, agent.Report("poll")).first, 403);
  EXPECT_EQ(call("POST", "/api/faults", R"({"target":"agent","count":3,"status":500})").first, 200);
  // Clears the remaining three 500s, so the next poll is answered normally.
  EXPECT_EQ(call("DELETE", "/api/faults").first, 200);
  EXPECT_EQ(Call(agent, agent.Report("poll")).first, 200);
  EXPECT_EQ(call("POST", "/api/faults", R"({"target":"nowhere"})").first, 400);

  auto state = call("GET", "/api/state");
  EXPECT_THAT(state.second, HasSubstr(server_->URL()));
  EXPECT_THAT(state.second, HasSubstr(server_->OperatorURL()));
}

// The command line, run as a real child process.
std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  *status = pclose(p);
  return out;
}

TEST_F(DevcloudTest, JobCommandQueuesAndWaitsForTheResult) {
  Start({.longPoll = 0ms});
  TestAgent agent;
  Poll(agent);

  std::string dir = (dir_ / "cloud").string();
  // Stands in for the base: it polls every 50 ms for up to 600 rounds, about the command's 30 s
  // timeout, and echoes the plugin data back as the reply.
  auto answered = std::async(std::launch::async, [&] {
    for (int i = 0; i < 600; i++) {
      if (auto job = Poll(agent)) {
        ReportResult(agent, job->id, {.id = job->id, .ok = true, .data = job->command.plugin->data});
        return *job;
      }
      std::this_thread::sleep_for(50ms);
    }
    return wire::Job{};
  });
  int status = -1;
  std::string out = run(fmt::format("'{}' job --dir '{}' --peer {} --op plugin.call --plugin demo --plugin-op echo "
                                    "--data '{{\"n\": 7}}' --wait --timeout 30",
                                    DEVCLOUD_EXE, dir, agent.peer),
                        &status);
  EXPECT_EQ(status, 0) << out;
  auto job = answered.get();
  ASSERT_FALSE(job.id.empty());
  EXPECT_EQ(job.command.op, "plugin.call");
  EXPECT_EQ(job.command.plugin->id, "demo");
  EXPECT_EQ(job.command.plugin->op, "echo");
  // The command prints the job id on one line and the reply JSON on the next, with the data {"n":
  // 7} kept byte for byte.
  EXPECT_EQ(out, job.id + "\n" + R"({"id":")" + job.id + R"(","ok":true,"data":{"n": 7}})" + "\n");

  int bad = -1;
  // A well-formed peer id that no agent has reported under; stderr is merged into the output so
  // the refusal text can be checked.
  std::string err = run(fmt::format("'{}' job --dir '{}' --peer {} --op plugin.list 2>&1", DEVCLOUD_EXE, dir,
                                    wire::PeerID(wire::EncodedPublicKey(std::string(32, '\1')))),
                        &bad);
  EXPECT_NE(bad, 0);
  EXPECT_THAT(err, HasSubstr("unknown agent"));
}

TEST_F(DevcloudTest, ServeRunsUntilTerminated) {
  std::string dir = (dir_ / "served").string();
  // --long-poll is in seconds here, so an empty poll is answered after 0.1 s.
  FILE* p = popen(fmt::format("'{}' serve --dir '{}' --long-poll 0.1", DEVCLOUD_EXE, dir).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[1024] = {};
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  EXPECT_THAT(line, HasSubstr("https://127.0.0.1:"));

  // The state file gives the URL, the CA path and the pid of the serving process, which is the one
  // to signal.
  auto state = ReadFile(std::filesystem::path(dir) / "devcloud.json");
  ASSERT_TRUE(state) << state.error().message();
  std::string url, ca;
  int64_t pid = 0;
  auto raw = common::JsonParse(*state);
  ASSERT_TRUE(raw);
  common::JsonField fields[] = {common::FieldString("url", url), common::FieldString("ca", ca),
                                common::FieldInt("pid", pid)};
  ASSERT_TRUE(common::JsonDecodeObject(*raw, fields));
  EXPECT_THAT(line, HasSubstr(url));

  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  https::Client client({27s, "cloud redirects refused"});
  TestAgent agent;
  auto r = client.Do(Context(), "POST", url + std::string(wire::kAgentPath), {{"Content-Type", "application/json"}},
                     wire::Encode(agent.Seal(agent.Report("poll"))), [](long) { return size_t(1 << 20); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"job":null})");

  // SIGTERM must end the server cleanly: exit status 0 and devcloud.json removed.
  ASSERT_EQ(kill(pid_t(pid), SIGTERM), 0);
  EXPECT_EQ(pclose(p), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir) / "devcloud.json"));
}

TEST_F(DevcloudTest, CertificateChoices) {
  struct {
    std::string name;
    Options options;
    bool trusted;
  } cases[] = {
      {"loopback", {}, true},
      {"other host", {.certHost = "cloud.example"}, false},
      {"expired", {.expiredCert = true}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.options);
    TestAgent agent;
    auto r = Send(wire::Encode(agent.Seal(agent.Report("disable"))));
    EXPECT_EQ(bool(r), c.trusted) << (r ? "" : r.error().message());
    client_.reset();
    server_.reset();
  }
  // The CA is made once and kept.
  auto first = ReadFile(dir_ / "cloud" / "ca.pem");
  ASSERT_TRUE(first);
  Start();
  EXPECT_EQ(*ReadFile(dir_ / "cloud" / "ca.pem"), *first);
}

}  // namespace
}  // namespace vexaro::devcloud
