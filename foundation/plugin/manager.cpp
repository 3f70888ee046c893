/*
 * Keeps and runs installed plugins. It covers the JSON form of catalog entries (Package) and of
 * installation records (Installed), and the Manager that keeps one record per plugin folder in
 * installed_. NewManager reads each folder's installed.json, hashes the stored packages in
 * parallel, and puts each record, or a quarantine placeholder, in the map. Install, Enable and
 * Remove change the files and the map under mu_. Execute picks the one enabled plugin that allows
 * a command, starts its process on first use from a re-verified package, and stops it when the
 * call gives up or reports a crash.
 */
#include "foundation/plugin/manager.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <thread>

#include "core/common/crypto.h"
#include "core/common/files.h"
#include "core/common/text.h"
#include "core/modules/configfile/configfile.h"
#include "foundation/plugin/call.h"
#include "foundation/plugin/files.h"
#include "foundation/plugin/linereader.h"
#include "foundation/plugin/package.h"
#include "foundation/plugin/process.h"

namespace vexaro::plugin {

namespace fs = std::filesystem;
using testcontrolwire::Reply;

namespace {

// Largest installed.json accepted, in bytes. readInstalled asks for one byte more, so a longer
// file reads as 65537 bytes and is refused rather than cut short and parsed.
constexpr size_t kMaxInstalledSize = 65536;

std::string join(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

// Parent of the cleaned path, or "." when there is none. "plugins" gives "." and "/s/plugins"
// gives "/s".
std::string dirOf(const std::string& p) {
  std::string parent = fs::path(common::CleanPath(p)).parent_path().string();
  return parent.empty() ? "." : parent;
}


// Runs fn(0..n-1) on up to one thread per core, the caller's included;
// returns when all are done. Without spare threads the caller does it all.
void forEachParallel(size_t n, const std::function<void(size_t)>& fn) {
  // fetch_add hands out each index exactly once, so fn(i) runs once per i. fn must allow
  // concurrent calls for distinct indices.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  // At most one worker per core and never more than n, with the caller counted as one, hence the
  // minus 1. 10 items on 4 cores give 3 helpers, 2 items give 1, and none give 0. A reported core
  // count of 0 is taken as 1.
  size_t helpers = std::min<size_t>(n, std::max(1u, std::thread::hardware_concurrency())) - (n > 0 ? 1 : 0);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < helpers; ++k) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  // The caller works too, then joins every helper before next and fn go out of scope.
  work();
  for (auto& t : threads) t.join();
}

}  // namespace

// ---- records ------------------------------------------------------------------

void WritePackage(common::JsonWriter& w, const Package& p) {
  w.BeginObject();
  w.Key("id").String(p.ID);
  w.Key("name").String(p.Name);
  w.Key("description").String(p.Description);
  w.Key("build");
  release::WriteBuild(w, p.Build);
  w.EndObject();
}

namespace {
common::JsonField buildField(std::string_view name, release::Build& b) {
  // A null "build" leaves b as it was instead of failing.
  return {name, [&b](std::string_view raw) -> common::Result<> {
            if (common::JsonIsNull(raw)) return {};
            return release::DecodeBuild(raw, b);
          }};
}
}  // namespace

common::Result<> DecodePackage(std::string_view raw, Package& p) {
  auto value = common::JsonParse(raw);
  if (!value) return std::unexpected(value.error());
  const common::JsonField fields[] = {
      common::FieldString("id", p.ID),
      common::FieldString("name", p.Name),
      common::FieldString("description", p.Description),
      buildField("build", p.Build),
  };
  return common::JsonDecodeObject(*value, fields);
}

void WriteInstalled(common::JsonWriter& w, const Installed& r) {
  w.BeginObject();
  w.Key("manifest");
  WriteManifest(w, r.Manifest);
  w.Key("build");
  release::WriteBuild(w, r.Build);
  w.Key("enabled").Bool(r.Enabled);
  w.Key("running").Bool(r.Running);
  // pid and error are written only when set. path and proc are never written.
  if (r.PID != 0) w.Key("pid").Int(r.PID);
  if (!r.Error.empty()) w.Key("error").String(r.Error);
  w.Key("quarantined").Bool(r.Quarantined);
  w.EndObject();
}

std::string EncodeInstalled(const Installed& r) {
  common::JsonWriter w;
  WriteInstalled(w, r);
  return w.Take();
}

common::Result<> DecodeInstalled(std::string_view raw, Installed& r) {
  auto value = common::JsonParse(raw);
  if (!value) return std::unexpected(value.error());
  const common::JsonField fields[] = {
      {"manifest",
       [&r](std::string_view v) -> common::Result<> {
         // A null manifest leaves the default.
         if (common::JsonIsNull(v)) return {};
         return DecodeManifest(v, r.Manifest);
       }},
      buildField("build", r.Build),
      common::FieldBool("enabled", r.Enabled),
      common::FieldBool("running", r.Running),
      common::FieldInt("pid", r.PID),
      common::FieldString("error", r.Error),
      common::FieldBool("quarantined", r.Quarantined),
  };
  return common::JsonDecodeObject(*value, fields);
}

// ---- loading and management ---------------------------------------------------

common::Result<std::unique_ptr<Manager>> Manager::NewManager(const std::string& folder, Options options) {
  // Missing parents are made with 0700 too, as the NewManager test checks.
  if (auto r = common::MakeFolders(folder, 0700); !r) return std::unexpected(r.error());
  std::error_code ec;
  std::vector<std::string> names;
  // The loop stops at the first iteration error, which then fails the whole load.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // A link is not a plugin folder, whatever it points to.
    std::error_code typeEC;
    // is_directory follows links, so is_symlink is needed to skip a link to a folder.
    if (it->is_directory(typeEC) && !it->is_symlink(typeEC)) names.push_back(it->path().filename().string());
  }
  if (ec) return std::unexpected(common::Error::Wrap("open " + folder, common::Error::System(ec)));
  // Records are found, checked and loaded in name order.
  std::sort(names.begin(), names.end());

