/*
 * Tests the console server two ways: through the guard on a real loopback listener with a raw HTTP
 * client, and by calling ServeHTTP directly on hand-built requests. Served wraps ServeHTTP in
 * HTTPGuard and records which thread ran the handler, so the wire tests can check where the Show
 * and Quit actions run. The API fixture gives the server a real agent whose state lives in a
 * temporary directory, and it drives the "/api/" routes with both the Host and token headers
 * already set. Expected page bodies are read from the web directory on disk and get the same
 * placeholder substitution the server applies.
 */
#include "foundation/console/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/common/json.h"
#include "core/modules/buildinfo/buildinfo.h"
#include "foundation/console/loopback.h"
#include "foundation/console/testing.h"

namespace vexaro::console {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::HeaderList;
using testing::Latch;
using testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The token every server under test is made with. Wrong tokens are derived from it: "wrong header"
// keeps the length but changes the content, and "short header" is one character shorter.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Compared whole against every reply that carries security headers, so any change to the server's
// policy must be copied here.
const std::string kCSP =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'";

// Reads a page file from the VEXARO_WEB directory byte for byte; a file that cannot be read yields
// an empty string.
std::string webFileOnDisk(const std::string& name) {
  std::ifstream in(std::filesystem::path(VEXARO_WEB) / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Substitutes the token and the role "base" the way the server does. 9 and 8 are the lengths of
// the two placeholders. Each search starts over from the beginning, and the loops still end
// because the inserted text contains no placeholder.
std::string served(std::string index) {
  for (size_t at; (at = index.find("__TOKEN__")) != std::string::npos;) index.replace(at, 9, kToken);
  for (size_t at; (at = index.find("__ROLE__")) != std::string::npos;) index.replace(at, 8, "base");
  return index;
}

// These four headers are expected on every reply ServeHTTP writes, including 404, 405 and the JSON
// 403 of the API, but not on the guard's own plain-text refusals.
void expectSecurityHeaders(const testing::Reply& r) {
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.Header("Content-Security-Policy"), kCSP);
}

// The guarded console served on a real loopback listener.
struct Served {
  // The handler records its thread before delegating, so the APIWire tests can compare it with the
  // thread that ran Show. The lambda captures this; the atomic member makes Served neither
  // copyable nor movable, which keeps that pointer valid.
  explicit Served(agent::Agent* agent = nullptr) : server(New("base", kToken, agent, "https://127.0.0.1:1/catalog.json")) {
    auto l = LoopbackServer::Listen();
    EXPECT_TRUE(l.has_value());
    http = std::move(*l);
    http->Serve(server.HTTPGuard([this](const Request& r, Response& w) {
      handlerThread = std::this_thread::get_id();
      server.ServeHTTP(r, w);
    }));
  }
  Server server;
  std::unique_ptr<LoopbackServer> http;
  // Written by the listener's handler thread and read by the test thread, hence atomic.
  std::atomic<std::thread::id> handlerThread;
};

TEST(Guard, AdmitsOnlyTheLocalHostWithTheToken) {
  Served s;
  std::string port = std::to_string(s.http->port());
  std::string cookie = "vexaro_local=" + kToken;
  struct {
    const char* name;
    std::string method, target;
    HeaderList headers;
    int status;
    std::string body;  // exact, when not empty
  } cases[] = {
      {"localhost with a port", "GET", "/", {{"Host", "localhost:" + port}, {"X-Vexaro-Token", kToken}}, 403,
       "local host required\n"},
      {"IPv6 loopback", "GET", "/", {{"Host", "[::1]:" + port}, {"X-Vexaro-Token", kToken}}, 403,
       "local host required\n"},
      {"IPv6 loopback without port", "GET", "/", {{"Host", "[::1]"}, {"X-Vexaro-Token", kToken}}, 403,
       "local host required\n"},
      {"empty Host", "GET", "/", {{"Host", " "}, {"X-Vexaro-Token", kToken}}, 403, "local host required\n"},
      {"look-alike host", "GET", "/", {{"Host", "127.0.0.10:" + port}, {"X-Vexaro-Token", kToken}}, 403,
       "local host required\n"},
      {"token link on another host", "GET", "/?token=" + kToken, {{"Host", "localhost:" + port}}, 403,
       "local host required\n"},
      {"127.0.0.1 without port", "GET", "/", {{"Host", "127.0.0.1"}, {"X-Vexaro-Token", kToken}}, 200, ""},
      {"no token", "GET", "/", {}, 403, "local token required\n"},
      {"wrong header", "GET", "/", {{"X-Vexaro-Token", kToken.substr(1) + "0"}}, 403, "local token required\n"},
      {"short header", "GET", "/", {{"X-Vexaro-Token", kToken.substr(1)}}, 403, "local token required\n"},
      {"cookie", "GET", "/app.js", {{"Cookie", "other=1; " + cookie}}, 200, ""},
      {"first cookie counts", "GET", "/", {{"Cookie", "vexaro_local=bad; " + cookie}}, 403,
       "local token required\n"},
      {"link on index.html", "GET", "/index.html?token=" + kToken, {}, 403, "local token required\n"},
      {"link by POST", "POST", "/?token=" + kToken, {}, 403, "local token required\n"},
      {"wrong link with cookie", "GET", "/?token=nope", {{"Cookie", cookie}}, 200, ""},
  };
  // A fresh connection for each case, so no case depends on the cookie or state left by another.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(s.http->port());
    auto r = c.Do(tc.method, tc.target, tc.headers);
    EXPECT_EQ(r.status, tc.status);
    // Body and header checks run only for refusals; the 200 cases leave the body empty and check
    // only the status.
    if (!tc.body.empty()) {
      EXPECT_EQ(r.body, tc.body);
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
      EXPECT_FALSE(r.Has("Content-Security-Policy")) << "the guard's own replies carry no security headers";
    }
  }
}

// Runs twice to show that the link redirects with 303 even when a valid header token is also
// present. The next request on the same connection sends the cookie the way a browser would and
// gets the substituted index.
TEST(Guard, OneTimeLinkSetsTheSessionCookie) {
  Served s;
  for (HeaderList extra : {HeaderList{}, HeaderList{{"X-Vexaro-Token", kToken}}}) {
    Client c(s.http->port());
    auto r = c.Do("GET", "/?token=" + kToken, extra);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.Header("Location"), "/");
    EXPECT_EQ(r.Header("Set-Cookie"), "vexaro_local=" + kToken + "; Path=/; HttpOnly; SameSite=Strict");

    // The browser follows with the cookie and gets the page.
    auto page = c.Do("GET", "/", {{"Cookie", "vexaro_local=" + kToken}});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, served(webFileOnDisk("index.html")));
  }
}

