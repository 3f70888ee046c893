// The agent on real state folders: identity, saved consent, configuration,
// status, job checks and the journal, and the loop's waits against a control
// centre that cannot be reached.
#include "foundation/agent/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/files.h"
#include "core/common/json.h"
#include "core/modules/configfile/testing.h"
#include "core/modules/testcontrolwire/wire.h"
#include "foundation/agent/agent_impl.h"
#include "foundation/agent/testutil.h"

namespace vexaro::agent {
namespace {

using namespace std::chrono_literals;
using common::Context;
using testing::modeOf;
using testing::putFile;
using testing::slurp;
using testing::TempDir;
using ::testing::HasSubstr;
namespace wire = testcontrolwire;
namespace fs = std::filesystem;

// Port 1 on the loopback address is not expected to answer, so every request from the loop fails;
// the loop tests rely on that failure to drive the backoff, and the error they check names
// 127.0.0.1.
constexpr const char* kUnreachable = "https://127.0.0.1:1";
// Thirty-two lowercase hex digits is the session form that saved consent accepts. The cases
// further down show that a four-character session, or one holding a 'g', is refused.
const std::string kSession = "0123456789abcdef0123456789abcdef";

// Any failure is recorded as a non-fatal expectation and returns nullptr. Callers therefore
// ASSERT_TRUE on the pointer before they use it, and the message from New still appears in the
// log.
std::unique_ptr<Agent> mustNew(const std::string& root, Options options = {}) {
  auto a = Agent::New(root, kUnreachable, std::move(options));
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
  return a ? std::move(*a) : nullptr;
}

// These are the exact bytes that config.json should hold for c. Tests compare the saved file with
// them byte for byte, so any change to the field order or format in WriteConfig shows up here.
std::string configJson(const Config& c) {
  common::JsonWriter w;
  WriteConfig(w, c);
  return w.Take();
}

// A job that passes every check of the agent for cfg.
wire::Job jobFor(Agent& a, const Config& cfg, std::string op) {
  // Each field here is one that execute checks: the peer is the agent's own, the session is cfg's,
  // the command id equals the job id, the actor is not empty, and the job expires ten minutes
  // (600000 ms) after now. Each spoil case in RefusesJobsOfAnotherIdentityOrConsent breaks exactly
  // one of them.
  wire::Job j;
  j.id = wire::NewID();
  j.peer = a.Peer();
  j.session = cfg.session;
  j.actor = "operator";
  j.command.id = j.id;
  j.command.op = std::move(op);
  j.status = "queued";
  j.created = nowMillis();
  j.expires = nowMillis() + 600000;
  return j;
}

// A journal entry lives at journal/<job id>.json under the state root, so the job id alone locates
// its file.
std::string journalFile(const TempDir& dir, std::string_view id) {
  return dir / ("journal/" + std::string(id) + ".json");
}

// ---- New ----

TEST(AgentNew, RefusesControlCentresWithoutHttps) {
  for (std::string base : {"http://cloud.example", "HTTPS://cloud.example", "Https://x.example", "https:/", "",
                           " https://cloud.example"}) {
    TempDir dir;
    std::string root = dir / "state";
    auto a = Agent::New(root, base);
    ASSERT_FALSE(a.has_value()) << base;
    EXPECT_EQ(a.error().message(), "HTTPS control centre required") << base;
    // The scheme is refused before anything touches the disk, so a rejected URL leaves no state
    // folder behind.
    EXPECT_FALSE(fs::exists(root)) << base;
  }
}

TEST(AgentNew, FirstStartMakesIdentityAndDefaults) {
  TempDir dir;
  // Two missing parent levels show that New creates the whole chain, and the checks below show
  // that an intermediate folder gets 0700 as well.
  std::string root = dir / "a/b/state";
  auto a = mustNew(root);
  ASSERT_TRUE(a);

  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  auto key = slurp(root + "/identity.key");
  ASSERT_TRUE(key);
  // The identity file holds 64 raw bytes. The check against s.peer further down shows that the
  // last 32 are the public key from which the peer id is derived.
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(modeOf(root + "/identity.key"), 0600u);
  // The first start writes only the identity. The default configuration lives in memory until
  // Configure saves it, and the journal folder appears only once a job is accepted.
  EXPECT_FALSE(fs::exists(root + "/config.json"));
  EXPECT_FALSE(fs::exists(root + "/journal"));

  Status s = a->Snapshot();
  EXPECT_EQ(s.peer.size(), 52u);
  EXPECT_TRUE(s.peer.starts_with("12D3KooW")) << s.peer;
  EXPECT_EQ(s.peer, a->Peer());
  EXPECT_EQ(s.peer, wire::PeerID(wire::EncodedPublicKey(key->substr(32))));
  // The defaults are disabled, named after the host, with no session and consented time 0.
  EXPECT_EQ(s.config, (Config{false, hostName(), "", 0}));
  EXPECT_FALSE(hostName().empty());
  EXPECT_EQ(s.state, "off");
  EXPECT_TRUE(s.error.empty());
  EXPECT_TRUE(s.events.empty());
  EXPECT_TRUE(s.plugins.empty());

  common::JsonWriter w;
  WriteStatus(w, s);
  const plugin::Level level = plugin::LevelOf(plugin::Kernel::Probe());
  // The exact JSON is fixed here, key order included. With an empty error and no operation,
  // neither key appears, while empty events and plugins are still written as [].
  EXPECT_EQ(w.str(), "{\"peer\":\"" + s.peer + "\",\"version\":\"" + s.version + "\",\"config\":" +
                         configJson(s.config) + ",\"state\":\"off\",\"events\":[],\"plugins\":[]," +
                         "\"confinement\":{\"level\":\"" + level.level +
                         "\",\"landlock\":" + std::to_string(level.landlock) + "}}");

  // The same key gives the same peer at the next start.
  a.reset();
  // A restart reuses the saved key: both the peer id and the key file stay unchanged.
  auto again = mustNew(root);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Peer(), s.peer);
  EXPECT_EQ(slurp(root + "/identity.key"), key);
}

TEST(AgentSnapshot, ReportsTheConfinementOfItsPlugins) {
  TempDir dir;
  Options without;
  // Passing a default-constructed Kernel in place of the probed one makes Snapshot report level
  // "none" with landlock 0.
  without.pluginKernel = plugin::Kernel{};
  auto a = mustNew(dir / "state", without);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Snapshot().confinement.level, "none");
  EXPECT_EQ(a->Snapshot().confinement.landlock, 0);
}

