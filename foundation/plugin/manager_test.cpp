// The storage half of the plugin host: install, list, enable, remove, the
// package checks and the start-up load with quarantine.
#include "foundation/plugin/manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <zip.h>

#include "core/common/crypto.h"
#include "core/modules/configfile/testing.h"
#include "foundation/plugin/package.h"
#include "foundation/plugin/testhelpers.h"

namespace vexaro::plugin {
namespace {

using namespace testing;

// The refusal messages shared by several PackageContents rows.
constexpr const char* kOnlyTwo = "package must contain only plugin.json and plugin.exe";
constexpr const char* kNoManifest = "missing plugin manifest";
constexpr const char* kNotWindows = "Windows plugin executable required";
constexpr const char* kBadEntry = "invalid package entry";

// Uses HostTest's manager and helpers unchanged.
class StorageTest : public HostTest {};

TEST_F(StorageTest, InstallStoresPackageAndRecord) {
  // A new plugins folder lists nothing.
  EXPECT_TRUE(manager->List().empty());
  std::string data = install("echo", "1.0.0", {"echo", "sleep"}, false);

  auto list = manager->List();
  ASSERT_EQ(list.size(), 1u);
  const Installed& rec = list[0];
  EXPECT_EQ(rec.Manifest.ID, "echo");
  EXPECT_EQ(rec.Manifest.Operations, (std::vector<std::string>{"echo", "sleep"}));
  EXPECT_EQ(rec.Build.Component, "plugin-echo");
  EXPECT_FALSE(rec.Enabled);
  EXPECT_FALSE(rec.Running);
  EXPECT_FALSE(rec.Quarantined);
  EXPECT_TRUE(rec.Error.empty());
  // path shows in List copies although it is never serialised.
  EXPECT_EQ(rec.path, pluginDir("echo") + "/package.zip");

  // The folders get 0700 and the files 0600, as Install and save write them.
  EXPECT_EQ(modeOf(root()), 0700u);
  EXPECT_EQ(modeOf(pluginDir("echo")), 0700u);
  EXPECT_EQ(modeOf(rec.path), 0600u);
  EXPECT_EQ(readFile(rec.path), data);
  std::string stored = readFile(pluginDir("echo") + "/installed.json");
  EXPECT_EQ(modeOf(pluginDir("echo") + "/installed.json"), 0600u);
  // The stored record equals the encoding of the List copy. The copy's Running is false and its
  // PID 0, so there is no "pid" key, and its empty Error gives no "error" key.
  EXPECT_EQ(stored, EncodeInstalled(rec));
  EXPECT_EQ(stored.find("\"pid\""), std::string::npos);
  EXPECT_EQ(stored.find("\"error\""), std::string::npos);
  EXPECT_FALSE(fs::exists(pluginDir("echo") + "/plugin.exe"));  // written only when a process starts

  // Enabled survives a restart; the record reads back the same.
  ASSERT_TRUE(manager->Enable("echo", true).has_value());
  ASSERT_TRUE(manager->Enable("echo", true).has_value());  // enabling twice is fine
  // reopen loads the record back from disk.
  reopen();
  auto again = find("echo");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Enabled);
  // Enabled is cleared so that the record matches the text stored at install time.
  again->Enabled = false;
  EXPECT_EQ(EncodeInstalled(*again), stored);
}

TEST_F(StorageTest, InstalledJSON) {
  Installed r;
  // pid and error are set so that both keys are written; Running is written as given.
  r.Manifest = manifestFor("a", "1");
  r.Build.OS = "windows";
  r.PID = 42;
  r.Error = "boom";
  r.Running = true;
  std::string json = EncodeInstalled(r);
  // The expected text fixes the key order of the record and of an otherwise empty build.
  EXPECT_EQ(json, R"({"manifest":)" + EncodeManifest(r.Manifest) +
                      R"(,"build":{"os":"windows","arch":"","name":"","sha256":"","size":0},)"
                      R"("enabled":false,"running":true,"pid":42,"error":"boom","quarantined":false})");
  Installed back;
  ASSERT_TRUE(DecodeInstalled(json, back).has_value());
  // Decoding and encoding again give the same text.
  EXPECT_EQ(EncodeInstalled(back), json);

  Package p{"a", "A", "d", {}};
  common::JsonWriter w;
  WritePackage(w, p);
  // All four package keys are written, even empty ones.
  EXPECT_EQ(w.str(), R"({"id":"a","name":"A","description":"d","build":{"os":"","arch":"","name":"","sha256":"","size":0}})");
  Package pb;
  // A build with only "sig" and an unknown top-level key still decode.
  ASSERT_TRUE(DecodePackage(R"({"id":"a","build":{"sig":"x"},"more":1})", pb).has_value());
  EXPECT_EQ(pb.Build.Sig, "x");
}

TEST_F(StorageTest, ListIsSortedCopies) {
  // Installed out of order, so that List has to sort.
  install("zeta", "1", {"z"}, false);
  install("alpha", "1", {"a"}, false);
  install("mid", "1", {"m"}, false);
  auto list = manager->List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Manifest.ID, "alpha");
  EXPECT_EQ(list[1].Manifest.ID, "mid");
  EXPECT_EQ(list[2].Manifest.ID, "zeta");
  list[0].Enabled = true;  // a copy: the manager's record stays
  EXPECT_FALSE(manager->List()[0].Enabled);
}