// The session cookie opens the page files but not "/api/". Unlike the guard's plain-text refusals,
// this one is JSON and carries the full security headers.
TEST(Guard, CookieDoesNotOpenTheAPI) {
  Served s;
  Client c(s.http->port());
  auto r = c.Do("GET", "/api/status", {{"Cookie", "vexaro_local=" + kToken}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":\"local token required\"}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  expectSecurityHeaders(r);
}

// Paths are normalized before lookup: repeated slashes, dot segments, a trailing slash and percent
// escapes ("%61" is 'a') all reach the same file, and "/." reaches the index. Names are
// case-sensitive. "//api/status" is a 404 page rather than the API. Only GET and HEAD are served;
// a 405 reply has no Content-Type and no body.
TEST(ServeHTTP, PageFilesAndErrors) {
  Served s;
  std::string index = served(webFileOnDisk("index.html"));
  std::string js = webFileOnDisk("app.js");
  std::string css = webFileOnDisk("style.css");
  const std::string html = "text/html; charset=utf-8", jsType = "text/javascript; charset=utf-8",
                    cssType = "text/css; charset=utf-8", text = "text/plain; charset=utf-8";
  struct {
    std::string method, target;
    int status;
    std::string type;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, html, index},
      {"GET", "/index.html", 200, html, index},
      {"GET", "/app.js", 200, jsType, js},
      {"GET", "/app.js/", 200, jsType, js},
      {"GET", "//app.js", 200, jsType, js},
      {"GET", "/x/../app.js", 200, jsType, js},
      {"GET", "/../../style.css", 200, cssType, css},
      {"GET", "/./style.css", 200, cssType, css},
      {"GET", "/%61pp.js", 200, jsType, js},
      {"GET", "/.", 200, html, index},
      {"HEAD", "/", 200, html, ""},
      {"GET", "/APP.JS", 404, text, "404 page not found\n"},
      {"GET", "/api", 404, text, "404 page not found\n"},
      {"GET", "/web/index.html", 404, text, "404 page not found\n"},
      {"GET", "/favicon.ico", 404, text, "404 page not found\n"},
      {"GET", "//api/status", 404, text, "404 page not found\n"},
      {"POST", "/", 405, "", ""},
      {"DELETE", "/app.js", 405, "", ""},
      {"get", "/", 405, "", ""},
      {"GET", "/api/status?x", 403, "application/json; charset=utf-8", "{\"error\":\"local token required\"}\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    Client c(s.http->port());
    // Every request carries the cookie so the guard lets it through; the test is about ServeHTTP's
    // answers, not about admission.
    HeaderList h = {{"Cookie", "vexaro_local=" + kToken}};
    auto r = c.Do(tc.method, tc.target, h);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.Header("Content-Type"), tc.type);
    EXPECT_EQ(r.body, tc.body);
    expectSecurityHeaders(r);
    // HEAD sends no body but advertises the full length of the substituted index.
    if (tc.method == "HEAD") {
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(index.size()));
    }
  }
}