TEST(AgentNew, StripsEveryTrailingSlash) {
  TempDir dir;
  // All three trailing slashes are removed, not just one, so request paths can be appended to base
  // without doubling a slash.
  auto a = Agent::New(dir / "state", "https://cloud.example/queue///");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(internals(**a).base, "https://cloud.example/queue");
}

TEST(AgentNew, RefusesIdentityOfWrongSize) {
  // The sizes on either side of 64 and twice 64, as well as an empty file, all fail with the same
  // message. Only exactly 64 bytes is a valid identity.
  for (size_t size : {0u, 63u, 65u, 128u}) {
    TempDir dir;
    putFile(dir / "identity.key", std::string(size, 'k'));
    auto a = Agent::New(dir.path(), kUnreachable);
    ASSERT_FALSE(a.has_value()) << size;
    EXPECT_EQ(a.error().message(), "invalid agent identity") << size;
  }
}

TEST(AgentNew, ReadsSavedConsent) {
  struct Case {
    std::string file;
    bool ok;
    Config want;  // when ok; an empty name stands for the host name
  } cases[] = {
      {R"({"enabled":false})", true, {false, "", "", 0}},
      {R"({"name":"lab pc"})", true, {false, "lab pc", "", 0}},
      {R"({"enabled":true,"name":"x","session":")" + kSession + R"(","consented":5,"extra":[1]})", true,
       {true, "x", kSession, 5}},
      {R"({"ENABLED":true,"session":")" + kSession + R"(","consented":7})", true, {true, "", kSession, 7}},
      {"null", true, {false, "", "", 0}},
      {R"({"enabled":true})", false, {}},
      {R"({"enabled":true,"session":")" + kSession + R"(","consented":0})", false, {}},
      {R"({"enabled":true,"session":"0123","consented":9})", false, {}},
      {R"({"enabled":true,"session":"0123456789abcdef0123456789abcdeg","consented":9})", false, {}},
      {R"({"enabled":"yes"})", false, {}},
      {R"({"enabled":false} {})", false, {}},
      {"", false, {}},
      {"{", false, {}},
  };
  // Each case gets a fresh folder, so one saved file cannot affect the next case.
  for (const auto& c : cases) {
    TempDir dir;
    putFile(dir / "config.json", c.file);
    auto a = Agent::New(dir.path(), kUnreachable);
    // A bad file fails New as a whole, with one message for every kind of damage: broken JSON, two
    // values, a wrong type, or enabled without a valid session and a consented time above 0.
    if (!c.ok) {
      ASSERT_FALSE(a.has_value()) << c.file;
      EXPECT_EQ(a.error().message(), "invalid saved local consent") << c.file;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.file << ": " << a.error().message();
    Config want = c.want;
    if (want.name.empty()) want.name = hostName();
    EXPECT_EQ((*a)->Snapshot().config, want) << c.file;
    EXPECT_EQ(slurp(dir / "config.json"), c.file) << "New never rewrites the saved consent";
  }
}

TEST(AgentNew, PassesOnFailuresOfTheStateFolder) {
  TempDir dir;
  putFile(dir / "file", "x");
  // The state path runs through a regular file, so creating folders fails, and the error names the
  // offending path.
  auto a = Agent::New(dir / "file/state", kUnreachable);
  ASSERT_FALSE(a.has_value());
  EXPECT_THAT(a.error().message(), HasSubstr(dir / "file"));

  fs::create_directory(dir / "real");
  // A symlink that points to a real folder is still refused. The check leaves the target
  // untouched: no identity is written through the link.
  fs::create_directory_symlink(dir / "real", dir / "link");
  a = Agent::New(dir / "link", kUnreachable);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "protect agent state: not a directory (" + dir / "link" + ")");
  EXPECT_FALSE(fs::exists(dir / "real/identity.key"));
}

// ---- protectDirectory ----

