/*
 * Implements the publisher's operations with libzip and the base's own crypto, plugin and release
 * code. Keys are Ed25519 pairs stored as hex text. Pack builds the zip in memory, and PackChecked
 * passes the result through the base's package inspection. ReadManifest opens a package only for
 * its plugin.json. Sign describes the package bytes as a build and signs it, and Catalog gathers
 * such entries into one JSON document.
 */
#include "tools/publish/publish.h"

#include <zip.h>

#include "core/common/crypto.h"
#include "core/common/encoding.h"
#include "core/modules/release/release.h"
#include "foundation/plugin/package.h"
#include "foundation/plugin/zip.h"

namespace vexaro::publish {

namespace {

common::Error zipError(zip_error_t* e) { return common::Error(zip_error_strerror(e)); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Adds one deflated entry; data must live until the archive is closed.
common::Result<> addEntry(zip_t* za, const char* name, std::string_view data) {
  // The last argument 0 tells libzip not to free data, which stays owned by the caller.
  zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
  if (!src) return common::Fail(zip_strerror(za));
  zip_int64_t index = zip_file_add(za, name, src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // The source belongs to the archive only once zip_file_add succeeds, so a failed add frees it
    // here.
    zip_source_free(src);
    return common::Fail(zip_strerror(za));
  }
  // The entry is deflated at level 9, the highest.
  if (zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9) != 0)
    return common::Fail(zip_strerror(za));
  return {};
}

common::Result<std::string> readSource(zip_source_t* src) {
  if (zip_source_open(src) != 0) return std::unexpected(zipError(zip_source_error(src)));
  std::string out;
  char buf[64 * 1024];
  zip_int64_t n;
  while ((n = zip_source_read(src, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // A negative read count is an error. The source is closed on both paths before the error or the
  // bytes are returned.
  auto err = n < 0 ? std::optional(zipError(zip_source_error(src))) : std::nullopt;
  zip_source_close(src);
  if (err) return std::unexpected(*err);
  return out;
}

}  // namespace

common::Result<KeyPair> GenerateKey() {
  auto priv = common::Ed25519Generate();
  if (!priv) return std::unexpected(priv.error());
  // The 64 generated bytes are the seed followed by the public key, so the part from byte 32 on is
  // the public key.
  return KeyPair{*priv, priv->substr(32)};
}

std::string PrivateKeyText(const KeyPair& k) { return common::HexEncode(k.privateKey) + "\n"; }
std::string PublicKeyText(const KeyPair& k) { return common::HexEncode(k.publicKey) + "\n"; }

common::Result<std::string> ParsePrivateKey(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  auto key = common::HexDecode(text);
  if (!key || key->size() != 64) return common::Fail("invalid private key");
  auto derived = common::Ed25519FromSeed(key->substr(0, 32));
  // The pair is re-derived from the first 32 bytes and compared over all 64, so a file whose
  // public half does not belong to its seed is refused.
  if (!derived || *derived != *key) return common::Fail("invalid private key");
  return *key;
}

std::string MZShell(std::string_view script) { return "MZ=1\n" + std::string(script); }

common::Result<std::string> Pack(std::string_view manifest, std::string_view executable) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!out) {
    auto e = zipError(&err);
    zip_error_fini(&err);
    return std::unexpected(e);
  }
  zip_source_keep(out);  // the bytes are read back after the archive is closed
  // ZIP_TRUNCATE starts an empty archive in the buffer.
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (!za) {
    auto e = zipError(&err);
    zip_error_fini(&err);
    zip_source_free(out);
    zip_source_free(out);
    return std::unexpected(e);
  }
  zip_error_fini(&err);
  common::Result<> added = addEntry(za, "plugin.json", manifest);
  // The executable is added only when the manifest entry succeeded.
  if (added) added = addEntry(za, "plugin.exe", executable);
  if (!added) {
    zip_discard(za);
    zip_source_free(out);
    return std::unexpected(added.error());
  }
  // libzip compresses the entries and writes them into out at zip_close, which is why manifest and
  // executable must live until here.
  if (zip_close(za) != 0) {
    auto e = common::Error(zip_strerror(za));
    zip_discard(za);
    zip_source_free(out);
    return std::unexpected(e);
  }
  // The kept source now holds the finished archive. It is read back, and the free below releases
  // it.
  auto bytes = readSource(out);
  zip_source_free(out);
  return bytes;
}

common::Result<std::string> PackChecked(std::string_view manifest, std::string_view executable) {
  auto zip = Pack(manifest, executable);
  if (!zip) return zip;
  if (auto r = plugin::inspectPackage(*zip, false); !r) return std::unexpected(r.error());
  return zip;
}

common::Result<plugin::Manifest> ReadManifest(std::string_view package) {
  auto zip = plugin::ZipArchive::Open(package);
  if (!zip) return std::unexpected(zip.error());
  const auto& entries = (*zip)->Entries();
  // The first entry named plugin.json is decoded, and its read is capped at kMaxManifestSize.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name != "plugin.json") continue;
    auto reader = (*zip)->OpenEntry(i);
    if (!reader) return std::unexpected(reader.error());
    auto raw = (*reader)->ReadAll(plugin::kMaxManifestSize);
    if (!raw) return std::unexpected(raw.error());
    plugin::Manifest m;
    if (auto r = plugin::DecodeManifest(*raw, m); !r) return std::unexpected(r.error());
    return m;
  }
  return common::Fail("missing plugin manifest");
}

common::Result<plugin::Package> Sign(std::string_view privateKey, std::string_view package, const SignOptions& o) {
  plugin::Package p;
  p.ID = o.id;
  p.Name = o.name;
  p.Description = o.description;
  auto& b = p.Build;
  b.OS = "windows";
  b.Arch = "amd64";
  b.Component = "plugin-" + o.id;
  b.Name = o.fileName;
  // The hash and size are of exactly the bytes given, so any later change to the file makes them
  // disagree with it.
  b.SHA256 = common::Sha256Hex(package);
  b.Size = static_cast<int64_t>(package.size());
  b.Version = o.version;
  // The signature covers the version and the build, whose fields are all filled by this point; it
  // is then stored in Sig.
  auto sig = release::SignBuild(privateKey, o.version, b);
  if (!sig) return std::unexpected(sig.error());
  b.Sig = *sig;
  return p;
}

std::string Catalog(std::string_view version, const std::vector<plugin::Package>& packages) {
  common::JsonWriter w;
  // The packages are written in the order given.
  w.BeginObject().Key("version").String(version).Key("packages").BeginArray();
  for (const auto& p : packages) plugin::WritePackage(w, p);
  w.EndArray().EndObject();
  return w.Take();
}

}  // namespace vexaro::publish
