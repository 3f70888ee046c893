/*
 * Implements the operator's JSON HTTP API over a shared State, and the client call used to reach
 * it. HandleOperator routes on path and method: it lists agents, jobs and reports, queues jobs,
 * and adds or clears faults. The request body is parsed strictly into JobRequest or Fault, and
 * results are written with JsonWriter or the wire encoders. JobRequestJson and ParseJobRequest use
 * the same field names, so main's "job" command can POST a request that the handler parses back.
 * OperatorRequest performs one blocking HTTP/1.1 exchange and returns the status and body without
 * judging them.
 */
#include "tools/devcloud/operator.h"

#include <boost/url.hpp>

#include <charconv>

#include "core/common/json.h"

namespace vexaro::devcloud {

namespace wire = testcontrolwire;
using common::JsonWriter;

namespace {

// Every answer is HTTP/1.1 (version 11) with a JSON content type.
Response jsonResponse(http::status status, std::string body) {
  Response res(status, 11);
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

// The body is {"error": message}; jobOf in main.cpp reads that field back.
Response errorResponse(int status, std::string_view message) {
  JsonWriter w;
  w.BeginObject().Key("error").String(message).EndObject();
  return jsonResponse(http::status(status), w.Take());
}

// A JSON null leaves the optional unset rather than failing, so "session": null means the same as
// no session. Any other non-string value is an error.
common::JsonField optionalString(std::string_view name, std::optional<std::string>& out) {
  return {name, [&out](std::string_view raw) -> common::Result<> {
            if (common::JsonIsNull(raw)) return {};
            auto s = common::JsonString(raw);
            if (!s) return std::unexpected(s.error());
            out = std::move(*s);
            return {};
          }};
}

common::JsonField optionalInt(std::string_view name, std::optional<int64_t>& out) {
  return {name, [&out](std::string_view raw) -> common::Result<> {
            if (common::JsonIsNull(raw)) return {};
            auto v = common::JsonInt(raw);
            if (!v) return std::unexpected(v.error());
            out = *v;
            return {};
          }};
}

// Unset fields keep their defaults, so count defaults to 1 and status and size to 0.
common::Result<std::pair<FaultTarget, Fault>> parseFault(std::string_view body) {
  auto raw = common::JsonParse(body);
  if (!raw) return std::unexpected(raw.error());
  std::string target;
  int64_t count = 1, status = 0, size = 0;
  Fault f;
  common::JsonField fields[] = {
      common::FieldString("target", target), common::FieldInt("count", count),
      common::FieldInt("status", status),    common::FieldString("location", f.location),
      common::FieldString("body", f.body),   common::FieldInt("size", size),
  };
  if (auto r = common::JsonDecodeObject(*raw, fields, common::JsonMode::Strict); !r) return std::unexpected(r.error());
  if (target != "agent" && target != "catalog") return common::Fail("target must be \"agent\" or \"catalog\"");
  // A status must be 0 (choose a default) or 100 to 999, and size is capped at 1 << 30 bytes (1
  // GiB), so the int and size_t conversions below cannot overflow.
  if (count < 1 || (status != 0 && (status < 100 || status > 999)) || size < 0 || size > (int64_t(1) << 30))
    return common::Fail("count, status or size out of range");
  f.count = int(count);
  // Example: {"target":"agent","location":"/x"} gives status 302 and count 1; {"target":"catalog"}
  // gives status 500. An explicit status always wins.
  f.status = status ? int(status) : f.location.empty() ? 500 : 302;
  f.size = size_t(size);
  return std::pair{target == "agent" ? FaultTarget::Agent : FaultTarget::Catalog, std::move(f)};
}

// Returns the first parameter with that name. A present but empty parameter such as "?peer="
// yields "", which then matches only an empty peer.
std::optional<std::string> queryParam(const boost::urls::url_view& u, std::string_view name) {
  auto it = u.params().find(name);
  if (it == u.params().end()) return std::nullopt;
  return std::string((*it).value);
}

}  // namespace

std::string AgentJson(const AgentInfo& a) {
  JsonWriter w;
  w.BeginObject();
  w.Key("peer").String(a.peer);
  w.Key("seen").Int(a.seen);
  w.Key("name").String(a.last.name);
  w.Key("session").String(a.last.session);
  w.Key("consented").Int(a.last.consented);
  w.Key("version").String(a.last.version);
  w.Key("os").String(a.last.os);
  w.Key("computer_control").Bool(a.last.computer_control);
  w.Key("action").String(a.last.action);
  w.EndObject();
  return w.Take();
}

std::string ReportJson(const Report& r) {
  JsonWriter w;
  w.BeginObject();
  w.Key("seq").Int(int64_t(r.seq));
  w.Key("at").Int(r.at);
  w.Key("peer").String(r.peer);
  w.Key("status").Int(r.status);
  w.Key("report").Raw(wire::Encode(r.report));
  w.EndObject();
  return w.Take();
}

// Empty id and unset optionals are omitted rather than written as empty or null. The nested
// command is embedded raw as its wire encoding.
std::string JobRequestJson(const JobRequest& r) {
  JsonWriter w;
  w.BeginObject();
  w.Key("peer").String(r.peer);
  w.Key("command").Raw(wire::Encode(r.command));
  if (!r.id.empty()) w.Key("id").String(r.id);
  if (r.session) w.Key("session").String(*r.session);
  if (r.actor) w.Key("actor").String(*r.actor);
  if (r.expires) w.Key("expires").Int(*r.expires);
  if (r.jobPeer) w.Key("job_peer").String(*r.jobPeer);
  w.EndObject();
  return w.Take();
}

common::Result<JobRequest> ParseJobRequest(std::string_view body) {
  auto raw = common::JsonParse(body);
  if (!raw) return std::unexpected(raw.error());
  JobRequest r;
  std::string command;
  common::JsonField fields[] = {
      common::FieldString("peer", r.peer),    common::FieldRaw("command", command),
      common::FieldString("id", r.id),        optionalString("session", r.session),
      optionalString("actor", r.actor),       optionalInt("expires", r.expires),
      optionalString("job_peer", r.jobPeer),
  };
  if (auto d = common::JsonDecodeObject(*raw, fields, common::JsonMode::Strict); !d) return std::unexpected(d.error());
  // The raw command text must exist and not be null before wire decoding, and the decoded command
  // still needs an op.
  if (command.empty() || common::JsonIsNull(command)) return common::Fail("command required");
  if (auto d = wire::Decode(command, r.command); !d) return std::unexpected(d.error());
  if (r.command.op.empty()) return common::Fail("command op required");
  return r;
}

Response HandleOperator(State& state, const Request& request, const std::string& stateJson,
                        const std::function<void(const std::string& peer)>& queued) {
  // Only origin-form targets ("/path?query") are accepted. The path below excludes the query
  // string, so "/api/jobs?peer=a" matches the jobs listing.
  auto parsed = boost::urls::parse_origin_form(request.target());
  if (!parsed) return errorResponse(400, "invalid target");
  const auto& u = *parsed;
  std::string path(u.path());
  auto method = request.method();

  // The state JSON is supplied by the caller already encoded and is returned unchanged.
  if (path == "/api/state" && method == http::verb::get) return jsonResponse(http::status::ok, stateJson);

  if (path == "/api/agents" && method == http::verb::get) {
    JsonWriter w;
    w.BeginObject().Key("agents").BeginArray();
    for (const auto& a : state.Agents()) w.Raw(AgentJson(a));
    w.EndArray().EndObject();
    return jsonResponse(http::status::ok, w.Take());
  }

  if (path == "/api/jobs" && method == http::verb::post) {
    auto req = ParseJobRequest(request.body());
    if (!req) return errorResponse(400, req.error().message());
    // Queue's error carries its own HTTP status. On success the pair's second member is passed to
    // the queued callback before the job is returned.
    auto job = state.Queue(std::move(*req), NowMillis());
    if (!job) return errorResponse(job.error().status, job.error().message);
    queued(job->second);
    return jsonResponse(http::status::ok, "{\"job\":" + wire::Encode(job->first) + "}");
  }

  if (path == "/api/jobs" && method == http::verb::get) {
    auto peer = queryParam(u, "peer");
    JsonWriter w;
    w.BeginObject().Key("jobs").BeginArray();
    for (const auto& j : state.Jobs())
      if (!peer || j.peer == *peer) w.Raw(wire::Encode(j));
    w.EndArray().EndObject();
    return jsonResponse(http::status::ok, w.Take());
  }

  if (path.starts_with("/api/jobs/") && method == http::verb::get) {
    // Ten characters is the length of "/api/jobs/", so the remainder is the job id.
    auto job = state.FindJob(path.substr(10));
    if (!job) return errorResponse(404, "unknown job");
    return jsonResponse(http::status::ok, "{\"job\":" + wire::Encode(*job) + "}");
  }

  if (path == "/api/reports" && method == http::verb::get) {
    uint64_t since = 0;
    // since is an unsigned decimal; "-1", "" or "5x" get a 400. The peer filter is applied after
    // State has selected reports by since.
    if (auto s = queryParam(u, "since")) {
      auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), since);
      if (ec != std::errc() || end != s->data() + s->size()) return errorResponse(400, "invalid since");
    }
    auto peer = queryParam(u, "peer");
    JsonWriter w;
    w.BeginObject().Key("reports").BeginArray();
    for (const auto& r : state.Reports(since))
      if (!peer || r.peer == *peer) w.Raw(ReportJson(r));
    w.EndArray().EndObject();
    return jsonResponse(http::status::ok, w.Take());
  }