TEST(ProtectDirectory, AcceptsOnlyOwnRealDirectories) {
  TempDir dir;
  fs::create_directory(dir / "open");
  fs::permissions(dir / "open", fs::perms::all);
  fs::create_directory_symlink(dir / "open", dir / "link");
  putFile(dir / "file", "x");
  fs::create_directory(dir / "foreign");
  // Giving a folder away to another uid normally needs privilege. The foreign-owner case runs only
  // when that chown succeeded.
  bool canChown = ::chown((dir / "foreign").c_str(), ::geteuid() + 4242, ::getegid()) == 0;

  // A folder the user owns with mode 0777 is accepted and tightened to 0700.
  EXPECT_TRUE(protectDirectory(dir / "open").has_value());
  EXPECT_EQ(modeOf(dir / "open"), 0700u);

  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {dir / "link", "not a directory"},
      {dir / "file", "not a directory"},
      {dir / "missing", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = protectDirectory(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message(), "protect agent state: " + c.reason + " (" + c.path + ")");
  }
  // The errno identity is kept under the wrapped message, so callers can test for a missing folder
  // with Is instead of matching text.
  EXPECT_TRUE(protectDirectory(dir / "missing").error().Is(std::errc::no_such_file_or_directory));

  if (canChown) {
    fs::permissions(dir / "foreign", fs::perms::all);
    auto r = protectDirectory(dir / "foreign");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "protect agent state: not owned by the current user (" + dir / "foreign" + ")");
    EXPECT_EQ(modeOf(dir / "foreign"), 0777u) << "a foreign folder is left alone";
  }
}

// ---- Configure ----

TEST(AgentConfigure, NameMustHoldOneTo128BytesAfterTrimming) {
  // Each case goes through Configure with enabled false, so names are checked without starting a
  // consent session.
  TempDir dir;
  auto a = mustNew(dir.path());
  ASSERT_TRUE(a);
  struct Case {
    std::string name;
    bool ok;
    std::string stored;
  } cases[] = {
      {"", false, ""},
      {"   \t\n", false, ""},
      {"\u3000\u00a0 ", false, ""},
      {std::string(129, 'n'), false, ""},
      {" " + std::string(129, 'n') + " ", false, ""},
      {std::string(128, 'n'), true, std::string(128, 'n')},
      {"\t " + std::string(128, 'n') + "\u3000", true, std::string(128, 'n')},
      {std::string(42, 'x') + "\u4e2d\u6587", true, std::string(42, 'x') + "\u4e2d\u6587"},
      {"  lab  pc \r\n", true, "lab  pc"},
      // An overlong form of a space is no space: it stays, as every broken byte does.
      {"\xC0\xA0pc", true, "\xC0\xA0pc"},
  };
  for (const auto& c : cases) {
    Config before = a->Snapshot().config;
    auto saved = slurp(dir / "config.json");
    // Trimming removes ASCII whitespace as well as U+3000 and U+00A0, and the 1–128 limit is
    // counted in bytes after the trim. For example, 42 'x' plus two 3-byte characters make 48
    // bytes and pass, while 129 'n' between spaces trims to 129 and fails. Spaces inside the name
    // are kept.
    auto r = a->Configure(false, c.name);
    if (!c.ok) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), "name must contain 1–128 bytes");
      // A refused name changes neither the configuration in memory nor config.json.
      EXPECT_EQ(a->Snapshot().config, before);
      EXPECT_EQ(slurp(dir / "config.json"), saved);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(a->Snapshot().config.name, c.stored);
    EXPECT_EQ(slurp(dir / "config.json"), configJson(a->Snapshot().config));
  }
}

TEST(AgentConfigure, SwitchingStartsConsentSessionsRenamingDoesNot) {
  TempDir dir;
  auto a = mustNew(dir.path());
  ASSERT_TRUE(a);

  ASSERT_TRUE(a->Configure(true, "first").has_value());
  Status on = a->Snapshot();
  EXPECT_TRUE(on.config.enabled);
  EXPECT_TRUE(wire::IsHexID(on.config.session));
  // The new session is lowercase hex: lowering it leaves it unchanged, which matters because jobs
  // are matched on the exact session string.
  EXPECT_EQ(on.config.session, [&] {
    std::string s = on.config.session;
    for (auto& ch : s) ch = static_cast<char>(std::tolower(ch));
    return s;
  }());
  EXPECT_GT(on.config.consented, 0);
  EXPECT_EQ(on.state, "connecting");
  EXPECT_EQ(slurp(dir / "config.json"), configJson(on.config));
  EXPECT_EQ(modeOf(dir / "config.json"), 0600u);

  // A running session ends on every change, also a rename.
  Context session;
  // A context stands in for a running session so that the test can see Configure cancel it. Only
  // the test holds it, which is why it is reset before the agent goes away.
  internals(*a).cancel = session;
  internals(*a).setState("connected", std::nullopt);
  ASSERT_TRUE(a->Configure(true, "second").has_value());
  Status renamed = a->Snapshot();
  // A rename keeps both the session and the consented time. Only switching enabled starts a new
  // consent session.
  EXPECT_EQ(renamed.config, (Config{true, "second", on.config.session, on.config.consented}));
  EXPECT_EQ(renamed.state, "connecting");
  EXPECT_TRUE(session.Done());
  EXPECT_EQ(slurp(dir / "config.json"), configJson(renamed.config));

  // A failed state with an error is in place before switching off. The expectation below shows
  // that Configure changes the state word but leaves lastError as it was.
  internals(*a).setState("reconnecting", common::Error("boom"));
  ASSERT_TRUE(a->Configure(false, "second").has_value());
  Status off = a->Snapshot();
  EXPECT_FALSE(off.config.enabled);
  EXPECT_NE(off.config.session, on.config.session);
  EXPECT_GT(off.config.consented, on.config.consented);
  EXPECT_EQ(off.state, "off");
  EXPECT_EQ(off.error, "boom") << "the last error stays until the loop sets a state";
  internals(*a).cancel.reset();

  // The saved consent is what the next start reads.
  a.reset();
  auto again = mustNew(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Snapshot().config, off.config);
}

