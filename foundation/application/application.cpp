#include "foundation/application/application.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/context.h"
#include "core/common/files.h"
#include "core/modules/buildinfo/buildinfo.h"
#include "core/modules/testcontrolwire/wire.h"
#include "foundation/agent/agent.h"
#include "foundation/application/flags.h"
#include "foundation/application/smoke.h"
#include "foundation/application/system.h"
#include "foundation/console/loopback.h"
#include "foundation/console/server.h"
#include "foundation/desktop/install.h"
#include "foundation/desktop/lock.h"
#include "foundation/desktop/window.h"

namespace vexaro::application {

using common::Result;

namespace {

constexpr const char* kWindowTitle = "Vexaro 插件底座";

// Plain stdio rather than the stream library: its set-up alone would add half
// a megabyte to every idle base.
void say(std::FILE* to, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  std::function<void()> fn_;
};

// Steps 10 to 19 of the start-up and the shut-down, on a state directory
// whose lock is held.
Result<> runBase(const std::string& role, const Flags& flags, const std::string& stateDir, desktop::Lock& lock) {
  common::Context stop = common::Context().WithCancel();
  ScopeExit cancelStop([&] { stop.Cancel(); });  // before the lock closes, on every way out
  auto interrupts = cancelOnInterrupt(stop);

  auto created = agent::Agent::New(stateDir, flags.cloud);
  if (!created) return common::Fail(created.error());
  std::unique_ptr<agent::Agent> agent = std::move(*created);
  std::thread agentTask([a = agent.get(), stop] { a->Run(stop); });
  // The agent must outlive its task: cancel, then wait, before it is destroyed.
  ScopeExit endAgentTask([&] {
    stop.Cancel();
    if (agentTask.joinable()) agentTask.join();
  });

  std::string token = testcontrolwire::NewID() + testcontrolwire::NewID();
  console::Server server = console::New(role, token, agent.get(), flags.catalog);

  // Shared with the tasks that Quit and the start-up check run on, which may
  // outlive this function by a moment.
  auto window = std::make_shared<desktop::Window>();
  // In the background the window starts with the first show request, and so
  // visible: until then the window's libraries are not even loaded. As with a
  // hidden window, only a show or a quit ends that wait; an interrupt ends the
  // agent's loop. The native check needs the page at once: with it the window
  // starts right away, hidden.
  const bool waitForShow = flags.background && !flags.nativeSmoke;
  window->StartHidden = flags.background && flags.nativeSmoke;
  common::Context firstShow = common::Context().WithCancel();
  auto quitting = std::make_shared<std::atomic<bool>>(false);
  server.Show = [window, firstShow] {
    firstShow.Cancel();
    window->Show();
  };
  server.Quit = [stop, window, firstShow, quitting] {
    quitting->store(true);
    stop.Cancel();
    firstShow.Cancel();
    window->Quit();
  };
  server.Install = [role] { return desktop::Install(role); };
  if (flags.nativeSmoke) {
    server.Smoke = [stateDir, role, quit = server.Quit](std::string_view heading) {
      return smokeCheck(stateDir, role, heading, quit);
    };
    window->Ready = [](desktop::ShellContext& ctx) { desktop::Window::RunScript(ctx, smokeScript()); };
  }

  auto listened = console::LoopbackServer::Listen();
  if (!listened) return common::Fail(listened.error());
  std::unique_ptr<console::LoopbackServer> http = std::move(*listened);
  if (auto r = lock.Publish("http://127.0.0.1:" + std::to_string(http->port()), token); !r) {
    http->Close();
    return r;
  }
  console::Handler page = [&server](const console::Request& req, console::Response& resp) {
    server.ServeHTTP(req, resp);
  };
  http->Serve(server.HTTPGuard(page), console::Server::Quick);

  Result<> result;
  if (flags.headless) {
    stop.Wait();
  } else {
    if (waitForShow) firstShow.Wait();
    if (!quitting->load()) result = window->Run(desktop::WindowOptions{kWindowTitle, page, /*hideOnClose=*/true});
    // A base that waited in the background may find beside it the window
    // module of a newer installation, which it refuses; it says so and goes
    // on headless, since the agent and the page work without the window.
    if (!result && waitForShow && result.error().Is(desktop::ForeignWindowModule())) {
      say(stderr, result.error().message());
      result = {};
      stop.Wait();
    }
  }

  // Shut-down. The agent's task is waited for before the lock is released, so
  // that no later start shares the state directory with it.
  stop.Cancel();
  agent->Plugins().Close();
  http->Close();
  agentTask.join();
  lock.Close();
  return result;
}

}  // namespace

Result<> run(std::string_view roleView, std::span<const std::string> args) {
  std::string role(roleView);
  std::string usage;
  auto flags = ParseFlags(role, args, usage);
  if (!usage.empty()) std::fputs(usage.c_str(), stderr);
  if (!flags) return common::Fail(flags.error());

  if (flags->version) {
    say(stdout, buildinfo::Version());
    return {};
  }
  if (flags->install) return desktop::Install(role);
  if (flags->nativeSmoke && flags->state.empty())
    return common::Fail("native smoke requires an isolated --state directory");
  if (flags->uninstall) return desktop::Uninstall(role);

  std::string stateDir = flags->state;
  if (stateDir.empty()) {
    auto base = desktop::UserDataFolder();
    if (!base) return common::Fail(base.error());
    stateDir = (std::filesystem::path(*base) / "Vexaro" / role / "state").string();
  }
  if (auto r = common::MakeFolders(stateDir, 0700); !r) return r;
  if (auto r = agent::protectDirectory(stateDir); !r) return r;

  auto lock = desktop::Acquire(stateDir, role);
  if (!lock) {
    if (lock.error().Is(desktop::AlreadyRunning())) return {};
    return common::Fail(lock.error());
  }
  return runBase(role, *flags, stateDir, *lock);  // the lock closes on every way out
}

int Main(std::string_view role, int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (auto r = run(role, args); !r) {
    say(stderr, r.error().message());
    return 1;
  }
  return 0;
}

}  // namespace vexaro::application
