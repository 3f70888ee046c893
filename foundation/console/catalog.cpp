/*
 * Downloads and checks the plugin catalog. fetch gets an HTTPS resource with a client of its own,
 * a 90-second time-out and a byte cap. parseCatalog decodes the JSON leniently into version,
 * packages and downloads. Each package must then pass VerifyBuild against its own version and name
 * a plain .zip file.
 */
#include <boost/url/parse.hpp>

#include <chrono>

#include "core/common/json.h"
#include "core/common/text.h"
#include "core/https/client.h"
#include "foundation/console/server.h"

namespace vexaro::console {

namespace {

using common::Fail;
using common::Result;

// 1024 × 1024 bytes, the cap on a catalog download.
constexpr size_t kCatalogLimit = 1048576;

// A package file lies next to the catalog: a plain ".zip" name, no folders.
bool validPackageFilename(std::string_view name) {
  // Any slash fails, so "a/b.zip" is rejected; the ".zip" comparison is case-sensitive.
  return !name.empty() && name.find('/') == std::string_view::npos && name.ends_with(".zip");
}

// A list member of the catalog; null or missing leaves the list absent.
template <class T>
common::JsonField listField(std::string_view name, std::optional<std::vector<T>>& out,
                            Result<> (*decodeItem)(std::string_view, T&)) {
  // The lambda holds a reference to out, so out must outlive the field. The list is assigned only
  // after every item has decoded, so a failing item leaves out unset.
  return {name, [&out, decodeItem](std::string_view raw) -> Result<> {
            if (common::JsonIsNull(raw)) return {};
            auto items = common::JsonArray(raw);
            if (!items) return std::unexpected(items.error());
            std::vector<T> list;
            list.reserve(items->size());
            for (auto item : *items) {
              T value{};
              if (auto d = decodeItem(item, value); !d) return d;
              list.push_back(std::move(value));
            }
            out = std::move(list);
            return {};
          }};
}

}  // namespace

Result<Catalog> parseCatalog(std::string_view data) {
  auto raw = common::JsonParse(data);
  if (!raw) return std::unexpected(raw.error());
  Catalog c;
  const common::JsonField fields[] = {
      common::FieldString("version", c.version),
      listField<plugin::Package>("packages", c.packages, &plugin::DecodePackage),
      listField<release::Build>("downloads", c.downloads, &release::DecodeBuild),
  };
  if (auto d = common::JsonDecodeObject(*raw, fields, common::JsonMode::Lenient); !d)
    return std::unexpected(d.error());
  // Only packages are checked here, not downloads, and the first bad package fails the whole
  // catalog.
  if (c.packages) {
    for (const auto& p : *c.packages) {
      if (auto v = release::VerifyBuild(p.Build.Version, p.Build); !v) return std::unexpected(v.error());
      if (!validPackageFilename(p.Build.Name)) return Fail("invalid package filename");
    }
  }
  return c;
}

Result<Catalog> Server::getCatalog(const common::Context& ctx) const {
  auto data = fetch(ctx, catalog_, kCatalogLimit);
  if (!data) return std::unexpected(data.error());
  return parseCatalog(*data);
}

Result<std::string> Server::fetch(const common::Context& ctx, const std::string& url, size_t limit) const {
  auto u = boost::urls::parse_uri_reference(url);
  // The scheme comparison ignores case, and a URL carrying user information is refused.
  if (!u || !common::EqualFold(u->scheme(), "https") || u->has_userinfo()) return Fail("HTTPS download required");

  // A client of its own: downloads must not share the agent queue's time-out
  // or connection.
  https::Client client(https::Options{std::chrono::seconds(90), "download redirect refused"});
  // The callback returns limit + 1 for status 200 and 0 otherwise. The extra byte is what lets the
  // size check below tell a body of exactly limit bytes from an oversized one.
  auto r = client.Do(ctx, "GET", url, {}, {}, [limit](long status) { return status == 200 ? limit + 1 : 0; });
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return Fail("download failed");
  if (r->truncated || r->body.size() > limit) return Fail("download too large");
  return std::move(r->body);
}

}  // namespace vexaro::console
