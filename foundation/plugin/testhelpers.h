// Helpers shared by the plugin host's tests (not part of the library).
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <zlib.h>

#include "core/modules/release/release.h"
#include "core/modules/testcontrolwire/wire.h"
#include "foundation/plugin/manager.h"
#include "foundation/plugin/sdk.h"
#include "foundation/plugin/testzip.h"
#include "tools/publish/publish.h"

namespace vexaro::plugin::testing {

namespace fs = std::filesystem;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// True while the process exists and is not a zombie.
inline bool alive(int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// Waits until the process has ended (a killed process may take a moment to
// go); false if it is still there after a long while.
inline bool gone(int64_t pid) {
  for (int i = 0; i < 1000 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !alive(pid);
}

struct TempDir {
  std::string path;
  explicit TempDir(const fs::path& parent = fs::temp_directory_path()) {
    std::string tmpl = (parent / "vexaro-plugin-XXXXXX").string();
    const char* made = ::mkdtemp(tmpl.data());
    path = made != nullptr ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (fs::path(path) / name).string(); }
};

inline const std::string& devKey() {
  static const std::string key = [] {
    auto k = publish::ParsePrivateKey(readFile(VEXARO_DEVKEYS "/dev.key"));
    return k ? *k : std::string();
  }();
  return key;
}

inline Manifest manifestFor(const std::string& id, const std::string& version,
                            std::vector<std::string> ops = {"echo"}) {
  Manifest m;
  m.Protocol = 1;
  m.ID = id;
  m.Name = "Test " + id;
  m.Version = version;
  m.Executable = "plugin.exe";
  m.Description = "a plugin for tests";
  m.Operations = std::move(ops);
  m.Permissions = {"system.read"};
  return m;
}

// The test plugin's program, started directly. It logs each request to
// "executions.log" in its private folder.
inline const std::string& pluginProgram() {
  static const std::string program = readFile(VEXARO_TESTPLUGIN);
  return program;
}

inline std::string packageOf(const Manifest& m, const std::string& exe) {
  auto zip = publish::Pack(EncodeManifest(m), exe);
  EXPECT_TRUE(zip.has_value());
  return zip.value_or("");
}

// A catalog entry for data, signed with the development key.
inline Package signedPackage(std::string_view data, const std::string& id, const std::string& version) {
  auto p = publish::Sign(devKey(), data, {id, "Catalog " + id, "from the catalog", version, id + ".zip"});
  EXPECT_TRUE(p.has_value());
  return p.value_or(Package{});
}

inline testcontrolwire::Command command(std::string op, std::string text = "") {
  testcontrolwire::Command c;
  c.id = testcontrolwire::NewID();
  c.op = std::move(op);
  c.text = std::move(text);
  return c;
}

// ---- hand-made ZIP archives, for the shapes no sound writer produces --------

struct RawEntry {
  RawEntry(std::string n, std::string d, uint16_t m = 8, uint32_t mode = 0100644)
      : name(std::move(n)), data(std::move(d)), method(m), unixMode(mode) {}
  std::string name;
  std::string data;                 // the uncompressed bytes
  uint16_t method;                  // 0 stored, 8 deflated, anything else: data stored as it is
  uint32_t unixMode;                // into the external attributes
  std::optional<uint32_t> crc;      // recorded CRC-32 instead of the real one
  std::optional<uint32_t> size;     // recorded uncompressed size instead of the real one
  std::optional<std::string> body;  // the compressed bytes instead of data's
};

inline std::string deflateRaw(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A deflate stream of n zero bytes, made without holding them.
inline std::string deflatedZeros(uint64_t n) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0'), out;
  char buf[1 << 16];
  uint64_t left = n;
  while (true) {
    size_t take = left < zeros.size() ? static_cast<size_t>(left) : zeros.size();
    left -= take;
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(take);
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (flush == Z_FINISH) break;
  }
  deflateEnd(&z);
  return out;
}

inline std::string rawZip(const std::vector<RawEntry>& entries) {
  auto u16 = [](std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8 & 0xff));
  };
  auto u32 = [&](std::string& s, uint32_t v) {
    u16(s, v & 0xffff);
    u16(s, v >> 16);
  };
  std::string out, central;
  for (const auto& e : entries) {
    std::string body = e.body ? *e.body : e.method == 8 ? deflateRaw(e.data) : e.data;
    uint32_t crc = e.crc ? *e.crc
                         : static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                       static_cast<uInt>(e.data.size())));
    uint32_t size = e.size ? *e.size : static_cast<uint32_t>(e.data.size());
    auto offset = static_cast<uint32_t>(out.size());
    auto common = [&](std::string& s) {
      u16(s, 20);  // version needed
      u16(s, 0);   // flags
      u16(s, e.method);
      u16(s, 0);     // time
      u16(s, 0x21);  // date: 1980-01-01
      u32(s, crc);
      u32(s, static_cast<uint32_t>(body.size()));
      u32(s, size);
      u16(s, static_cast<uint32_t>(e.name.size()));
      u16(s, 0);  // extra
    };
    u32(out, 0x04034b50);
    common(out);
    out += e.name;
    out += body;

