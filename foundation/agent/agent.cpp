/*
 * Runs the agent's side of the exchange with the control centre. Agent::New prepares the state
 * folder, an Ed25519 identity that it loads or generates, the plugin host and the saved consent.
 * Run then loops through consent sessions until it is stopped. Each session signs every request
 * afresh and delivers any pending journal result before it polls. It runs at most one received job
 * at a time, and the job's journal entry is written before the command runs and again with its
 * reply. Configure and SetPlugin change the shared Config under Impl::mu, cancel the running
 * session through Impl::cancel and wake the loop through the changed signal, so the loop rereads
 * the configuration before it acts.
 */
#include "foundation/agent/agent.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/common/crypto.h"
#include "core/common/encoding.h"
#include "core/common/files.h"
#include "core/common/json.h"
#include "core/common/text.h"
#include "core/modules/buildinfo/buildinfo.h"
#include "core/modules/configfile/configfile.h"
#include "foundation/agent/agent_impl.h"

namespace vexaro::agent {

namespace fs = std::filesystem;
namespace wire = testcontrolwire;
using common::Context;
using common::Error;
using common::Fail;
using common::JsonWriter;
using common::Result;

namespace {

// Body limits the HTTPS client gets by status: a 200 answer may carry a job of up to 3 MiB, while
// any other status is only read for its code, so its body is capped at 4096 bytes.
constexpr size_t kAnswerLimit = 3145728;
constexpr size_t kOtherAnswerLimit = 4096;

// Wraps a system error with the operation and the path it concerns, e.g. "remove
// <dir>/journal/<id>.json" over the errno text.
Error systemError(std::string_view what, const std::string& path, std::error_code ec) {
  return Error::Wrap(fmt::format("{} {}", what, path), Error::System(ec));
}

std::string join(const std::string& dir, std::string_view name) { return (fs::path(dir) / name).string(); }

std::string encodeConfig(const Config& cfg) {
  JsonWriter w;
  WriteConfig(w, cfg);
  return w.Take();
}

}  // namespace

// Fields are decoded into config in place, so keys missing from data keep the values already there
// (New presets the host name). A config that has cloud control on must carry a hex consent session
// and a positive consent time, or the whole file is refused.
Result<> decodeConfig(std::string_view data, Config& config) {
  auto raw = common::JsonParse(data);
  if (!raw) return std::unexpected(raw.error());
  const common::JsonField fields[] = {
      common::FieldBool("enabled", config.enabled),
      common::FieldString("name", config.name),
      common::FieldString("session", config.session),
      common::FieldInt("consented", config.consented),
  };
  if (auto r = common::JsonDecodeObject(*raw, fields); !r) return r;
  if (config.enabled && (!wire::IsHexID(config.session) || config.consented <= 0))
    return Fail("invalid saved local consent");
  return {};
}

// ---- small helpers ----

int64_t nowMillis() {
  // Wall-clock milliseconds since the Unix epoch, the same scale as the job expiry and creation
  // times that come from the control centre.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A single sentinel instance lets session() recognise a 403 answer with Error::Is instead of
// comparing messages.
const Error& errRevoked() {
  static const Error revoked = Error::Sentinel("control centre revoked the local grant");
  return revoked;
}

// ---- JSON of the agent's own records ----

void WriteConfig(JsonWriter& w, const Config& c) {
  w.BeginObject();
  w.Key("enabled").Bool(c.enabled);
  w.Key("name").String(c.name);
  w.Key("session").String(c.session);
  w.Key("consented").Int(c.consented);
  w.EndObject();
}

void WriteEvent(JsonWriter& w, const Event& e) {
  w.BeginObject();
  w.Key("at").Int(e.at);
  if (!e.id.empty()) w.Key("id").String(e.id);
  w.Key("op").String(e.op);
  if (!e.code.empty()) w.Key("code").String(e.code);
  w.Key("ok").Bool(e.ok);
  w.EndObject();
}

void WriteStatus(JsonWriter& w, const Status& s) {
  w.BeginObject();
  w.Key("peer").String(s.peer);
  w.Key("version").String(s.version);
  w.Key("config");
  WriteConfig(w, s.config);
  w.Key("state").String(s.state);
  if (!s.error.empty()) w.Key("error").String(s.error);
  if (!s.operation.empty()) w.Key("operation").String(s.operation);
  // Events are written oldest first, in the order record() appends them.
  w.Key("events").BeginArray();
  for (const auto& e : s.events) WriteEvent(w, e);
  w.EndArray();
  w.Key("plugins").BeginArray();
  for (const auto& p : s.plugins) plugin::WriteInstalled(w, p);
  w.EndArray();
  w.Key("confinement").BeginObject();
  w.Key("level").String(s.confinement.level).Key("landlock").Int(s.confinement.landlock);
  w.EndObject();
  w.EndObject();
}

// The reply key is written only once the job has a reply; an entry without one is what pending()
// later treats as accepted but unanswered.
std::string EncodeJournal(const Journal& j) {
  JsonWriter w;
  w.BeginObject();
  w.Key("job");
  wire::Write(w, j.job);
  if (j.reply) {
    w.Key("reply");
    wire::Write(w, *j.reply);
  }
  w.EndObject();
  return w.Take();
}

Result<Journal> ParseJournal(std::string_view text) {
  auto raw = common::JsonParse(text);
  if (!raw) return std::unexpected(raw.error());
  Journal j;
  const common::JsonField fields[] = {
      {"job", [&](std::string_view v) { return wire::Decode(v, j.job); }},
      {"reply",
       [&](std::string_view v) -> Result<> {
         // A literal null reply leaves reply empty, the same as a missing key.
         if (common::JsonIsNull(v)) return {};
         if (!j.reply) j.reply.emplace();
         return wire::Decode(v, *j.reply);
       }},
  };
  if (auto r = common::JsonDecodeObject(*raw, fields); !r) return std::unexpected(r.error());
  return j;
}

// ---- the wake-up signal ----

void Signal::Notify() {
  // The wake-up is marked even when no wait is running, so the next Wait returns at once instead
  // of sleeping through the change.
  std::lock_guard g(mu_);
  pending_ = true;
  if (wait_) wait_->Cancel();
}

void Signal::Wait(const Context& ctx, std::chrono::milliseconds d, const Options& options) {
  // A child of ctx: cancelling it ends only this wait, while ctx ending still ends it as well.
  Context w = ctx.WithCancel();
  {
    std::lock_guard g(mu_);
    // A notification that came before this wait cancels the child at once, so the wait below
    // returns immediately; otherwise the child is published so Notify can cut the wait short.
    if (pending_) {
      pending_ = false;
      w.Cancel();
    } else {
      wait_ = w;
    }
  }
  if (options.onWait) {
    options.onWait(w, d);
  } else {
    w.Sleep(d);
  }
  std::lock_guard g(mu_);
  wait_.reset();
  // The loop re-reads the configuration after every wait, so a wake-up that
  // arrived meanwhile has served its purpose.
  pending_ = false;
  w.Cancel();
}

// ---- Agent ----

Agent::Agent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Agent::~Agent() = default;

// Gives tests direct access to the private Impl.
Agent::Impl& internals(Agent& agent) { return *agent.impl_; }

Result<std::unique_ptr<Agent>> Agent::New(const std::string& root, const std::string& base, Options options) {
  // The URL is checked and the state folder created and restricted first, so an unusable folder or
  // key fails before the plugin host is set up.
  if (base.size() < 8 || !base.starts_with("https://")) return Fail("HTTPS control centre required");
  if (auto r = common::MakeFolders(root, 0700); !r) return std::unexpected(r.error());
  if (auto r = protectDirectory(root); !r) return std::unexpected(r.error());

  std::string keyPath = join(root, "identity.key");
  auto key = common::ReadFile(keyPath, 4096);
  // Only a missing key file leads to a new identity; any other read failure is returned below
  // instead of replacing a key that may exist.
  if (!key && key.error().Is(std::errc::no_such_file_or_directory)) {
    key = common::Ed25519Generate();
    if (!key) return std::unexpected(key.error());
    if (auto r = configfile::Write(keyPath, *key, 0600); !r) return std::unexpected(r.error());
  }
  if (!key) return std::unexpected(key.error());
  // The key is 64 bytes; its last 32 serve as the public key, both for the peer id here and for
  // the envelope in request().
  if (key->size() != 64) return Fail("invalid agent identity");
  std::string encoded = wire::EncodedPublicKey(std::string_view(*key).substr(32, 32));

  auto plugins = plugin::Manager::NewManager(join(root, "plugins"), {options.pluginTiming, options.pluginKernel});
  if (!plugins) return std::unexpected(plugins.error());

  std::string trimmed = base;
  while (trimmed.ends_with('/')) trimmed.pop_back();

  auto impl = std::make_unique<Impl>();
  impl->root = root;
  impl->base = std::move(trimmed);
  impl->peer = wire::PeerID(encoded);
  impl->key = std::move(*key);
  impl->plugins = std::move(*plugins);
  impl->client = std::make_unique<https::Client>(https::Options{options.requestTimeout, "cloud redirects refused"});
  impl->options = std::move(options);
  // The host name is only a default; a saved config.json overwrites it through decodeConfig.
  impl->config.name = hostName();

  // A missing file means a first start with cloud control off. A file that exists but does not
  // decode stops the agent instead of letting it run on defaults.
  auto saved = common::ReadFile(join(root, "config.json"), SIZE_MAX);
  if (!saved) {
    if (!saved.error().Is(std::errc::no_such_file_or_directory)) return std::unexpected(saved.error());
  } else {
    if (!decodeConfig(*saved, impl->config)) return Fail("invalid saved local consent");
  }
  return std::unique_ptr<Agent>(new Agent(std::move(impl)));
}

plugin::Manager& Agent::Plugins() { return *impl_->plugins; }

const std::string& Agent::Peer() const { return impl_->peer; }

Result<> Agent::Configure(bool enabled, std::string_view name) {
  std::string trimmed = std::string(common::TrimSpace(name));
  // The name is trimmed before the length check, so " lab pc " is stored as "lab pc" and a name of
  // spaces only is refused.
  if (trimmed.empty() || trimmed.size() > 128) return Fail("name must contain 1–128 bytes");
  std::lock_guard g(impl_->mu);
  return impl_->configureLocked(enabled, std::move(trimmed));
}

// The caller holds mu. Renaming alone keeps the consent session; only switching cloud control on
// or off starts a new one.
Result<> Agent::Impl::configureLocked(bool enabled, std::string name) {
  Config next = config;
  next.name = std::move(name);
  if (next.enabled != enabled) {
    next.enabled = enabled;
    next = newConsent(std::move(next));
  }
  // Once the file is in place it is what the next start loads: take it, even
  // when the write still reports a failed folder flush.
  auto saved = saveConfig(next);
  if (!saved && !configfile::Replaced(saved.error())) return saved;
  config = std::move(next);
  // The state is set here so Snapshot reflects the switch before the loop wakes.
  state = enabled ? "connecting" : "off";
  // Cancelling the running session makes the loop reread config; if the consent session changed,
  // it then sends a disable report for the old one.
  if (cancel) cancel->Cancel();
  // Switching off stops the plugin processes; staying on keeps them.
  if (!enabled) plugins->Close();
  changed.Notify();
  return saved;
}

Config Agent::Impl::newConsent(Config cfg) const {
  cfg.session = wire::NewID();
  int64_t now = nowMillis();
  // Consent times strictly increase: with a saved consented of 5000 and now at 5000, or earlier if
  // the clock went back, the new value is 5001; with now at 6000 it is 6000.
  cfg.consented = cfg.consented >= now ? cfg.consented + 1 : now;
  return cfg;
}

Result<> Agent::Impl::saveConfig(const Config& cfg) const {
  return configfile::Write(join(root, "config.json"), encodeConfig(cfg), 0600);
}

Result<> Agent::SetPlugin(const std::string& id, bool enabled) {
  Impl& a = *impl_;
  // mu is held across the whole change, so the loop cannot open a session between the plugin
  // change and the new consent.
  std::lock_guard g(a.mu);
  if (a.cancel) a.cancel->Cancel();
  a.plugins->Close();
  // A record in place counts as changed (see configfile::Replaced), and every
  // change of the plugins starts a consent session.
  auto recorded = a.plugins->Enable(id, enabled);
  if (!recorded && !configfile::Replaced(recorded.error())) return recorded;
  Config next = a.newConsent(a.config);
  auto saved = a.saveConfig(next);
  if (!saved && !configfile::Replaced(saved.error())) {
    (void)a.plugins->Enable(id, false);
    return saved;
  }
  a.config = std::move(next);
  if (a.cancel) a.cancel->Cancel();
  a.changed.Notify();
  // A plugin record whose flush failed still reports its own error ahead of the consent's.
  return recorded ? saved : recorded;
}

Status Agent::Snapshot() {
  Impl& a = *impl_;
  Status s;
  {
    std::lock_guard g(a.mu);
    s.peer = a.peer;
    s.version = buildinfo::Version();
    s.config = a.config;
    s.state = a.state;
    s.error = a.lastError;
    s.operation = a.operation;
    s.events.assign(a.events.begin(), a.events.end());
  }
  // The plugin list is read after mu is released, since the host's list can wait for a running
  // call and that must not hold up the agent's own state.
  s.plugins = a.plugins->List();
  s.confinement = a.plugins->ConfinementLevel();
  return s;
}

void Agent::Impl::setState(std::string_view word, const std::optional<Error>& err) {
  std::lock_guard g(mu);
  state = word;
  lastError = err ? err->message() : std::string();
}

void Agent::Impl::record(const wire::Command& command, const wire::Reply& reply) {
  std::lock_guard g(mu);
  operation.clear();
  // Clearing operation ends what Snapshot shows as running. The log keeps at most kMaxEvents
  // entries, dropping the oldest.
  events.push_back(Event{nowMillis(), command.id, command.op, reply.code, reply.ok});
  while (events.size() > kMaxEvents) events.pop_front();
}

void Agent::Run(const Context& stop) { impl_->run(stop); }

// ---- signed requests ----

Result<std::optional<wire::Job>> Agent::Impl::request(const Context& ctx, const Config& cfg, wire::Agent report) {
  // The report, taken by value, is filled with the whole consent record, so every request, a poll
  // included, states the consent under which it is made.
  report.consent = "portal-v1";
  report.session = cfg.session;
  report.consented = cfg.consented;
  report.name = cfg.name;
  report.os = "windows / base";
  report.version = buildinfo::Version();
  // computer_control is set when any installed plugin is enabled.
  for (const auto& p : plugins->List()) {
    if (p.Enabled) report.computer_control = true;
  }

  wire::Envelope env;
  env.body = wire::Encode(report);
  env.public_key = common::Base64Encode(wire::EncodedPublicKey(std::string_view(key).substr(32, 32)));
  env.at = nowMillis();
  // A fresh time and nonce go into every envelope; the signature below covers wire::SigningBytes
  // of it, so all fields must be set before signing.
  env.nonce = wire::NewID();
  env.peer = peer;
  auto signature = common::Ed25519Sign(key, wire::SigningBytes(env));
  if (!signature) return std::unexpected(signature.error());
  env.signature = common::Base64Encode(*signature);

  auto resp = client->Do(ctx, "POST", base + std::string(wire::kAgentPath), {{"Content-Type", "application/json"}},
                         wire::Encode(env),
                         [](long status) { return status == 200 ? kAnswerLimit : kOtherAnswerLimit; });
  if (!resp) return std::unexpected(resp.error());
  if (resp->status == 200) {
    auto answer = wire::ParseJobAnswer(resp->body);
    if (!answer) return std::unexpected(answer.error());
    // An answer without a job gives an empty optional, which the session treats as an idle poll.
    return std::move(answer->job);
  }
  // A 403 is the control centre withdrawing the grant, and session() switches cloud control off on
  // it. Any other status, refused redirects included, is a plain failure that leads to
  // reconnecting.
  if (resp->status == 403) return Fail(errRevoked());
  return Fail(fmt::format("control centre HTTP {}", resp->status));
}

// ---- jobs and the journal ----

std::string Agent::Impl::journalDir() const { return join(root, "journal"); }

std::string Agent::Impl::journalPath(std::string_view id) const {
  return join(journalDir(), std::string(id) + ".json");
}

Result<Journal> Agent::Impl::execute(const Context& ctx, const Config& cfg, const wire::Job& job) {
  // These checks run before anything is journaled, so a refused job leaves no entry and is never
  // reported. Expiry compares now with expires directly, so any past value, INT64_MIN included, is
  // refused without arithmetic.
  if (job.peer != peer || job.session != cfg.session || job.id != job.command.id || nowMillis() >= job.expires ||
      job.actor.empty()) {
    return Fail("job identity or consent mismatch");
  }
  if (auto r = wire::Validate(job.command); !r) return std::unexpected(r.error());

  std::error_code ec;
  std::string path = journalPath(job.id);
  // symlink_status makes any existing entry count as present, a link included; an existing entry
  // means the job was accepted before.
  auto st = fs::symlink_status(path, ec);
  if (st.type() != fs::file_type::not_found) {
    if (ec) return Fail(systemError("stat", path, ec));
    return Fail("accepted command will not execute twice");
  }

  Journal entry{job, std::nullopt};
  // Any failure runs nothing, a failed folder flush too: the file is there,
  // but a crash could still take the acceptance away. The next session
  // reports the entry as uncertain.
  if (auto r = saveJournal(entry); !r) return std::unexpected(r.error());
  {
    std::lock_guard g(mu);
    operation = job.command.op;
  }

  wire::Reply reply;
  // plugin.list is answered by the agent itself, without calling a plugin.
  if (job.command.op == "plugin.list") {
    JsonWriter w;
    w.BeginArray();
    for (const auto& p : plugins->List()) plugin::WriteInstalled(w, p);
    w.EndArray();
    reply.ok = true;
    reply.data = w.Take();
  } else {
    // The plugin sees the op and text taken from the command's plugin part, while the journal
    // keeps job.command unchanged.
    wire::Command copy = job.command;
    if (copy.plugin) {
      copy.op = copy.plugin->op;
      copy.text = copy.plugin->data;
    }
    // The call cannot outlive the job's expiry, and it ends early when a consent change cancels
    // the session. The actor is passed as portal:<session>:<actor>, e.g. session s and actor
    // operator give "portal:s:operator".
    Context call = ctx.WithDeadlineUnixMillis(job.expires);
    reply = plugins->Execute(call, "portal:" + cfg.session + ":" + job.actor, cfg.session, copy);
    call.Cancel();
  }
  reply.id = job.id;
  entry.reply = reply;
  // The event is recorded before the reply is saved, so the log shows the outcome even when the
  // reply's journal write fails; the entry then keeps its accepted stage.
  record(job.command, reply);
  if (auto r = saveJournal(entry); !r) return std::unexpected(r.error());
  return entry;
}

// Returns the first entry, in byte order of file name, that belongs to session; stale and foreign
// entries are deleted on the way.
Result<std::optional<Journal>> Agent::Impl::pending(std::string_view session) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(journalDir(), ec);
  if (ec) {
    // No journal folder yet means nothing is pending.
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    return Fail(systemError("open", journalDir(), ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".json")) names.push_back(std::move(name));
  }
  if (ec) return Fail(systemError("readdir", journalDir(), ec));
  // Byte order puts "A…" before "a…", giving the same order on every pass.
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    std::string path = join(journalDir(), name);
    // Reading one byte past the limit tells an oversized file apart. Any bad entry stops the
    // session with kInvalidJournal, and the file is kept.
    auto data = common::ReadFile(path, kJournalLimit + 1);
    if (!data) return std::unexpected(data.error());
    if (data->size() > kJournalLimit) return Fail(kInvalidJournal);
    auto entry = ParseJournal(*data);
    if (!entry || !wire::IsHexID(entry->job.id)) return Fail(kInvalidJournal);
    // Compared without subtracting from created, which may be any int64: one
    // in the future is not old.
    if (entry->job.session != session || entry->job.created < nowMillis() - kJournalMaxAgeMillis) {
      // Entries of another consent session, or past the maximum age, are removed without being
      // reported.
      fs::remove(path, ec);
      continue;
    }
    if (!entry->reply) {
      // An entry without a reply was accepted, but its outcome is unknown. It is given an
      // uncertain reply, which is saved so every later pass reports the same thing.
      wire::Reply uncertain;
      uncertain.id = entry->job.id;
      uncertain.code = "uncertain";
      uncertain.error = kUncertainError;
      entry->reply = std::move(uncertain);
      if (auto r = saveJournal(*entry); !r) return std::unexpected(r.error());
    }
    return std::optional<Journal>(std::move(*entry));
  }
  return std::nullopt;
}