TEST(AgentConfigure, ConsentTimeStrictlyIncreases) {
  TempDir dir;
  // The saved consented time lies an hour ahead of the clock. Each Configure still moves it
  // forward by one: future+1, then future+2, so consent times never repeat or go back even when
  // the clock is behind.
  int64_t future = nowMillis() + 3600000;
  putFile(dir / "config.json", configJson(Config{false, "pc", "", future}));
  auto a = mustNew(dir.path());
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Configure(true, "pc").has_value());
  EXPECT_EQ(a->Snapshot().config.consented, future + 1);
  ASSERT_TRUE(a->Configure(false, "pc").has_value());
  EXPECT_EQ(a->Snapshot().config.consented, future + 2);
}

TEST(AgentConfigure, WriteFailureChangesNothing) {
  TempDir dir;
  auto a = mustNew(dir.path());
  ASSERT_TRUE(a);
  // A folder named config.json makes the save fail. The agent then keeps its old configuration and
  // stays "off", so memory never gets ahead of the disk.
  fs::create_directory(dir / "config.json");  // the rename onto it fails
  Status before = a->Snapshot();
  auto r = a->Configure(true, "pc");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("config.json"));
  Status after = a->Snapshot();
  EXPECT_EQ(after.config, before.config);
  EXPECT_EQ(after.state, "off");
}

// A folder flush that fails after the rename leaves the new configuration on
// disk, and the next start loads it: the agent takes it as well, with all
// that goes with it, and still reports the error.
TEST(AgentConfigure, FailedFolderFlushKeepsMemoryWithTheDisk) {
  TempDir dir;
  auto a = mustNew(dir.path());
  ASSERT_TRUE(a);
  struct {
    const char* step;
    bool enabled;
    std::string name;
    std::string state;
  } cases[] = {
      {"switch on", true, "pc", "connecting"},
      {"rename", true, "lab pc", "connecting"},
      {"switch off", false, "lab pc", "off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Config before = a->Snapshot().config;
    Context session;
    internals(*a).cancel = session;
    common::Result<> r;
    // WithFolderFlushFailing makes the flush of the state folder fail after config.json has
    // already been renamed into place.
    configfile::testing::WithFolderFlushFailing(dir.path(), [&] { r = a->Configure(c.enabled, c.name); });
    internals(*a).cancel.reset();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "flush " + dir.path() + ": Permission denied");
    Status s = a->Snapshot();
    EXPECT_EQ(s.config.enabled, c.enabled);
    EXPECT_EQ(s.config.name, c.name);
    // A fresh session appears exactly when enabled flips. The rename step keeps the session even
    // though its save also reported an error.
    EXPECT_EQ(s.config.session != before.session, c.enabled != before.enabled);
    EXPECT_EQ(s.state, c.state);
    // Even with the error, the running session is cancelled, because the new configuration is
    // already the one on disk.
    EXPECT_TRUE(session.Done());
    EXPECT_EQ(slurp(dir / "config.json"), configJson(s.config));
  }
  Config last = a->Snapshot().config;
  a.reset();
  auto again = mustNew(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Snapshot().config, last);
}

TEST(AgentSetPlugin, UnknownPluginStopsTheSessionButKeepsTheConsent) {
  TempDir dir;
  auto a = mustNew(dir.path());
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Configure(true, "pc").has_value());
  Config before = a->Snapshot().config;
  Context session;
  internals(*a).cancel = session;
  // An unknown plugin is refused, yet the session context is cancelled all the same, while the
  // consent in memory and in config.json stays as it was.
  auto r = a->SetPlugin("absent", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "plugin not installed");
  EXPECT_TRUE(session.Done());
  EXPECT_EQ(a->Snapshot().config, before);
  EXPECT_EQ(slurp(dir / "config.json"), configJson(before));
  internals(*a).cancel.reset();
}

// ---- status ----

