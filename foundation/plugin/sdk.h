// The plugin manifest ("plugin.json") and the plugin id pattern.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/json.h"

namespace vexaro::plugin {

struct Manifest {
  int64_t Protocol = 0;                  // "protocol"
  std::string ID;                        // "id"
  std::string Name;                      // "name"
  std::string Version;                   // "version"
  std::string Executable;                // "executable"
  std::string Description;               // "description"
  std::vector<std::string> Operations;   // "operations"
  std::vector<std::string> Permissions;  // "permissions"

  // Errors: "invalid plugin manifest or unsupported protocol",
  // "invalid or duplicate operation", "unknown permission %s".
  common::Result<> Validate() const;
  // The operation equals one entry of Operations, byte for byte.
  bool Allows(std::string_view operation) const;
};

// "^[a-z][a-z0-9-]{0,47}$" on the whole text.
bool ValidID(std::string_view id);

// All members always written, in declared order; both lists as arrays.
void WriteManifest(common::JsonWriter& w, const Manifest& m);
std::string EncodeManifest(const Manifest& m);
common::Result<> DecodeManifest(std::string_view raw, Manifest& m);

}  // namespace vexaro::plugin