  // Kernel::Probe runs only when the options give no kernel.
  std::unique_ptr<Manager> m(new Manager(folder, options.timing, options.kernel.value_or(Kernel::Probe())));
  std::vector<Found> found;
  // Names that fail ValidID, and folders with no installed.json, are skipped outright, not
  // quarantined.
  for (const auto& name : names)
    if (ValidID(name))
      if (auto f = m->readInstalled(name)) found.push_back(std::move(*f));
  // Hashing every package is most of a start: spread it over the cores.
  forEachParallel(found.size(), [&found](size_t i) {
    auto& f = found[i];
    // Each task touches only found[i], so the workers share nothing else. A record that already
    // failed is not hashed.
    if (f.err) return;
    if (auto r = verifyPackageFile(f.rec.path, f.rec.Build); !r) f.err = r.error();
  });
  // Reads only the archive's directory and the program's head; one at a
  // time, as libzip's reading of entry times is not safe across threads.
  for (auto& f : found)
    if (!f.err)
      if (auto r = checkStoredExecutable(f.rec.path); !r) f.err = r.error();
  // Every found record ends in installed_, either as loaded or as quarantine.
  for (auto& f : found) m->load(std::move(f));
  return m;
}

std::optional<Manager::Found> Manager::readInstalled(const std::string& name) const {
  std::string dir = join(root_, name);
  Found f{name, {}, std::nullopt};
  auto raw = common::ReadFile(join(dir, "installed.json"), kMaxInstalledSize + 1);
  if (!raw) {
    // No record means no plugin. Any other read error quarantines the folder.
    if (raw.error().Is(std::errc::no_such_file_or_directory)) return std::nullopt;
    f.err = raw.error();
    return f;
  }
  // A record that is too long, cannot be decoded, carries another folder's id, or fails Validate
  // gets the same generic error.
  if (raw->size() > kMaxInstalledSize || !DecodeInstalled(*raw, f.rec) || f.rec.Manifest.ID != name ||
      !f.rec.Manifest.Validate()) {
    f.err = common::Error("invalid plugin installation " + name);
    return f;
  }
  // path is set only for a good record; quarantine builds its own.
  f.rec.path = join(dir, "package.zip");
  return f;
}

void Manager::load(Found f) {
  if (f.err) return quarantine(f.name, *f.err);
  Installed& rec = f.rec;
  // The stored JSON may carry running, pid, error and quarantined. A load resets them and keeps
  // Enabled.
  rec.Running = false;
  rec.PID = 0;
  rec.Error.clear();
  rec.Quarantined = false;
  installed_[f.name] = std::move(rec);
}

void Manager::quarantine(const std::string& id, const common::Error& err) {
  // The placeholder has a fixed name and description, Enabled false and an empty Build. Enable
  // never saves it, so the damaged files stay on disk until a reinstall or a removal.
  Installed q;
  q.Manifest.ID = id;
  q.Manifest.Name = "异常插件 " + id;
  q.Manifest.Description = "安装数据损坏，请重新安装";
  q.Quarantined = true;
  q.Error = err.message();
  q.path = join(join(root_, id), "package.zip");
  installed_[id] = std::move(q);
}