TEST(AgentStatus, KeepsTheNewestHundredEvents) {
  TempDir dir;
  auto a = mustNew(dir.path());
  ASSERT_TRUE(a);
  // A set operation shows that record clears the current operation as it logs the reply.
  internals(*a).operation = "plugin.call";
  // 101 records against a limit of 100: the first, id 0, is dropped, so the oldest kept event is
  // id 1 and the newest is id 100.
  for (int i = 0; i < 101; ++i) {
    wire::Command c;
    c.id = fmt::format("{:032x}", i);
    c.op = i % 2 ? "plugin.call" : "plugin.list";
    wire::Reply r;
    // Even indices succeed with no code and odd ones fail with plugin_timeout, so id 1 at the
    // front must be a failed plugin.call.
    r.ok = i % 2 == 0;
    r.code = i % 2 ? "plugin_timeout" : "";
    internals(*a).record(c, r);
  }
  Status s = a->Snapshot();
  EXPECT_TRUE(s.operation.empty());
  ASSERT_EQ(s.events.size(), 100u);
  EXPECT_EQ(s.events.front().id, fmt::format("{:032x}", 1));
  EXPECT_EQ(s.events.back().id, fmt::format("{:032x}", 100));
  EXPECT_EQ(s.events.front().op, "plugin.call");
  EXPECT_EQ(s.events.front().code, "plugin_timeout");
  EXPECT_FALSE(s.events.front().ok);
  EXPECT_LE(s.events.front().at, s.events.back().at);

  common::JsonWriter w;
  // An event with empty id and empty code writes neither key. Only at, op and ok remain.
  WriteEvent(w, Event{12, "", "plugin.list", "", true});
  EXPECT_EQ(w.str(), R"({"at":12,"op":"plugin.list","ok":true})");
}

// ---- execute ----

TEST(AgentExecute, RefusesJobsOfAnotherIdentityOrConsent) {
  TempDir dir;
  auto a = mustNew(dir.path());
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Configure(true, "pc").has_value());
  Config cfg = a->Snapshot().config;
  struct Case {
    std::string name;
    std::function<void(wire::Job&)> spoil;
  } cases[] = {
      {"other peer", [](wire::Job& j) { j.peer = "12D3KooWother"; }},
      {"other session", [](wire::Job& j) { j.session = wire::NewID(); }},
      {"session in capitals", [](wire::Job& j) {
         // The session is compared byte for byte, so the same hex digits in capitals count as
         // another consent.
         for (auto& ch : j.session) ch = static_cast<char>(std::toupper(ch));
       }},
      {"command id differs", [](wire::Job& j) { j.command.id = wire::NewID(); }},
      {"expired", [](wire::Job& j) { j.expires = nowMillis() - 1; }},
      {"no expiry", [](wire::Job& j) { j.expires = 0; }},
      {"expires INT64_MIN", [](wire::Job& j) { j.expires = INT64_MIN; }},
      {"empty actor", [](wire::Job& j) { j.actor.clear(); }},
  };
  for (const auto& c : cases) {
    wire::Job job = jobFor(*a, cfg, "plugin.list");
    c.spoil(job);
    auto r = internals(*a).execute(Context(), cfg, job);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), "job identity or consent mismatch") << c.name;
    // A refused job leaves no journal entry and no event, so nothing about it survives a restart.
    EXPECT_FALSE(fs::exists(journalFile(dir, job.id))) << c.name;
  }
  EXPECT_TRUE(a->Snapshot().events.empty());
}

TEST(AgentExecute, ValidationRefusalIsPassedOnUnjournaled) {
  TempDir dir;
  auto a = mustNew(dir.path());
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Configure(true, "pc").has_value());
  Config cfg = a->Snapshot().config;

  // An unknown op and malformed plugin data are refused before acceptance. The journal folder is
  // never even created for them.
  wire::Job unknown = jobFor(*a, cfg, "teleport");
  auto r = internals(*a).execute(Context(), cfg, unknown);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unsupported test operation");

  wire::Job badData = jobFor(*a, cfg, "plugin.call");
  badData.command.plugin = wire::PluginCommand{"echo", "say", "{not json"};
  r = internals(*a).execute(Context(), cfg, badData);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "bounded plugin id, operation and JSON data required");

  EXPECT_FALSE(fs::exists(dir / "journal"));
  EXPECT_TRUE(a->Snapshot().events.empty());
}

TEST(AgentExecute, RunsOnceAndJournalsTheReplyUnderTheJobId) {
  TempDir dir;
  auto a = mustNew(dir.path());
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Configure(true, "pc").has_value());
  Config cfg = a->Snapshot().config;

  wire::Job list = jobFor(*a, cfg, "plugin.list");
  auto r = internals(*a).execute(Context(), cfg, list);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->reply);
  // No plugins are installed, so plugin.list answers ok with an empty array under the job's id.
  EXPECT_EQ(wire::Encode(*r->reply), R"({"id":")" + list.id + R"(","ok":true,"data":[]})");
  // The journal entry holds the job together with its reply, exactly as EncodeJournal writes them.
  EXPECT_EQ(slurp(journalFile(dir, list.id)), EncodeJournal(*r));
  EXPECT_EQ(modeOf(journalFile(dir, list.id)), 0600u);
  EXPECT_EQ(modeOf(dir / "journal"), 0700u);

  // Because the entry for this id exists, a second delivery is refused instead of being run again.
  // This is what makes execution at-most-once.
  auto again = internals(*a).execute(Context(), cfg, list);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "accepted command will not execute twice");

  // A call that no plugin offers still ends as a journaled reply.
  wire::Job call = jobFor(*a, cfg, "plugin.call");
  call.command.plugin = wire::PluginCommand{"echo", "say", R"({"a":1})"};
  r = internals(*a).execute(Context(), cfg, call);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->reply);
  EXPECT_EQ(r->reply->id, call.id);
  EXPECT_FALSE(r->reply->ok);
  EXPECT_EQ(r->reply->code, "plugin_disabled");
  EXPECT_EQ(slurp(journalFile(dir, call.id)), EncodeJournal(*r));

  Status s = a->Snapshot();
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[0].op, "plugin.list");
  EXPECT_EQ(s.events[0].id, list.id);
  EXPECT_TRUE(s.events[0].ok);
  EXPECT_EQ(s.events[1].op, "plugin.call");
  EXPECT_EQ(s.events[1].code, "plugin_disabled");
  EXPECT_TRUE(s.operation.empty());
}

