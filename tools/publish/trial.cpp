// `vexaro-publish try`: one call of a package's plugin, run the way the base
// runs it.
#include <filesystem>

#include "core/common/files.h"
#include "core/modules/configfile/configfile.h"
#include "foundation/plugin/call.h"
#include "foundation/plugin/files.h"
#include "foundation/plugin/package.h"
#include "foundation/plugin/process.h"
#include "tools/publish/capture.h"
#include "tools/publish/publish.h"

namespace vexaro::publish {

namespace fs = std::filesystem;
namespace wire = testcontrolwire;

namespace {

// The command the agent makes of a "plugin.call" of this plugin: checked as
// the call, then carried out with the call's operation and data.
common::Result<wire::Command> commandFor(const std::string& pluginID, std::string_view op, std::string_view data) {
  wire::Command c;
  c.id = wire::NewID();
  c.op = "plugin.call";
  c.plugin = wire::PluginCommand{pluginID, std::string(op), ""};
  if (!data.empty()) {
    auto raw = common::JsonParse(data);
    if (!raw) return std::unexpected(common::Error::Wrap("--data", raw.error()));
    c.plugin->data = std::string(*raw);
  }
  if (auto r = wire::Validate(c); !r) return std::unexpected(r.error());
  c.op = c.plugin->op;
  c.text = c.plugin->data;
  return c;
}

// A state folder of its own for one run, removed with everything in it.
struct TempState {
  std::string path;
  ~TempState() {
    if (!path.empty()) (void)plugin::RemoveFolder(path);
  }
};

// The plugin's folder as the base leaves it before a start: the package,
// the installed record and the extracted program.
common::Result<> layOut(const std::string& dir, std::string_view package, const plugin::Manifest& manifest,
                        std::string_view executable) {
  if (auto r = common::MakeFolders(dir, 0700); !r) return r;
  plugin::Installed rec;
  rec.Manifest = manifest;
  rec.Enabled = true;
  if (auto r = configfile::Write(dir + "/package.zip", package, 0600); !r) return r;
  if (auto r = configfile::Write(dir + "/installed.json", plugin::EncodeInstalled(rec), 0600); !r) return r;
  return configfile::Write(dir + "/plugin.exe", executable, 0700);
}

}  // namespace

common::Result<TryResult> Try(std::string_view package, std::string_view op, std::string_view data,
                              const common::Context& ctx, const TryOptions& options) {
  auto inspected = plugin::inspectPackage(package);
  if (!inspected) return std::unexpected(inspected.error());
  const plugin::Manifest& manifest = inspected->manifest;
  auto command = commandFor(manifest.ID, op, data);
  if (!command) return std::unexpected(command.error());

  TryResult out;
  out.command = *command;
  if (!manifest.Allows(command->op)) {
    out.reply = plugin::HostReply(command->id, "plugin_disabled", "Install and enable the required plugin locally");
    return out;
  }

  TempState state;
  state.path = (fs::temp_directory_path() / ("vexaro-try-" + wire::NewID())).string();
  if (auto r = common::MakeFolders(state.path, 0700); !r) return std::unexpected(r.error());
  std::string dir = state.path + "/plugins/" + manifest.ID;
  if (auto r = layOut(dir, package, manifest, inspected->executable); !r) return std::unexpected(r.error());
  auto capture = Capture::Create(state.path + "/stderr");
  if (!capture) return std::unexpected(capture.error());

  auto kernel = options.kernel.value_or(plugin::Kernel::Probe());
  auto proc = plugin::StartPlugin(state.path, dir, manifest.Permissions, kernel, capture->fd());
  if (!proc) {
    out.reply = plugin::HostReply(command->id, "plugin_start", proc.error().message());
    return out;
  }
  std::string session = wire::NewID();
  std::string actor = "portal:" + session + ":operator";
  out.reply = plugin::Call(*proc, ctx, options.timing.reply, actor, session, *command).reply;

  // Stopped as the base stops it: input closed, the process group killed.
  (*proc)->CloseInput();
  (*proc)->Terminate();
  (*proc)->WaitDone(options.timing.stop);
  auto text = capture->Read();
  if (!text) return std::unexpected(text.error());
  out.stderrText = std::move(*text);
  return out;
}

}  // namespace vexaro::publish