// Calls ServeHTTP without the guard and with an empty catalog URL; building the index needs
// neither.
TEST(ServeHTTP, IndexCarriesTokenAndRole) {
  Server s = New("base", kToken, nullptr, "");
  Request r;
  r.method = "GET";
  r.target = "/";
  Response w;
  s.ServeHTTP(r, w);
  ASSERT_EQ(w.status, 200);
  EXPECT_THAT(w.body, HasSubstr("content=\"" + kToken + "\""));
  EXPECT_THAT(w.body, HasSubstr("content=\"base\""));
  EXPECT_THAT(w.body, ::testing::Not(HasSubstr("__TOKEN__")));
  EXPECT_THAT(w.body, ::testing::Not(HasSubstr("__ROLE__")));
}

// "/api/%6deta" decodes to "/api/meta" and counts as quick, and so do refused methods on page
// paths. Every other "/api/" request, including POST "/api/meta", is not quick.
TEST(ServeHTTP, QuickRequestsNeedNothingThatBlocks) {
  struct {
    const char* method;
    const char* target;
    bool quick;
  } cases[] = {
      {"GET", "/", true},          {"HEAD", "/app.js", true},      {"GET", "/style.css?x=1", true},
      {"GET", "/missing", true},   {"POST", "/", true},            {"GET", "/api/meta", true},
      {"GET", "/api/%6deta", true}, {"POST", "/api/meta", false},  {"GET", "/api/status", false},
      {"GET", "/api/catalog", false}, {"POST", "/api/local/quit", false}, {"POST", "/api/local/show", false},
      {"GET", "/api/", false},
  };
  // No agent behind it: a quick request that touched one would crash here.
  Server s = New("base", kToken, nullptr, "https://127.0.0.1:1/catalog.json");
  // For each quick request ServeHTTP must set a status and leave no after action, even though no
  // agent is present.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request r;
    r.method = c.method;
    r.target = c.target;
    r.headers = {{"X-Vexaro-Token", kToken}};
    EXPECT_EQ(Server::Quick(r), c.quick);
    if (!c.quick) continue;
    Response w;
    s.ServeHTTP(r, w);
    EXPECT_NE(w.status, 0);
    EXPECT_FALSE(w.after);
  }
}

// Existing values are replaced, not added to, and the lowercase "cache-control" is matched as
// well, so each header ends up present exactly once.
TEST(ServeHTTP, SecurityHeadersReplaceEarlierValues) {
  Server s = New("base", kToken, nullptr, "");
  Request r;
  r.method = "GET";
  r.target = "/nothing";
  Response w;
  w.headers = {{"cache-control", "max-age=600"}, {"Content-Security-Policy", "default-src *"}};
  s.ServeHTTP(r, w);
  int cache = 0, csp = 0;
  for (const auto& [k, v] : w.headers) {
    if (k == "Cache-Control" || k == "cache-control") {
      ++cache;
      EXPECT_EQ(v, "no-store");
    }
    if (k == "Content-Security-Policy") {
      ++csp;
      EXPECT_EQ(v, kCSP);
    }
  }
  EXPECT_EQ(cache, 1);
  EXPECT_EQ(csp, 1);
}

