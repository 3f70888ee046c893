#include "tools/publish/publish.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>

#include "core/common/crypto.h"
#include "core/common/encoding.h"
#include "foundation/plugin/package.h"
#include "foundation/plugin/testhelpers.h"
#include "foundation/plugin/zip.h"

namespace vexaro::publish {
namespace {

using namespace plugin::testing;

TEST(PublishKeys, FileFormatsRoundTrip) {
  auto k = GenerateKey();
  ASSERT_TRUE(k.has_value());
  std::string priv = PrivateKeyText(*k), pub = PublicKeyText(*k);
  EXPECT_EQ(priv.size(), 129u);
  EXPECT_EQ(pub.size(), 65u);
  EXPECT_EQ(priv.substr(64), pub);  // seed, then the public key
  EXPECT_EQ(ParsePrivateKey(priv).value(), k->privateKey);

  std::string dev = readFile(VEXARO_DEVKEYS "/dev.key");
  auto parsed = ParsePrivateKey(dev);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(common::HexEncode(parsed->substr(32)) + "\n", readFile(VEXARO_DEVKEYS "/dev.pub"));

  std::string otherPublic = priv.substr(0, 64) + dev.substr(64);
  for (const std::string& bad : {otherPublic, pub, std::string("zz") + priv.substr(2), std::string()}) {
    auto r = ParsePrivateKey(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "invalid private key");
  }
}

TEST(PublishPack, PackageThatTheHostAccepts) {
  plugin::Manifest m = manifestFor("echo", "1.2.0", {"echo", "ping"});
  std::string exe = MZShell("exec true\n");
  EXPECT_EQ(exe, "MZ=1\nexec true\n");
  auto zip = Pack(plugin::EncodeManifest(m), exe);
  ASSERT_TRUE(zip.has_value()) << zip.error().message();

  auto archive = plugin::ZipArchive::Open(*zip);
  ASSERT_TRUE(archive.has_value());
  const auto& entries = (*archive)->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "plugin.json");
  EXPECT_EQ(entries[1].name, "plugin.exe");
  for (const auto& e : entries) EXPECT_EQ(e.method, 8) << e.name;

  auto inspected = plugin::inspectPackage(*zip);
  ASSERT_TRUE(inspected.has_value()) << inspected.error().message();
  EXPECT_EQ(plugin::EncodeManifest(inspected->manifest), plugin::EncodeManifest(m));
  EXPECT_EQ(inspected->executable, exe);
  EXPECT_EQ(ReadManifest(*zip).value().Version, "1.2.0");
}

TEST(PublishSign, SignedCatalogEntry) {
  std::string zip = Pack(plugin::EncodeManifest(manifestFor("echo", "1.2.0")), MZShell("")).value();
  auto p = Sign(devKey(), zip, {"echo", "Echo", "says it back", "1.2.0", "echo-1.2.0.zip"});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->ID, "echo");
  EXPECT_EQ(p->Name, "Echo");
  EXPECT_EQ(p->Description, "says it back");
  const auto& b = p->Build;
  EXPECT_EQ(b.OS, "windows");
  EXPECT_EQ(b.Arch, "amd64");
  EXPECT_EQ(b.Component, "plugin-echo");
  EXPECT_EQ(b.Name, "echo-1.2.0.zip");
  EXPECT_EQ(b.SHA256, common::Sha256Hex(zip));
  EXPECT_EQ(b.Size, static_cast<int64_t>(zip.size()));
  EXPECT_EQ(b.Version, "1.2.0");
  std::string devPub = readFile(VEXARO_DEVKEYS "/dev.pub").substr(0, 64);
  EXPECT_TRUE(release::VerifyBuildWithKey(devPub, b.Version, b).has_value());

  std::string catalog = Catalog("7", {*p, *p});
  common::JsonWriter w;
  plugin::WritePackage(w, *p);
  EXPECT_EQ(catalog, R"({"version":"7","packages":[)" + w.str() + "," + w.str() + "]}");
}

int runTool(const std::string& args) {
  int status = std::system((std::string("'") + VEXARO_PUBLISH + "' " + args + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PublishCommand, WorkflowAndUsage) {
  TempDir dir;
  ASSERT_EQ(runTool("keygen '" + (dir / "k.key") + "' '" + (dir / "k.pub") + "'"), 0);
  EXPECT_EQ(modeOf(dir / "k.key"), 0600u);
  std::string priv = readFile(dir / "k.key"), pub = readFile(dir / "k.pub");
  ASSERT_TRUE(ParsePrivateKey(priv).has_value());
  EXPECT_EQ(priv.substr(64), pub);

  writeFile(dir / "plugin.json", plugin::EncodeManifest(manifestFor("echo", "3.0.0")));
  writeFile(dir / "run.sh", "exec true\n");
  ASSERT_EQ(runTool("pack --manifest '" + (dir / "plugin.json") + "' --exe '" + (dir / "run.sh") +
                    "' --mz-shell -o '" + (dir / "echo.zip") + "'"),
            0);
  auto inspected = plugin::inspectPackage(readFile(dir / "echo.zip"));
  ASSERT_TRUE(inspected.has_value()) << inspected.error().message();
  EXPECT_EQ(inspected->executable, "MZ=1\nexec true\n");

  ASSERT_EQ(std::system(("'" + std::string(VEXARO_PUBLISH) + "' sign --key '" VEXARO_DEVKEYS "/dev.key' --package '" +
                         (dir / "echo.zip") + "' --id echo > '" + (dir / "echo.json") + "'")
                            .c_str()),
            0);
  plugin::Package p;
  ASSERT_TRUE(plugin::DecodePackage(readFile(dir / "echo.json"), p).has_value());
  EXPECT_EQ(p.Name, "Test echo");  // from the manifest
  EXPECT_EQ(p.Build.Version, "3.0.0");
  EXPECT_EQ(p.Build.Name, "echo.zip");
  EXPECT_TRUE(release::VerifyBuild(p.Build.Version, p.Build).has_value());

  ASSERT_EQ(runTool("catalog -o '" + (dir / "catalog.json") + "' '" + (dir / "echo.json") + "'"), 0);
  EXPECT_EQ(readFile(dir / "catalog.json"), Catalog("1", {p}));

  for (const char* bad : {"", "nonsense", "keygen onlyone", "pack --manifest x", "sign --key", "catalog x.json",
                          "pack --bogus 1"})
    EXPECT_EQ(runTool(bad), 2) << bad;
  EXPECT_EQ(runTool("sign --key '" + (dir / "k.pub") + "' --package x --id echo"), 1);
}

}  // namespace
}  // namespace vexaro::publish