// The plugin call runs under a token that ends at the job's expiry; an expiry
// beyond what any clock holds leaves it without an end of its own. The host
// answers a call under an ended token with "canceled" before it looks for a
// plugin, so "plugin_disabled" shows that the token was live.
TEST(AgentExecute, PluginCallRunsUntilTheJobExpires) {
  TempDir dir;
  auto a = mustNew(dir.path());
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Configure(true, "pc").has_value());
  Config cfg = a->Snapshot().config;
  struct {
    const char* name;
    int64_t expires;
  } cases[] = {
      {"ten minutes ahead", nowMillis() + 600000},
      {"a thousand years ahead", nowMillis() + 1000LL * 365 * 86400000},
      {"INT64_MAX", INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Job job = jobFor(*a, cfg, "plugin.call");
    job.command.plugin = wire::PluginCommand{"echo", "say", "{}"};
    job.expires = c.expires;
    auto r = internals(*a).execute(Context(), cfg, job);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->reply);
    EXPECT_EQ(r->reply->code, "plugin_disabled") << r->reply->error;
    EXPECT_EQ(slurp(journalFile(dir, job.id)), EncodeJournal(*r));
  }
}

// At most once needs the acceptance on disk for sure. An accepted entry
// whose folder flush failed is in its file, but a crash could still take it
// away: nothing runs, and the next session reports the entry as uncertain.
TEST(AgentExecute, AcceptanceNotSurelyOnDiskRunsNothing) {
  TempDir dir;
  auto a = mustNew(dir.path());
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Configure(true, "pc").has_value());
  Config cfg = a->Snapshot().config;
  // The journal folder has to exist beforehand, so that the flush-failure helper has a folder to
  // act on.
  ASSERT_TRUE(common::MakeFolders(dir / "journal", 0700).has_value());

  wire::Job job = jobFor(*a, cfg, "plugin.list");
  common::Result<Journal> r;
  configfile::testing::WithFolderFlushFailing(dir / "journal",
                                              [&] { r = internals(*a).execute(Context(), cfg, job); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "flush " + dir / "journal" + ": Permission denied");
  EXPECT_TRUE(a->Snapshot().events.empty()) << "the job ran";
  // The accepted entry reached its file without a reply, which is what the next session must treat
  // as uncertain.
  EXPECT_EQ(slurp(journalFile(dir, job.id)), EncodeJournal(Journal{job, std::nullopt}));

  // pending fills in the uncertain reply for an entry that has none, in place of running it.
  auto p = internals(*a).pending(cfg.session);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_TRUE(*p && (*p)->reply);
  EXPECT_EQ((*p)->reply->code, "uncertain");
  EXPECT_EQ((*p)->reply->error, kUncertainError);
}

// ---- journal ----

Journal entry(const Config& cfg, std::string id, std::optional<wire::Reply> reply, int64_t created = nowMillis()) {
  Journal j;
  j.job.id = std::move(id);
  j.job.peer = "12D3KooWpeer";
  j.job.session = cfg.session;
  j.job.actor = "operator";
  j.job.command.id = j.job.id;
  j.job.command.op = "plugin.list";
  j.job.created = created;
  // The expiry is one minute ahead. The peer is a fixed string, not the agent's, and pending still
  // reports such entries: the shown cases drop entries only for another session or for age.
  j.job.expires = nowMillis() + 60000;
  j.reply = std::move(reply);
  return j;
}

wire::Reply okReply(std::string id) {
  wire::Reply r;
  r.id = std::move(id);
  r.ok = true;
  return r;
}

