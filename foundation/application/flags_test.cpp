/*
 * Tests the flag parser through ParseFlags with the "base" role and through a hand-built FlagSet.
 * Success cases state only their changes from the defaults and expect no output. Failure cases
 * expect the exact message followed by the full usage text. Help requests expect the usage alone
 * and the ErrHelp sentinel. kUsage spells out the expected usage, with the three URL defaults
 * spliced in.
 */
#include "foundation/application/flags.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vexaro::application {
namespace {

// The expected usage for role "base". Every flag name here has more than one letter, so each help
// text sits on its own indented line, and only the three URL flags show a default.
const std::string kUsage = std::string(
                               "Usage of vexaro-base:\n"
                               "  -state string\n"
                               "    \tisolated state directory\n"
                               "  -headless\n"
                               "    \tserve the local management UI without a window\n"
                               "  -background\n"
                               "    \tstart the base window hidden\n"
                               "  -install\n"
                               "    \tinstall for the current Windows user\n"
                               "  -uninstall\n"
                               "    \tremove startup and shortcut; keep local data\n"
                               "  -version\n"
                               "    \tprint version\n"
                               "  -native-smoke\n"
                               "    \tisolated native WebView2 startup check; requires --state\n"
                               "  -portal string\n"
                               "    \tHTTPS operator API (default \"") +
                           VEXARO_PORTAL_URL +
                           "\")\n"
                           "  -cloud string\n"
                           "    \tHTTPS agent queue (default \"" +
                           VEXARO_CLOUD_URL +
                           "\")\n"
                           "  -catalog string\n"
                           "    \tsigned plugin catalog URL (default \"" +
                           VEXARO_CATALOG_URL + "\")\n";

// Covers one and two dashes, "=" values that are empty or hold another '=', and a text flag taking
// a dash-led next argument. It also covers the last repetition winning and Go's boolean spellings.
// Parsing stops at a non-flag, at "--" and at a lone "-", so a later "-bogus" is never rejected.
TEST(ParseFlags, AcceptsGoSyntax) {
  struct {
    std::vector<std::string> args;
    // Applied to a Flags value that already holds the URL defaults, so an empty function means
    // nothing changed.
    std::function<void(Flags&)> want;  // changes from the defaults
  } cases[] = {
      {{}, [](Flags&) {}},
      {{"-state", "/s"}, [](Flags& f) { f.state = "/s"; }},
      {{"--state=/s"}, [](Flags& f) { f.state = "/s"; }},
      {{"-state="}, [](Flags&) {}},
      {{"--state", "-headless"}, [](Flags& f) { f.state = "-headless"; }},  // the next argument, as it is
      {{"-state=a=b"}, [](Flags& f) { f.state = "a=b"; }},
      {{"--headless", "-background"}, [](Flags& f) { f.headless = f.background = true; }},
      {{"-headless=true", "-headless=false"}, [](Flags&) {}},  // the last one counts
      {{"-headless=1", "-install=T", "-uninstall=TRUE", "-version=True", "-native-smoke=t"},
       [](Flags& f) { f.headless = f.install = f.uninstall = f.version = f.nativeSmoke = true; }},
      {{"-version", "-version=0"}, [](Flags&) {}},
      {{"-headless", "rest", "-bogus", "-state=/x"}, [](Flags& f) { f.headless = true; }},  // stops at a non-flag
      {{"-headless", "--", "-bogus"}, [](Flags& f) { f.headless = true; }},
      {{"-", "-bogus"}, [](Flags&) {}},
      {{"--cloud", "https://c.example", "-catalog=https://c.example/platform/catalog.json", "-portal", "p"},
       [](Flags& f) {
         f.portal = "p";
         f.cloud = "https://c.example";
         f.catalog = "https://c.example/platform/catalog.json";
       }},
  };
  for (auto& c : cases) {
    std::string joined;
    // The joined arguments serve only to label assertion failures.
    for (const auto& a : c.args) joined += a + " ";
    Flags want;
    want.portal = VEXARO_PORTAL_URL;
    want.cloud = VEXARO_CLOUD_URL;
    want.catalog = VEXARO_CATALOG_URL;
    c.want(want);
    std::string out;
    auto got = ParseFlags("base", c.args, out);
    ASSERT_TRUE(got.has_value()) << joined << ": " << got.error().message();
    // A successful parse writes nothing to output.
    EXPECT_EQ(out, "") << joined;
    EXPECT_EQ(got->state, want.state) << joined;
    EXPECT_EQ(got->headless, want.headless) << joined;
    EXPECT_EQ(got->background, want.background) << joined;
    EXPECT_EQ(got->install, want.install) << joined;
    EXPECT_EQ(got->uninstall, want.uninstall) << joined;
    EXPECT_EQ(got->version, want.version) << joined;
    EXPECT_EQ(got->nativeSmoke, want.nativeSmoke) << joined;
    EXPECT_EQ(got->portal, want.portal) << joined;
    EXPECT_EQ(got->cloud, want.cloud) << joined;
    EXPECT_EQ(got->catalog, want.catalog) << joined;
  }
}

// Each case checks that the message is also the error text and not the help sentinel, and that
// output is the message, a line feed and the full usage. The quoting case shows goQuote escaping a
// quote, a backslash, a tab and byte 0x01, keeping é, and printing the invalid byte 0xff as \xff.
// "-Headless" shows that names are case-sensitive.
TEST(ParseFlags, FailuresWriteTheMessageAndTheUsage) {
  struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--bogus=1", "-headless"}, "flag provided but not defined: -bogus"},
      {{"-Headless"}, "flag provided but not defined: -Headless"},
      {{"-headless", "-state"}, "flag needs an argument: -state"},
      {{"--catalog"}, "flag needs an argument: -catalog"},
      {{"-headless=x"}, "invalid boolean value \"x\" for -headless: parse error"},
      {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
      {{"-background=yes"}, "invalid boolean value \"yes\" for -background: parse error"},
      {{"-headless=a\"b\\c\td\xc3\xa9\x01\xff"},
       "invalid boolean value \"a\\\"b\\\\c\\td\xc3\xa9\\x01\\xff\" for -headless: parse error"},
      {{"---state"}, "bad flag syntax: ---state"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    std::string out;
    auto got = ParseFlags("base", c.args, out);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_FALSE(got.error().Is(ErrHelp()));
    EXPECT_EQ(out, c.message + "\n" + kUsage);
  }
}

TEST(ParseFlags, HelpWritesOnlyTheUsage) {
  // "-help=false" still asks for help because help is not a defined flag, and "-h" after a valid
  // switch is recognised too.
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"--help"}, {"-help=false"}, {"-headless", "-h"}}) {
    std::string out;
    auto got = ParseFlags("base", args, out);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrHelp()));
    EXPECT_EQ(got.error().message(), "flag: help requested");
    EXPECT_EQ(out, kUsage);
  }
}

// A one-letter switch keeps its help on the same line, and a multi-line help is indented on each
// line. A true switch shows "(default true)", a false one shows nothing, and a text default is
// shown in goQuote form. Definition alone already sets the targets to their defaults.
TEST(FlagSet, UsageFollowsGoLayout) {
  std::string out;
  std::string text;
  bool v = false, w = true;
  FlagSet set("vexaro-other", out);
  set.Bool("v", &v, false, "one letter");
  set.Bool("wide", &w, true, "two\nlines");
  set.String("s", &text, "a \"b\"", "text");
  EXPECT_TRUE(w);
  EXPECT_EQ(text, "a \"b\"");
  EXPECT_EQ(set.Usage(),
            "Usage of vexaro-other:\n"
            "  -v\tone letter\n"
            "  -wide\n    \ttwo\n    \tlines (default true)\n"
            "  -s string\n    \ttext (default \"a \\\"b\\\"\")\n");
}

}  // namespace
}  // namespace vexaro::application