// Install refusals before the package is opened: identity, signature, digest,
// manifest identity. Nothing may be written.
TEST_F(StorageTest, InstallRefusesMismatchedCatalogEntries) {
  // One package, and a freshly signed catalog entry per row, each changed in one way.
  std::string data = packageOf(manifestFor("echo", "1.0.0"), pluginProgram());
  // Signs again after a signed field changed, so that such a row is refused by the check under
  // test rather than by the signature.
  auto resign = [](Package& p) {
    auto sig = release::SignBuild(devKey(), p.Build.Version, p.Build);
    p.Build.Sig = sig.value_or("");
  };
  struct {
    const char* what;
    std::function<void(Package&)> change;
    std::string want;
  } cases[] = {
      {"bad id", [&](Package& p) { p.ID = "Echo"; }, "package identity mismatch"},
      {"component of another id",
       [&](Package& p) {
         p.Build.Component = "plugin-other";
         resign(p);
       },
       "package identity mismatch"},
      {"blank component",
       [&](Package& p) {
         p.Build.Component = "";
         resign(p);
       },
       "package identity mismatch"},
      {"os", [&](Package& p) { p.Build.OS = "linux"; }, "package identity mismatch"},
      {"arch", [&](Package& p) { p.Build.Arch = "arm64"; }, "package identity mismatch"},
      {"not signed", [&](Package& p) { p.Build.Sig = ""; }, "this build is not signed"},
      {"changed version", [&](Package& p) { p.Build.Version = "1.0.1"; }, "this build's signature does not verify"},
      {"size", [&](Package& p) { p.Build.Size += 1; }, "package digest mismatch"},
      {"digest in upper case",
       [&](Package& p) {
         // The same digest in upper case; Install compares the hex text exactly.
         for (auto& ch : p.Build.SHA256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         resign(p);
       },
       "package digest mismatch"},
      {"another package's digest",
       [&](Package& p) {
         p.Build.SHA256 = common::Sha256Hex("other");
         resign(p);
       },
       "package digest mismatch"},
  };
  // The os, arch and bad-id rows need no new signature, since identity is checked before the
  // signature. The changed version is left unsigned on purpose and fails at the signature.
  for (const auto& c : cases) {
    Package p = signedPackage(data, "echo", "1.0.0");
    c.change(p);
    auto r = manager->Install(p, data);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message(), c.want) << c.what;
    // Nothing is written, under either spelling of the id.
    EXPECT_FALSE(fs::exists(pluginDir("echo"))) << c.what;
    EXPECT_FALSE(fs::exists(pluginDir("Echo"))) << c.what;
  }

  struct {
    const char* what;
    std::string id, version;  // of the catalog entry; the manifest says echo 1.0.0
  } identities[] = {{"other id", "other", "1.0.0"}, {"other version", "echo", "1.0.1"}};
  // Entries signed for another id or version pass the catalog checks, then fail the comparison
  // with the manifest inside the package.
  for (const auto& c : identities) {
    auto r = manager->Install(signedPackage(data, c.id, c.version), data);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message(), "manifest identity/version mismatch") << c.what;
    EXPECT_FALSE(fs::exists(pluginDir(c.id))) << c.what;
  }
  EXPECT_TRUE(manager->List().empty());
}

