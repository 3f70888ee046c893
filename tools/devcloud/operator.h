// The operator interface: plain HTTP with JSON bodies on a loopback port.
//
//   GET    /api/state          {"url","catalog","operator","ca"} (the content of devcloud.json)
//   GET    /api/agents         {"agents":[{"peer","seen","name","session","consented","version","os",
//                                          "computer_control","action"}]}
//   POST   /api/jobs           {"peer","command",["id"],["session"],["actor"],["expires"],["job_peer"]}
//                              -> {"job":Job}; 400 / 404 "unknown agent" / 409 "job already acknowledged"
//   GET    /api/jobs[?peer=P]  {"jobs":[Job]}
//   GET    /api/jobs/<id>      {"job":Job}: status "queued" | "delivered" | "done", reply once done; 404
//   GET    /api/reports[?since=N][&peer=P]
//                              {"reports":[{"seq","at","peer","status","report":<wire Agent record>}]}
//   POST   /api/faults         {"target":"agent"|"catalog","count","status","location","body","size"}
//   DELETE /api/faults         forgets every pending fault
// Failures answer {"error":"..."}.
#pragma once

#include <functional>
#include <string>

#include "tools/devcloud/session.h"
#include "tools/devcloud/state.h"

namespace vexaro::devcloud {

// Answers one operator request. queued(peer) is called after a job is queued.
Response HandleOperator(State& state, const Request& request, const std::string& stateJson,
                        const std::function<void(const std::string& peer)>& queued);

// JSON of the operator interface.
std::string AgentJson(const AgentInfo& a);
std::string ReportJson(const Report& r);
std::string JobRequestJson(const JobRequest& r);
common::Result<JobRequest> ParseJobRequest(std::string_view body);

}  // namespace vexaro::devcloud