TEST(AgentJournal, PendingReportsInByteOrderAndMarksUnansweredAsUncertain) {
  TempDir dir;
  auto a = mustNew(dir.path());
  ASSERT_TRUE(a);
  auto& in = internals(*a);
  Config cfg{true, "pc", kSession, 1};

  // A missing journal folder means nothing is pending. It is not an error.
  auto none = in.pending(cfg.session);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(*none) << "no journal folder";

  // These ids differ only in the first byte, and pending reports in byte order: '9' (0x39) before
  // 'B' (0x42) before 'b' (0x62).
  std::string lower = "b0000000000000000000000000000000";
  std::string upper = "B0000000000000000000000000000000";
  std::string digit = "90000000000000000000000000000000";
  ASSERT_TRUE(in.saveJournal(entry(cfg, lower, okReply(lower))).has_value());
  ASSERT_TRUE(in.saveJournal(entry(cfg, upper, okReply(upper))).has_value());
  ASSERT_TRUE(in.saveJournal(entry(cfg, digit, std::nullopt)).has_value());
  // A file without the .json entry form is ignored and left on disk.
  putFile(dir / "journal/notes.txt", "not a journal entry");

  std::vector<std::string> order;
  // The loop takes at most four turns for three entries. The break on an empty result ends it
  // after the third.
  for (int i = 0; i < 4; ++i) {
    auto p = in.pending(cfg.session);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    if (!*p) break;
    order.push_back((*p)->job.id);
    // Reporting the same entry again gives the same record until it is deleted.
    auto same = in.pending(cfg.session);
    ASSERT_TRUE(same.has_value() && *same);
    EXPECT_EQ(EncodeJournal(**same), EncodeJournal(**p));
    if ((*p)->job.id == digit) {
      ASSERT_TRUE((*p)->reply);
      EXPECT_EQ(wire::Encode(*(*p)->reply),
                R"({"id":")" + digit + R"(","ok":false,"code":"uncertain","error":")" + kUncertainError + "\"}");
      EXPECT_EQ(slurp(journalFile(dir, digit)), EncodeJournal(**p)) << "the uncertain reply is saved";
    }
    // pending does not remove an entry it reports. Deleting the file is what lets the next call
    // move on to the following entry.
    fs::remove(journalFile(dir, (*p)->job.id));
  }
  EXPECT_EQ(order, (std::vector<std::string>{digit, upper, lower}));
  EXPECT_TRUE(fs::exists(dir / "journal/notes.txt"));
}

TEST(AgentJournal, DropsEntriesOfEndedConsentOrOlderThanSixHours) {
  TempDir dir;
  auto a = mustNew(dir.path());
  ASSERT_TRUE(a);
  auto& in = internals(*a);
  Config cfg{true, "pc", kSession, 1};
  Config other{true, "pc", wire::NewID(), 1};
  // Six hours in milliseconds is 6 × 3600 × 1000 = 21600000, the same as kJournalMaxAgeMillis.
  int64_t sixHours = 21600000;

  // Created at the ends of the range: INT64_MIN lies more than six hours in
  // the past, INT64_MAX in the future, which is not old.
  struct {
    std::string id;
    Journal entry;
    bool kept;
  } cases[] = {
      {"00000000000000000000000000000000", entry(cfg, "00000000000000000000000000000000", std::nullopt, INT64_MIN),
       false},
      {"10000000000000000000000000000000", entry(other, "10000000000000000000000000000000", okReply("10000000000000000000000000000000")),
       false},
      {"20000000000000000000000000000000",
       entry(cfg, "20000000000000000000000000000000", std::nullopt, nowMillis() - sixHours - 60000), false},
      {"30000000000000000000000000000000",
       entry(cfg, "30000000000000000000000000000000", std::nullopt, nowMillis() - sixHours + 600000), true},
      {"40000000000000000000000000000000", entry(cfg, "40000000000000000000000000000000", std::nullopt, INT64_MAX),
       true},
  };
  // The cases cover the two ends of the int64 range, another session, and times just over and just
  // under six hours old. The entry created at INT64_MIN must come out as old instead of
  // overflowing into the future.
  for (const auto& c : cases) ASSERT_TRUE(in.saveJournal(c.entry).has_value()) << c.id;

  auto p = in.pending(cfg.session);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_TRUE(*p);
  EXPECT_EQ((*p)->job.id, "30000000000000000000000000000000");
  // Dropped entries are deleted from disk. Kept ones remain even though pending reports only one
  // of them.
  for (const auto& c : cases) EXPECT_EQ(fs::exists(journalFile(dir, c.id)), c.kept) << c.id;
}

TEST(AgentJournal, RefusesDamagedEntriesAndKeepsThem) {
  Config cfg{true, "pc", kSession, 1};
  std::string id = "40000000000000000000000000000000";
  std::string good = EncodeJournal(entry(cfg, id, okReply(id)));
  struct Case {
    std::string name;
    std::string content;
    bool ok;
  } cases[] = {
      {"exactly 4 MiB", good + std::string(4194304 - good.size(), ' '), true},
      {"one byte over 4 MiB", good + std::string(4194305 - good.size(), ' '), false},
      {"not JSON", "{\"job\":", false},
      {"two values", good + good, false},
      {"null", "null", false},
      {"job id too short", EncodeJournal(entry(cfg, "4000", okReply("4000"))), false},
      {"job id not hex", EncodeJournal(entry(cfg, std::string(32, 'z'), std::nullopt)), false},
      {"job of wrong type", R"({"job":[]})", false},
      {"reply of wrong type", R"({"job":{"id":")" + id + R"("},"reply":"yes"})", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto a = mustNew(dir.path());
    ASSERT_TRUE(a);
    std::string path = journalFile(dir, id);
    putFile(path, c.content);
    auto p = internals(*a).pending(cfg.session);
    if (c.ok) {
      ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().message();
      ASSERT_TRUE(*p) << c.name;
      EXPECT_EQ((*p)->job.id, id);
      continue;
    }
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().message(), "invalid journal; refusing execution") << c.name;
    // A damaged entry is left in place for inspection, and it blocks execution rather than being
    // skipped.
    EXPECT_EQ(slurp(path), c.content) << c.name;
  }
}