// A package made with libzip's writer, the entries compressed with method.
std::string libzipPackage(const std::string& manifest, const std::string& exe, int32_t method) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  // The extra reference keeps out alive after zip_close, which writes the archive into it, so its
  // bytes can be read back before it is freed.
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  for (auto [name, data] : {std::pair{"plugin.json", &manifest}, std::pair{"plugin.exe", &exe}}) {
    // The buffer sources point at the caller's strings, which live until zip_close.
    auto i = zip_file_add(za, name, zip_source_buffer(za, data->data(), data->size(), 0), 0);
    // Both entries get the same method.
    zip_set_file_compression(za, static_cast<zip_uint64_t>(i), method, 0);
  }
  EXPECT_EQ(zip_close(za), 0);
  zip_source_open(out);
  std::string bytes;
  char buf[4096];
  for (zip_int64_t n; (n = zip_source_read(out, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

// Every package shape the host refuses, each with its message, and nothing
// written; the few rows with an empty message are the limits that pass.
TEST_F(StorageTest, PackageContents) {
  const Manifest m = manifestFor("echo", "1.0.0");
  const std::string json = EncodeManifest(m);
  const std::string exe = pluginProgram();
  // Pads the manifest JSON with trailing spaces to exactly total bytes; total must be at least
  // json.size().
  auto padded = [&](size_t total) { return json + std::string(total - json.size(), ' '); };
  RawEntry manifestEntry{"plugin.json", json};
  RawEntry exeEntry{"plugin.exe", exe};
  // Returns a copy of e changed by f.
  auto with = [](RawEntry e, std::function<void(RawEntry&)> f) {
    f(e);
    return e;
  };
  // bigSize is 64 MiB. The rows probe each bound from both sides. A manifest of 16384 bytes passes
  // and one of 16385 is reported as missing. The executable must start with upper-case "MZ". The
  // package may be exactly 64 MiB but not one byte more.
  const uint32_t bigSize = 67108864;

  struct {
    const char* what;
    std::function<std::string()> make;
    std::string want;
  } cases[] = {
      {"plain package", [&] { return rawZip({manifestEntry, exeEntry}); }, ""},
      {"stored entries",
       [&] {
         // Method 0 stores the entries uncompressed; such a package must pass too.
         return rawZip({with(manifestEntry, [](RawEntry& e) { e.method = 0; }),
                        with(exeEntry, [](RawEntry& e) { e.method = 0; })});
       },
       ""},
      {"third entry", [&] { return rawZip({manifestEntry, exeEntry, {"readme.txt", "hi"}}); }, kOnlyTwo},
      {"folder entry", [&] { return rawZip({manifestEntry, {"bin/", "", 0, 040755}, exeEntry}); }, kOnlyTwo},
      {"folder named plugin.exe",
       [&] { return rawZip({manifestEntry, with(exeEntry, [](RawEntry& e) { e.unixMode = 040755; })}); }, kOnlyTwo},
      {"symbolic link",
       [&] { return rawZip({manifestEntry, with(exeEntry, [](RawEntry& e) { e.unixMode = 0120777; })}); }, kOnlyTwo},
      {"capital P", [&] { return rawZip({{"Plugin.json", json}, exeEntry}); }, kOnlyTwo},
      {"entry in a folder", [&] { return rawZip({manifestEntry, {"x/plugin.exe", exe}}); }, kOnlyTwo},
      {"plugin.json twice", [&] { return rawZip({manifestEntry, exeEntry, manifestEntry}); }, kOnlyTwo},
      {"recorded size over 64 MiB",
       [&] {
         // A recorded size one byte over 64 MiB is refused as a wrong shape, not as a bad entry.
         return rawZip({manifestEntry, with(exeEntry, [&](RawEntry& e) { e.size = bigSize + 1; })});
       },
       kOnlyTwo},
      {"only plugin.json", [&] { return rawZip({manifestEntry}); }, kNoManifest},
      {"only plugin.exe", [&] { return rawZip({exeEntry}); }, kNoManifest},
      {"empty archive", [&] { return rawZip({}); }, kNoManifest},
      {"manifest of 16384 bytes", [&] { return rawZip({{"plugin.json", padded(16384)}, exeEntry}); }, ""},
      {"manifest of 16385 bytes", [&] { return rawZip({{"plugin.json", padded(16385)}, exeEntry}); }, kNoManifest},
      {"manifest not JSON", [&] { return rawZip({{"plugin.json", "{"}, exeEntry}); }, kNoManifest},
      {"manifest of the wrong type",
       [&] { return rawZip({{"plugin.json", R"({"id":"echo","protocol":"1"})"}, exeEntry}); }, kNoManifest},
      {"manifest failing validation",
       [&] {
         // Valid JSON of the right type but with an unknown permission; Validate's own message
         // comes through.
         Manifest bad = m;
         bad.Permissions = {"net.access"};
         return rawZip({{"plugin.json", EncodeManifest(bad)}, exeEntry});
       },
       "unknown permission net.access"},
      {"empty executable", [&] { return rawZip({manifestEntry, {"plugin.exe", ""}}); }, kNotWindows},
      {"one byte M", [&] { return rawZip({manifestEntry, {"plugin.exe", "M"}}); }, kNotWindows},
      {"script without MZ", [&] { return rawZip({manifestEntry, {"plugin.exe", "#!/bin/sh\n"}}); }, kNotWindows},
      {"lower-case mz", [&] { return rawZip({manifestEntry, {"plugin.exe", "mz\n"}}); }, kNotWindows},
      {"corrupted CRC",
       [&] { return rawZip({manifestEntry, with(exeEntry, [](RawEntry& e) { e.crc = 12345; })}); },
       kBadEntry},
      {"corrupted CRC, stored",
       [&] {
         // A wrong CRC is caught in a stored entry too, not only in a deflated one.
         return rawZip({manifestEntry, with(exeEntry, [](RawEntry& e) {
                          e.method = 0;
                          e.crc = 12345;
                        })});
       },
       kBadEntry},
      {"recorded size larger than the data",
       [&] { return rawZip({manifestEntry, with(exeEntry, [](RawEntry& e) { e.size = 1000; })}); }, kBadEntry},
      {"recorded size smaller than the data",
       [&] { return rawZip({manifestEntry, with(exeEntry, [](RawEntry& e) { e.size = 10; })}); }, kBadEntry},
      {"small recorded size, inflates far beyond 64 MiB",
       [&] {
         // Two bytes recorded but a body of 200 MiB of deflated zeros. It is refused as a bad
         // entry, like the other size mismatches.
         return rawZip({manifestEntry, with({"plugin.exe", "MZ"}, [](RawEntry& e) {
                          e.body = deflatedZeros(200ull << 20);
                        })});
       },
       kBadEntry},
      {"bzip2 entry", [&] { return libzipPackage(json, exe, ZIP_CM_BZIP2); }, "Compression method not supported"},
      {"zstd entry", [&] { return rawZip({manifestEntry, with(exeEntry, [](RawEntry& e) { e.method = 93; })}); },
       "Compression method not supported"},
      {"not a ZIP archive", [&] { return std::string("MZ this is no archive at all, just some bytes"); },
       "Not a zip archive"},
      {"package of 64 MiB + 1",
       [&] {
         // Zero bytes appended up to 64 MiB + 1; the size alone refuses it.
         std::string zip = rawZip({manifestEntry, exeEntry});
         zip.resize(67108865, '\0');
         return zip;
       },
       "package too large"},
      {"sound package of exactly 64 MiB", [&] { return paddedTo(rawZip({manifestEntry, exeEntry}), 67108864); },
       ""},
      // Layouts the in-memory reading of the entries must find its way
      // through, or leave to libzip.
      {"archive comment holding an end signature",
       [&] {
         // The comment holds the end-record signature bytes. The package must still pass.
         std::string zip = rawZip({manifestEntry, exeEntry});
         const std::string comment = "see PK\x05\x06 here";
         // The last two bytes of an end record with no comment are its comment length; setting the
         // low byte makes the appended comment part of the archive.
         zip[zip.size() - 2] = static_cast<char>(comment.size());
         return zip + comment;
       },
       ""},
      {"bytes before the archive", [&] { return std::string(100, 'x') + rawZip({manifestEntry, exeEntry}); },
       "Not a zip archive"},
      {"bytes after the end record", [&] { return rawZip({manifestEntry, exeEntry}) + std::string(100, 'x'); }, ""},
      {"sound package of 64 MiB + 1", [&] { return paddedTo(rawZip({manifestEntry, exeEntry}), 67108865); },
       "package too large"},
  };
  // The bzip2 row needs a libzip that writes bzip2. Without one the test fails rather than
  // silently skip the row.
  if (!zip_compression_method_supported(ZIP_CM_BZIP2, 1)) GTEST_FAIL() << "libzip without bzip2 support";
  for (const auto& c : cases) {
    std::string data = c.make();
    // An install checks without keeping the executable, a start keeps it:
    // both must reach the same verdict.
    auto kept = inspectPackage(data);
    // An accepted package gives an empty message, which matches the rows whose want is empty.
    EXPECT_EQ(kept ? std::string() : kept.error().message(), c.want) << c.what;
    if (kept) {
      // The kept executable is exactly the bytes of plugin.exe, whatever the compression.
      EXPECT_EQ(kept->executable, exe) << c.what;
    }
    // The catalog entry is signed for exactly this data, so only the package contents decide.
    auto r = manager->Install(signedPackage(data, "echo", "1.0.0"), data);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
      // Removed so that the next row starts with no echo installed.
      EXPECT_TRUE(manager->Remove("echo").has_value()) << c.what;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message(), c.want) << c.what;
    // A refused package leaves no folder behind.
    EXPECT_FALSE(fs::exists(pluginDir("echo"))) << c.what;
    EXPECT_TRUE(manager->List().empty()) << c.what;
  }
}

TEST_F(StorageTest, UpdateRules) {
  std::string v19 = install("echo", "1.9.0", {"echo"}, false);
  std::string v110 = packageOf(manifestFor("echo", "1.10.0"), pluginProgram());

  // Byte order: 1.10.0 sorts before 1.9.0.
  auto down = manager->Install(signedPackage(v110, "echo", "1.10.0"), v110);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().message(), "plugin downgrade refused");
  // The refused update left the old package in place.
  EXPECT_EQ(readFile(pluginDir("echo") + "/package.zip"), v19);

  // The same version again is fine and leaves the plugin disabled.
  ASSERT_TRUE(manager->Install(signedPackage(v19, "echo", "1.9.0"), v19).has_value());
  EXPECT_FALSE(find("echo")->Enabled);

  // An enabled plugin is not updated; its files and record stay.
  ASSERT_TRUE(manager->Enable("echo", true).has_value());
  // Kept to show that the refused update leaves the record byte for byte.
  std::string installedJSON = readFile(pluginDir("echo") + "/installed.json");
  std::string v2 = packageOf(manifestFor("echo", "2.0.0", {"echo", "new"}), pluginProgram());
  auto enabled = manager->Install(signedPackage(v2, "echo", "2.0.0"), v2);
  ASSERT_FALSE(enabled.has_value());
  EXPECT_EQ(enabled.error().message(), "disable the plugin before updating");
  EXPECT_EQ(readFile(pluginDir("echo") + "/package.zip"), v19);
  EXPECT_EQ(readFile(pluginDir("echo") + "/installed.json"), installedJSON);
  EXPECT_EQ(find("echo")->Manifest.Version, "1.9.0");

  // Disabled, it is: the new record is disabled, the old files replaced.
  ASSERT_TRUE(manager->Enable("echo", false).has_value());
  ASSERT_TRUE(manager->Install(signedPackage(v2, "echo", "2.0.0"), v2).has_value());
  auto rec = find("echo");
  EXPECT_EQ(rec->Manifest.Version, "2.0.0");
  EXPECT_EQ(rec->Manifest.Operations, (std::vector<std::string>{"echo", "new"}));
  EXPECT_FALSE(rec->Enabled);
  EXPECT_EQ(readFile(pluginDir("echo") + "/package.zip"), v2);
}

// A folder flush that fails after the rename leaves the new files on disk,
// and the next start loads them: the host keeps the same in memory, an
// update's package and record alike, and still reports the error.
TEST_F(StorageTest, FailedFolderFlushKeepsMemoryWithTheDisk) {
  install("echo", "1.0.0", {"echo"}, false);
  // The error that each call under the failing flush must report.
  const std::string flushFailed = "flush " + pluginDir("echo") + ": Permission denied";
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "enable" : "disable");
    common::Result<> r;
    // Both enabling and disabling report the error. Memory still holds the new flag, and so does
    // the disk, as the restart shows.
    configfile::testing::WithFolderFlushFailing(pluginDir("echo"), [&] { r = manager->Enable("echo", enabled); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), flushFailed);
    EXPECT_EQ(find("echo")->Enabled, enabled);
    reopen();
    EXPECT_EQ(find("echo")->Enabled, enabled);
  }

  std::string v2 = packageOf(manifestFor("echo", "2.0.0", {"echo", "new"}), pluginProgram());
  common::Result<> r;
  // An update whose folder flush fails after both files are in place.
  configfile::testing::WithFolderFlushFailing(
      pluginDir("echo"), [&] { r = manager->Install(signedPackage(v2, "echo", "2.0.0"), v2); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), flushFailed);
  EXPECT_EQ(readFile(pluginDir("echo") + "/package.zip"), v2);
  // Checked twice, first in memory and then after a reopen. The loop reopens once more at its end.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start ? "after a restart" : "in memory");
    auto rec = find("echo");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Manifest.Version, "2.0.0");
    // The record's build is the new package's, not the old one's.
    EXPECT_EQ(rec->Build.SHA256, common::Sha256Hex(v2));
    // Not quarantined: the package and the record on disk belong together.
    EXPECT_FALSE(rec->Quarantined) << rec->Error;
    reopen();
  }
}

