/*
 * Runs a loopback HTTPS endpoint for signed agent reports and catalog files, plus a plain-HTTP
 * operator port, all served by one Asio I/O thread. Open prepares the folder, CA, server
 * certificate, TLS context and both acceptors, then writes the state JSON and hands each acceptor
 * to a Listener. A poll with no queued work is parked as a Waiter keyed by peer. Its timer ends by
 * expiry or by Wake, and either way FinishWait hands over the next job or answers null. State is
 * shared by the I/O thread and the public Server methods, while `waiters` is touched only on the
 * I/O thread, so Queue posts its wake there and Stop joins the thread before clearing it.
 */
#include "tools/devcloud/devcloud.h"

#include <boost/url.hpp>

#include <thread>

#include "core/common/json.h"
#include "tools/devcloud/files.h"
#include "tools/devcloud/operator.h"
#include "tools/devcloud/session.h"
#include "tools/devcloud/state.h"
#include "tools/devcloud/tls.h"

namespace vexaro::devcloud {

namespace fs = std::filesystem;
namespace wire = testcontrolwire;

namespace {

// Result reports carry plugin replies (up to 3 MiB of reply line, frames included).
constexpr size_t kAgentBodyLimit = 8 << 20;
// The operator port takes job requests with plugin data; 8 << 20 is 8 MiB, the same cap as the
// agent port.
constexpr size_t kOperatorBodyLimit = 8 << 20;

// Every response here is HTTP/1.1 (version 11) with an explicit Content-Type; the body is moved
// in.
Response textResponse(http::status status, std::string body, std::string_view type = "text/plain") {
  Response res(status, 11);
  res.set(http::field::content_type, type);
  res.body() = std::move(body);
  return res;
}

// Error bodies are JSON of the form {"error":"<message>"}, which clients can tell apart from a job
// answer.
Response errorResponse(int status, std::string_view message) {
  common::JsonWriter w;
  w.BeginObject().Key("error").String(message).EndObject();
  return textResponse(http::status(status), w.Take(), "application/json");
}

// The agent answer is always an object with one "job" member, holding either the encoded job or
// null, for example {"job":null}.
Response jobAnswer(const std::optional<wire::Job>& job) {
  return textResponse(http::status::ok, "{\"job\":" + (job ? wire::Encode(*job) : std::string("null")) + "}",
                      "application/json");
}

// Replays a canned fault. The body is padded with 'x' up to f.size, so body "{}" with size 5
// becomes "{}xxx"; a body already longer than size is sent whole.
Response faultResponse(const Fault& f) {
  Response res(http::status(f.status), 11);
  if (!f.location.empty()) res.set(http::field::location, f.location);
  res.set(http::field::content_type, "application/json");
  // These statuses carry no body; Beast refuses to write one.
  if (f.status / 100 == 1 || f.status == 204 || f.status == 304) return res;
  res.body() = f.body;
  if (res.body().size() < f.size) res.body().append(f.size - res.body().size(), 'x');
  return res;
}

// Picks the Content-Type from the extension alone; any extension other than .json and .zip gets
// application/octet-stream.
std::string contentType(const fs::path& file) {
  auto ext = file.extension();
  if (ext == ".json") return "application/json";
  if (ext == ".zip") return "application/zip";
  return "application/octet-stream";
}

// Binds only to 127.0.0.1. Each step runs only while ec is clear, so the first failure is the one
// reported. Port 0 lets the system pick, and the caller reads the real port back from
// local_endpoint.
common::Result<tcp::acceptor> listenLoopback(asio::io_context& ioc, uint16_t port) {
  tcp::acceptor acceptor(ioc);
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::Fail(fmt::format("listen on 127.0.0.1:{}: {}", port, ec.message()));
  return acceptor;
}

// A poll held open until work arrives for its agent or the long-poll time ends.
struct Waiter {
  explicit Waiter(asio::io_context& ioc) : timer(ioc) {}
  asio::steady_timer timer;
  Respond respond;
  // Asks whether the held client connection is still open; FinishWait checks it before handing a
  // job over.
  std::function<bool()> open;
  bool superseded = false;  // a newer poll of the same agent took over
};

}  // namespace

// Everything the running server owns. The listener handlers and timer callbacks capture `this`, so
// this object must outlive the I/O thread, which Stop ends before anything here is torn down.
struct Server::Impl {
  Options options;
  State state;
  ssl::context tls{ssl::context::tls_server};
  asio::io_context ioc;
  std::shared_ptr<Listener> agentListener;
  std::shared_ptr<Listener> operatorListener;
  uint16_t port = 0;
  uint16_t operatorPort = 0;
  // Written to devcloud.json and also handed to HandleOperator, so the operator port can report
  // the URLs and pid.
  std::string stateJson;
  std::map<std::string, std::shared_ptr<Waiter>> waiters;  // used on the I/O thread only
  std::thread thread;
  // Makes Stop idempotent, since both the destructor and callers may invoke it.
  bool stopped = false;

