/*
 * Exercises the publisher's library calls and its command-line tool side by side: key files,
 * packing, signing, catalogs, project scaffolding and trial runs. Library results are checked
 * directly, then the same inputs go through the built tool (VEXARO_PUBLISH) via the shell,
 * comparing exit status, standard error and written files. runTool discards output,
 * runToolCapturing keeps standard error, and testPackage supplies a package of the test plugin
 * whose listed operations the Try tests call. The tool is expected to exit 0 on success, 1 on a
 * failed action, 2 on a usage error and 3 when a trial run's reply is not ok.
 */
#include "tools/publish/publish.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/common/crypto.h"
#include "core/common/encoding.h"
#include "foundation/plugin/package.h"
#include "foundation/plugin/testhelpers.h"
#include "foundation/plugin/confine.h"
#include "foundation/plugin/zip.h"

namespace vexaro::publish {
namespace {

using namespace plugin::testing;
namespace fs = std::filesystem;

TEST(PublishKeys, FileFormatsRoundTrip) {
  auto k = GenerateKey();
  ASSERT_TRUE(k.has_value());
  std::string priv = PrivateKeyText(*k), pub = PublicKeyText(*k);
  // The private text is 64 characters of seed followed by the public text, which is 64 hex
  // characters and a newline: 64 + 65 = 129.
  EXPECT_EQ(priv.size(), 129u);
  EXPECT_EQ(pub.size(), 65u);
  EXPECT_EQ(priv.substr(64), pub);  // seed, then the public key
  EXPECT_EQ(ParsePrivateKey(priv).value(), k->privateKey);

  std::string dev = readFile(VEXARO_DEVKEYS "/dev.key");
  auto parsed = ParsePrivateKey(dev);
  ASSERT_TRUE(parsed.has_value());
  // The parsed key is raw bytes: the first 32 are the seed and the rest is the public key, whose
  // hex plus a newline must match the shipped dev.pub.
  EXPECT_EQ(common::HexEncode(parsed->substr(32)) + "\n", readFile(VEXARO_DEVKEYS "/dev.pub"));

  // A well-formed key whose public half belongs to the dev key, not to this seed; parsing must
  // reject the mismatch rather than only decode hex.
  std::string otherPublic = priv.substr(0, 64) + dev.substr(64);
  // Also rejected, all with the same message: a public key alone, a non-hex first byte and empty
  // input.
  for (const std::string& bad : {otherPublic, pub, std::string("zz") + priv.substr(2), std::string()}) {
    auto r = ParsePrivateKey(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "invalid private key");
  }
}

TEST(PublishPack, PackageThatTheHostAccepts) {
  plugin::Manifest m = manifestFor("echo", "1.2.0", {"echo", "ping"});
  std::string exe = MZShell("exec true\n");
  // MZShell only puts an "MZ=1" line before the script, so the program begins with MZ, which the
  // base requires (see the shell-script case in RefusesWhatTheBaseRefuses).
  EXPECT_EQ(exe, "MZ=1\nexec true\n");
  auto zip = Pack(plugin::EncodeManifest(m), exe);
  ASSERT_TRUE(zip.has_value()) << zip.error().message();

  auto archive = plugin::ZipArchive::Open(*zip);
  ASSERT_TRUE(archive.has_value());
  const auto& entries = (*archive)->Entries();
  // Exactly two entries, manifest first, each stored with method 8 (deflate).
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "plugin.json");
  EXPECT_EQ(entries[1].name, "plugin.exe");
  for (const auto& e : entries) EXPECT_EQ(e.method, 8) << e.name;