Result<> Agent::Impl::saveJournal(const Journal& j) const {
  std::string data = EncodeJournal(j);
  // The folder is created on demand, matching pending(), which treats its absence as empty.
  if (auto r = common::MakeFolders(journalDir(), 0700); !r) return r;
  // The accepted entry must survive a crash, or the job could run again. An
  // entry with its reply that a crash undoes leaves the accepted one, which
  // is reported "uncertain": the fate of any outcome the journal lost.
  auto flush = j.reply ? configfile::Flush::FileOnly : configfile::Flush::FileAndFolder;
  return configfile::Write(journalPath(j.job.id), data, 0600, flush);
}

// ---- the session loop ----

void Agent::Impl::sleep(const Context& ctx, std::chrono::milliseconds d) const {
  // Back-off waits end on ctx alone, not on the changed signal; a consent change still ends them
  // by cancelling ctx.
  if (options.onWait) {
    options.onWait(ctx, d);
  } else {
    ctx.Sleep(d);
  }
}

void Agent::Impl::run(const Context& stop) {
  // previous starts disabled, so the first pass never sends a disable report.
  Config previous;
  while (!stop.Done()) {
    Config current;
    {
      std::lock_guard g(mu);
      current = config;
    }
    if (previous.enabled && (!current.enabled || current.session != previous.session)) {
      // Leaving a consent session that had cloud control on is reported with a disable request
      // under the old config. It is bounded by kDisableTimeout, and its outcome is ignored.
      Context ctx = stop.WithTimeout(kDisableTimeout);
      wire::Agent report;
      report.action = "disable";
      (void)request(ctx, previous, std::move(report));
      ctx.Cancel();
    }
    previous = current;

    if (!current.enabled) {
      setState("off", std::nullopt);
      // While off, the loop rechecks after kOffRecheck or as soon as the configuration changes.
      changed.Wait(stop, kOffRecheck, options);
      continue;
    }
    Context ctx = stop.WithCancel();
    bool unchanged;
    {
      std::lock_guard g(mu);
      // A change made after the copy above voids the copy: never open a
      // session under a consent session that has already ended.
      unchanged = config == current;
      // Publishing ctx as cancel under mu lets Configure and SetPlugin end this session.
      if (unchanged) cancel = ctx;
    }
    if (!unchanged) {
      ctx.Cancel();
      continue;
    }
    session(ctx, current);
    ctx.Cancel();
    {
      std::lock_guard g(mu);
      cancel.reset();
    }
    // The pause between sessions, which a change cuts short.
    changed.Wait(stop, kPause, options);
  }
  // Plugin processes are closed once the loop ends.
  plugins->Close();
}

