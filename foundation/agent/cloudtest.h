// Helpers for the agent's tests against the development control centre:
// the control centre on loopback HTTPS, the signed echo plugin, and waiting
// for conditions.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/common/encoding.h"
#include "foundation/agent/agent.h"
#include "foundation/agent/testutil.h"
#include "foundation/plugin/manager.h"
#include "foundation/plugin/sdk.h"
#include "tools/devcloud/devcloud.h"
#include "tools/publish/publish.h"

namespace vexaro::agent::testing {

using namespace std::chrono_literals;

// Polls pred until it holds; false when it still does not after limit.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A control centre on loopback whose CA the agent's HTTPS client trusts.
inline std::unique_ptr<devcloud::Server> startCloud(const std::string& dir,
                                                    std::chrono::milliseconds longPoll = 500ms) {
  devcloud::Options o;
  o.dir = dir;
  o.longPoll = longPoll;
  auto s = devcloud::Server::Start(o);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  if (!s) return nullptr;
  ::setenv("SSL_CERT_FILE", (*s)->CAFile().c_str(), 1);
  return std::move(*s);
}

// The signed package of the test plugin "echo"; every request it receives is
// appended to log as "<pid> <op> <id>". It runs the test plugin from the
// build folder, so it asks for the user's files. log must lie outside the
// agent's state folder, which stays out of its reach; it is made here, since
// the plugin may not add entries to a folder that holds the state folder.
inline std::pair<plugin::Package, std::string> echoPackage(const std::string& log) {
  if (!slurp(log)) putFile(log, "");
  plugin::Manifest m;
  m.Protocol = 1;
  m.ID = "echo";
  m.Name = "Echo";
  m.Version = "1.0.0";
  m.Executable = "plugin.exe";
  m.Description = "answers test commands";
  m.Operations = {"echo", "sleep"};
  m.Permissions = {"process.execute"};
  auto zip = publish::Pack(plugin::EncodeManifest(m),
                           publish::MZShell("exec '" VEXARO_TESTPLUGIN "' --log '" + log + "'\n"));
  EXPECT_TRUE(zip.has_value());
  auto key = publish::ParsePrivateKey(slurp(VEXARO_DEVKEYS "/dev.key").value_or(""));
  EXPECT_TRUE(key.has_value());
  auto pkg = publish::Sign(*key, *zip, {"echo", "Echo", "answers test commands", "1.0.0", "echo-1.0.0.zip"});
  EXPECT_TRUE(pkg.has_value());
  return {*pkg, *zip};
}

inline void installEcho(Agent& a, const std::string& log) {
  auto [pkg, zip] = echoPackage(log);
  auto r = a.Plugins().Install(pkg, zip);
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

}  // namespace vexaro::agent::testing
