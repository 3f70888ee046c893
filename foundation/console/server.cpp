/*
 * Answers the local console's HTTP requests. HTTPGuard wraps a handler with a Host check and a
 * token check, and turns a one-time ?token= link into a session cookie. ServeHTTP adds security
 * headers, then hands /api/ paths to api only when the token header matches; otherwise it serves
 * one of three web files, with the index page filled in with the token and role. api routes by
 * path and method, decodes bodies strictly through decode, and calls the Agent or the optional
 * Smoke, Install, Show and Quit callbacks; Show and Quit run as Response::after once the reply is
 * out. Quick selects the requests that may run on the I/O thread.
 */
#include "foundation/console/server.h"

#include <openssl/crypto.h>

#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/common/json.h"
#include "core/common/text.h"
#include "core/modules/buildinfo/buildinfo.h"
#include "foundation/console/platform.h"
#include "foundation/console/web.h"

namespace vexaro::console {

namespace {

using common::Error;
using common::Fail;
using common::JsonWriter;
using common::Result;

// The same value as LoopbackOptions' default bodyLimit.
constexpr size_t kMaxBody = 16384;
// 64 MiB, the cap handed to fetch for one package file.
constexpr size_t kPackageLimit = 67108864;

constexpr std::string_view kCookie = "vexaro_local";
constexpr std::string_view kTokenHeader = "X-Vexaro-Token";

// Token comparison that takes the same time wherever the first difference is.
bool sameToken(std::string_view presented, std::string_view token) {
  // Sizes are compared first, so CRYPTO_memcmp only ever runs over two ranges of equal length.
  return presented.size() == token.size() &&
         CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

void plainError(Response& w, int status, std::string_view message) {
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body = std::string(message) + "\n";
}

void notFound(Response& w) { plainError(w, 404, "404 page not found"); }

void setSecurityHeaders(Response& w) {
  w.headers.reserve(w.headers.size() + 6);  // these four, the type and one more, in one allocation
  w.Set("Cache-Control", "no-store");
  w.Set("X-Content-Type-Options", "nosniff");
  w.Set("Referrer-Policy", "no-referrer");
  w.Set("Content-Security-Policy",
        "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self'; img-src 'self' data:; "
        "connect-src 'self'; frame-ancestors 'none'");
}

void jsonReply(Response& w, int status, std::string json) {
  w.Set("Content-Type", "application/json; charset=utf-8");
  w.status = status;
  w.body = std::move(json);
  w.body.push_back('\n');
}

void fail(Response& w, int status, const Error& err) {
  JsonWriter j;
  // The reply body is {"error": message}.
  j.BeginObject().Key("error").String(err.message()).EndObject();
  jsonReply(w, status, j.Take());
}

void done(Response& w) { jsonReply(w, 200, R"({"ok":true})"); }

bool blank(std::string_view s) {
  // True for an empty string as well.
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Reads exactly one JSON object from the body into fields; unknown members
// are refused.
Result<> decode(const Request& r, std::span<const common::JsonField> fields) {
  // Either check alone refuses the body: a body cut by the transport, or one longer than 16384
  // bytes.
  if (r.bodyTooLarge || r.body.size() > kMaxBody) return Fail("http: request body too large");
  std::string_view body = r.body;
  if (blank(body)) return Fail("EOF");
  // The end offset is taken within body itself, so body.substr(*end) is whatever follows the first
  // value. For example, {"a":1} {} fails below with "one JSON object required".
  auto end = common::JsonFirstValue(body);
  if (!end) return std::unexpected(end.error());
  size_t start = body.find_first_not_of(" \t\r\n");
  if (auto d = common::JsonDecodeObject(body.substr(start, *end - start), fields, common::JsonMode::Strict); !d)
    return d;
  if (!blank(body.substr(*end))) return Fail("one JSON object required");
  return {};
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains from is not
  // replaced again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string renderPage(std::string_view file, std::string_view token, std::string_view role) {
  std::string page(file);
  replaceAll(page, "__TOKEN__", token);
  replaceAll(page, "__ROLE__", role);
  return page;
}

// One URL path segment: unreserved characters and $&+:=@ stay, every other
// byte becomes %XX.
std::string escapeSegment(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // The high and low nibbles are written as hex digits: a space becomes %20 and '/' becomes %2F,
    // so a file name cannot add path segments.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Package files sit next to the catalog document.
std::string packageURL(std::string_view catalogURL, std::string_view fileName) {
  constexpr std::string_view suffix = "catalog.json";
  // For example, ".../x/catalog.json" with the file "p 1.zip" gives ".../x/p%201.zip". Any other
  // URL has the escaped name appended as it is.
  if (catalogURL.size() >= suffix.size() && catalogURL.ends_with(suffix)) catalogURL.remove_suffix(suffix.size());
  return std::string(catalogURL) + escapeSegment(fileName);
}


}  // namespace

void WriteCatalog(JsonWriter& w, const Catalog& c) {
  w.BeginObject();
  w.Key("version").String(c.version);
  w.Key("packages");
  // Absent lists are written as JSON null, not as empty arrays.
  if (c.packages) {
    w.BeginArray();
    for (const auto& p : *c.packages) plugin::WritePackage(w, p);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("downloads");
  if (c.downloads) {
    w.BeginArray();
    for (const auto& b : *c.downloads) release::WriteBuild(w, b);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

Server New(std::string role, std::string token, agent::Agent* agent, std::string catalog) {
  Server s;
  s.Role = std::move(role);
  s.Token = std::move(token);
  s.Agent = agent;
  s.catalog_ = std::move(catalog);
  s.platform_ = PlatformName();
  // The page as every request would make it, made once.
  s.page_ = {s.Token, s.Role, renderPage(webFile("web/index.html").value_or(""), s.Token, s.Role)};
  return s;
}

Handler Server::HTTPGuard(Handler inner) const {
  return [token = Token, inner = std::move(inner)](const Request& r, Response& w) {
    std::string host = r.Host();
    if (host.substr(0, host.find(':')) != "127.0.0.1") return plainError(w, 403, "local host required");

    bool authorised = sameToken(r.Header(kTokenHeader), token) || sameToken(r.Cookie(kCookie), token);

    // The one-time link turns a token in the address into the session cookie.
    if (r.method == "GET" && r.Path() == "/" && sameToken(r.Query("token"), token)) {
      w.Set("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookie, token));
      w.Set("Location", "/");
      w.status = 303;
      return;
    }
    if (!authorised) return plainError(w, 403, "local token required");
    inner(r, w);
  };
}

bool Server::Quick(const Request& r) {
  std::string path = r.Path();
  // Everything outside /api/ is quick, plus GET /api/meta; every other API call runs on a task of
  // its own.
  return !path.starts_with("/api/") || (path == "/api/meta" && r.method == "GET");
}

void Server::ServeHTTP(const Request& r, Response& w) const {
  setSecurityHeaders(w);
  std::string path = r.Path();
  if (path.starts_with("/api/")) {
    // The cookie does not count here: a page of another origin cannot set this header.
    if (sameToken(r.Header(kTokenHeader), Token)) return api(r, w);
    // Any /api/ request without the header token is refused with a JSON error, whatever its cookie
    // says.
    return fail(w, 403, Error("local token required"));
  }
  if (r.method != "GET" && r.method != "HEAD") {
    w.status = 405;
    return;
  }
  // Rooted first, so that no request can climb out of the page's files.
  std::string rooted = "/";
  rooted += path;
  std::string name = common::CleanPath(rooted);
  // The bare root serves the index page; only these three names are ever served.
  if (name == "/") name = "/index.html";
  if (name != "/index.html" && name != "/app.js" && name != "/style.css") return notFound(w);
  auto file = webFile("web" + name);
  if (!file) return notFound(w);

  std::string body;
  if (name == "/index.html") {
    w.Set("Content-Type", "text/html; charset=utf-8");
    body = page_.token == Token && page_.role == Role ? page_.html : renderPage(*file, Token, Role);
  } else if (name.ends_with(".js")) {
    w.Set("Content-Type", "text/javascript; charset=utf-8");
    body = *file;
  } else {
    w.Set("Content-Type", "text/css; charset=utf-8");
    body = *file;
  }
  w.status = 200;
  w.body = std::move(body);
  // For HEAD the body is still set, so the reply can carry its length.
  w.noBody = r.method == "HEAD";
}

void Server::api(const Request& r, Response& w) const {
  std::string path = r.Path();
  const std::string& method = r.method;

  // When Smoke is unset, this path falls through to the generic POST routes below.
  if (path == "/api/local/smoke" && method == "POST" && Smoke) {
    std::string heading;
    const common::JsonField fields[] = {common::FieldString("heading", heading)};
    if (auto d = decode(r, fields); !d) return fail(w, 400, d.error());
    if (auto s = Smoke(heading); !s) return fail(w, 400, s.error());
    return done(w);
  }
  if (path == "/api/local/install" && method == "POST") {
    if (!Install) return notFound(w);
    if (auto i = Install(); !i) return fail(w, 400, i.error());
    return done(w);
  }
  if (path == "/api/local/show") {
    if (method != "POST") {
      w.status = 405;
      return;
    }
    done(w);
    // The reply goes out before Show runs. An empty Show leaves after empty.
    w.after = Show;
    return;
  }
  if (path == "/api/local/quit") {
    if (method != "POST") {
      w.status = 405;
      return;
    }
    done(w);
    // Quit ends the server that is sending this reply, so it runs on a task of its own.
    if (Quit) w.after = [quit = Quit] { std::thread(quit).detach(); };
    return;
  }
  if (path == "/api/meta" && method == "GET") {
    JsonWriter j;
    j.BeginObject().Key("role").String(Role).Key("version").String(buildinfo::Version());
    j.Key("platform").String(platform_).EndObject();
    return jsonReply(w, 200, j.Take());
  }
  if (path == "/api/catalog" && method == "GET") {
    auto c = getCatalog(r.ctx);
    // A catalog that cannot be loaded is reported as 502, not as the client's fault.
    if (!c) return fail(w, 502, c.error());
    JsonWriter j;
    WriteCatalog(j, *c);
    return jsonReply(w, 200, j.Take());
  }
  if (path == "/api/status" && method == "GET") {
    JsonWriter j;
    agent::WriteStatus(j, Agent->Snapshot());
    return jsonReply(w, 200, j.Take());
  }
  // Every remaining path needs POST, so an unknown path with another method gets 405 rather than
  // 404.
  if (method != "POST") {
    w.status = 405;
    return;
  }

  // One field set serves all four routes, so a route accepts members it ignores, while any other
  // member is refused by Strict mode.
  bool enabled = false;
  std::string name, id;
  const common::JsonField fields[] = {common::FieldBool("enabled", enabled), common::FieldString("name", name),
                                      common::FieldString("id", id)};
  if (auto d = decode(r, fields); !d) return fail(w, 400, d.error());

  Result<> result;
  if (path == "/api/config") {
    result = Agent->Configure(enabled, name);
  } else if (path == "/api/plugin/enable") {
    result = Agent->SetPlugin(id, enabled);
  } else if (path == "/api/plugin/remove") {
    result = Agent->Plugins().Remove(id);
  } else if (path == "/api/plugin/install") {
    result = installPlugin(r.ctx, id);
  } else {
    return notFound(w);
  }
  if (!result) return fail(w, 400, result.error());
  done(w);
}

// Loads the catalog again with the request's context, takes the first package whose ID matches,
// fetches its build file from beside the catalog with a 64 MiB cap, and hands the bytes to the
// plugin store.
Result<> Server::installPlugin(const common::Context& ctx, const std::string& id) const {
  auto c = getCatalog(ctx);
  if (!c) return std::unexpected(c.error());
  const plugin::Package* pkg = nullptr;
  if (c->packages)
    for (const auto& p : *c->packages)
      if (p.ID == id) {
        pkg = &p;
        break;
      }
  if (!pkg) return Fail("package not found");
  auto data = fetch(ctx, packageURL(catalog_, pkg->Build.Name), kPackageLimit);
  if (!data) return std::unexpected(data.error());
  return Agent->Plugins().Install(*pkg, *data);
}

}  // namespace vexaro::console
