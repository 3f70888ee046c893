// The forms of "plugin.exe" this platform starts, and where the check applies.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>

#include "foundation/plugin/executable.h"
#include "foundation/plugin/testhelpers.h"

namespace vexaro::plugin {
namespace {

using namespace testing;

constexpr const char* kWindows = "Windows plugin executable required";
constexpr const char* kOtherMachine = "plugin executable is built for another machine";

// The test plugin's program with a change to its ELF header.
std::string patchedHeader(const std::function<void(Elf64_Ehdr&)>& change) {
  std::string exe = pluginProgram();
  Elf64_Ehdr eh;
  std::memcpy(&eh, exe.data(), sizeof eh);
  change(eh);
  std::memcpy(exe.data(), &eh, sizeof eh);
  return exe;
}

// The test plugin's program naming another interpreter of the same length.
std::string withInterpreter(const std::string& from, const std::string& to) {
  std::string exe = pluginProgram();
  auto at = exe.find(from + '\0');
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) exe.replace(at, from.size(), to);
  return exe;
}

// A static executable: a header and no program header naming an interpreter.
std::string staticELF() {
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = EM_X86_64;
  eh.e_phoff = sizeof eh;
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = 1;
  Elf64_Phdr load{};
  load.p_type = PT_LOAD;
  std::string out(reinterpret_cast<const char*>(&eh), sizeof eh);
  out.append(reinterpret_cast<const char*>(&load), sizeof load);
  return out;
}

constexpr const char* kInterpreter = "/lib64/ld-linux-x86-64.so.2";

TEST(CheckExecutable, Forms) {
  struct {
    const char* what;
    std::string exe;
    std::string want;  // empty: accepted
  } cases[] = {
      {"MZ form", "MZ=1\nexec true\n", ""},
      {"just MZ", "MZ", ""},
      {"dynamic x86-64 ELF", pluginProgram(), ""},
      {"static x86-64 ELF", staticELF(), ""},
      {"position-independent", patchedHeader([](Elf64_Ehdr& e) { e.e_type = ET_DYN; }), ""},
      {"empty", "", kWindows},
      {"one byte", "M", kWindows},
      {"script", "#!/bin/sh\nexit 0\n", kWindows},
      {"ELF magic only", "\x7f" "ELF", kOtherMachine},
      {"aarch64", patchedHeader([](Elf64_Ehdr& e) { e.e_machine = EM_AARCH64; }), kOtherMachine},
      {"32-bit", patchedHeader([](Elf64_Ehdr& e) { e.e_ident[EI_CLASS] = ELFCLASS32; }), kOtherMachine},
      {"big-endian", patchedHeader([](Elf64_Ehdr& e) { e.e_ident[EI_DATA] = ELFDATA2MSB; }), kOtherMachine},
      {"relocatable object", patchedHeader([](Elf64_Ehdr& e) { e.e_type = ET_REL; }), kOtherMachine},
      {"program headers cut off", pluginProgram().substr(0, 100), kWindows},
      {"missing interpreter", withInterpreter(kInterpreter, "/lib64/ld-missing-x86-64.so"),
       "plugin executable needs /lib64/ld-missing-x86-64.so, which this system lacks"},
      {"relative interpreter", withInterpreter(kInterpreter, "lib64/ld-linux-x86-64.so.2x"),
       "plugin executable needs lib64/ld-linux-x86-64.so.2x, which this system lacks"},
  };
  for (const auto& c : cases) {
    auto r = CheckExecutable(c.exe);
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.what;
  }
}

class ExecutableHostTest : public HostTest {};

// Install refuses what would not start, with the check's message; a stored
// package whose program no longer starts here is quarantined at start-up.
TEST_F(ExecutableHostTest, CheckedAtInstallAndAtStartUp) {
  auto installWith = [&](const std::string& id, const std::string& exe) {
    std::string data = packageOf(manifestFor(id, "1.0.0"), exe);
    return manager->Install(signedPackage(data, id, "1.0.0"), data);
  };
  auto refused = installWith("arm", patchedHeader([](Elf64_Ehdr& e) { e.e_machine = EM_AARCH64; }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kOtherMachine);
  EXPECT_FALSE(fs::exists(pluginDir("arm")));

  // Stored as if installed on a machine that had the interpreter.
  ASSERT_TRUE(installWith("moved", pluginProgram()));
  std::string data =
      packageOf(manifestFor("moved", "1.0.0"), withInterpreter(kInterpreter, "/lib64/ld-missing-x86-64.so"));
  Installed rec;
  ASSERT_TRUE(DecodeInstalled(readFile(pluginDir("moved") + "/installed.json"), rec));
  rec.Build = signedPackage(data, "moved", "1.0.0").Build;
  writeFile(pluginDir("moved") + "/installed.json", EncodeInstalled(rec));
  writeFile(pluginDir("moved") + "/package.zip", data);
  reopen();
  auto moved = find("moved");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->Quarantined);
  EXPECT_EQ(moved->Error, "plugin executable needs /lib64/ld-missing-x86-64.so, which this system lacks");
}

// A plugin that locked its private folder against its owner can still be removed.
TEST_F(ExecutableHostTest, RemoveOpensUpWhatThePluginLocked) {
  install("locker", "1.0.0", {"echo"}, false);
  std::string data = pluginDir("locker") + "/data";
  fs::create_directories(data + "/a/b");
  writeFile(data + "/a/b/f", "x");
  ::chmod((data + "/a/b").c_str(), 0);
  ::chmod((data + "/a").c_str(), 0500);
  fs::create_symlink(root(), data + "/link-to-plugins");
  ASSERT_TRUE(manager->Remove("locker").has_value());
  EXPECT_FALSE(fs::exists(pluginDir("locker")));
  EXPECT_TRUE(fs::exists(root())) << "a link is removed, not followed";
}

}  // namespace
}  // namespace vexaro::plugin
