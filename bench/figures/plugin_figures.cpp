// The plugin host's figures: a process start from a large package, and a call
// on a running plugin.
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "bench/figures/figures.h"
#include "core/common/context.h"
#include "core/common/crypto.h"
#include "core/modules/testcontrolwire/wire.h"
#include "foundation/plugin/package.h"

namespace vexaro::figures {

namespace fs = std::filesystem;
namespace wire = testcontrolwire;

namespace {

// splitmix64: a fixed seed gives the same filler, and so the same package,
// in every run of the figure.
struct Rng {
  uint64_t s;
  uint64_t Next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

// Filler that deflates about as a large executable does: blocks of
// already-compressed data (random bytes, left almost as they are) between
// blocks of code-like bytes (a skewed byte distribution with short repeats
// from the last 64 KiB), so the inflater works through dynamic Huffman
// blocks and back-references, not only through stored blocks.
std::string Filler(size_t n) {
  constexpr size_t kBlock = 4096;
  Rng rng{0x5eed};
  std::vector<unsigned char> skewed;
  std::vector<unsigned char> order(256);
  for (int i = 0; i < 256; ++i) order[i] = static_cast<unsigned char>(i);
  for (int i = 255; i > 0; --i) std::swap(order[i], order[rng.Next() % (i + 1)]);
  double weight = 40;
  for (int i = 0; i < 256; ++i, weight *= 0.97) skewed.insert(skewed.end(), std::max(1, int(weight)), order[i]);

  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    size_t end = std::min(n, out.size() + kBlock);
    if (rng.Next() % 100 < 30) {
      while (out.size() < end) {
        uint64_t r = rng.Next();
        if (out.size() > 65536 && r % 100 < 12) {
          size_t len = 4 + (r >> 8) % 21;
          size_t from = out.size() - 1 - len - (r >> 16) % (65536 - len - 1);
          for (size_t i = 0; i < len && out.size() < end; ++i) out.push_back(out[from + i]);
        } else {
          out.push_back(static_cast<char>(skewed[(r >> 8) % skewed.size()]));
        }
      }
    } else {
      while (out.size() < end) {
        uint64_t r = rng.Next();
        for (int i = 0; i < 8 && out.size() < end; ++i, r >>= 8) out.push_back(static_cast<char>(r & 0xff));
      }
    }
  }
  return out;
}

// Without confinement: as on a kernel that offers neither Landlock nor
// seccomp, which is what the host falls back to; the cost of confinement is
// the difference.
std::unique_ptr<plugin::Manager> openManager(const std::string& folder, bool confine) {
  plugin::Options options;
  if (!confine) options.kernel = plugin::Kernel{};
  auto m = plugin::Manager::NewManager(folder, options);
  if (!m) Die("plugin host: " + m.error().message());
  return std::move(*m);
}

void installEnabled(plugin::Manager& m, const SignedPackage& p) {
  if (auto r = m.Install(p.package, p.data); !r) Die("install: " + r.error().message());
  if (auto r = m.Enable(p.package.ID, true); !r) Die("enable: " + r.error().message());
}

// What the agent hands the plugin host: an actor bound to the consent
// session, and a command with an id.
struct Call {
  std::string session = wire::NewID();
  std::string actor = "portal:" + session + ":operator";
  wire::Command command;
};

Call echoCall(std::string text) {
  Call c;
  c.command.id = wire::NewID();
  c.command.op = "echo";
  c.command.text = std::move(text);
  return c;
}

// The text the echo plugin answers with, as the reply's data.
std::string echoData(std::string_view text) {
  common::JsonWriter w;
  w.BeginObject().Key("text").String(text).EndObject();
  return w.Take();
}

wire::Reply execute(plugin::Manager& m, const Call& c) {
  return m.Execute(common::Context::Background(), c.actor, c.session, c.command);
}

void checkEcho(const wire::Reply& r, const Call& c) {
  if (!r.ok || r.id != c.command.id || r.data != echoData(c.command.text))
    Die(fmt::format("unexpected reply: ok {} code {} error {}", r.ok, r.code, r.error));
}

std::string readFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace

// ---- plugin start ------------------------------------------------------------------

void PluginStart(const Options& o) {
  RequireDevReleaseKey();
  WorkDir work(o);
  const std::string id = "bench-start";

  Progress(fmt::format("making a {}-byte plugin.exe and its package", o.exeBytes));
  std::string prologue = EchoExecutable();
  if (o.exeBytes < static_cast<int64_t>(prologue.size())) Die("--exe-bytes is smaller than the prologue");
  std::string exe = EchoExecutable(Filler(static_cast<size_t>(o.exeBytes) - prologue.size()));
  SignedPackage pkg = MakePackage(id, {"echo"}, exe);
  const int64_t exeBytes = static_cast<int64_t>(exe.size());
  const int64_t packageBytes = static_cast<int64_t>(pkg.data.size());
  exe = {};
  if (packageBytes > plugin::kMaxPackageSize)
    Die(fmt::format("package of {} bytes exceeds {}", packageBytes, plugin::kMaxPackageSize));

  auto manager = openManager(work / "plugins", o.confine);
  installEnabled(*manager, pkg);
  const std::string sha = pkg.package.Build.SHA256;
  pkg = {};
  const std::string packagePath = work / ("plugins/" + id + "/package.zip");
  const std::string baselineOut = work / "baseline-plugin.exe";

  Call call = echoCall("start");
  std::vector<double> warm;
  auto product = [&] {
    auto t0 = Clock::now();
    wire::Reply r = execute(*manager, call);
    double first = Seconds(Clock::now() - t0);
    checkEcho(r, call);
    // One call on the process just started, to tell the start from the call.
    t0 = Clock::now();
    r = execute(*manager, call);
    warm.push_back(Seconds(Clock::now() - t0));
    checkEcho(r, call);
    manager->Close();
    return first;
  };
  auto baseline = [&] {
    auto t0 = Clock::now();
    if (RunCommand({"sha256sum", packagePath}, "/dev/null") != 0) Die("sha256sum failed");
    if (RunCommand({"unzip", "-p", packagePath, "plugin.exe"}, baselineOut) != 0) Die("unzip failed");
    if (RunCommand({"sync"}, "/dev/null") != 0) Die("sync failed");
    return Seconds(Clock::now() - t0);
  };

  // Warm-up, outside the figures: page cache, binaries, and a check that the
  // baseline really produces what the product checks and writes.
  Progress("warm-up");
  product();
  baseline();
  std::string digest = work / "baseline-sha256";
  if (RunCommand({"sha256sum", packagePath}, digest) != 0 || readFile(digest).substr(0, 64) != sha)
    Die("sha256sum disagrees with the package's digest");
  std::error_code ec;
  if (static_cast<int64_t>(fs::file_size(baselineOut, ec)) != exeBytes) Die("unzip -p gave another size");
  if (static_cast<int64_t>(fs::file_size(work / ("plugins/" + id + "/plugin.exe"), ec)) != exeBytes)
    Die("the host wrote another plugin.exe size");
  warm.clear();

  Samples s = Interleave(o.runs, product, baseline);

  common::JsonWriter d;
  d.BeginObject();
  d.Key("confinement").String(o.confine ? "on" : "off");
  d.Key("measured").String("first Manager::Execute of an echo command on an installed, enabled plugin with no "
                           "process: verify, read, inspect, write plugin.exe, start, one call; nothing subtracted");
  d.Key("baseline").String("sha256sum package.zip; unzip -p package.zip plugin.exe > file; sync");
  d.Key("package_bytes").Int(packageBytes);
  d.Key("exe_bytes").Int(exeBytes);
  d.Key("max_package_bytes").Int(plugin::kMaxPackageSize);
  d.Key("deflate_ratio").Number(static_cast<double>(packageBytes) / static_cast<double>(exeBytes));
  d.Key("warm_call_s").Number(Median(warm));
  WriteSamples(d, s);
  d.EndObject();
  PrintFigure("plugin start", s, d);
}

// ---- plugin call -------------------------------------------------------------------

void PluginCall(const Options& o) {
  RequireDevReleaseKey();
  WorkDir work(o);
  const std::string id = "bench-call";
  auto manager = openManager(work / "plugins", o.confine);
  installEnabled(*manager, MakePackage(id, {"echo"}, EchoExecutable()));

  std::string text;
  for (int i = 0; text.size() < 200; ++i) text += static_cast<char>('a' + i % 26);
  Call call = echoCall(text);

  // The line the host writes for this call, built by the same writer; the
  // product's plugin records what it received, so the two are compared.
  common::JsonWriter w;
  w.BeginObject().Key("protocol").Int(1).Key("actor").String(call.actor).Key("session").String(call.session);
  w.Key("command");
  wire::Write(w, call.command);
  w.EndObject();
  const std::string line = w.Take() + "\n";

  const std::string recorded = work / ("plugins/" + id + "/data/first-request");
  wire::Reply first = execute(*manager, call);
  checkEcho(first, call);
  if (readFile(recorded) + "\n" != line) Die("the host's request line differs from the baseline's");
  const std::string replyLine = wire::Encode(first) + "\n";

  Child child = StartChild(EchoProgram());
  std::string pending, got;
  auto baselineCall = [&] {
    if (!WriteAll(child.in, line) || !ReadLine(child.out, pending, got)) Die("echo child ended");
  };
  baselineCall();
  if (got + "\n" != replyLine) Die("the echo child's reply differs from the host's");

  std::vector<double> productMeans, baselineMeans;
  auto timeCalls = [&](const std::function<void()>& one, std::vector<double>& means) {
    std::vector<double> each(static_cast<size_t>(o.calls));
    auto start = Clock::now();
    for (auto& t : each) {
      auto t0 = Clock::now();
      one();
      t = Seconds(Clock::now() - t0);
    }
    means.push_back(Seconds(Clock::now() - start) / o.calls);
    return Median(std::move(each));
  };
  auto productCall = [&] {
    wire::Reply r = execute(*manager, call);
    if (!r.ok) Die(fmt::format("call failed: {} {}", r.code, r.error));
  };

  Progress("warm-up");
  for (int i = 0; i < 200; ++i) productCall();
  for (int i = 0; i < 200; ++i) baselineCall();
  checkEcho(execute(*manager, call), call);

  Samples s = Interleave(
      o.runs, [&] { return timeCalls(productCall, productMeans); },
      [&] { return timeCalls(baselineCall, baselineMeans); });

  common::JsonWriter d;
  d.BeginObject();
  d.Key("confinement").String(o.confine ? "on" : "off");
  d.Key("measured").String("Manager::Execute of an echo command on a running plugin; median call of each run");
  d.Key("baseline").String("the same request line written to the same echo program over pipes, reply line read");
  d.Key("calls_per_run").Int(o.calls);
  d.Key("text_bytes").Int(static_cast<int64_t>(text.size()));
  d.Key("request_line_bytes").Int(static_cast<int64_t>(line.size()));
  d.Key("reply_line_bytes").Int(static_cast<int64_t>(replyLine.size()));
  d.Key("mean_call_s").Number(Median(productMeans));
  d.Key("baseline_mean_call_s").Number(Median(baselineMeans));
  WriteSamples(d, s);
  d.EndObject();
  PrintFigure("plugin call", s, d);
}

}  // namespace vexaro::figures
