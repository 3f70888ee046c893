#include "foundation/plugin/call.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "foundation/plugin/files.h"
#include "foundation/plugin/linereader.h"

namespace vexaro::plugin {

using testcontrolwire::Reply;

namespace {

constexpr size_t kMaxReplyLine = 3145728;

// The reply queue of one call: room for one reply, so the request task never
// waits on it, also after the call has given up.
struct ReplySlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Reply> reply;  // guarded by mu
  bool canceled = false;       // guarded by mu

  void Put(Reply r) {
    {
      std::lock_guard g(mu);
      if (!reply) reply = std::move(r);
    }
    cv.notify_all();
  }
};

// The request task of one call: one line out (the part of it not sent
// yet), one line in. It touches only the process's pipes and the slot.
void requestTask(const std::shared_ptr<Process>& proc, ReplySlot& slot, std::string_view unsent,
                 const std::string& id) {
  Reply fallback = HostReply(id, "plugin_crashed", kCrashed);
  if (!unsent.empty() && !proc->Write(unsent)) return slot.Put(fallback);
  auto text = readLine(proc->Output(), kMaxReplyLine);
  if (!text) return slot.Put(fallback);
  auto reply = testcontrolwire::Parse<Reply>(*text);
  if (!reply || reply->id != id) return slot.Put(fallback);
  slot.Put(std::move(*reply));
}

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
  if (auto r = MakeFolder(c.dataDir); !r) return std::unexpected(r.error());
  // What the plugin made of its own folder is its affair.
  (void)MakeFolder(c.dataDir + "/tmp");
  auto sandbox = Sandbox::Prepare(c);
  if (!sandbox) return std::unexpected(sandbox.error());
  return Process::Start(Launch{dir + "/plugin.exe", dir, PluginEnvironment(c, HostEnvironment()), &*sandbox, stderrFd});
}

std::string RequestLine(std::string_view actor, std::string_view session, const testcontrolwire::Command& command) {
  common::JsonWriter w;
  w.BeginObject().Key("protocol").Int(1).Key("actor").String(actor).Key("session").String(session);
  w.Key("command");
  testcontrolwire::Write(w, command);
  w.EndObject();
  return w.Take() + "\n";
}

Outcome Call(const std::shared_ptr<Process>& proc, TaskPool& pool, const common::Context& ctx,
           std::chrono::milliseconds timeout, std::string_view actor, std::string_view session,
           const testcontrolwire::Command& command) {
  auto slot = std::make_shared<ReplySlot>();
  std::string line = RequestLine(actor, session, command);
  // What fits into the pipe goes now, so the plugin works while the task's
  // thread wakes; the task sends the rest, or meets the failure itself.
  size_t sent = proc->TryWrite(line).value_or(0);
  bool handed = pool.Submit([proc, slot, line = std::move(line), sent, id = command.id] {
    requestTask(proc, *slot, std::string_view(line).substr(sent), id);
  });
  if (!handed) slot->Put(HostReply(command.id, "plugin_crashed", kCrashed));

  auto timer = common::Clock::now() + timeout;
  auto until = timer;
  if (auto dl = ctx.Deadline(); dl && *dl < until) until = *dl;
  // The callback takes the slot's lock, so the context is only asked while
  // that lock is not held.
  auto onCancel = ctx.OnCancel([slot] {
    {
      std::lock_guard sg(slot->mu);
      slot->canceled = true;
    }
    slot->cv.notify_all();
  });
  while (true) {
    std::optional<Reply> reply;
    {
      std::unique_lock sl(slot->mu);
      slot->cv.wait_until(sl, until, [&] { return slot->reply.has_value() || slot->canceled; });
      reply = slot->reply;
    }
    if (reply) return {*reply, false};
    if (ctx.Done()) return {HostReply(command.id, "canceled", ctx.Err()), true};
    if (common::Clock::now() >= timer)
      return {HostReply(command.id, "plugin_timeout", "plugin response timed out; plugin stopped"), true};
  }
}

}  // namespace vexaro::plugin