    u32(central, 0x02014b50);
    u16(central, 3 << 8 | 20);  // made on Unix: the external attributes hold a mode
    common(central);
    u16(central, 0);  // comment
    u16(central, 0);  // disk
    u16(central, 0);  // internal attributes
    u32(central, e.unixMode << 16);
    u32(central, offset);
    central += e.name;
  }
  auto cdOffset = static_cast<uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<uint32_t>(entries.size()));
  u16(out, static_cast<uint32_t>(entries.size()));
  u32(out, static_cast<uint32_t>(central.size()));
  u32(out, cdOffset);
  u16(out, 0);
  return out;
}

// ---- a plugins folder with a Manager -------------------------------------------

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(release::BuiltInReleaseKey(), readFile(VEXARO_DEVKEYS "/dev.pub").substr(0, 64))
        << "the tests sign with tools/devkeys/dev.key; build with VEXARO_RELEASE_KEY set to dev.pub";
    ASSERT_FALSE(devKey().empty());
    reopen();
  }

  void reopen() {
    manager.reset();
    auto m = Manager::NewManager(root(), Options{timing, kernel});
    ASSERT_TRUE(m.has_value()) << m.error().message();
    manager = std::move(*m);
  }

  std::string root() const { return dir / "plugins"; }
  std::string pluginDir(const std::string& id) const { return root() + "/" + id; }
  std::string logFile(const std::string& id = "echo") const { return pluginDir(id) + "/data/executions.log"; }

  // Installs the test plugin under id, optionally enabled; returns its package.
  std::string install(const std::string& id, const std::string& version = "1.0.0",
                      std::vector<std::string> ops = {"echo"}, bool enable = true) {
    std::string data = packageOf(manifestFor(id, version, std::move(ops)), pluginProgram());
    auto r = manager->Install(signedPackage(data, id, version), data);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (enable) {
      EXPECT_TRUE(manager->Enable(id, true).has_value());
    }
    return data;
  }

  std::optional<Installed> find(const std::string& id) {
    for (auto& rec : manager->List())
      if (rec.Manifest.ID == id) return rec;
    return std::nullopt;
  }

  testcontrolwire::Reply run(const testcontrolwire::Command& c, const common::Context& ctx = common::Context()) {
    return manager->Execute(ctx, "tester", "session-1", c);
  }

  TempDir dir;
  Timing timing{std::chrono::milliseconds(20000), std::chrono::milliseconds(4000)};
  std::optional<Kernel> kernel;  // the running kernel's when absent
  std::unique_ptr<Manager> manager;
};

}  // namespace vexaro::plugin::testing
