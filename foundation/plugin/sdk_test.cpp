/*
 * Pins the manifest rules. It covers the id pattern at its edges, each Validate check and the
 * order in which the checks report, exact-byte matching in Allows, and encoding and decoding round
 * trips, including which JSON inputs decoding rejects. Each Validate case starts from a fresh
 * good() and applies one change, so a failure points at that change alone.
 */
#include "foundation/plugin/sdk.h"

#include <gtest/gtest.h>

#include <functional>

namespace vexaro::plugin {
namespace {

// Builds a manifest that passes Validate. Every case mutates its own copy of it.
Manifest good() {
  Manifest m;
  m.Protocol = 1;
  m.ID = "echo";
  m.Name = "Echo";
  m.Version = "1.0.0";
  m.Executable = "plugin.exe";
  m.Operations = {"echo"};
  m.Permissions = {"system.read"};
  return m;
}

// 48 bytes is the length limit and 49 is one over. "echo\n" shows that the whole text must match,
// not just a prefix.
TEST(PluginID, Pattern) {
  struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"a", true},
      {"echo-2", true},
      {std::string(48, 'x'), true},
      {"a0-", true},
      {std::string(49, 'x'), false},
      {"-echo", false},
      {"Echo", false},
      {"echo_2", false},
      {"", false},
      {"echo\n", false},
      {"2echo", false},
      {"ech o", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidID(c.id), c.valid) << c.id;
}

// Each case expects either acceptance (an empty want) or one exact message. The last two cases
// carry two faults each, and they fix the order of the checks because only the earlier check's
// message may appear.
TEST(ManifestValidate, RulesInOrder) {
  const std::string shape = "invalid plugin manifest or unsupported protocol";
  const std::string op = "invalid or duplicate operation";
  auto ops = [](size_t n) {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i) v.push_back("op" + std::to_string(i));
    return v;
  };
  // Twenty-two copies give 66 bytes but only 22 characters, so this case tests that the operation
  // limit counts bytes.
  std::string threeByte = "\xE4\xB8\xAD";  // one character, three bytes
  std::string twentyTwo;
  for (int i = 0; i < 22; ++i) twentyTwo += threeByte;

  struct {
    const char* what;
    std::function<void(Manifest&)> change;
    std::string want;  // empty: accepted
  } cases[] = {
      {"good", [](Manifest&) {}, ""},
      {"protocol 2", [](Manifest& m) { m.Protocol = 2; }, shape},
      {"protocol 0", [](Manifest& m) { m.Protocol = 0; }, shape},
      {"bad id", [](Manifest& m) { m.ID = "Echo"; }, shape},
      {"empty name", [](Manifest& m) { m.Name = ""; }, shape},
      {"name of one space", [](Manifest& m) { m.Name = " "; }, ""},
      {"empty version", [](Manifest& m) { m.Version = ""; }, shape},
      {"PLUGIN.EXE", [](Manifest& m) { m.Executable = "PLUGIN.EXE"; }, shape},
      {"trailing space", [](Manifest& m) { m.Executable = "plugin.exe "; }, shape},
      {"no operations", [](Manifest& m) { m.Operations = {}; }, shape},
      {"64 operations", [&](Manifest& m) { m.Operations = ops(64); }, ""},
      {"65 operations", [&](Manifest& m) { m.Operations = ops(65); }, shape},
      {"operation of 64 bytes", [](Manifest& m) { m.Operations = {std::string(64, 'o')}; }, ""},
      {"operation of 65 bytes", [](Manifest& m) { m.Operations = {std::string(65, 'o')}; }, op},
      {"22 three-byte characters", [&](Manifest& m) { m.Operations = {twentyTwo}; }, op},
      {"empty operation", [](Manifest& m) { m.Operations = {"a", ""}; }, op},
      {"repeated operation", [](Manifest& m) { m.Operations = {"a", "b", "a"}; }, op},
      {"no permissions", [](Manifest& m) { m.Permissions = {}; }, shape},
      {"nine permissions", [](Manifest& m) { m.Permissions = std::vector<std::string>(9, "system.read"); }, shape},
      {"eight equal permissions",
       [](Manifest& m) { m.Permissions = std::vector<std::string>(8, "desktop.input"); }, ""},
      {"all four permissions",
       [](Manifest& m) {
         // Every known permission appears here exactly once, so none is rejected as unknown.
         m.Permissions = {"system.read", "process.execute", "desktop.capture", "desktop.input"};
       },
       ""},
      {"unknown permission", [](Manifest& m) { m.Permissions = {"system.read", "net.access"}; },
       "unknown permission net.access"},
      {"repeated operation before unknown permission",
       [](Manifest& m) {
         // A duplicate operation sits alongside an unknown permission, and the operation check
         // runs first, so its message wins.
         m.Operations = {"a", "a"};
         m.Permissions = {"net.access"};
       },
       op},
      {"shape before operations",
       [](Manifest& m) {
         // Protocol 3 fails the shape check, which runs before the duplicate scan could report the
         // repeated operation.
         m.Protocol = 3;
         m.Operations = {"a", "a"};
       },
       shape},
  };
  for (const auto& c : cases) {
    // Uses a fresh copy per case so that no change leaks into the next case.
    Manifest m = good();
    c.change(m);
    auto r = m.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
    } else {
      // ASSERT ends the test on an unexpected success, so r.error() is never read on a value.
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().message(), c.want) << c.what;
    }
  }
}

// Allows does no trimming or case folding, so any difference in case or a trailing space fails,
// and an empty name matches nothing here.
TEST(ManifestAllows, ExactBytes) {
  Manifest m = good();
  m.Operations = {"shell.run", "echo"};
  EXPECT_TRUE(m.Allows("shell.run"));
  EXPECT_TRUE(m.Allows("echo"));
  EXPECT_FALSE(m.Allows("Shell.Run"));
  EXPECT_FALSE(m.Allows("shell.run "));
  EXPECT_FALSE(m.Allows(""));
}

TEST(ManifestJSON, AllMembersInOrder) {
  EXPECT_EQ(EncodeManifest(Manifest{}),
            R"({"protocol":0,"id":"","name":"","version":"","executable":"","description":"",)"
            R"("operations":[],"permissions":[]})");
  Manifest m = good();
  m.Description = "<b>&";
  m.Operations = {"a", "b"};
  std::string json = EncodeManifest(m);
  EXPECT_EQ(json, R"({"protocol":1,"id":"echo","name":"Echo","version":"1.0.0","executable":"plugin.exe",)"
                  R"("description":"\u003cb\u003e\u0026","operations":["a","b"],"permissions":["system.read"]})");
  Manifest back;
  ASSERT_TRUE(DecodeManifest(json, back).has_value());
  EXPECT_EQ(EncodeManifest(back), json);
}

TEST(ManifestJSON, Reading) {
  Manifest m;
  // Member names match regardless of case ("ID" fills ID), unknown members are skipped, null is
  // accepted for a list, and whitespace around the value is allowed.
  ASSERT_TRUE(DecodeManifest(R"( {"ID":"x","extra":[1,2],"operations":null,"protocol":1} )", m).has_value());
  EXPECT_EQ(m.ID, "x");
  EXPECT_EQ(m.Protocol, 1);
  // Rejected inputs are a string where an integer is wanted, a string where a list is wanted, a
  // second value after the object, empty input and a top-level array.
  for (const char* bad : {R"({"protocol":"1"})", R"({"operations":"a"})", R"({"id":"a"} {})", "", "[1]"}) {
    Manifest x;
    EXPECT_FALSE(DecodeManifest(bad, x).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vexaro::plugin
