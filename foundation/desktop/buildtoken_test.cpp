#include "foundation/desktop/buildtoken.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace vexaro::desktop {
namespace {

namespace fs = std::filesystem;

// A program and its window module, linked in one build.
const std::string kProgram = VEXARO_INSTALL_PROBE;
const std::string kModule = fs::path(kProgram).parent_path().string() + "/" + VEXARO_WINDOW_MODULE;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string tokenOrError(const std::string& path) {
  auto t = BuildTokenOf(path);
  return t ? *t : "!" + t.error().message();
}

TEST(BuildToken, ReadFromTheFile) {
  char tmpl[] = "/tmp/vexaro-token-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;

  const std::string token = tokenOrError(kModule);
  ASSERT_EQ(token.size(), 32u) << token;
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;

  // The module with the first byte of its token changed, as another build's.
  std::string other = readFile(kModule);
  const std::string note("\x07\0\0\0\x10\0\0\0\x01\0\0\0Vexaro\0\0", 20);  // sizes, type, owner
  size_t at = other.find(note);
  ASSERT_NE(at, std::string::npos);
  const bool ab = token.starts_with("ab");
  other[at + note.size()] = static_cast<char>(ab ? 0xcd : 0xab);
  const std::string otherToken = (ab ? "cd" : "ab") + token.substr(2);

  const std::string elf = readFile(kModule).substr(0, 64);  // a header whose program headers are missing
  struct {
    std::string name;
    std::string content;  // none written when empty
    std::string want;     // "@" the file
  } cases[] = {
      {"missing", "", "!open @: No such file or directory"},
      {"text", "not a program\n", "!@: not an ELF file"},
      {"empty", "\n", "!@: not an ELF file"},
      {"cut", elf, "!@: not an ELF file"},
      {"other", other, otherToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    if (!c.content.empty()) std::ofstream(path, std::ios::binary) << c.content;
    std::string want = c.want;
    for (size_t p; (p = want.find('@')) != std::string::npos;) want.replace(p, 1, path);
    EXPECT_EQ(tokenOrError(path), want);
  }

  // The program carries the module's token; a program of ours without one
  // (this test) has none, and so no module belongs to it.
  EXPECT_EQ(tokenOrError(kProgram), token);
  EXPECT_EQ(tokenOrError("/proc/self/exe"), "");
  auto own = OwnBuildToken();
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, "");
  auto checked = CheckWindowModule(kModule);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), kModule + ": window module does not belong to this program");
  EXPECT_TRUE(checked.error().Is(ForeignWindowModule()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vexaro::desktop