// ---- management API -----------------------------------------------------------

class API : public ::testing::Test {
 protected:
  // The agent keeps its state under "state" in the temporary directory, which lets ConfigRoute
  // check for config.json on disk.
  void SetUp() override {
    auto a = agent::Agent::New((dir.path() / "state").string(), "https://127.0.0.1:1");
    ASSERT_TRUE(a.has_value()) << a.error().message();
    agent = std::move(*a);
    server = New("base", kToken, agent.get(), "https://127.0.0.1:1/catalog.json");
  }

  // Calls ServeHTTP directly, so no guard runs; tooLarge sets the flag the transport raises when
  // it cut the body short.
  Response call(const std::string& method, const std::string& target, const std::string& body = "",
                bool tooLarge = false) {
    Request r;
    r.method = method;
    r.target = target;
    r.headers = {{"Host", "127.0.0.1"}, {"X-Vexaro-Token", kToken}};
    r.body = body;
    r.bodyTooLarge = tooLarge;
    Response w;
    server.ServeHTTP(r, w);
    return w;
  }

  // Builds the expected "/api/status" body from the agent's own snapshot with the same writer, so
  // the test does not fix the status format; replies end in a line feed.
  std::string status() {
    common::JsonWriter j;
    agent::WriteStatus(j, agent->Snapshot());
    return j.Take() + "\n";
  }

  TempDir dir;
  std::unique_ptr<agent::Agent> agent;
  Server server;
};

// API errors are a one-member JSON object followed by a line feed.
std::string errorBody(std::string_view message) { return "{\"error\":" + common::JsonQuote(message) + "}\n"; }
const std::string kDone = "{\"ok\":true}\n";
const std::string kNotFound = "404 page not found\n";

// POST "/api/status" has no handler, so a body that decodes cleanly ends in 404. This shows the
// body is decoded before the route is matched. The cap is 16384 bytes: 9 bytes of '{"id":"a"',
// 16374 spaces and '}' make exactly 16384, and one byte more is refused. Member names match in any
// letter case, null counts as an object, and anything other than white space after the object is
// refused.
TEST_F(API, DecodeReadsExactlyOneStrictObject) {
  std::string padded = "{\"id\":\"a\"" + std::string(16384 - 10, ' ') + "}";
  ASSERT_EQ(padded.size(), 16384u);
  struct {
    const char* name;
    std::string body;
    bool tooLarge;
    int status;
    std::string reply;  // exact, or a prefix when it ends in "..."
  } cases[] = {
      {"empty object", "{}", false, 404, kNotFound},
      {"object and line feed", "{}\n", false, 404, kNotFound},
      {"null", "null", false, 404, kNotFound},
      {"any letter case", R"({"ID":"a","Enabled":false,"NAME":"n"})", false, 404, kNotFound},
      {"exactly the cap", padded, false, 404, kNotFound},
      {"one byte over", padded + " ", false, 400, errorBody("http: request body too large")},
      {"cut by the transport", "{}", true, 400, errorBody("http: request body too large")},
      {"empty", "", false, 400, errorBody("EOF")},
      {"white space", " \r\n\t ", false, 400, errorBody("EOF")},
      {"two objects", "{}{}", false, 400, errorBody("one JSON object required")},
      {"two objects apart", "{}\n{}\n", false, 400, errorBody("one JSON object required")},
      {"stray characters", "{} x", false, 400, errorBody("one JSON object required")},
      {"unknown member", R"({"id":"a","x":1})", false, 400, errorBody("json: unknown field \"x\"")},
      {"wrong type", R"({"enabled":"yes"})", false, 400, "{\"error\":\"json: cannot unmarshal..."},
      {"not an object", "[]", false, 400, "{\"error\":\"json: cannot unmarshal..."},
      {"broken", "{\"id\":", false, 400, "{\"error\":\"..."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto w = call("POST", "/api/status", tc.body, tc.tooLarge);
    EXPECT_EQ(w.status, tc.status);
    // An expected reply ending in "..." is compared as a prefix only, for decoder messages whose
    // tail varies.
    if (tc.reply.ends_with("..."))
      EXPECT_THAT(w.body, StartsWith(tc.reply.substr(0, tc.reply.size() - 3)));
    else
      EXPECT_EQ(w.body, tc.reply);
  }
}

// The name is required, 1 to 128 bytes, and is trimmed ("  desk " becomes "desk"). An unknown
// member refuses the whole request before anything is written. A valid enable moves the agent to
// "connecting" and saves config.json.
TEST_F(API, ConfigRoute) {
  auto w = call("POST", "/api/config", R"({"enabled":true})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, errorBody("name must contain 1–128 bytes"));
  EXPECT_EQ(w.Get("Content-Type"), "application/json; charset=utf-8");

  w = call("POST", "/api/config", R"({"enabled":false,"name":"desk","bogus":1})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, errorBody("json: unknown field \"bogus\""));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "state" / "config.json")) << "nothing is saved";

  w = call("POST", "/api/config", R"({"Enabled":true,"NAME":"  desk "})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kDone);
  auto snap = agent->Snapshot();
  EXPECT_TRUE(snap.config.enabled);
  EXPECT_EQ(snap.config.name, "desk");
  EXPECT_EQ(snap.state, "connecting");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "state" / "config.json"));
}

