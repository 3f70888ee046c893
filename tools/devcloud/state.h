// What the development control centre knows: agents, reports, jobs, seen
// nonces and pending faults. Thread-safe; every change wakes the waiters.
#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "tools/devcloud/devcloud.h"

namespace vexaro::devcloud {

// A refused request: the HTTP status to answer and why.
struct Refusal {
  int status = 0;
  std::string message;
};

// The author of an authenticated agent-queue request.
struct Caller {
  std::string peer;
  testcontrolwire::Agent report;
};

int64_t NowMillis();

class State {
 public:
  // window: how far a request's `at` may lie from now, either way.
  explicit State(std::chrono::milliseconds window = std::chrono::minutes(5)) : window_(window) {}

  // Checks an Envelope: the peer derived from its public key, the Ed25519
  // signature over its signing text, `at` within the window and a nonce never
  // seen before (401), and a readable report (400). Remembers the nonce.
  std::expected<Caller, Refusal> Authenticate(std::string_view body, int64_t now);
  void Record(const Caller& caller, int status, int64_t now);

  std::optional<Fault> TakeFault(FaultTarget target);
  void AddFault(FaultTarget target, Fault fault);
  void ClearFaults();

  // The next queued job of peer, now marked delivered.
  std::optional<testcontrolwire::Job> NextJob(const std::string& peer);
  // Puts a delivered job back at the front of its queue (its answer was lost).
  void Requeue(const std::string& id);
  // Stores the reply and marks the job done: it is never handed out again.
  // Only the agent that the job was delivered to may report it (again, too,
  // when the acknowledgement was lost); any other result is refused with
  // 404 "unknown job" and nothing is stored or recorded.
  std::expected<void, Refusal> StoreResult(const std::string& peer, const std::string& id,
                                           const testcontrolwire::Reply& reply);
  // The queued job and the peer whose queue holds it.
  std::expected<std::pair<testcontrolwire::Job, std::string>, Refusal> Queue(JobRequest request, int64_t now);

  std::vector<AgentInfo> Agents() const;
  std::optional<testcontrolwire::Job> FindJob(const std::string& id) const;
  std::vector<testcontrolwire::Job> Jobs() const;
  std::vector<Report> Reports(uint64_t since) const;

  std::optional<testcontrolwire::Job> WaitDone(const std::string& id, std::chrono::milliseconds timeout) const;
  std::optional<AgentInfo> WaitAgent(const std::string& peer, std::chrono::milliseconds timeout) const;
  std::optional<Report> WaitReport(uint64_t since, const std::function<bool(const Report&)>& pred,
                                   std::chrono::milliseconds timeout) const;

 private:
  struct Entry {
    testcontrolwire::Job job;
    std::string queue;                // the peer whose queue holds it (job.peer may be overridden)
    std::set<std::string> receivers;  // the peers it was delivered to; kept when queued again
  };

  void pruneNonces(int64_t now);  // guarded by mu_

  const std::chrono::milliseconds window_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, AgentInfo> agents_;                    // guarded by mu_
  std::vector<Report> reports_;                                // guarded by mu_
  std::map<std::string, Entry> jobs_;                          // guarded by mu_
  std::vector<std::string> jobOrder_;                          // guarded by mu_; ids in order of first queuing
  std::map<std::string, std::deque<std::string>> queues_;      // guarded by mu_; peer -> job ids
  std::unordered_map<std::string, int64_t> nonces_;            // guarded by mu_; nonce -> at
  std::map<FaultTarget, std::deque<Fault>> faults_;            // guarded by mu_
};

}  // namespace vexaro::devcloud