  if (path == "/api/faults" && method == http::verb::post) {
    auto fault = parseFault(request.body());
    if (!fault) return errorResponse(400, fault.error().message());
    state.AddFault(fault->first, std::move(fault->second));
    return jsonResponse(http::status::ok, "{}");
  }

  if (path == "/api/faults" && method == http::verb::delete_) {
    state.ClearFaults();
    return jsonResponse(http::status::ok, "{}");
  }

  // Any unmatched path, or a known path with another method, gets 404 rather than 405.
  return errorResponse(404, "not found");
}

common::Result<std::pair<int, std::string>> OperatorRequest(const std::string& operatorURL, std::string_view method,
                                                            std::string_view target, const std::string& body) {
  auto u = boost::urls::parse_uri(operatorURL);
  // Only "http" URLs with an explicit port whose host is an IP literal are accepted; nothing is
  // resolved through DNS.
  if (!u || u->scheme() != "http" || !u->has_port()) return common::Fail("invalid operator URL " + operatorURL);
  beast::error_code ec;
  auto address = asio::ip::make_address(std::string(u->host_address()), ec);
  if (ec) return common::Fail("operator URL must name an IP address: " + operatorURL);

  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  Request req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, u->encoded_host_and_port());
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  // The connection is closed after one exchange, and response bodies are limited to 64 MiB.
  req.keep_alive(false);
  req.prepare_payload();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 << 20);

  // One deadline for the whole exchange.
  stream.expires_after(std::chrono::seconds(30));
  // Connect, write and read are chained callbacks that share ec. The 30-second expiry covers the
  // whole chain, and ioc.run() returns once the chain ends or the deadline cancels it.
  stream.async_connect(tcp::endpoint(address, u->port_number()), [&](beast::error_code e) {
    if (e) {
      ec = e;
      return;
    }
    http::async_write(stream, req, [&](beast::error_code e, size_t) {
      if (e) {
        ec = e;
        return;
      }
      http::async_read(stream, buffer, parser, [&](beast::error_code e, size_t) { ec = e; });
    });
  });
  ioc.run();
  if (ec) return common::Fail(fmt::format("{} {}{}: {}", method, operatorURL, target, ec.message()));
  auto res = parser.release();
  // Any HTTP status is returned as success here; callers such as jobOf decide what a non-200
  // means.
  return std::pair{int(res.result_int()), std::move(res.body())};
}

}  // namespace vexaro::devcloud
