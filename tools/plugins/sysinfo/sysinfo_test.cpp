/*
 * Checks the sysinfo parsers against fixed texts: a table of os-release variants for OsName, and
 * typical and malformed contents for the three /proc parsers.
 */
#include "tools/plugins/sysinfo/sysinfo.h"

#include <gtest/gtest.h>

namespace vexaro::sysinfo {
namespace {

TEST(SysinfoOsName, ReadsOsReleaseAsAShellWould) {
  struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"Debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME without PRETTY_NAME", "NAME=Alpine\nID=alpine\n", "Alpine"},
      {"empty PRETTY_NAME", "PRETTY_NAME=\"\"\nNAME=Arch\n", "Arch"},
      {"single quotes", "PRETTY_NAME='It''s \"it\"'\n", "Its \"it\""},
      {"escapes in double quotes", R"(PRETTY_NAME="a \"b\" \$c \\ d\n")", "a \"b\" $c \\ d\\n"},
      {"bare with escapes", R"(PRETTY_NAME=Plain\ OS)", "Plain OS"},
      {"comment and blank lines", "# PRETTY_NAME=no\n\nPRETTY_NAME=yes\n", "yes"},
      {"CR LF", "PRETTY_NAME=\"Win Linux\"\r\n", "Win Linux"},
      {"last of repeated", "PRETTY_NAME=one\nPRETTY_NAME=two\n", "two"},
      {"neither", "ID=x\nVERSION=1\n", ""},
      {"empty file", "", ""},
  };
  // Each expectation is labelled with its case name, so a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(OsName(c.text), c.want) << c.name;
}

TEST(SysinfoProc, ParsesTheKernelsFiles) {
  auto m = ParseMeminfo("MemTotal:       24683548 kB\nMemFree:        17123232 kB\nMemAvailable:   20723716 kB\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total, int64_t(24683548) * 1024);
  EXPECT_EQ(m->available, int64_t(20723716) * 1024);
  // Each bad input lacks one of the two lines or has a non-numeric value, and each must give
  // nullopt rather than a half-filled Memory.
  for (const char* bad : {"", "MemTotal: 1 kB\n", "MemAvailable: 1 kB\n", "MemTotal: x kB\nMemAvailable: 1 kB\n"})
    EXPECT_FALSE(ParseMeminfo(bad)) << bad;

  auto load = ParseLoad("8.41 8.08 6.06 9/159 24691\n");
  ASSERT_TRUE(load);
  EXPECT_EQ(*load, (std::array<double, 3>{8.41, 8.08, 6.06}));
  // Two values, or tokens that are not numbers, are too few for the three averages.
  for (const char* bad : {"", "1.0 2.0\n", "a b c"}) EXPECT_FALSE(ParseLoad(bad)) << bad;

  EXPECT_EQ(ParseUptime("5104.93 1688.16\n"), 5104);
  EXPECT_EQ(ParseUptime("0.99 0.1"), 0);
  // "-1.0 2" parses as a number, but it is refused because it is negative.
  for (const char* bad : {"", "up", "-1.0 2"}) EXPECT_FALSE(ParseUptime(bad)) << bad;
}

}  // namespace
}  // namespace vexaro::sysinfo