// The meta body's order is role, version, platform. "Linux" is what the host running these tests
// is expected to report.
TEST_F(API, ReadRoutes) {
  auto w = call("GET", "/api/meta");
  EXPECT_EQ(w.status, 200);
  // The role and the version first, as ever; then the system the base runs on, which the page shows.
  EXPECT_EQ(w.body, "{\"role\":\"base\",\"version\":" + common::JsonQuote(buildinfo::Version()) +
                        ",\"platform\":\"Linux\"}\n");
  EXPECT_EQ(w.Get("Content-Type"), "application/json; charset=utf-8");

  // A new agent reports state "off" along with its peer.
  w = call("GET", "/api/status");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, status());
  EXPECT_THAT(w.body, HasSubstr("\"peer\":\"" + agent->Peer() + "\""));
  EXPECT_THAT(w.body, HasSubstr("\"state\":\"off\""));
}

// The method is checked before the body: GET on a POST route and a lowercase "post" give 405. For
// POST, the body is decoded before the path is matched, so an unknown path with a broken body
// gives 400 and with "{}" gives 404. A trailing slash or capital letter does not match a route.
// Without Smoke, the smoke path decodes the common body, which has no "heading" member.
TEST_F(API, MethodsAndUnknownPaths) {
  struct {
    std::string method, target, body;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "/api/config", "", 405, ""},
      {"PUT", "/api/status", "", 405, ""},
      {"DELETE", "/api/meta", "", 405, ""},
      {"post", "/api/config", "{}", 405, ""},
      {"POST", "/api/status", "{}", 404, kNotFound},
      {"POST", "/api/meta", "{}", 404, kNotFound},
      {"POST", "/api/catalog", "{}", 404, kNotFound},
      {"POST", "/api/nothing", "{}", 404, kNotFound},
      {"POST", "/api/config/", "{}", 404, kNotFound},
      {"POST", "/api/Config", "{}", 404, kNotFound},
      {"POST", "/api/nothing", "{", 400, ""},
      {"GET", "/api/", "", 405, ""},
      {"GET", "/api/meta/", "", 405, ""},
      {"GET", "/api/local/install", "", 405, ""},
      {"GET", "/api/local/show", "", 405, ""},
      {"GET", "/api/local/quit", "", 405, ""},
      {"PUT", "/api/local/quit", "", 405, ""},
      // Without Smoke the smoke path is an ordinary one.
      {"POST", "/api/local/smoke", R"({"heading":"x"})", 400, errorBody("json: unknown field \"heading\"")},
      {"POST", "/api/local/smoke", "{}", 404, kNotFound},
      // Without Install the route answers 404.
      {"POST", "/api/local/install", "", 404, kNotFound},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto w = call(tc.method, tc.target, tc.body);
    EXPECT_EQ(w.status, tc.status);
    // 400 cases with an empty expected reply have a decoder message that varies, so their body is
    // not compared.
    if (tc.status != 400 || !tc.reply.empty()) {
      EXPECT_EQ(w.body, tc.reply);
    }
    if (tc.status == 405) {
      EXPECT_EQ(w.Get("Content-Type"), "");
    }
    EXPECT_EQ(w.Get("Cache-Control"), "no-store");
    // A refused request must never schedule Show, Quit or any other action.
    EXPECT_FALSE(w.after) << "no action for a refused request";
  }
}