// Each round first delivers a pending journal result, or else polls. A job in the answer to a
// result report is not run, and the journal entry is removed only after its report succeeded.
void Agent::Impl::session(const Context& ctx, const Config& cfg) {
  setState("connecting", std::nullopt);
  auto delay = kFirstBackoff;
  while (!ctx.Done()) {
    auto entry = pending(cfg.session);
    if (!entry) {
      setState("storage_error", entry.error());
      return;
    }
    wire::Agent report;
    report.action = "poll";
    if (*entry) {
      report.action = "result";
      report.job = (*entry)->job.id;
      report.reply = (*entry)->reply;
    }
    auto answer = request(ctx, cfg, report);
    if (!answer) {
      // Cloud control is switched off only if the revoked grant is still the current consent
      // session, so a newer consent made meanwhile stays. The name check repeats Configure's rule,
      // which configureLocked does not apply itself.
      if (answer.error().Is(errRevoked())) {
        {
          std::lock_guard g(mu);
          std::string name = std::string(common::TrimSpace(cfg.name));
          if (config.session == cfg.session && !name.empty() && name.size() <= 128) {
            (void)configureLocked(false, std::move(name));
          }
        }
        setState("off", answer.error());
        return;
      }
      setState("reconnecting", answer.error());
      sleep(ctx, delay);
      // The back-off doubles while it is below kBackoffDoublingBelow and resets after a success:
      // starting from 1000 ms, failures wait 1000, 2000 and then 4000 ms.
      if (delay < kBackoffDoublingBelow) delay *= 2;
      continue;
    }
    setState("connected", std::nullopt);
    delay = kFirstBackoff;
    if (*entry) {
      std::error_code ec;
      std::string path = journalPath((*entry)->job.id);
      // fs::remove returns false without an error when the file is already gone, and that case is
      // reported as a storage error too.
      if (!fs::remove(path, ec)) {
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        setState("storage_error", systemError("remove", path, ec));
        return;
      }
    } else if (*answer) {
      // A refused or failed job ends the session; the loop pauses and then opens a new one.
      if (auto r = execute(ctx, cfg, **answer); !r) {
        setState("execution_error", r.error());
        return;
      }
    }
  }
}

}  // namespace vexaro::agent