  common::Result<> Open();
  void Serve(Exchange ex);
  void ServeAgent(Exchange ex);
  void ServeCatalog(Exchange ex);
  void Poll(const std::string& peer, Exchange ex);
  void FinishWait(const std::string& peer, const std::shared_ptr<Waiter>& w);
  void Deliver(const std::string& peer, const wire::Job& job, const Respond& respond);
  void Wake(const std::string& peer);
};

// Each step needs the previous one: the folder must exist before the CA and certificate files are
// written, and the ports must be bound before their numbers go into the state file.
common::Result<> Server::Impl::Open() {
  std::error_code fec;
  fs::create_directories(options.dir, fec);
  if (fec) return common::Fail(common::Error::Wrap("create " + options.dir.string(), common::Error::System(fec)));
  auto ca = LoadOrMakeCA(options.dir);
  if (!ca) return std::unexpected(ca.error());

  ServerCertOptions certOptions{.dnsNames = {"localhost"}, .ips = {"127.0.0.1"}, .expired = options.expiredCert};
  if (!options.certHost.empty()) certOptions = {.dnsNames = {options.certHost}, .ips = {}, .expired = options.expiredCert};
  auto cert = MakeServerCert(*ca, certOptions);
  if (!cert) return std::unexpected(cert.error());
  // Only the certificate PEM is written to the folder; the key stays in memory in the TLS context.
  if (auto r = WriteFile(options.dir / "server.pem", cert->certPem); !r) return r;

  beast::error_code ec;
  // Disables SSLv2, SSLv3, TLS 1.0 and TLS 1.1.
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  tls.use_certificate_chain(asio::buffer(cert->certPem), ec);
  if (!ec) tls.use_private_key(asio::buffer(cert->keyPem), ssl::context::pem, ec);
  if (ec) return common::Fail("server certificate: " + ec.message());

  auto agentAcceptor = listenLoopback(ioc, options.port);
  if (!agentAcceptor) return std::unexpected(agentAcceptor.error());
  auto operatorAcceptor = listenLoopback(ioc, options.operatorPort);
  if (!operatorAcceptor) return std::unexpected(operatorAcceptor.error());
  // Resolves a requested port of 0 to the one actually bound, which URL() and the state file then
  // report.
  port = agentAcceptor->local_endpoint().port();
  operatorPort = operatorAcceptor->local_endpoint().port();

  common::JsonWriter w;
  w.BeginObject();
  w.Key("url").String(fmt::format("https://127.0.0.1:{}", port));
  w.Key("catalog").String(fmt::format("https://127.0.0.1:{}/platform/catalog.json", port));
  w.Key("operator").String(fmt::format("http://127.0.0.1:{}", operatorPort));
  w.Key("ca").String((options.dir / "ca.pem").string());
  w.Key("pid").Int(ProcessID());
  w.EndObject();
  stateJson = w.Take();
  if (auto r = WriteFile(options.dir / "devcloud.json", stateJson + "\n"); !r) return r;

  // Only the agent port gets the TLS context; the operator listener is given nullptr and speaks
  // plain HTTP.
  agentListener = std::make_shared<Listener>(ioc, std::move(*agentAcceptor), &tls,
                                             [this](Exchange ex) { Serve(std::move(ex)); }, kAgentBodyLimit);
  operatorListener = std::make_shared<Listener>(
      ioc, std::move(*operatorAcceptor), nullptr,
      [this](Exchange ex) {
        // The operator answer is built in one call. The Wake callback lets a job queued through
        // the operator port end a held poll of that peer at once instead of after longPoll.
        ex.respond(HandleOperator(state, ex.request, stateJson, [this](const std::string& peer) { Wake(peer); }),
                   nullptr);
      },
      kOperatorBodyLimit);
  // The listeners only start accepting here; nothing is served until Start runs the io_context on
  // its thread.
  agentListener->Run();
  operatorListener->Run();
  return {};
}

// The target is compared whole against the agent path, so a query string there yields 404, while
// catalog files match by the "/platform/" prefix.
void Server::Impl::Serve(Exchange ex) {
  auto target = ex.request.target();
  if (target == wire::kAgentPath) {
    if (ex.request.method() != http::verb::post) return ex.respond(errorResponse(405, "method not allowed"), nullptr);
    return ServeAgent(std::move(ex));
  }
  if (target.starts_with("/platform/")) {
    if (ex.request.method() != http::verb::get) return ex.respond(errorResponse(405, "method not allowed"), nullptr);
    return ServeCatalog(std::move(ex));
  }
  ex.respond(errorResponse(404, "not found"), nullptr);
}

// Requests that fail authentication are answered without being recorded, so Reports lists only
// authenticated requests. A fault is taken before validation and before storage, so a faulted
// result is recorded with the fault status but never stored.
void Server::Impl::ServeAgent(Exchange ex) {
  int64_t now = NowMillis();
  auto caller = state.Authenticate(ex.request.body(), now);
  if (!caller) return ex.respond(errorResponse(caller.error().status, caller.error().message), nullptr);
  const auto& report = caller->report;
  const std::string& action = report.action;

  if (auto fault = state.TakeFault(FaultTarget::Agent)) {
    state.Record(*caller, fault->status, now);
    return ex.respond(faultResponse(*fault), nullptr);
  }
  if (action == "result" && report.job.empty()) {
    state.Record(*caller, 400, now);
    return ex.respond(errorResponse(400, "job required"), nullptr);
  }
  if (action != "poll" && action != "result" && action != "disable") {
    state.Record(*caller, 400, now);
    return ex.respond(errorResponse(400, "unknown action"), nullptr);
  }
  if (action == "result") {
    // A result without a reply is stored with a default-constructed Reply.
    auto stored = state.StoreResult(caller->peer, report.job, report.reply.value_or(wire::Reply{}));
    // A refused result (for example an unknown job, 404) returns before Record, so it leaves no
    // report.
    if (!stored) return ex.respond(errorResponse(stored.error().status, stored.error().message), nullptr);
  }
  state.Record(*caller, 200, now);
  // The report is recorded before the poll is held, which lets WaitReport see a poll that is still
  // waiting for work.
  if (action == "poll") return Poll(caller->peer, std::move(ex));
  // "result" and "disable" never wait; they are answered {"job":null} at once.
  ex.respond(jobAnswer(std::nullopt), nullptr);
}

// Work already queued is delivered without holding. Otherwise an older held poll of the same peer
// is marked superseded and its timer cancelled, so it answers null and cannot take the job meant
// for the newer poll.
void Server::Impl::Poll(const std::string& peer, Exchange ex) {
  if (auto job = state.NextJob(peer)) return Deliver(peer, *job, ex.respond);
  if (auto it = waiters.find(peer); it != waiters.end()) {
    it->second->superseded = true;
    it->second->timer.cancel();
  }
  auto w = std::make_shared<Waiter>(ioc);
  w->respond = std::move(ex.respond);
  w->open = std::move(ex.open);
  waiters[peer] = w;
  w->timer.expires_after(options.longPoll);
  // Any end of the timer, expiry or cancel, runs FinishWait, so the error code is ignored. The
  // lambda holds `w`, keeping the waiter alive after a newer poll replaces it in the map.
  w->timer.async_wait([this, peer, w](beast::error_code) { FinishWait(peer, w); });
}

void Server::Impl::FinishWait(const std::string& peer, const std::shared_ptr<Waiter>& w) {
  // Erases the map entry only if it still points at this waiter; a newer poll may already have
  // taken the slot.
  if (auto it = waiters.find(peer); it != waiters.end() && it->second == w) waiters.erase(it);
  // A job goes only to a client still waiting, or it would be lost.
  if (!w->superseded && w->open()) {
    if (auto job = state.NextJob(peer)) return Deliver(peer, *job, w->respond);
  }
  // Reached when the poll was superseded, the client went away, or no job is queued.
  w->respond(jobAnswer(std::nullopt), nullptr);
}

// The second callback reports whether the answer went out. If it did not, the job is queued again
// and any other held poll of the peer is woken, so it is not left marked as delivered to nobody.
void Server::Impl::Deliver(const std::string& peer, const wire::Job& job, const Respond& respond) {
  respond(jobAnswer(job), [this, peer, id = job.id](bool sent) {
    if (sent) return;
    state.Requeue(id);
    Wake(peer);
  });
}

// Cancelling the timer makes its handler run FinishWait promptly, and that handler takes the job;
// with no held poll this does nothing.
void Server::Impl::Wake(const std::string& peer) {
  if (auto it = waiters.find(peer); it != waiters.end()) it->second->timer.cancel();
}

// Serves only /platform/<name> from the catalog folder. segments() yields percent-decoded
// segments, so "/platform/%2e%2e" gives the name "..", and "..%2fcatalog%2fcatalog.json" gives a
// name containing '/'; both are rejected. "/platform/" gives two segments with an empty name,
// which is also refused.
void Server::Impl::ServeCatalog(Exchange ex) {
  if (auto fault = state.TakeFault(FaultTarget::Catalog)) return ex.respond(faultResponse(*fault), nullptr);
  auto u = boost::urls::parse_origin_form(ex.request.target());
  // With no catalog folder configured, every catalog path is 404.
  if (!u || options.catalog.empty()) return ex.respond(errorResponse(404, "not found"), nullptr);
  auto segments = u->segments();
  if (segments.size() != 2) return ex.respond(errorResponse(404, "not found"), nullptr);
  std::string name = *std::next(segments.begin());
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return ex.respond(errorResponse(404, "not found"), nullptr);
  fs::path file = options.catalog / name;
  std::error_code ec;
  // Directories and missing files both answer 404; the filesystem error itself is ignored.
  if (!fs::is_regular_file(file, ec)) return ex.respond(errorResponse(404, "not found"), nullptr);
  auto data = ReadFile(file);
  if (!data) return ex.respond(errorResponse(500, data.error().message()), nullptr);
  ex.respond(textResponse(http::status::ok, std::move(*data), contentType(file)), nullptr);
}

// Private, so Start is the only way to obtain a Server.
Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

common::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  if (options.dir.empty()) return common::Fail("folder required");
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // Scripts read the CA path from the state file wherever they run.
  std::error_code ec;
  impl->options.dir = fs::absolute(impl->options.dir, ec);
  if (ec) return common::Fail(common::Error::System(ec));
  if (auto r = impl->Open(); !r) return std::unexpected(r.error());
  // The raw pointer stays valid after the unique_ptr moves into the Server, because moving a
  // unique_ptr does not move the Impl it owns.
  Impl* p = impl.get();
  impl->thread = std::thread([p] { p->ioc.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// Stops the io_context and joins the thread first, so no handler can run while the listeners close
// and the held polls, with their sockets and timers, are dropped. Handlers still pending then
// never run, so held polls get no answer.
void Server::Stop() {
  auto& i = *impl_;
  if (i.stopped) return;
  i.stopped = true;
  i.ioc.stop();
  if (i.thread.joinable()) i.thread.join();
  i.agentListener->Close();
  i.operatorListener->Close();
  // Held polls own sockets and timers of the I/O context: drop them while it exists.
  i.waiters.clear();
  std::error_code ignored;
  fs::remove(i.options.dir / "devcloud.json", ignored);
}

// Both URLs are built from the bound ports, so they are meaningful only after a successful Start.
std::string Server::URL() const { return fmt::format("https://127.0.0.1:{}", impl_->port); }
std::string Server::CatalogURL() const { return URL() + "/platform/catalog.json"; }
std::string Server::OperatorURL() const { return fmt::format("http://127.0.0.1:{}", impl_->operatorPort); }
fs::path Server::CAFile() const { return impl_->options.dir / "ca.pem"; }

// Read directly from State on the caller's thread, not on the I/O thread.
std::vector<AgentInfo> Server::Agents() const { return impl_->state.Agents(); }

// Only the error message of a refused job is kept; its HTTP status is dropped. The wake is posted
// onto the I/O thread because `waiters` may only be touched there.
common::Result<wire::Job> Server::Queue(JobRequest request) {
  auto job = impl_->state.Queue(std::move(request), NowMillis());
  if (!job) return common::Fail(job.error().message);
  asio::post(impl_->ioc, [i = impl_.get(), peer = job->second] { i->Wake(peer); });
  return std::move(job->first);
}

std::optional<wire::Job> Server::FindJob(const std::string& id) const { return impl_->state.FindJob(id); }
std::vector<wire::Job> Server::Jobs() const { return impl_->state.Jobs(); }
std::vector<Report> Server::Reports(uint64_t since) const { return impl_->state.Reports(since); }
void Server::AddFault(FaultTarget target, Fault fault) { impl_->state.AddFault(target, std::move(fault)); }
void Server::ClearFaults() { impl_->state.ClearFaults(); }

// These block the calling thread on State while the I/O thread keeps serving the requests they
// wait for.
std::optional<wire::Job> Server::WaitDone(const std::string& id, std::chrono::milliseconds timeout) const {
  return impl_->state.WaitDone(id, timeout);
}
std::optional<AgentInfo> Server::WaitAgent(const std::string& peer, std::chrono::milliseconds timeout) const {
  return impl_->state.WaitAgent(peer, timeout);
}
std::optional<Report> Server::WaitReport(uint64_t since, const std::function<bool(const Report&)>& pred,
                                         std::chrono::milliseconds timeout) const {
  return impl_->state.WaitReport(since, pred, timeout);
}

}  // namespace vexaro::devcloud
