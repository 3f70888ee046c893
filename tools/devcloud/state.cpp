/*
 * Keeps the control centre's record of agents, their reports, jobs, seen nonces and injected
 * faults behind one mutex, and notifies one condition variable after each change so the Wait
 * methods recheck. An agent request passes Authenticate, which checks the signed envelope and
 * claims its nonce, and then Record, which stores the report. A job moves from queued to delivered
 * in NextJob and to done in StoreResult. Requeue returns a delivered job to the front of its
 * queue, and Queue may queue again an id that is not yet done. Each Wait method blocks until its
 * predicate holds or its timeout lapses.
 */
#include "tools/devcloud/state.h"

#include <algorithm>
#include <cstdlib>

#include "core/common/crypto.h"
#include "core/common/encoding.h"

namespace vexaro::devcloud {

namespace wire = testcontrolwire;

namespace {

// The decoded public key must be these four bytes followed by 32 more, which are what
// Ed25519Verify receives.
constexpr std::string_view kKeyPrefix{"\x08\x01\x12\x20", 4};
// Default expiry when a request gives none: 300000 ms after queuing.
constexpr int64_t kJobLifetime = 5 * 60 * 1000;
// Below this many stored nonces no pruning scan is done.
constexpr size_t kNoncePruneAt = 4096;

}  // namespace

// Wall-clock milliseconds since the Unix epoch, the unit used for `at`, `seen` and job times.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every check runs without the lock, and the nonce is claimed only after all of them pass. A
// request refused earlier therefore never uses up its nonce.
std::expected<Caller, Refusal> State::Authenticate(std::string_view body, int64_t now) {
  auto env = wire::Parse<wire::Envelope>(body);
  if (!env) return std::unexpected(Refusal{400, "invalid envelope: " + env.error().message()});

  auto encoded = common::Base64Decode(env->public_key);
  if (!encoded || encoded->size() != 36 || !encoded->starts_with(kKeyPrefix))
    return std::unexpected(Refusal{401, "invalid public key"});
  if (env->peer != wire::PeerID(*encoded)) return std::unexpected(Refusal{401, "peer does not match public key"});
  auto signature = common::Base64Decode(env->signature);
  if (!signature || !common::Ed25519Verify(encoded->substr(4), wire::SigningBytes(*env), *signature))
    return std::unexpected(Refusal{401, "invalid signature"});
  // Example: with the default five-minute window, at = now − 300001 is refused and at = now +
  // 300000 is accepted.
  if (std::abs(now - env->at) > window_.count()) return std::unexpected(Refusal{401, "request time out of range"});
  if (!wire::IsHexID(env->nonce)) return std::unexpected(Refusal{401, "invalid nonce"});

  auto report = wire::Parse<wire::Agent>(env->body);
  if (!report) return std::unexpected(Refusal{400, "invalid report: " + report.error().message()});

  std::lock_guard lock(mu_);
  if (!nonces_.emplace(env->nonce, env->at).second) return std::unexpected(Refusal{401, "nonce reused"});
  pruneNonces(now);
  return Caller{env->peer, std::move(*report)};
}

// A nonce older than the window can go: its request would be refused for its time.
void State::pruneNonces(int64_t now) {
  if (nonces_.size() < kNoncePruneAt) return;
  // Example: with 4096 entries, now = 1000000 and a 300000 ms window, every nonce whose at is
  // below 700000 is erased.
  std::erase_if(nonces_, [&](const auto& n) { return n.second < now - window_.count(); });
}

// Creates the agent on its first report. A report's seq is its 1-based position in reports_, so
// Reports(since) returns exactly the reports whose seq exceeds since.
void State::Record(const Caller& caller, int status, int64_t now) {
  {
    std::lock_guard lock(mu_);
    auto& agent = agents_[caller.peer];
    agent.peer = caller.peer;
    agent.seen = now;
    agent.last = caller.report;
    reports_.push_back(Report{reports_.size() + 1, now, caller.peer, status, caller.report});
  }
  // Notified after the lock is released, so woken waiters can take it at once.
  changed_.notify_all();
}

// The returned copy keeps its count from before the decrement. A fault with count 3 is returned
// three times before the next fault in the list comes up.
std::optional<Fault> State::TakeFault(FaultTarget target) {
  std::lock_guard lock(mu_);
  auto& list = faults_[target];
  if (list.empty()) return std::nullopt;
  Fault f = list.front();
  if (--list.front().count <= 0) list.pop_front();
  return f;
}

void State::AddFault(FaultTarget target, Fault fault) {
  // A fault with no uses would never be taken, so it is not stored.
  if (fault.count <= 0) return;
  std::lock_guard lock(mu_);
  faults_[target].push_back(std::move(fault));
}

void State::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::optional<wire::Job> State::NextJob(const std::string& peer) {
  std::optional<wire::Job> out;
  {
    std::lock_guard lock(mu_);
    auto& queue = queues_[peer];
    // Queue entries may be stale, because the job is already delivered or done. These are popped
    // and skipped until a queued job is found.
    while (!queue.empty() && !out) {
      auto it = jobs_.find(queue.front());
      queue.pop_front();
      if (it == jobs_.end() || it->second.job.status != "queued") continue;
      it->second.job.status = "delivered";
      it->second.receivers.insert(peer);
      out = it->second.job;
    }
  }
  if (out) changed_.notify_all();
  return out;
}

void State::Requeue(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    // Only a delivered job goes back; a queued or done one is left alone. It returns to the queue
    // recorded when it was queued, which may differ from job.peer.
    if (it == jobs_.end() || it->second.job.status != "delivered") return;
    it->second.job.status = "queued";
    queues_[it->second.queue].push_front(id);
  }
  changed_.notify_all();
}

