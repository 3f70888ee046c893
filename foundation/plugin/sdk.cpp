/*
 * Checks, encodes and decodes the plugin manifest. Validate runs its checks in a fixed order and
 * returns the first failure's message: first the shape of the whole manifest, then each operation,
 * then each permission. Allows matches an operation byte for byte against the list. WriteManifest
 * writes every member in one fixed order, and EncodeManifest runs it on a fresh writer.
 * DecodeManifest parses exactly one JSON value and maps its members through a field table.
 */
#include "foundation/plugin/sdk.h"

#include <array>
#include <fmt/format.h>

namespace vexaro::plugin {

namespace {

// These are the only permission names Validate accepts, and the comparison is exact, so a variant
// in case or spacing counts as unknown.
constexpr std::array<std::string_view, 4> kPermissions = {"system.read", "process.execute", "desktop.capture",
                                                          "desktop.input"};

bool knownPermission(std::string_view p) {
  for (auto k : kPermissions)
    if (k == p) return true;
  return false;
}

}  // namespace

// The first byte must be a lowercase letter, and every later byte a lowercase letter, a digit or a
// hyphen, up to 48 bytes in all. Any non-ASCII byte fails. For example "a0-" passes, "2echo" fails
// on its first byte, and a 49-byte id fails on length.
bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 48) return false;
  if (id[0] < 'a' || id[0] > 'z') return false;
  for (char c : id.substr(1)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

common::Result<> Manifest::Validate() const {
  // Sizes count list entries, not distinct values, so eight identical permissions still pass. The
  // executable name is compared exactly, so "PLUGIN.EXE" fails.
  bool shapeOK = Protocol == 1 && ValidID(ID) && !Name.empty() && !Version.empty() && Executable == "plugin.exe" &&
                 !Operations.empty() && Operations.size() <= 64 && !Permissions.empty() && Permissions.size() <= 8;
  if (!shapeOK) return common::Fail("invalid plugin manifest or unsupported protocol");
  for (size_t i = 0; i < Operations.size(); ++i) {
    const auto& op = Operations[i];
    bool repeated = false;
    // This scan compares each entry with the earlier ones only. After the shape check there are at
    // most 64 entries, so it makes at most 2016 comparisons.
    for (size_t j = 0; j < i && !repeated; ++j) repeated = Operations[j] == op;
    // size() counts bytes, so 22 three-byte characters (66 bytes) exceed the 64 limit.
    if (op.empty() || op.size() > 64 || repeated) return common::Fail("invalid or duplicate operation");
  }
  for (const auto& p : Permissions)
    if (!knownPermission(p)) return common::Fail(fmt::format("unknown permission {}", p));
  return {};
}

bool Manifest::Allows(std::string_view operation) const {
  for (const auto& op : Operations)
    if (op == operation) return true;
  return false;
}

void WriteManifest(common::JsonWriter& w, const Manifest& m) {
  w.BeginObject();
  w.Key("protocol").Int(m.Protocol);
  w.Key("id").String(m.ID);
  w.Key("name").String(m.Name);
  w.Key("version").String(m.Version);
  w.Key("executable").String(m.Executable);
  w.Key("description").String(m.Description);
  w.Key("operations").Strings(m.Operations);
  w.Key("permissions").Strings(m.Permissions);
  w.EndObject();
}

std::string EncodeManifest(const Manifest& m) {
  common::JsonWriter w;
  WriteManifest(w, m);
  return w.Take();
}

// raw may be a member already validated by an outer reader or a whole
// document such as "plugin.json"; both must hold exactly one JSON value.
common::Result<> DecodeManifest(std::string_view raw, Manifest& m) {
  auto value = common::JsonParse(raw);
  // A parse error is returned unchanged, and m has not been touched at this point.
  if (!value) return std::unexpected(value.error());
  const common::JsonField fields[] = {
      common::FieldInt("protocol", m.Protocol),
      common::FieldString("id", m.ID),
      common::FieldString("name", m.Name),
      common::FieldString("version", m.Version),
      common::FieldString("executable", m.Executable),
      common::FieldString("description", m.Description),
      common::FieldStrings("operations", m.Operations),
      common::FieldStrings("permissions", m.Permissions),
  };
  // The decoded values are not checked here, so a caller that needs the rules must still call
  // Validate.
  return common::JsonDecodeObject(*value, fields);
}

}  // namespace vexaro::plugin