common::Result<> Manager::save(const Installed& rec) {
  // Written with mode 0600.
  return configfile::Write(join(join(root_, rec.Manifest.ID), "installed.json"), EncodeInstalled(rec), 0600);
}

// Stops every process. The records on disk are untouched.
Manager::~Manager() { Close(); }

common::Result<> Manager::Install(const Package& pkg, std::string_view data) {
  std::lock_guard g(mu_);
  const auto& b = pkg.Build;
  // Identity comes first, so a mismatched entry is refused before its signature is looked at.
  if (!ValidID(pkg.ID) || b.Component != "plugin-" + pkg.ID || b.OS != "windows" || b.Arch != "amd64")
    return common::Fail("package identity mismatch");
  if (auto r = release::VerifyBuild(b.Version, b); !r) return r;
  // The hex digest is compared as text, so the same digest in upper case is refused.
  if (static_cast<int64_t>(data.size()) != b.Size || common::Sha256Hex(data) != b.SHA256)
    return common::Fail("package digest mismatch");
  // false: the executable is checked but not kept. start keeps it.
  auto inspected = inspectPackage(data, false);
  if (!inspected) return std::unexpected(inspected.error());
  if (inspected->manifest.ID != pkg.ID || inspected->manifest.Version != b.Version)
    return common::Fail("manifest identity/version mismatch");
  auto old = installed_.find(pkg.ID);
  if (old != installed_.end()) {
    if (old->second.Enabled) return common::Fail("disable the plugin before updating");
    // Versions compare as strings. "1.10.0" sorts before "1.9.0", so 1.10.0 over 1.9.0 counts as a
    // downgrade. The same version again is allowed.
    if (inspected->manifest.Version < old->second.Manifest.Version) return common::Fail("plugin downgrade refused");
  }

  // Nothing is written until every check has passed.
  std::string dir = join(root_, pkg.ID);
  if (auto r = common::MakeFolders(dir, 0700); !r) return r;
  Installed rec;
  rec.Manifest = std::move(inspected->manifest);
  rec.Build = b;
  rec.path = join(dir, "package.zip");
  // A file in place (see configfile::Replaced) is what the next start loads:
  // a package in place gets its record, and the host takes both.
  auto stored = configfile::Write(rec.path, data, 0600);
  // The package goes first, then the record. A hard failure of either returns with installed_
  // unchanged. An error that Replaced accepts means the file is in place, so memory still takes
  // the new record and the error is still returned.
  if (!stored && !configfile::Replaced(stored.error())) return stored;
  auto saved = save(rec);
  if (!saved && !configfile::Replaced(saved.error())) return saved;
  if (old != installed_.end()) {
    // The old record's process, if any, ends before the new record replaces it. The new record is
    // disabled, which also clears a quarantine.
    stop(old->second);
    old->second = std::move(rec);
  } else {
    installed_.emplace(pkg.ID, std::move(rec));
  }
  // Returns the package's error if it had one, otherwise the record's result.
  return stored ? saved : stored;
}

std::vector<Installed> Manager::List() {
  std::lock_guard g(mu_);
  std::vector<Installed> out;
  out.reserve(installed_.size());
  for (const auto& [id, rec] : installed_) {
    // Running and PID come from the process. The copy drops proc, so callers get no handle to it.
    Installed copy = rec;
    copy.Running = rec.proc != nullptr;
    copy.PID = rec.proc ? rec.proc->pid() : 0;
    copy.proc.reset();
    out.push_back(std::move(copy));
  }
  // Sorted by manifest id.
  std::sort(out.begin(), out.end(),
            [](const Installed& a, const Installed& b) { return a.Manifest.ID < b.Manifest.ID; });
  return out;
}

common::Result<> Manager::Enable(const std::string& id, bool enabled) {
  std::lock_guard g(mu_);
  auto it = installed_.find(id);
  if (it == installed_.end()) return common::Fail("plugin not installed");
  Installed& rec = it->second;
  // A quarantined plugin cannot be enabled. Disabling it succeeds with nothing written.
  if (rec.Quarantined) {
    if (enabled) return common::Fail("plugin is quarantined; reinstall the signed package");
    // A quarantine record is never enabled and lives in memory only: saving it
    // would overwrite the stored record with the placeholder.
    return {};
  }
  bool was = rec.Enabled;
  // The flag is set before save because save writes the record as it stands. A hard failure
  // restores the flag.
  rec.Enabled = enabled;
  // A record in place (see configfile::Replaced) is what the next start loads.
  auto saved = save(rec);
  if (!saved && !configfile::Replaced(saved.error())) {
    rec.Enabled = was;
    return saved;
  }
  // Disabling stops any process at once. Enabling starts none; the first command does.
  if (!enabled) stop(rec);
  return saved;
}

