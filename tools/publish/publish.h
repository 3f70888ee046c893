// The publisher's side of plugin packages: keys, packing, signing and the
// catalog document. Used by the vexaro-publish command and by tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/modules/testcontrolwire/wire.h"
#include "foundation/plugin/confine.h"
#include "foundation/plugin/manager.h"
#include "foundation/plugin/sdk.h"

namespace vexaro::publish {

// An Ed25519 key pair as raw bytes: private = seed then public (64), public (32).
struct KeyPair {
  std::string privateKey;
  std::string publicKey;
};
common::Result<KeyPair> GenerateKey();
// Key file texts: 128 hex digits of the private key, 64 of the public key,
// each followed by a line feed (the format of tools/devkeys).
std::string PrivateKeyText(const KeyPair& k);
std::string PublicKeyText(const KeyPair& k);
// The 64-byte private key of a key file's text (white space around allowed);
// its public half must belong to its seed. Errors: "invalid private key".
common::Result<std::string> ParsePrivateKey(std::string_view text);

// The script with a first line "MZ=1" in front: the file begins with "MZ", as
// a plugin executable must, and runs through /bin/sh on Linux.
std::string MZShell(std::string_view script);

// A package.zip holding "plugin.json" and "plugin.exe", both deflated.
common::Result<std::string> Pack(std::string_view manifest, std::string_view executable);
// Pack, then the base's own check of the package's contents: what the base
// would refuse is refused with its message (Validate's, CheckExecutable's,
// "missing plugin manifest", ...).
common::Result<std::string> PackChecked(std::string_view manifest, std::string_view executable);

// The files of a new plugin project for the plugin id: a CMake project that
// builds "plugin" against the SDK (find_package(VexaroPluginSDK)), a
// main.cpp answering the operation named like the id, and a plugin.json
// asking for "system.read". Error: "invalid plugin id %s".
struct ProjectFile {
  std::string name;
  std::string content;
};
common::Result<std::vector<ProjectFile>> NewProject(std::string_view id);

// The manifest inside a package, without any other check.
common::Result<plugin::Manifest> ReadManifest(std::string_view package);

struct SignOptions {
  std::string id;           // the plugin id; the component is "plugin-" + id
  std::string name;         // the catalog's display name
  std::string description;  // the catalog's description
  std::string version;      // the build's version
  std::string fileName;     // the build's file name
};
// A catalog entry for the package bytes: a windows/amd64 build with their
// SHA-256 and size, signed with the 64-byte private key.
common::Result<plugin::Package> Sign(std::string_view privateKey, std::string_view package, const SignOptions& o);

// The catalog document {"version":...,"packages":[...]}.
std::string Catalog(std::string_view version, const std::vector<plugin::Package>& packages);

// A trial run of a package's plugin, exactly as the base runs it: the
// package checked as at install, the plugin's folder laid out as the base
// lays it out (in a temporary state folder, removed afterwards), confined by
// its permissions, its environment reduced, one request line with the
// command the agent makes of a "plugin.call" (op and text from the call,
// the call itself kept as the plugin payload), the same time-out.
struct TryOptions {
  plugin::Timing timing;               // the base's unless a test shortens it
  std::optional<plugin::Kernel> kernel;  // absent: the running kernel's
};
struct TryResult {
  testcontrolwire::Command command;  // as sent
  testcontrolwire::Reply reply;      // the plugin's, or the base's own (plugin_disabled, plugin_start, ...)
  std::string stderrText;            // what the plugin wrote on standard error
};
// Errors, when nothing ran: inspectPackage's, "--data: ..." for data that
// is not JSON, the command check's, and the temporary folder's.
common::Result<TryResult> Try(std::string_view package, std::string_view op, std::string_view data,
                              const common::Context& ctx, const TryOptions& options = {});

}  // namespace vexaro::publish