  // inspectPackage is the base's own check, so a package it accepts must give back both the
  // manifest and the program bytes unchanged.
  auto inspected = plugin::inspectPackage(*zip);
  ASSERT_TRUE(inspected.has_value()) << inspected.error().message();
  EXPECT_EQ(plugin::EncodeManifest(inspected->manifest), plugin::EncodeManifest(m));
  EXPECT_EQ(inspected->executable, exe);
  EXPECT_EQ(ReadManifest(*zip).value().Version, "1.2.0");
}

TEST(PublishSign, SignedCatalogEntry) {
  std::string zip = Pack(plugin::EncodeManifest(manifestFor("echo", "1.2.0")), MZShell("")).value();
  // Sign takes the id, display name, description, version and archive file name; the hash and size
  // below are computed from the zip itself.
  auto p = Sign(devKey(), zip, {"echo", "Echo", "says it back", "1.2.0", "echo-1.2.0.zip"});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->ID, "echo");
  EXPECT_EQ(p->Name, "Echo");
  EXPECT_EQ(p->Description, "says it back");
  const auto& b = p->Build;
  // Platform is fixed to windows/amd64, and the component name is "plugin-" plus the id.
  EXPECT_EQ(b.OS, "windows");
  EXPECT_EQ(b.Arch, "amd64");
  EXPECT_EQ(b.Component, "plugin-echo");
  EXPECT_EQ(b.Name, "echo-1.2.0.zip");
  EXPECT_EQ(b.SHA256, common::Sha256Hex(zip));
  EXPECT_EQ(b.Size, static_cast<int64_t>(zip.size()));
  EXPECT_EQ(b.Version, "1.2.0");
  // dev.pub ends with a newline; its first 64 characters are the hex public key that the signature
  // must verify against.
  std::string devPub = readFile(VEXARO_DEVKEYS "/dev.pub").substr(0, 64);
  EXPECT_TRUE(release::VerifyBuildWithKey(devPub, b.Version, b).has_value());

  // Catalog keeps the given version string and lists packages as given, duplicates included: each
  // entry is exactly WritePackage's JSON, comma-joined in order.
  std::string catalog = Catalog("7", {*p, *p});
  common::JsonWriter w;
  plugin::WritePackage(w, *p);
  EXPECT_EQ(catalog, R"({"version":"7","packages":[)" + w.str() + "," + w.str() + "]}");
}