common::Result<> Manager::Remove(const std::string& id) {
  std::lock_guard g(mu_);
  auto it = installed_.find(id);
  if (it == installed_.end()) return common::Fail("plugin not installed");
  if (it->second.Enabled) return common::Fail("disable the plugin before removing");
  stop(it->second);
  std::string dir = common::CleanPath(join(root_, id));
  // The folder must sit directly in root_. A key such as "a/b" has the parent root_/a and is
  // refused before anything is deleted.
  if (dirOf(dir) != common::CleanPath(root_)) return common::Fail("invalid plugin path");
  // The record leaves installed_ only after the folder is gone.
  if (auto r = RemoveFolder(dir); !r) return r;
  installed_.erase(it);
  return {};
}

// ---- processes ------------------------------------------------------------------

void Manager::Close() {
  std::lock_guard g(mu_);
  // Processes stop but the records stay; Execute starts them again when needed.
  for (auto& [id, rec] : installed_) stop(rec);
}

void Manager::stop(Installed& rec) {
  if (!rec.proc) return;
  // Input is closed before Terminate. proc is dropped whatever WaitDone reports.
  rec.proc->CloseInput();
  rec.proc->Terminate();
  rec.proc->WaitDone(timing_.stop);
  rec.proc.reset();
  rec.Running = false;
}

std::optional<Reply> Manager::start(Installed& rec, const std::string& commandID) {
  // The package on disk is read and checked again at each start. Its manifest must encode the same
  // as the loaded record's, so a package changed after the load is refused with "integrity".
  auto inspected = verifyAndInspect(rec.path, rec.Build);
  if (!inspected) return HostReply(commandID, "integrity", inspected.error().message());
  if (EncodeManifest(inspected->manifest) != EncodeManifest(rec.Manifest))
    return HostReply(commandID, "integrity", "installed manifest changed");

  // The absolute, normalized folder of package.zip. plugin.exe is written there with 0700 at each
  // start.
  std::string dir = fs::absolute(fs::path(dirOf(rec.path))).lexically_normal().string();
  std::string exe = join(dir, "plugin.exe");
  if (auto r = configfile::Write(exe, inspected->executable, 0700); !r)
    return HostReply(commandID, "plugin_start", r.error().message());
  // Only the bytes on disk run from here on: the buffers go before the process starts.
  std::string().swap(inspected->executable);

  // The plugins folder's parent is the base's state folder.
  std::string state = dirOf(fs::absolute(fs::path(root_)).lexically_normal().string());
  // state is the parent of root_ made absolute: root_ "/s/plugins" gives "/s".
  auto proc = StartPlugin(state, dir, rec.Manifest.Permissions, kernel_);
  if (!proc) return HostReply(commandID, "plugin_start", proc.error().message());
  // rec.proc is set only when the start succeeded; nullopt means started.
  rec.proc = std::move(*proc);
  return std::nullopt;
}

Reply Manager::Execute(const common::Context& ctx, std::string_view actor, std::string_view session,
                       const testcontrolwire::Command& command) {
  std::lock_guard g(mu_);
  // A context that is already done gets "canceled" before any plugin is looked at.
  if (ctx.Done()) return HostReply(command.id, "canceled", ctx.Err());

  Installed* chosen = nullptr;
  int candidates = 0;
  for (auto& [id, rec] : installed_) {
    // A candidate is enabled, allows the op, and has the named id when the command names a plugin.
    // Quarantined records are never enabled, so they are never chosen. More than one candidate
    // fails rather than pick one.
    if (!rec.Enabled || !rec.Manifest.Allows(command.op)) continue;
    if (command.plugin && rec.Manifest.ID != command.plugin->id) continue;
    ++candidates;
    chosen = &rec;
  }
  if (candidates == 0) return HostReply(command.id, "plugin_disabled", "Install and enable the required plugin locally");
  if (candidates > 1) return HostReply(command.id, "ambiguous", "multiple enabled plugins provide this operation");

  // Processes start lazily: on the first command after the load, after Close, or after a stop.
  if (!chosen->proc)
    if (auto failed = start(*chosen, command.id)) return *failed;

  auto [reply, gaveUp] = Call(chosen->proc, ctx, timing_.reply, actor, session, command);
  // A crash report is kept in the record's Error, in memory only. After a crash or a give-up the
  // process is stopped, and the next command starts a new one.
  if (!gaveUp && reply.code == "plugin_crashed") chosen->Error = reply.error;
  if (gaveUp || reply.code == "plugin_crashed") stop(*chosen);
  return reply;
}

}  // namespace vexaro::plugin
