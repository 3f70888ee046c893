// The development control centre: a real HTTPS service on loopback that plays
// the publisher's agent queue and signed catalog for tests and the demo.
//
// HTTPS port (127.0.0.1, certificate from the service's own CA):
//   POST /api/account/test-control/agent   signed agent reports; answers {"job":...}
//   GET  /platform/<file>                  files of the catalog folder
// Operator port (127.0.0.1, plain HTTP, JSON): see operator.h.
//
// A test starts it in-process with Server::Start (ports 0 by default), points
// the base at URL() with SSL_CERT_FILE = CAFile(), queues jobs with Queue and
// reads what the agent reported with Reports, FindJob and the Wait helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/modules/testcontrolwire/wire.h"

namespace vexaro::devcloud {

struct Options {
  std::filesystem::path dir;      // CA, server certificate and the state file "devcloud.json"
  uint16_t port = 0;              // HTTPS port on 127.0.0.1; 0 lets the system choose
  uint16_t operatorPort = 0;      // operator port on 127.0.0.1; 0 lets the system choose
  std::filesystem::path catalog;  // folder served under /platform/; empty serves nothing
  std::chrono::milliseconds longPoll{20000};  // how long a poll without work is held open
  std::string certHost;           // serve a certificate naming only this host (TLS refusal tests)
  bool expiredCert = false;       // serve an expired certificate (TLS refusal tests)
};

// An agent as its latest accepted report describes it.
struct AgentInfo {
  std::string peer;
  int64_t seen = 0;              // arrival of the latest report (ms since the epoch)
  testcontrolwire::Agent last;   // the latest report: name, session, consented, version, action, ...
};

// One accepted (authenticated) agent-queue request.
struct Report {
  uint64_t seq = 0;  // 1, 2, ... in order of arrival
  int64_t at = 0;    // arrival time (ms)
  std::string peer;
  int status = 0;    // the HTTP status it was answered with
  testcontrolwire::Agent report;
};

// A job for the operator to queue. Everything but peer and command.op has a
// default; the overrides exist to make jobs the agent must refuse.
struct JobRequest {
  std::string peer;                    // the agent whose queue receives the job
  testcontrolwire::Command command;    // an empty command.id takes the job id
  std::string id;                      // empty: command.id, else NewID(). The id of a job not yet
                                       // acknowledged queues that job again (redelivery).
  std::optional<std::string> session;  // default: the agent's consent session from its latest report
  std::optional<std::string> actor;    // default "operator"
  std::optional<int64_t> expires;      // default: now + 5 minutes (ms)
  std::optional<std::string> jobPeer;  // the job's own peer member; default peer
};

// A canned answer for the next count requests of one kind. The body is body
// followed by "x" up to size bytes.
struct Fault {
  int count = 1;
  int status = 500;
  std::string location;  // Location header, for redirects
  std::string body;
  size_t size = 0;
};

enum class FaultTarget { Agent, Catalog };

class Server {
 public:
  // Makes the CA on first use, issues the server certificate, opens both
  // ports, writes "devcloud.json" and serves on one I/O thread.
  static common::Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the ports, ends held polls and removes "devcloud.json". Idempotent.
  void Stop();

  std::string URL() const;          // "https://127.0.0.1:<port>"
  std::string CatalogURL() const;   // URL() + "/platform/catalog.json"
  std::string OperatorURL() const;  // "http://127.0.0.1:<operator port>"
  std::filesystem::path CAFile() const;

  std::vector<AgentInfo> Agents() const;
  // Queues a job and wakes a held poll of that agent. Fails with
  // "peer required", "unknown agent" (no report yet and no session given) or
  // "job already acknowledged".
  common::Result<testcontrolwire::Job> Queue(JobRequest request);
  // The job with its status ("queued", "delivered", "done") and, once the
  // agent has reported it, its reply.
  std::optional<testcontrolwire::Job> FindJob(const std::string& id) const;
  std::vector<testcontrolwire::Job> Jobs() const;
  std::vector<Report> Reports(uint64_t since = 0) const;  // those with seq > since
  void AddFault(FaultTarget target, Fault fault);
  void ClearFaults();

  // Test helpers: block until the condition holds or the timeout passes.
  std::optional<testcontrolwire::Job> WaitDone(const std::string& id, std::chrono::milliseconds timeout) const;
  std::optional<AgentInfo> WaitAgent(const std::string& peer, std::chrono::milliseconds timeout) const;  // "" = any
  std::optional<Report> WaitReport(uint64_t since, const std::function<bool(const Report&)>& pred,
                                   std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One request to an operator port; returns the status and the body.
common::Result<std::pair<int, std::string>> OperatorRequest(const std::string& operatorURL, std::string_view method,
                                                            std::string_view target, const std::string& body);

}  // namespace vexaro::devcloud