int runTool(const std::string& args) {
  // The tool path is single-quoted for the shell and all output discarded; std::system returns a
  // wait status, so a run ended by a signal gives -1 instead of an exit code.
  int status = std::system((std::string("'") + VEXARO_PUBLISH + "' " + args + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PublishCommand, WorkflowAndUsage) {
  TempDir dir;
  // keygen takes the private file path and then the public one; the private file must come out
  // with mode 0600.
  ASSERT_EQ(runTool("keygen '" + (dir / "k.key") + "' '" + (dir / "k.pub") + "'"), 0);
  EXPECT_EQ(modeOf(dir / "k.key"), 0600u);
  std::string priv = readFile(dir / "k.key"), pub = readFile(dir / "k.pub");
  ASSERT_TRUE(ParsePrivateKey(priv).has_value());
  EXPECT_EQ(priv.substr(64), pub);

  writeFile(dir / "plugin.json", plugin::EncodeManifest(manifestFor("echo", "3.0.0")));
  writeFile(dir / "run.sh", "exec true\n");
  // --mz-shell makes pack wrap the script as MZShell does, as the inspected executable shows.
  ASSERT_EQ(runTool("pack --manifest '" + (dir / "plugin.json") + "' --exe '" + (dir / "run.sh") +
                    "' --mz-shell -o '" + (dir / "echo.zip") + "'"),
            0);
  auto inspected = plugin::inspectPackage(readFile(dir / "echo.zip"));
  ASSERT_TRUE(inspected.has_value()) << inspected.error().message();
  EXPECT_EQ(inspected->executable, "MZ=1\nexec true\n");

  // sign writes its JSON to standard output, so this call redirects it here instead of using
  // runTool. With no name given, the display name comes from the manifest and the build name from
  // the package file's base name.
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

  // With no version argument the catalog is written as version "1".
  ASSERT_EQ(runTool("catalog -o '" + (dir / "catalog.json") + "' '" + (dir / "echo.json") + "'"), 0);
  EXPECT_EQ(readFile(dir / "catalog.json"), Catalog("1", {p}));

  // Missing, incomplete or unknown arguments are usage errors, exit 2.
  for (const char* bad : {"", "nonsense", "keygen onlyone", "pack --manifest x", "sign --key", "catalog x.json",
                          "pack --bogus 1"})
    EXPECT_EQ(runTool(bad), 2) << bad;
  // A public key file is not a private key, so sign fails its action with exit 1, not a usage
  // error.
  EXPECT_EQ(runTool("sign --key '" + (dir / "k.pub") + "' --package x --id echo"), 1);
}

// Runs the tool with the shell's redirections in args; its exit status, and
// what it wrote on standard error in *err.
int runToolCapturing(const std::string& args, std::string* err) {
  TempDir dir;
  // The caller's args may carry their own redirections (ExitStatus sends standard output to a
  // file); standard error is appended last, into a file in a fresh temporary folder.
  int status = std::system((std::string("'") + VEXARO_PUBLISH + "' " + args + " 2>'" + (dir / "err") + "'").c_str());
  if (err) *err = readFile(dir / "err");
  // -1 stands for a run not ended by exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The test plugin's ELF program with only the header's machine field changed to AArch64, so
// everything but the target architecture stays valid; it requires the program to be at least one
// 64-bit ELF header long.
std::string otherMachine() {
  std::string exe = pluginProgram();
  Elf64_Ehdr eh;
  std::memcpy(&eh, exe.data(), sizeof eh);
  eh.e_machine = EM_AARCH64;
  std::memcpy(exe.data(), &eh, sizeof eh);
  return exe;
}

// pack refuses, before writing anything, what the base would refuse to
// install, with the base's message.
TEST(PublishPack, RefusesWhatTheBaseRefuses) {
  // Each case starts from the same valid manifest and applies one change, so a refusal can be
  // traced to that change alone.
  auto manifest = [](const std::function<void(plugin::Manifest&)>& change) {
    plugin::Manifest m = manifestFor("echo", "1.0.0", {"echo", "ping"});
    change(m);
    return plugin::EncodeManifest(m);
  };
  const std::string good = manifest([](plugin::Manifest&) {});
  struct {
    const char* what;
    std::string manifest, exe;
    std::string want;  // "" accepted
  } cases[] = {
      {"script form", good, MZShell("exec true\n"), ""},
      {"native form", good, pluginProgram(), ""},
      {"another protocol", manifest([](plugin::Manifest& m) { m.Protocol = 2; }), pluginProgram(),
       "invalid plugin manifest or unsupported protocol"},
      {"bad id", manifest([](plugin::Manifest& m) { m.ID = "Echo"; }), pluginProgram(),
       "invalid plugin manifest or unsupported protocol"},
      {"repeated operation", manifest([](plugin::Manifest& m) { m.Operations = {"a", "a"}; }), pluginProgram(),
       "invalid or duplicate operation"},
      {"unknown permission", manifest([](plugin::Manifest& m) { m.Permissions = {"net.access"}; }), pluginProgram(),
       "unknown permission net.access"},
      {"manifest not JSON", "{\"protocol\":1,", pluginProgram(), "missing plugin manifest"},
      {"manifest over 16 KiB", good + std::string(16384, ' '), pluginProgram(), "missing plugin manifest"},
      {"shell script without MZ", good, "#!/bin/sh\nexec true\n", "Windows plugin executable required"},
      {"ELF of another machine", good, otherMachine(), "plugin executable is built for another machine"},
      {"manifest checked first", manifest([](plugin::Manifest& m) { m.Permissions = {"x"}; }), "", "unknown permission x"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // The library check and the tool run on the same inputs and must agree. In "manifest checked
    // first" the program is empty yet the permission error is reported, so the manifest is checked
    // before the program.
    auto zip = PackChecked(c.manifest, c.exe);
    // An accepted case gives an empty message, so one comparison covers both outcomes. The 16 KiB
    // case stays valid JSON, since only spaces are added, yet is reported like a missing manifest.
    EXPECT_EQ(zip ? "" : zip.error().message(), c.want) << c.what;

    writeFile(dir / "plugin.json", c.manifest);
    writeFile(dir / "exe", c.exe);
    std::string out = dir / "out.zip", err;
    std::error_code ec;
    // Removes the previous case's output so the not-exists check on a refusal cannot see a stale
    // file.
    fs::remove(out, ec);
    int status = runToolCapturing("pack --manifest '" + (dir / "plugin.json") + "' --exe '" + (dir / "exe") + "' -o '" + out + "'", &err);
    if (c.want.empty()) {
      EXPECT_EQ(status, 0) << c.what << ": " << err;
      // When both accept, the tool's archive and PackChecked's must carry the same manifest.
      EXPECT_EQ(plugin::EncodeManifest(plugin::inspectPackage(readFile(out)).value().manifest),
                plugin::EncodeManifest(ReadManifest(*zip).value())) << c.what;
    } else {
      EXPECT_EQ(status, 1) << c.what;
      // The tool prefixes its message with "vexaro-publish: " and exits 1, and a refusal must
      // leave no output file behind.
      EXPECT_EQ(err, "vexaro-publish: " + c.want + "\n") << c.what;
      EXPECT_FALSE(fs::exists(out)) << c.what;
    }
  }
}

TEST(PublishNew, AProjectForThePluginID) {
  // The id names the project, its single operation and the folder the tool creates below.
  auto files = NewProject("hello-2");
  ASSERT_TRUE(files.has_value());
  std::map<std::string, std::string> byName;
  for (const auto& f : *files) byName[f.name] = f.content;
  // The map drops duplicate names, so three distinct file names are required.
  ASSERT_EQ(byName.size(), 3u);
  plugin::Manifest m;
  ASSERT_TRUE(plugin::DecodeManifest(byName["plugin.json"], m).has_value());
  EXPECT_TRUE(m.Validate().has_value());
  EXPECT_EQ(m.ID, "hello-2");
  EXPECT_EQ(m.Operations, std::vector<std::string>{"hello-2"});
  // The generated manifest must already pass Validate and ask only for system.read.
  EXPECT_EQ(m.Permissions, std::vector<std::string>{"system.read"});
  // Builds against the SDK package and answers the manifest's operation.
  EXPECT_NE(byName["CMakeLists.txt"].find("find_package(VexaroPluginSDK"), std::string::npos);
  EXPECT_NE(byName["CMakeLists.txt"].find("vexaro::plugin_sdk"), std::string::npos);
  EXPECT_NE(byName["main.cpp"].find("plugin.On(\"hello-2\""), std::string::npos);

  // Rejected ids include empty, capitals, a leading dash, an underscore and the path forms ../x
  // and a/b, each named in the message.
  for (const char* bad : {"", "Hello", "-x", "a_b", "../x", "a/b"}) {
    auto r = NewProject(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), std::string("invalid plugin id ") + bad);
  }

  TempDir dir;
  std::string err;
  // The tool creates the project relative to the working directory, so it runs after a cd into the
  // temporary folder.
  std::string in = "cd '" + dir.path + "' && ";
  ASSERT_EQ(std::system((in + "'" + VEXARO_PUBLISH + "' new hello-2").c_str()), 0);
  for (const auto& [name, content] : byName) EXPECT_EQ(readFile(dir / ("hello-2/" + name)), content) << name;
  writeFile(dir / "hello-2/main.cpp", "mine");
  // Running new on an existing folder fails with exit 1 and leaves its files untouched.
  EXPECT_EQ(runToolCapturing("new '" + (dir / "hello-2") + "'", &err), 1);
  EXPECT_EQ(readFile(dir / "hello-2/main.cpp"), "mine") << "an existing folder is left alone";
  EXPECT_EQ(runToolCapturing("new Bad", &err), 1);
  EXPECT_EQ(err, "vexaro-publish: invalid plugin id Bad\n");
  // No id at all is a usage error.
  EXPECT_EQ(runToolCapturing("new", &err), 2);
}

// The test plugin's program under a manifest listing some of its behaviours.
std::string testPackage(const std::string& id = "probe") {
  // The listed operations are the test plugin behaviours the Try tests call; anything else, such
  // as "shell.run" or "absent", is refused as not in the manifest.
  return Pack(plugin::EncodeManifest(manifestFor(id, "1.0.0", {"echo", "exit", "sleep", "crash"})), pluginProgram()).value();
}

TEST(PublishTry, RunsThePluginAsTheBaseDoes) {
  common::Context ctx;
  // The data has spaces around it and characters a JSON writer might escape, to show exactly how
  // it reaches the plugin.
  auto r = Try(testPackage(), "echo", R"( {"say":"<&>"} )", ctx);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->reply.ok) << r->reply.error;
  // The reply's id must match the generated command's id, which is hex.
  EXPECT_EQ(r->reply.id, r->command.id);
  EXPECT_TRUE(testcontrolwire::IsHexID(r->command.id));

  // The request line as the plugin received it: the command the agent makes of a plugin.call.
  std::string line;
  // The echo operation answers with the raw line it read, under "line".
  common::JsonField echoed[] = {common::FieldString("line", line)};
  ASSERT_TRUE(common::JsonDecodeObject(r->reply.data, echoed).has_value()) << r->reply.data;
  std::string session;
  std::string actor;
  testcontrolwire::Command sent;
  int64_t protocol = 0;
  // The line wraps the command with the protocol number, actor and session; the command field is
  // decoded by the wire decoder itself.
  common::JsonField fields[] = {common::FieldInt("protocol", protocol), common::FieldString("actor", actor),
                                common::FieldString("session", session),
                                {"command", [&](std::string_view raw) { return testcontrolwire::Decode(raw, sent); }}};
  ASSERT_TRUE(common::JsonDecodeObject(common::JsonParse(line).value(), fields).has_value()) << line;
  EXPECT_EQ(protocol, 1);
  EXPECT_TRUE(testcontrolwire::IsHexID(session));
  // The actor is built from the session id in the portal operator form.
  EXPECT_EQ(actor, "portal:" + session + ":operator");
  EXPECT_EQ(sent.id, r->command.id);
  EXPECT_EQ(sent.op, "echo");
  // The surrounding spaces are gone because the data was parsed before sending, while "<&>"
  // arrives as written.
  EXPECT_EQ(sent.text, R"({"say":"<&>"})");
  ASSERT_TRUE(sent.plugin.has_value());
  EXPECT_EQ(sent.plugin->id, "probe");
  EXPECT_EQ(sent.plugin->op, "echo");
  EXPECT_EQ(sent.plugin->data, R"({"say":"<&>"})");
  // What the plugin got must encode identically to the command Try reports.
  EXPECT_EQ(testcontrolwire::Encode(sent), testcontrolwire::Encode(r->command));
}

TEST(PublishTry, RepliesAndRefusals) {
  TryOptions quick;
  // A 300 ms reply limit makes the sleeping case time out quickly.
  quick.timing.reply = std::chrono::milliseconds(300);
  struct {
    const char* what;
    std::string package, op, data;
    TryOptions options;
    std::string wantCode, wantError;  // of the reply
    std::string wantFailure;          // of Try itself: nothing ran
  } cases[] = {
      {"operation not in the manifest", testPackage(), "shell.run", "", {}, "plugin_disabled",
       "Install and enable the required plugin locally", ""},
      {"plugin exits", testPackage(), "exit", "", {}, "plugin_crashed", "Plugin exited or returned an invalid response", ""},
      {"plugin's own error", testPackage(), "crash", R"("went wrong")", {}, "plugin_crashed", R"("went wrong")", ""},
      {"no answer in time", testPackage(), "sleep", "60000", quick, "plugin_timeout",
       "plugin response timed out; plugin stopped", ""},
      {"data not JSON", testPackage(), "echo", "{x", {}, "", "", "--data: invalid JSON: ..."},
      {"data too large", testPackage(), "echo", "\"" + std::string(9000, 'x') + "\"", {}, "", "",
       "bounded plugin id, operation and JSON data required"},
      {"package the base refuses", Pack(plugin::EncodeManifest(manifestFor("probe", "1.0.0")), "#!/bin/sh\n").value(),
       "echo", "", {}, "", "", "Windows plugin executable required"},
      {"not a package", "not a zip", "echo", "", {}, "", "", "..."},
  };
  common::Context ctx;
  for (const auto& c : cases) {
    auto r = Try(c.package, c.op, c.data, ctx, c.options);
    if (!c.wantFailure.empty()) {
      ASSERT_FALSE(r.has_value()) << c.what;
      // "..." marks a prefix: "--data: invalid JSON: ..." matches any message starting "--data:
      // invalid JSON: ", a string without "..." must start the message in full, and "..." alone
      // accepts any error.
      std::string prefix = c.wantFailure.substr(0, c.wantFailure.find("..."));
      EXPECT_TRUE(r.error().message().starts_with(prefix)) << c.what << ": " << r.error().message();
      continue;
    }
    // Every other case comes back as a failed reply with a code and message, not as an error of
    // Try.
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->reply.id, r->command.id) << c.what;
    EXPECT_FALSE(r->reply.ok) << c.what;
    EXPECT_EQ(r->reply.code, c.wantCode) << c.what;
    EXPECT_EQ(r->reply.error, c.wantError) << c.what;
  }
}

// Standard error comes back; the plugin ran in its folder of a temporary
// state folder, which is gone afterwards and out of the plugin's reach.
TEST(PublishTry, StandardErrorFolderAndConfinement) {
  // The script reports its working folder, data folder, folder contents and whether the state
  // folder two levels up can be listed. It then reads one request line and exits without replying,
  // hence plugin_crashed.
  std::string script =
      "echo \"pwd=$PWD\" >&2\n"
      "echo \"data=$VEXARO_PLUGIN_DATA\" >&2\n"
      "echo \"files=$(ls | tr '\\n' ' ')\" >&2\n"
      "if ls \"$PWD/../..\" >/dev/null 2>&1; then echo state=open >&2; else echo state=closed >&2; fi\n"
      "read -r line\n"
      "echo \"got $line\" >&2\n";
  std::string zip = Pack(plugin::EncodeManifest(manifestFor("script", "1.0.0")), MZShell(script)).value();
  common::Context ctx;
  auto r = Try(zip, "echo", "", ctx);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->reply.code, "plugin_crashed");
  const std::string& err = r->stderrText;
  auto value = [&](const std::string& key) {
    auto at = err.find(key + "=");
    // Takes the text after "key=" up to the end of its line, or "?" when absent; for
    // "pwd=/t/vexaro-try-1/plugins/script\n" it gives "/t/vexaro-try-1/plugins/script".
    return at == std::string::npos ? std::string("?") : err.substr(at + key.size() + 1, err.find('\n', at) - at - key.size() - 1);
  };
  std::string pwd = value("pwd");
  // The plugin folder is state/plugins/<id>, so two parents up is the state folder.
  fs::path state = fs::path(pwd).parent_path().parent_path();
  EXPECT_TRUE(state.filename().string().starts_with("vexaro-try-")) << err;
  EXPECT_EQ(fs::path(pwd).filename(), "script") << err;
  EXPECT_EQ(value("data"), pwd + "/data");
  // ls lists the folder sorted and tr turns each newline into a space, hence the trailing space.
  EXPECT_EQ(value("files"), "data installed.json package.zip plugin.exe ");
  // When the kernel offers Landlock, the state folder must be out of reach; without it, the
  // listing succeeds.
  EXPECT_EQ(value("state"), plugin::Kernel::Probe().landlock > 0 ? "closed" : "open");
  // The request line the plugin read starts with the protocol field.
  EXPECT_NE(err.find("got {\"protocol\":1,"), std::string::npos) << err;
  // The state folder must be removed once Try returns.
  EXPECT_FALSE(fs::exists(state)) << state;
}

