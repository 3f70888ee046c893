/*
 * Tests the console server's catalog and plugin-install routes against a local HTTPS server that
 * gives canned replies. Each test builds an agent in a temporary state directory and a Server
 * whose catalog URL points at that HTTPS server, then drives it with in-process Requests carrying
 * the token header. The cases check four things: the catalog is re-encoded from its parsed
 * records; any bad entry or bad reply refuses both the catalog and every install; fetch accepts
 * only plain HTTPS; and package downloads are size-capped, digest-checked, located from the
 * catalog URL and stopped when the client leaves.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/common/json.h"
#include "foundation/console/loopback.h"
#include "foundation/console/server.h"
#include "foundation/console/testing.h"
#include "tools/publish/publish.h"

namespace vexaro::console {
namespace {

using namespace std::chrono_literals;
using testing::Canned;
using testing::HTTPSServer;
using testing::MakePackage;
using testing::SignedPackage;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The same value goes to New and into the X-Vexaro-Token header of every request built here.
const std::string kToken = "89abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567";

// The exact error body the server writes, trailing newline included, so failures can be compared
// byte for byte.
std::string errorBody(std::string_view message) { return "{\"error\":" + common::JsonQuote(message) + "}\n"; }
// The body every successful plugin route answers with.
const std::string kDone = "{\"ok\":true}\n";

// Reads in binary mode so zip bytes compare unchanged with what MakePackage produced.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Encodes one package with the same writer the server uses, giving the expected text of one
// catalog entry.
std::string packageJSON(const plugin::Package& p) {
  common::JsonWriter w;
  plugin::WritePackage(w, p);
  return w.Take();
}

// Members are built in declaration order and destroyed in reverse, so the HTTPS server and temp
// directory outlive the agent and the Server that uses them.
class Catalogs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent's own URL is a port where nothing listens; its state goes under dir/state, where
    // installs write plugins/<id>/package.zip.
    auto a = agent::Agent::New((dir.path() / "state").string(), "https://127.0.0.1:1");
    ASSERT_TRUE(a.has_value()) << a.error().message();
    agent = std::move(*a);
    // Install derives each package URL from this catalog URL.
    catalogURL = https.URL() + "/platform/catalog.json";
    server = New("base", kToken, agent.get(), catalogURL);
  }

  // Calls ServeHTTP directly, with no socket; the filled Response is returned by value.
  Response call(const std::string& method, const std::string& target, const std::string& body = "") {
    Request r;
    r.method = method;
    r.target = target;
    r.headers = {{"X-Vexaro-Token", kToken}};
    r.body = body;
    Response w;
    server.ServeHTTP(r, w);
    return w;
  }
  // The id is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
  Response install(const std::string& id) { return call("POST", "/api/plugin/install", R"({"id":")" + id + "\"}"); }

  void serveCatalog(std::string body) { https.Set("/platform/catalog.json", Canned::Body(std::move(body))); }

  // Manifest IDs in the order the agent lists its plugins.
  std::vector<std::string> installedIDs() {
    std::vector<std::string> ids;
    for (const auto& p : agent->Plugins().List()) ids.push_back(p.Manifest.ID);
    return ids;
  }

  HTTPSServer https;
  TempDir dir;
  std::unique_ptr<agent::Agent> agent;
  std::string catalogURL;
  // Declared after agent because it holds agent.get().
  Server server;
};

// Unknown fields, at the top level, in an entry, in a build or in a download, must vanish from the
// reply, and a missing download arch comes back as "".
TEST_F(Catalogs, AcceptedCatalogIsWrittenBackFromItsRecords) {
  auto echo = MakePackage("echo", "1.0.0", "echo-1.0.0.zip");
  auto bare = MakePackage("bare", "2.0.0", ".zip");  // the name rule allows a name of ".zip" alone
  std::string entry = packageJSON(echo.package);
  // packageJSON ends with the entry's closing brace, so inserting at size()-1 adds an extra field
  // inside the object.
  entry.insert(entry.size() - 1, R"(,"extra":{"a":[1,2]})");
  std::string build = release::EncodeBuild(bare.package.Build);
  std::string bareEntry = packageJSON(bare.package);
  // Finds the encoded build inside the entry and replaces it with the same text minus its closing
  // brace plus a "mirror" field.
  bareEntry.replace(bareEntry.find(build), build.size(), build.substr(0, build.size() - 1) + R"(,"mirror":"x"})");
  serveCatalog(R"({"version":"7","extra":true,"packages":[)" + entry + "," + bareEntry +
               R"(],"downloads":[{"os":"linux","name":"base.tar","sha256":"AB","size":3,"unknown":1}]})");

  auto w = call("GET", "/api/catalog");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Get("Content-Type"), "application/json; charset=utf-8");
  // Keys come out in a fixed order (version, packages, downloads) and the unknown ones are
  // dropped.
  EXPECT_EQ(w.body, R"({"version":"7","packages":[)" + packageJSON(echo.package) + "," + packageJSON(bare.package) +
                        R"(],"downloads":[{"os":"linux","arch":"","name":"base.tar","sha256":"AB","size":3}]})" +
                        "\n");

  // Missing lists are served as null, empty ones as empty lists.
  serveCatalog(R"({"version":"8"})");
  EXPECT_EQ(call("GET", "/api/catalog").body, "{\"version\":\"8\",\"packages\":null,\"downloads\":null}\n");
  serveCatalog(R"({"packages":[],"downloads":null})");
  // A missing version becomes "", an empty list stays [] and an explicit null stays null.
  EXPECT_EQ(call("GET", "/api/catalog").body, "{\"version\":\"\",\"packages\":[],\"downloads\":null}\n");
}

// Each case serves either a catalog published from its packages or a canned reply, and both the
// catalog route (502) and an install (400) must fail with the same message.
TEST_F(Catalogs, OneBadEntryRefusesTheWholeCatalog) {
  auto good = MakePackage("echo", "1.0.0", "echo-1.0.0.zip");
  auto unsignedPkg = MakePackage("other", "1.0.0", "other.zip");
  unsignedPkg.package.Build.Sig.clear();
  auto tampered = MakePackage("other", "1.0.0", "other.zip");
  tampered.package.Build.Name = "other2.zip";
  auto badSig = MakePackage("other", "1.0.0", "other.zip");
  badSig.package.Build.Sig = "not base64!";

  // Redirect failures keep the HTTP client's form: Get, the quoted URL, then the reason.
  std::string redirectMessage = "Get \"" + catalogURL + "\": download redirect refused";
  // A valid one-package catalog: wrong-status replies carry it, so they fail only because of their
  // status, and it is padded to test the size limit.
  std::string big = publish::Catalog("1", {good.package});
  struct {
    const char* name;
    std::vector<plugin::Package> packages;
    Canned reply;  // used when packages is empty
    std::string message;  // exact, or a prefix when it ends in "..."
  } cases[] = {
      {"unsigned entry", {good.package, unsignedPkg.package}, {}, "this build is not signed"},
      {"changed after signing", {good.package, tampered.package}, {}, "this build's signature does not verify"},
      {"signature not Base64", {badSig.package, good.package}, {}, "this build's signature does not verify"},
      {"slash in the name", {good.package, MakePackage("other", "1.0.0", "a/b.zip").package}, {},
       "invalid package filename"},
      {"slash at the end", {MakePackage("other", "1.0.0", "other.zip/").package}, {}, "invalid package filename"},
      {"capital extension", {MakePackage("other", "1.0.0", "other.ZIP").package}, {}, "invalid package filename"},
      {"empty name", {MakePackage("other", "1.0.0", "").package}, {}, "invalid package filename"},
      {"not JSON", {}, Canned::Body("{\"packages\":"), "..."},
      {"trailing data", {}, Canned::Body(big + "x"), "..."},
      {"list of the wrong type", {}, Canned::Body(R"({"packages":"all"})"), "json: cannot unmarshal string..."},
      {"301", {}, Canned::Redirect(301, "/elsewhere"), redirectMessage},
      {"302", {}, Canned::Redirect(302, "/elsewhere"), redirectMessage},
      {"307", {}, Canned::Redirect(307, "/elsewhere"), redirectMessage},
      {"308", {}, Canned::Redirect(308, "/elsewhere"), redirectMessage},
      {"204", {}, Canned::Status(204), "download failed"},
      {"206", {}, Canned::Body(big, 206), "download failed"},
      {"300 without Location", {}, Canned::Body(big, 300), "download failed"},
      {"304 without Location", {}, Canned::Status(304), "download failed"},
      {"500", {}, Canned::Body(big, 500), "download failed"},
      {"one byte over the limit", {}, Canned::Body(big + std::string(1048576 - big.size() + 1, ' ')),
       "download too large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // An empty packages list selects the canned reply.
    if (tc.packages.empty())
      https.Set("/platform/catalog.json", tc.reply);
    else
      serveCatalog(publish::Catalog("1", tc.packages));
    // The catalog is fetched twice per case: once by the catalog route and again by the install.
    auto catalog = call("GET", "/api/catalog");
    auto installed = install("echo");
    EXPECT_EQ(catalog.status, 502);
    EXPECT_EQ(installed.status, 400);
    for (const auto* w : {&catalog, &installed}) {
      // With "..." only the prefix is checked. The bare frame {"error":""} plus its newline is 13
      // bytes, so requiring more than 14 demands at least two characters of message even when the
      // prefix is empty.
      if (tc.message.ends_with("...")) {
        EXPECT_THAT(w->body, StartsWith("{\"error\":\"" + tc.message.substr(0, tc.message.size() - 3)));
        EXPECT_GT(w->body.size(), 14u);
      } else {
        EXPECT_EQ(w->body, errorBody(tc.message));
      }
    }
  }
  // No case may leave a plugin behind.
  EXPECT_THAT(installedIDs(), ::testing::IsEmpty());
  // Every request the HTTPS server saw was for the catalog, so no refused catalog led to a package
  // download.
  for (const auto& t : https.Targets()) EXPECT_EQ(t, "/platform/catalog.json") << "no package was fetched";

  // A body of exactly the limit is read.
  serveCatalog(big + std::string(1048576 - big.size(), ' '));
  EXPECT_EQ(call("GET", "/api/catalog").status, 200);
}

// Other schemes, any user info (even an empty "@"), scheme-relative and relative URLs, a malformed
// IPv6 host and the empty string are all refused with one message.
TEST_F(Catalogs, FetchRefusesAnythingButPlainHTTPS) {
  testing::Listener other;
  std::string hostPort = "127.0.0.1:" + std::to_string(other.port());
  for (std::string url : {"http://" + hostPort + "/catalog.json", "https://user@" + hostPort + "/catalog.json",
                          "https://user:pw@" + hostPort + "/catalog.json", "https://@" + hostPort + "/catalog.json",
                          "ftp://" + hostPort + "/catalog.json", "//" + hostPort + "/catalog.json",
                          std::string("catalog.json"), std::string("https://[::1/x"), std::string("")}) {
    SCOPED_TRACE(url);
    auto r = server.fetch(common::Context(), url, 100);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "HTTPS download required");
  }
  // The refusals happen before any connection is opened.
  EXPECT_EQ(other.Accepted(), 0) << "nothing may be sent";

  // The scheme is compared without regard to case.
  https.Set("/file", Canned::Body("0123456789"));
  // substr(5) drops the five letters of "https", so only the scheme's case changes.
  std::string upper = "HTTPS" + https.URL().substr(5) + "/file";
  // The cap is inclusive: a 10-byte body passes a cap of 10 and fails a cap of 9.
  auto r = server.fetch(common::Context(), upper, 10);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "0123456789");
  r = server.fetch(common::Context(), https.URL() + "/file", 9);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "download too large");

  // Client errors keep the client's form.
  r = server.fetch(common::Context(), "https://127.0.0.1:1/x", 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("Get \"https://127.0.0.1:1/x\": "));
}

TEST_F(Catalogs, InstallFlowEndToEnd) {
  // A file name that needs escaping: kept characters, reserved ones and UTF-8.
  std::string name = "echo 1.0;a,b?c$&+:=@~-_é.zip";
  // Space, ';', ',', '?' and the two UTF-8 bytes of é (C3 A9) are percent-encoded, while $&+:=@~-_
  // stay as they are in a URL path.
  std::string escaped = "echo%201.0%3Ba%2Cb%3Fc$&+:=@~-_%C3%A9.zip";
  auto echo = MakePackage("echo", "1.0.0", name);
  auto other = MakePackage("other", "1.0.0", "other.zip");
  // The wanted package is listed second, so install must pick its entry by id, not by position.
  serveCatalog(publish::Catalog("1", {other.package, echo.package}));
  https.Set("/platform/" + escaped, Canned::Body(echo.zip));

  // An unknown id still fetches the catalog, which is why two catalog requests precede the package
  // below.
  auto w = install("nothing");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, errorBody("package not found"));

  w = install("echo");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kDone);
  // Install fetches the catalog anew on every call.
  EXPECT_THAT(https.Targets(), ElementsAre("/platform/catalog.json", "/platform/catalog.json",
                                           "/platform/" + escaped));
  auto list = agent->Plugins().List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Manifest.ID, "echo");
  // A newly installed plugin starts disabled.
  EXPECT_FALSE(list[0].Enabled);
  EXPECT_EQ(list[0].Build.Name, name);
  // The downloaded zip is stored byte for byte under the plugin's id.
  EXPECT_EQ(readFile(dir.path() / "state" / "plugins" / "echo" / "package.zip"), echo.zip);

  // The other plugin routes work on what was installed.
  w = call("POST", "/api/plugin/enable", R"({"id":"echo","enabled":true})");
  EXPECT_EQ(w.body, kDone);
  EXPECT_TRUE(agent->Plugins().List()[0].Enabled);
  // Removal is refused while the plugin is enabled.
  w = call("POST", "/api/plugin/remove", R"({"id":"echo"})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, errorBody("disable the plugin before removing"));
  w = call("POST", "/api/plugin/enable", R"({"id":"echo"})");  // enabled defaults to false
  EXPECT_EQ(w.body, kDone);
  EXPECT_FALSE(agent->Plugins().List()[0].Enabled);
  w = call("POST", "/api/plugin/remove", R"({"id":"echo"})");
  EXPECT_EQ(w.body, kDone);
  EXPECT_THAT(installedIDs(), ::testing::IsEmpty());
}

// Each bad package reply must fail the install with 400 and leave neither a plugin nor its
// directory.
TEST_F(Catalogs, InstallFailuresInstallNothing) {
  auto echo = MakePackage("echo", "1.0.0", "echo.zip");
  serveCatalog(publish::Catalog("1", {echo.package}));
  std::string tampered = echo.zip;
  // Flipping the lowest bit of the last byte keeps the size but changes the digest.
  tampered.back() ^= 1;
  struct {
    const char* name;
    Canned reply;
    std::string message;
  } cases[] = {
      {"no content", Canned::Status(204), "download failed"},
      {"missing", Canned::Body(echo.zip, 404), "download failed"},
      {"not modified", Canned::Status(304), "download failed"},
      {"redirect", Canned::Redirect(302, "/platform/echo.zip"),
       "Get \"" + https.URL() + "/platform/echo.zip\": download redirect refused"},
      {"other bytes", Canned::Body(tampered), "package digest mismatch"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    https.Set("/platform/echo.zip", tc.reply);
    auto w = install("echo");
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, errorBody(tc.message));
  }
  EXPECT_THAT(installedIDs(), ::testing::IsEmpty());
  // A failed install leaves no partial plugin directory.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "state" / "plugins" / "echo"));
}

// A package download is read up to 64 MiB: a package of exactly that size
// is installed, one a byte larger refused before the plugin host sees it.
TEST_F(Catalogs, PackageDownloadOfSixtyFourMiBButNotAByteMore) {
  // 67108864 is 64 × 1024 × 1024. The oversize case runs first, so the exact-size install meets
  // empty state.
  struct {
    const char* name;
    size_t size;
    std::string answer;
    std::vector<std::string> installed;
  } cases[] = {
      {"one byte over", 67108865, errorBody("download too large"), {}},
      {"exactly 64 MiB", 67108864, kDone, {"echo"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // MakePackage pads the zip to the requested size, which the next assertion confirms.
    auto echo = MakePackage("echo", "1.0.0", "echo.zip", tc.size);
    ASSERT_EQ(echo.zip.size(), tc.size);
    serveCatalog(publish::Catalog("1", {echo.package}));
    https.Set("/platform/echo.zip", Canned::Body(echo.zip));
    auto w = install("echo");
    EXPECT_EQ(w.body, tc.answer);
    EXPECT_EQ(installedIDs(), tc.installed);
  }
  // The stored file is the one from the exact-size case.
  EXPECT_EQ(readFile(dir.path() / "state" / "plugins" / "echo" / "package.zip").size(), 67108864u);
}

// The package URL is the catalog URL with a trailing "catalog.json" cut off and the file name
// appended. For example, "/x/mycatalog.json" gives "/x/my" + "echo.zip"; a query after the name
// prevents the cut.
TEST_F(Catalogs, PackagesSitBesideACatalogOfAnyName) {
  auto echo = MakePackage("echo", "1.0.0", "echo.zip");
  struct {
    std::string catalogPath;
    std::string packagePath;
  } cases[] = {
      {"/feed", "/feedecho.zip"},
      {"/feed/", "/feed/echo.zip"},
      {"/platform/catalog.json?v=2", "/platform/catalog.json?v=2echo.zip"},
      {"/x/mycatalog.json", "/x/myecho.zip"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.catalogPath);
    // A fresh state directory and agent per case, so each case installs into empty state.
    TempDir state;
    auto a = agent::Agent::New((state.path() / "state").string(), "https://127.0.0.1:1");
    ASSERT_TRUE(a.has_value());
    // Each case needs its own Server, because the catalog URL is fixed at construction.
    Server s = New("base", kToken, a->get(), https.URL() + tc.catalogPath);
    https.Set(tc.catalogPath, Canned::Body(publish::Catalog("1", {echo.package})));
    https.Set(tc.packagePath, Canned::Body(echo.zip));
    Request r;
    r.method = "POST";
    r.target = "/api/plugin/install";
    r.headers = {{"X-Vexaro-Token", kToken}};
    r.body = R"({"id":"echo"})";
    Response w;
    s.ServeHTTP(r, w);
    EXPECT_EQ(w.body, kDone);
    EXPECT_EQ(https.Targets().back(), tc.packagePath);
  }
}

// Runs through a real loopback server; the package path never answers, so the install is still
// downloading when the client disconnects.
TEST_F(Catalogs, ClosingThePageConnectionStopsTheDownload) {
  auto echo = MakePackage("echo", "1.0.0", "echo.zip");
  serveCatalog(publish::Catalog("1", {echo.package}));
  https.Set("/platform/echo.zip", Canned::Hold());

  auto l = LoopbackServer::Listen();
  ASSERT_TRUE(l.has_value());
  testing::Latch finished;
  std::string answer;
  (*l)->Serve([&](const Request& r, Response& w) {
    server.ServeHTTP(r, w);
    answer = w.body;
    // Opened only after the handler has returned, so answer is complete when the wait ends.
    finished.Open();
  });
  testing::Client c((*l)->port());
  // Content-Length 13 is the length of {"id":"echo"}.
  c.Write("POST /api/plugin/install HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vexaro-Token: " + kToken +
          "\r\nContent-Length: 13\r\n\r\n{\"id\":\"echo\"}");
  // Wait until the download has started, then leave.
  for (int i = 0; i < 2000 && https.Targets().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(https.Targets().size(), 2u);
  // The loopback server's read on the idle connection sees the close and cancels the request's
  // ctx.
  c.Close();
  // The HTTPS server must see its held package request dropped.
  ASSERT_TRUE(https.WaitAbandoned(30s));
  ASSERT_TRUE(finished.Wait(30s));
  // The cancelled download reports the context error, and nothing is installed.
  EXPECT_THAT(answer, HasSubstr("context canceled"));
  EXPECT_THAT(installedIDs(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vexaro::console