TEST(AgentJournal, UnreadableEntryIsAnError) {
  TempDir dir;
  auto a = mustNew(dir.path());
  ASSERT_TRUE(a);
  // A folder with an entry's name cannot be read as a file, and the error names the entry.
  fs::create_directories(dir / "journal/50000000000000000000000000000000.json");
  auto p = internals(*a).pending(kSession);
  ASSERT_FALSE(p.has_value());
  EXPECT_THAT(p.error().message(), HasSubstr("50000000000000000000000000000000.json"));
}

// ---- the loop's waits ----

// Records every wait; ends the loop after `limit` of them.
struct WaitLog {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::string> states;
  Context stop;
  size_t limit = 0;
  Agent* agent = nullptr;

  Options options() {
    Options o;
    // Each wait records its duration and the agent's state at that moment, and no real time
    // passes.
    o.onWait = [this](const Context&, std::chrono::milliseconds d) {
      std::string state = agent->Snapshot().state;
      std::lock_guard g(mu);
      waits.push_back(d);
      states.push_back(state);
      // After limit waits the stop is cancelled. The loop then finishes its current step, which
      // can still add one more wait.
      if (waits.size() >= limit) stop.Cancel();
    };
    return o;
  }
};

TEST(AgentLoop, BacksOffOneTwoFourEightSixteenThenSixteen) {
  TempDir dir;
  WaitLog log;
  // Eight backoff waits are allowed. The eighth cancels the stop, and the pause after the session
  // makes a ninth.
  log.limit = 8;
  auto a = mustNew(dir.path(), log.options());
  ASSERT_TRUE(a);
  log.agent = a.get();
  ASSERT_TRUE(a->Configure(true, "pc").has_value());
  a->Run(log.stop);

  using ms = std::chrono::milliseconds;
  // The last wait is the pause after the session, which the stop ended.
  EXPECT_EQ(log.waits, (std::vector<ms>{ms(1000), ms(2000), ms(4000), ms(8000), ms(16000), ms(16000), ms(16000),
                                        ms(16000), ms(3000)}));
  for (const auto& s : log.states) EXPECT_EQ(s, "reconnecting");
  Status s = a->Snapshot();
  EXPECT_EQ(s.state, "reconnecting");
  EXPECT_THAT(s.error, HasSubstr("127.0.0.1"));
}

TEST(AgentLoop, WaitsOneSecondWhileOff) {
  TempDir dir;
  WaitLog log;
  log.limit = 3;
  auto a = mustNew(dir.path(), log.options());
  ASSERT_TRUE(a);
  log.agent = a.get();
  // A leftover failure state and error are set before the loop starts. The loop's "off" state
  // clears the error.
  internals(*a).setState("storage_error", common::Error("left over"));
  a->Run(log.stop);
  using ms = std::chrono::milliseconds;
  // While consent is off, the loop rechecks every 1000 ms (kOffRecheck).
  EXPECT_EQ(log.waits, (std::vector<ms>{ms(1000), ms(1000), ms(1000)}));
  EXPECT_EQ(log.states, (std::vector<std::string>{"off", "off", "off"}));
  EXPECT_TRUE(a->Snapshot().error.empty());
}

TEST(AgentLoop, WakeUpEndsThePauseAndIsKeptUntilThen) {
  TempDir dir;
  auto a = mustNew(dir.path());
  ASSERT_TRUE(a);
  // The Signal is used directly, with its own onWait, instead of through the loop.
  Signal& changed = internals(*a).changed;
  // Records whether the wait had already ended when it began, and when a
  // wake-up is sent during it, whether that ended it.
  std::vector<bool> atStart, afterWake;
  bool wakeDuring = false;
  Options o;
  o.onWait = [&](const Context& ctx, std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::hours(1));
    atStart.push_back(ctx.Done());
    if (wakeDuring) {
      changed.Notify();
      afterWake.push_back(ctx.Done());
    }
  };
  // An hour-long wait can only end early through a wake-up or an ended context. Here onWait
  // returns at once, so ctx.Done() shows which of the two ended it.
  auto wait = [&](const Context& ctx) { changed.Wait(ctx, std::chrono::hours(1), o); };
  Context ended;
  ended.Cancel();

  // Two wake-ups before any wait collapse into one pending wake-up, because the signal holds at
  // most one.
  changed.Notify();
  changed.Notify();
  wait(Context());  // ended at once by the pending wake-up
  wait(Context());  // the two coalesced into one
  wakeDuring = true;
  // A Notify during the wait ends that wait's context at once and is consumed by it, so the next
  // wait starts live.
  wait(Context());
  wakeDuring = false;
  wait(Context());  // the wake-up that ended the last wait is used up
  // A context that has already ended ends the wait from its start, with no wake-up pending.
  wait(ended);
  EXPECT_EQ(atStart, (std::vector<bool>{true, false, false, false, true}));
  EXPECT_EQ(afterWake, (std::vector<bool>{true}));
}

}  // namespace
}  // namespace vexaro::agent
