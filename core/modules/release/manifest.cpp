/*
 * Converts a Build to and from a JSON object. WriteBuild emits the members in a fixed order and
 * leaves out form, component, version and sig when they are empty strings. EncodeBuild runs it on
 * a fresh writer and returns the text. DecodeBuild binds each member name to the Build field it
 * fills and reads a raw value in lenient mode.
 */
#include "core/modules/release/release.h"

namespace vexaro::release {

void WriteBuild(common::JsonWriter& w, const Build& b) {
  w.BeginObject();
  w.Key("os").String(b.OS);
  w.Key("arch").String(b.Arch);
  // Empty means zero length, so a form of one space is still written.
  if (!b.Form.empty()) w.Key("form").String(b.Form);
  if (!b.Component.empty()) w.Key("component").String(b.Component);
  w.Key("name").String(b.Name);
  w.Key("sha256").String(b.SHA256);
  w.Key("size").Int(b.Size);
  if (!b.Version.empty()) w.Key("version").String(b.Version);
  if (!b.Sig.empty()) w.Key("sig").String(b.Sig);
  w.EndObject();
}

std::string EncodeBuild(const Build& b) {
  common::JsonWriter w;
  WriteBuild(w, b);
  return w.Take();
}

common::Result<> DecodeBuild(std::string_view raw, Build& b) {
  // The fields point into b, so only members present in raw overwrite it and every other field
  // keeps what b already held.
  const common::JsonField fields[] = {
      common::FieldString("os", b.OS),
      common::FieldString("arch", b.Arch),
      common::FieldString("form", b.Form),
      common::FieldString("component", b.Component),
      common::FieldString("name", b.Name),
      common::FieldString("sha256", b.SHA256),
      common::FieldInt("size", b.Size),
      common::FieldString("version", b.Version),
      common::FieldString("sig", b.Sig),
  };
  // As the tests show, lenient reading ignores unknown members, matches keys in any letter case
  // and leaves a field unchanged for null.
  return common::JsonDecodeObject(raw, fields, common::JsonMode::Lenient);
}

}  // namespace vexaro::release