// Smoke receives the heading matched in any case ("Heading"), and its error text becomes the 400
// body. The "id" body is refused before Smoke runs, so only two headings are recorded. The install
// route ignores its body and passes on Install's error.
TEST_F(API, ShellOperations) {
  std::vector<std::string> headings;
  std::atomic<int> installs = 0;
  bool installFails = false;
  server.Smoke = [&](std::string_view heading) -> common::Result<> {
    headings.emplace_back(heading);
    if (heading == "bad") return common::Fail("heading mismatch");
    return {};
  };
  server.Install = [&]() -> common::Result<> {
    ++installs;
    if (installFails) return common::Fail("create shortcut: denied");
    return {};
  };

  auto w = call("POST", "/api/local/smoke", R"({"Heading":"Vexaro"})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kDone);
  w = call("POST", "/api/local/smoke", R"({"heading":"bad"})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, errorBody("heading mismatch"));
  w = call("POST", "/api/local/smoke", R"({"id":"x"})");
  EXPECT_EQ(w.body, errorBody("json: unknown field \"id\""));
  EXPECT_EQ(headings, (std::vector<std::string>{"Vexaro", "bad"}));

  // The install route does not read its body.
  w = call("POST", "/api/local/install", "not json");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kDone);
  installFails = true;
  w = call("POST", "/api/local/install");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, errorBody("create shortcut: denied"));
  EXPECT_EQ(installs, 2);

  // Show and Quit absent: answered all the same.
  for (const char* path : {"/api/local/show", "/api/local/quit"}) {
    w = call("POST", path, "anything");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, kDone);
    // When an after action is present it is run, to show that absent Show and Quit callbacks are
    // tolerated there too.
    if (w.after) w.after();
  }
}

// Show blocks until the test has seen the reply, so sawReply being true proves the reply was
// written before Show finished, and on the same thread that handled the request. The 20-second
// waits only bound a hang.
TEST(APIWire, ShowRunsOnTheRequestTaskAfterTheReply) {
  Served s;
  Latch replied, shown;
  std::atomic<bool> sawReply = false;
  std::thread::id showThread;
  s.server.Show = [&] {
    showThread = std::this_thread::get_id();
    sawReply = replied.Wait(20s);
    shown.Open();
  };
  Client c(s.http->port());
  auto r = c.Do("POST", "/api/local/show", {{"X-Vexaro-Token", kToken}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kDone);
  replied.Open();
  ASSERT_TRUE(shown.Wait(20s));
  EXPECT_TRUE(sawReply);
  EXPECT_EQ(showThread, s.handlerThread.load());

  Client get(s.http->port());
  EXPECT_EQ(get.Do("GET", "/api/local/show", {{"X-Vexaro-Token", kToken}}).status, 405);
}

// The latches are shared pointers captured by value, so the Quit callback holds them on its own,
// apart from the test's stack. A refused GET must not call Quit.
TEST(APIWire, QuitRunsOnATaskOfItsOwn) {
  Served s;
  auto release = std::make_shared<Latch>();
  auto quitting = std::make_shared<Latch>();
  auto quitDone = std::make_shared<Latch>();
  std::atomic<int> quits = 0;
  s.server.Quit = [=, &quits] {
    ++quits;
    quitting->Open();
    release->Wait(60s);
    quitDone->Open();
  };

  Client get(s.http->port());
  EXPECT_EQ(get.Do("GET", "/api/local/quit", {{"X-Vexaro-Token", kToken}}).status, 405);
  EXPECT_EQ(quits, 0);

  Client c(s.http->port());
  auto r = c.Do("POST", "/api/local/quit", {{"X-Vexaro-Token", kToken}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kDone);
  ASSERT_TRUE(quitting->Wait(20s));
  // While Quit is still running, the same connection is served again.
  EXPECT_EQ(c.Do("GET", "/app.js", {{"X-Vexaro-Token", kToken}}).status, 200);
  release->Open();
  ASSERT_TRUE(quitDone->Wait(20s));
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace vexaro::console
