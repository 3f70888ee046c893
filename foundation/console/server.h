// The management console: access guard, page files, management API and the
// signed catalog.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/json.h"
#include "foundation/agent/agent.h"
#include "foundation/console/http.h"
#include "foundation/plugin/manager.h"

namespace vexaro::console {

// The signed catalog document.
struct Catalog {
  std::string version;
  std::optional<std::vector<plugin::Package>> packages;  // absent list is served as null
  std::optional<std::vector<release::Build>> downloads;  // carried through unchecked
};

// Reads a catalog document and checks every package entry (signature, file
// name); one bad entry refuses it whole. Errors: the JSON reader's,
// VerifyBuild's, "invalid package filename".
common::Result<Catalog> parseCatalog(std::string_view data);
// Writes a catalog the way "/api/catalog" serves it: absent lists as null.
void WriteCatalog(common::JsonWriter& w, const Catalog& c);

class Server {
 public:
  std::string Role;
  std::string Token;
  agent::Agent* Agent = nullptr;
  std::function<void()> Show;                                  // may be absent
  std::function<void()> Quit;                                  // may be absent
  std::function<common::Result<>()> Install;                   // may be absent
  std::function<common::Result<>(std::string_view heading)> Smoke;  // only for the native check

  // The guard in front of an inner handler (the server itself, usually).
  Handler HTTPGuard(Handler inner) const;
  // The handler proper: security headers, page files, "/api/" routes. The
  // native window calls it directly, without the guard.
  void ServeHTTP(const Request& req, Response& resp) const;
  // Whether ServeHTTP answers req without ever blocking and without an after
  // action: the page files (and what is not there) and "/api/meta".
  static bool Quick(const Request& req);

  // Fetches the signed catalog afresh and reads it with parseCatalog.
  // Errors: those of fetch and of parseCatalog.
  common::Result<Catalog> getCatalog(const common::Context& ctx) const;
  // One HTTPS GET of at most limit bytes, bounded by 90 seconds and by ctx.
  // Errors: "HTTPS download required", the client's `Get "<url>": <cause>`
  // ("download redirect refused" for a redirect), "download failed" (status
  // other than 200), "download too large".
  common::Result<std::string> fetch(const common::Context& ctx, const std::string& url, size_t limit) const;

 private:
  friend Server New(std::string role, std::string token, agent::Agent* agent, std::string catalog);
  void api(const Request& req, Response& resp) const;
  common::Result<> installPlugin(const common::Context& ctx, const std::string& id) const;
  std::string catalog_;
  std::string platform_;  // "platform" of "/api/meta": the system the base runs on
  // "/" as made for this token and role (made again for others).
  struct {
    std::string token, role, html;
  } page_;
};

Server New(std::string role, std::string token, agent::Agent* agent, std::string catalog);

}  // namespace vexaro::console