TEST(PublishTry, ExitStatus) {
  TempDir dir;
  writeFile(dir / "probe.zip", testPackage());
  writeFile(dir / "bad.zip", "not a zip");
  struct {
    std::string args;
    int status;
  } cases[] = {
      {"try '" + (dir / "probe.zip") + "' --op echo --data '{\"a\":1}'", 0},
      {"try '" + (dir / "probe.zip") + "' --op exit", 3},
      {"try '" + (dir / "probe.zip") + "' --op absent", 3},
      {"try '" + (dir / "bad.zip") + "' --op echo", 1},
      {"try '" + (dir / "missing.zip") + "' --op echo", 1},
      {"try '" + (dir / "probe.zip") + "'", 2},
      {"try --op echo", 2},
  };
  for (const auto& c : cases) {
    std::string err;
    // Standard output, where the tool prints the reply, goes to a file so it can be parsed. Exit 3
    // covers any reply that isn't ok, including an operation missing from the manifest; a bad or
    // missing package gives 1; a missing --op or package argument gives 2.
    EXPECT_EQ(runToolCapturing(c.args + " >'" + (dir / "out") + "'", &err), c.status) << c.args << ": " << err;
    if (c.status == 0 || c.status == 3) {
      auto reply = testcontrolwire::Parse<testcontrolwire::Reply>(readFile(dir / "out"));
      ASSERT_TRUE(reply.has_value()) << c.args;
      EXPECT_EQ(reply->ok, c.status == 0) << c.args;
    }
  }
}