TEST_F(StorageTest, EnableAndRemoveRules) {
  // The refusals are defined before the install and run after it; echo is installed enabled, so
  // Remove is refused.
  struct {
    const char* what;
    std::function<common::Result<>()> call;
    std::string want;
  } refusals[] = {
      {"enable unknown", [&] { return manager->Enable("nope", true); }, "plugin not installed"},
      {"disable unknown", [&] { return manager->Enable("nope", false); }, "plugin not installed"},
      {"remove unknown", [&] { return manager->Remove("nope"); }, "plugin not installed"},
      {"remove enabled", [&] { return manager->Remove("echo"); }, "disable the plugin before removing"},
  };
  install("echo", "1.0.0", {"echo"}, true);
  for (const auto& c : refusals) {
    auto r = c.call();
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message(), c.want) << c.what;
  }
  // The refusals left the package in place.
  EXPECT_TRUE(fs::exists(pluginDir("echo") + "/package.zip"));

  ASSERT_TRUE(manager->Enable("echo", false).has_value());
  ASSERT_TRUE(manager->Enable("echo", false).has_value());  // disabling twice is fine
  EXPECT_FALSE(find("echo")->Enabled);
  // Disabled survives a restart.
  reopen();
  EXPECT_FALSE(find("echo")->Enabled);
  ASSERT_TRUE(manager->Remove("echo").has_value());
  // Remove deletes the plugin's folder but never the plugins folder.
  EXPECT_FALSE(fs::exists(pluginDir("echo")));
  EXPECT_TRUE(fs::exists(root()));
  EXPECT_TRUE(manager->List().empty());
}

