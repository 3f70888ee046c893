#include "foundation/plugin/call.h"

#include <atomic>

#include "core/common/files.h"
#include "foundation/plugin/files.h"
#include "foundation/plugin/linereader.h"

namespace vexaro::plugin {

using testcontrolwire::Reply;

namespace {

constexpr size_t kMaxReplyLine = 3145728;

}  // namespace

Reply HostReply(const std::string& id, std::string code, std::string error) {
  Reply r;
  r.id = id;
  r.ok = false;
  r.code = std::move(code);
  r.error = std::move(error);
  return r;
}

common::Result<std::shared_ptr<Process>> StartPlugin(const std::string& stateDir, const std::string& dir,
                                                     const std::vector<std::string>& permissions,
                                                     const Kernel& kernel, int stderrFd) {
  Confinement c{kernel, GrantOf(permissions), stateDir, dir, dir + "/data"};
  if (auto r = common::MakeFolders(c.dataDir, 0700); !r) return std::unexpected(r.error());
  // What the plugin made of its own folder is its affair.
  (void)common::MakeFolders(c.dataDir + "/tmp", 0700);
  auto sandbox = Sandbox::Prepare(c);
  if (!sandbox) return std::unexpected(sandbox.error());
  return Process::Start(Launch{dir + "/plugin.exe", dir, PluginEnvironment(c, HostEnvironment()), &*sandbox, stderrFd});
}

std::string RequestLine(std::string_view actor, std::string_view session, const testcontrolwire::Command& command) {
  common::JsonWriter w;
  // The command's text is most of the line.
  w.Reserve(command.text.size() + actor.size() + session.size() + 256);
  w.BeginObject().Key("protocol").Int(1).Key("actor").String(actor).Key("session").String(session);
  w.Key("command");
  testcontrolwire::Write(w, command);
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');  // within the room reserved above: no copy
  return line;
}

Outcome Call(const std::shared_ptr<Process>& proc, const common::Context& ctx, std::chrono::milliseconds timeout,
             std::string_view actor, std::string_view session, const testcontrolwire::Command& command) {
  auto timer = common::Clock::now() + timeout;
  auto until = timer;
  if (auto dl = ctx.Deadline(); dl && *dl < until) until = *dl;

  // The caller's own thread writes and reads, the waits bounded by the
  // deadline; a cancellation ends them by stopping the process, which the
  // call ends with anyway.
  // The callback never runs past onCancel.reset() below, so it may point
  // at this frame: two pointers, which std::function keeps without allocating.
  std::atomic<bool> interrupted{false};
  auto onCancel = ctx.OnCancel([p = proc.get(), &interrupted] {
    interrupted.store(true);
    p->Terminate();
  });
  proc->SetDeadline(until);
  std::string line = RequestLine(actor, session, command);
  bool written = proc->Write(line).has_value();
  auto text = written ? readLine(proc->Output(), kMaxReplyLine) : common::Fail("not written");
  proc->SetDeadline(std::nullopt);
  onCancel.reset();  // from here on a cancellation touches nothing

  // A cancellation during the call wins over whatever came back meanwhile.
  if (interrupted.load() || (!text && ctx.Done())) return {HostReply(command.id, "canceled", ctx.Err()), true};
  if (!text && common::Clock::now() >= timer)
    return {HostReply(command.id, "plugin_timeout", "plugin response timed out; plugin stopped"), true};
  if (!text) return {HostReply(command.id, "plugin_crashed", kCrashed), false};
  auto reply = testcontrolwire::Parse<Reply>(*text);
  if (!reply || reply->id != command.id) return {HostReply(command.id, "plugin_crashed", kCrashed), false};
  return {std::move(*reply), false};
}

}  // namespace vexaro::plugin