std::expected<void, Refusal> State::StoreResult(const std::string& peer, const std::string& id,
                                                const wire::Reply& reply) {
  {
    std::lock_guard lock(mu_);
    // Also a job of an earlier run of this service: it is not known here.
    auto it = jobs_.find(id);
    if (it == jobs_.end() || !it->second.receivers.contains(peer))
      return std::unexpected(Refusal{404, "unknown job"});
    // A receiver may store a result again, and the new reply replaces the earlier one.
    it->second.job.status = "done";
    it->second.job.reply = reply;
  }
  changed_.notify_all();
  return {};
}

std::expected<std::pair<wire::Job, std::string>, Refusal> State::Queue(JobRequest request, int64_t now) {
  if (request.peer.empty()) return std::unexpected(Refusal{400, "peer required"});
  wire::Job job;
  {
    std::lock_guard lock(mu_);
    std::string session;
    // The session comes from the request, or else from the agent's last report, so an unknown
    // agent is refused only when no session is given.
    if (request.session) {
      session = *request.session;
    } else {
      auto agent = agents_.find(request.peer);
      if (agent == agents_.end()) return std::unexpected(Refusal{404, "unknown agent"});
      session = agent->second.last.session;
    }
    // The id is the request's id, then the command's id, then a new one, and an empty command id
    // is filled in with it. Example: request id "" and command id "a1" make job "a1".
    std::string id = !request.id.empty() ? request.id : !request.command.id.empty() ? request.command.id : wire::NewID();
    if (request.command.id.empty()) request.command.id = id;

    auto [it, added] = jobs_.try_emplace(id);
    // A known id that is not done is overwritten with the new job. It keeps its place in jobOrder_
    // and its receivers.
    if (!added && it->second.job.status == "done") return std::unexpected(Refusal{409, "job already acknowledged"});
    job.id = id;
    job.peer = request.jobPeer.value_or(request.peer);
    job.session = session;
    job.actor = request.actor.value_or("operator");
    job.command = std::move(request.command);
    job.status = "queued";
    job.created = now;
    job.expires = request.expires.value_or(now + kJobLifetime);

    if (added) jobOrder_.push_back(id);
    auto& queue = queues_[request.peer];
    // The id is appended only when this peer's queue lacks it, so queuing it again does not make
    // that queue deliver it twice.
    if (std::ranges::find(queue, id) == queue.end()) queue.push_back(id);
    it->second.job = job;
    it->second.queue = request.peer;
  }
  changed_.notify_all();
  // The queue holder is returned separately because job.peer may have been replaced by jobPeer.
  return std::pair{std::move(job), std::move(request.peer)};
}

std::vector<AgentInfo> State::Agents() const {
  std::lock_guard lock(mu_);
  std::vector<AgentInfo> out;
  for (const auto& [peer, a] : agents_) out.push_back(a);
  return out;
}

std::optional<wire::Job> State::FindJob(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second.job;
}

std::vector<wire::Job> State::Jobs() const {
  std::lock_guard lock(mu_);
  std::vector<wire::Job> out;
  // jobOrder_ only ever holds ids that were added to jobs_, so at() finds each one.
  for (const auto& id : jobOrder_) out.push_back(jobs_.at(id).job);
  return out;
}

std::vector<Report> State::Reports(uint64_t since) const {
  std::lock_guard lock(mu_);
  std::vector<Report> out;
  // A since at or past the end yields an empty list.
  for (size_t i = std::min<uint64_t>(since, reports_.size()); i < reports_.size(); i++) out.push_back(reports_[i]);
  return out;
}

std::optional<wire::Job> State::WaitDone(const std::string& id, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::optional<wire::Job> out;
  // The predicate is checked once before waiting and again on each wake, so a job that is already
  // done returns at once. An empty result means the timeout lapsed.
  changed_.wait_for(lock, timeout, [&] {
    auto it = jobs_.find(id);
    if (it != jobs_.end() && it->second.job.status == "done") out = it->second.job;
    return out.has_value();
  });
  return out;
}

std::optional<AgentInfo> State::WaitAgent(const std::string& peer, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::optional<AgentInfo> out;
  changed_.wait_for(lock, timeout, [&] {
    // An empty peer accepts the agent that comes first in peer order.
    if (peer.empty() && !agents_.empty()) out = agents_.begin()->second;
    if (auto it = agents_.find(peer); it != agents_.end()) out = it->second;
    return out.has_value();
  });
  return out;
}

std::optional<Report> State::WaitReport(uint64_t since, const std::function<bool(const Report&)>& pred,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::optional<Report> out;
  changed_.wait_for(lock, timeout, [&] {
    // Returns the first report from index since onward that pred accepts. pred runs while the
    // non-recursive mutex is held, so it must not call back into State.
    for (size_t i = std::min<uint64_t>(since, reports_.size()); i < reports_.size() && !out; i++)
      if (pred(reports_[i])) out = reports_[i];
    return out.has_value();
  });
  return out;
}

}  // namespace vexaro::devcloud