// What the start-up load makes of damaged or odd folders.
TEST_F(StorageTest, LoadQuarantinesDamagedPlugins) {
  // Each row installs its own enabled plugin, damages its folder, and gives the quarantine error
  // expected at the next load.
  struct {
    const char* id;
    std::function<void(const std::string& dir)> damage;
    std::string want;  // the quarantine's error
  } cases[] = {
      {"changed-package", [](const std::string& d) { writeFile(d + "/package.zip", "something else"); },
       "plugin package digest/size mismatch"},
      {"grown-package",
       [](const std::string& d) { writeFile(d + "/package.zip", readFile(d + "/package.zip") + "x"); },
       "plugin package digest/size mismatch"},
      {"missing-package", [](const std::string& d) { fs::remove(d + "/package.zip"); },
       "open " + (fs::path("PLUGINS") / "missing-package/package.zip").string() + ": No such file or directory"},
      {"folder-package",
       [](const std::string& d) {
         // A folder where package.zip should be. The open succeeds and the read fails, as the
         // expected message shows.
         fs::remove(d + "/package.zip");
         fs::create_directory(d + "/package.zip");
       },
       "read " + (fs::path("PLUGINS") / "folder-package/package.zip").string() + ": Is a directory"},
      {"other-id",
       [](const std::string& d) {
         std::string s = readFile(d + "/installed.json");
         // 15 is the length of "id":"other-id". The manifest id no longer matches the folder name.
         s.replace(s.find("\"id\":\"other-id\""), 15, "\"id\":\"another\"");
         writeFile(d + "/installed.json", s);
       },
       "invalid plugin installation other-id"},
      {"not-json", [](const std::string& d) { writeFile(d + "/installed.json", "{"); },
       "invalid plugin installation not-json"},
      {"invalid-manifest",
       [](const std::string& d) {
         std::string s = readFile(d + "/installed.json");
         // 12 is the length of "protocol":1. Protocol 2 fails Validate.
         s.replace(s.find("\"protocol\":1"), 12, "\"protocol\":2");
         writeFile(d + "/installed.json", s);
       },
       "invalid plugin installation invalid-manifest"},
      {"oversized-record",
       [](const std::string& d) {
         std::string s = readFile(d + "/installed.json");
         // One byte over the 65536 that a record may have.
         writeFile(d + "/installed.json", s + std::string(65537 - s.size(), ' '));
       },
       "invalid plugin installation oversized-record"},
      {"bad-signature",
       [](const std::string& d) {
         std::string s = readFile(d + "/installed.json");
         // Four signature characters overwritten, so the load's package check fails on the
         // signature.
         s.replace(s.find("\"sig\":\"") + 7, 4, "AAAA");
         writeFile(d + "/installed.json", s);
       },
       "this build's signature does not verify"},
  };
  // Each plugin gets an operation of its own, so that a command can reach only it.
  for (const auto& c : cases) install(c.id, "1.0.0", {std::string("op-") + c.id}, true);
  install("fine", "1.0.0", {"op-fine"}, true);
  // A record of exactly 65536 bytes is still read.
  {
    std::string s = readFile(pluginDir("fine") + "/installed.json");
    // Padded with newlines, which JSON ignores.
    writeFile(pluginDir("fine") + "/installed.json", s + std::string(65536 - s.size(), '\n'));
  }
  for (const auto& c : cases) c.damage(pluginDir(c.id));
  // Ignored: a folder without installed.json, a name outside the pattern, a plain file.
  fs::create_directories(pluginDir("empty"));
  fs::create_directories(pluginDir("Upper"));
  // Upper holds a valid record, but its name fails ValidID.
  fs::copy(pluginDir("fine"), pluginDir("Upper"), fs::copy_options::recursive);
  writeFile(pluginDir("file"), "x");

  // The old manager is destroyed first, stopping its processes.
  manager.reset();
  reopen();
  auto list = manager->List();
  // The damaged plugins plus fine; the three ignored entries do not appear.
  ASSERT_EQ(list.size(), std::size(cases) + 1);
  for (const auto& c : cases) {
    auto rec = find(c.id);
    ASSERT_TRUE(rec) << c.id;
    std::string want = c.want;
    if (auto p = want.find("PLUGINS"); p != std::string::npos) want.replace(p, 7, root());
    EXPECT_EQ(rec->Error, want) << c.id;
    EXPECT_TRUE(rec->Quarantined) << c.id;
    EXPECT_FALSE(rec->Enabled) << c.id;
    // The placeholder keeps only the id and the error. Its manifest and build are empty, but path
    // still names package.zip.
    EXPECT_EQ(rec->Manifest.Name, std::string("异常插件 ") + c.id);
    EXPECT_EQ(rec->Manifest.Description, "安装数据损坏，请重新安装");
    EXPECT_EQ(rec->Manifest.Protocol, 0);
    EXPECT_TRUE(rec->Manifest.Version.empty());
    EXPECT_TRUE(rec->Manifest.Operations.empty());
    EXPECT_TRUE(rec->Build.SHA256.empty());
    EXPECT_EQ(rec->path, pluginDir(c.id) + "/package.zip");

    // Enabling is refused until the plugin is installed again.
    auto enable = manager->Enable(c.id, true);
    ASSERT_FALSE(enable.has_value());
    EXPECT_EQ(enable.error().message(), "plugin is quarantined; reinstall the signed package");
    // Disabling succeeds and leaves the stored record as it was.
    std::string stored = readFile(pluginDir(c.id) + "/installed.json");
    EXPECT_TRUE(manager->Enable(c.id, false).has_value()) << c.id;
    EXPECT_EQ(readFile(pluginDir(c.id) + "/installed.json"), stored) << c.id;
    // Never a candidate for a command.
    EXPECT_EQ(run(command(std::string("op-") + c.id)).code, "plugin_disabled");
  }
  // The undamaged plugin loads as it was, still enabled.
  auto fine = find("fine");
  ASSERT_TRUE(fine);
  EXPECT_FALSE(fine->Quarantined);
  EXPECT_TRUE(fine->Enabled);

  // Installing again clears the quarantine; removing deletes the folder.
  install("changed-package", "1.0.0", {"op-changed-package"}, true);
  EXPECT_FALSE(find("changed-package")->Quarantined);
  EXPECT_TRUE(find("changed-package")->Error.empty());
  // Installed again and enabled, it answers commands.
  EXPECT_TRUE(run(command("op-changed-package")).ok);
  ASSERT_TRUE(manager->Remove("other-id").has_value());
  EXPECT_FALSE(fs::exists(pluginDir("other-id")));
  // After a restart the reinstalled plugin is still clear, and the removed one is gone.
  reopen();
  EXPECT_FALSE(find("changed-package")->Quarantined);
  EXPECT_FALSE(find("other-id"));
}

// A file inside the path makes NewManager fail with not_a_directory.
TEST(NewManager, FailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  writeFile(dir / "file", "x");
  auto m = Manager::NewManager(dir / "file/plugins");
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Is(std::errc::not_a_directory)) << m.error().message();

  // Missing parents are made, each with 0700.
  auto made = Manager::NewManager(dir / "a/b/plugins");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a/b/plugins"), 0700u);
}

}  // namespace
}  // namespace vexaro::plugin