// SIGTERM (or Ctrl+C) during a trial run: the call is cancelled, the plugin
// stopped and the temporary state folder removed.
TEST(PublishTry, SignalCancelsTheRun) {
  TempDir dir;
  // The child's TMPDIR points here, so the state folder Try makes can be found and checked for
  // removal.
  std::string tmp = dir / "tmp";
  fs::create_directory(tmp);
  writeFile(dir / "probe.zip", testPackage());
  // The child sends standard output to the out file, then runs the tool on a request that sleeps
  // far longer than the wait below.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::execl(VEXARO_PUBLISH, "vexaro-publish", "try", (dir / "probe.zip").c_str(), "--op", "sleep", "--data", "600000",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // The test plugin logs each request it reads in its private folder.
  auto asleep = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp, ec))
      if (fs::exists(e.path() / "plugins/probe/data/executions.log")) return true;
    return false;
  };
  // Polls every 10 ms for up to 6000 rounds, about 60 seconds, until a state folder holds the
  // plugin's log of the request.
  for (int i = 0; i < 6000 && !asleep(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(asleep()) << "the plugin never got its request";
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // Cancellation yields a failed reply, hence exit 3, with code "canceled".
  EXPECT_EQ(WEXITSTATUS(status), 3);
  auto reply = testcontrolwire::Parse<testcontrolwire::Reply>(readFile(dir / "out"));
  ASSERT_TRUE(reply.has_value()) << readFile(dir / "out");
  EXPECT_EQ(reply->code, "canceled");
  EXPECT_EQ(reply->error, "context canceled");
  // Nothing may remain under TMPDIR after the cancelled run.
  EXPECT_TRUE(fs::is_empty(tmp)) << "the temporary state folder is left behind";
}

}  // namespace
}  // namespace vexaro::publish
