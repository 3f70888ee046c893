/*
 * Supplies what the figure programs share: option parsing, a work folder that removes itself,
 * medians, interleaved timing of product against baseline, the one JSON result line, children
 * spawned on pipes, and signed echo-plugin packages. Errors go through Die, which throws Failure
 * so that WorkDir and Child destructors clean up while unwinding. Interleave drives the caller's
 * two closures; WriteSamples and PrintFigure then turn the samples into the detail object and the
 * final line. The echo program and the default work folder are found beside this executable
 * through /proc/self/exe.
 */
#include "bench/figures/harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/common/encoding.h"
#include "core/modules/release/release.h"
#include "foundation/plugin/sdk.h"
#include "tools/publish/publish.h"

extern char** environ;

namespace vexaro::figures {

namespace fs = std::filesystem;

namespace {

// Resolves the running program through /proc/self/exe, which exists on Linux; its parent folder
// holds the echo program and is the default parent of the work folder.
std::string selfDir() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) Die("cannot find this program: " + ec.message());
  return self.parent_path().string();
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The whole value must be consumed in base 10: "12x" stops at 'x' and fails, while "0" and "-3"
// fail the v <= 0 test.
int64_t positive(std::string_view flag, const char* value) {
  char* end = nullptr;
  long long v = std::strtoll(value, &end, 10);
  if (!end || *end || v <= 0) Die(fmt::format("{} needs a positive number, not {}", flag, value));
  return v;
}

// Reads in binary mode byte for byte, so the echo program's exact bytes become the start of
// plugin.exe.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

Options ParseOptions(int argc, char** argv, int first) {
  Options o;
  // Every option takes exactly one value, so i advances by two per option; a trailing flag without
  // a value dies before its name is looked at.
  for (int i = first; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) Die(fmt::format("unknown or incomplete option {}", a));
    const char* v = argv[++i];
    if (a == "--runs") {
      o.runs = static_cast<int>(positive(a, v));
    } else if (a == "--work") {
      o.work = v;
    } else if (a == "--calls") {
      o.calls = static_cast<int>(positive(a, v));
    } else if (a == "--exe-bytes") {
      o.exeBytes = positive(a, v);
    } else if (a == "--confinement" && (std::string_view(v) == "on" || std::string_view(v) == "off")) {
      o.confine = std::string_view(v) == "on";
    } else {
      Die(fmt::format("unknown option {}", a));
    }
  }
  return o;
}

// Throws rather than exits, so that pending destructors run; main catches Failure and prints it.
void Die(std::string_view what) { throw Failure(std::string(what)); }

void Progress(std::string_view what) {
  std::fprintf(stderr, "  %.*s\n", static_cast<int>(what.size()), what.data());
}

// ---- work folder, clocks, output -----------------------------------------------

WorkDir::WorkDir(const Options& o) {
  // Beside the build by default: the figures write files and fsync them, so
  // they must land on the disk the product would use, not on a tmpfs.
  std::string parent = o.work.empty() ? selfDir() : o.work;
  std::error_code ec;
  fs::create_directories(parent, ec);
  // mkdtemp replaces the six X characters in place, which is why pattern's own buffer is passed
  // and then used as the created path.
  std::string pattern = (fs::path(parent) / "figures-work-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) Die("cannot make a work folder in " + parent);
  // Stored absolute, so the paths that operator/ builds stay valid if the current directory
  // changes.
  path_ = fs::absolute(pattern).lexically_normal().string();
}

WorkDir::~WorkDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  fs::remove_all(path_, ec);
}

std::string WorkDir::operator/(std::string_view name) const { return (fs::path(path_) / name).string(); }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Taken by value, so sorting leaves the caller's order alone; {3,1,2} gives 2, {4,1,3,2} gives
// (2+3)/2 = 2.5, and an empty list gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

namespace {

// Under `perf record --control fifo:CTL,ACK -D -1` (bench/run's profile),
// VEXARO_PERF_CONTROL names the two fifos: only the timed runs are sampled,
// not the making of packages before them.
void perfControl(const char* command) {
  // Without the variable, or without a comma between the control and ack fifos, nothing is sent
  // and the runs are timed unprofiled.
  const char* fifos = std::getenv("VEXARO_PERF_CONTROL");
  if (fifos == nullptr) return;
  std::string_view both = fifos;
  size_t comma = both.find(',');
  if (comma == std::string_view::npos) return;
  std::string ctl(both.substr(0, comma)), ack(both.substr(comma + 1));
  // Opening a fifo blocks until its other end is open, so perf must already hold both.
  int out = ::open(ctl.c_str(), O_WRONLY | O_CLOEXEC);
  int in = ::open(ack.c_str(), O_RDONLY | O_CLOEXEC);
  if (out >= 0 && in >= 0) {
    std::string line = std::string(command) + "\n";
    if (::write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      char reply[16];
      // Waits for perf's acknowledgement so sampling is really on or off before the next step;
      // only EINTR retries the read.
      while (::read(in, reply, sizeof reply) < 0 && errno == EINTR) {
      }
    }
  }
  if (out >= 0) ::close(out);
  if (in >= 0) ::close(in);
}

}  // namespace

Samples Interleave(int runs, const std::function<double()>& product, const std::function<double()>& baseline) {
  perfControl("enable");
  Samples s;
  for (int i = 0; i < runs; ++i) {
    // Even runs measure the product first and odd runs the baseline first: with runs = 3 the order
    // is P B, B P, P B.
    if (i % 2 == 0) {
      s.product.push_back(product());
      s.baseline.push_back(baseline());
    } else {
      s.baseline.push_back(baseline());
      s.product.push_back(product());
    }
    Progress(fmt::format("run {}/{}: product {:.6f} s, baseline {:.6f} s", i + 1, runs, s.product.back(),
                         s.baseline.back()));
  }
  perfControl("disable");
  return s;
}

void WriteSamples(common::JsonWriter& w, const Samples& s) {
  auto list = [&](std::string_view key, const std::vector<double>& v) {
    w.Key(key).BeginArray();
    for (double x : v) w.Number(x);
    w.EndArray();
  };
  list("values_s", s.product);
  list("baselines_s", s.baseline);
  // Each run's pair was measured back to back: their ratio shrugs off a
  // machine that got busier or quieter between runs.
  std::vector<double> ratios;
  // Pairs only as many runs as both lists hold and skips a zero baseline, so no division by zero
  // reaches the median.
  for (size_t i = 0; i < s.product.size() && i < s.baseline.size(); ++i)
    if (s.baseline[i] > 0) ratios.push_back(s.product[i] / s.baseline[i]);
  w.Key("median_run_ratio").Number(Median(std::move(ratios)));
}

void PrintFigure(std::string_view figure, const Samples& s, const common::JsonWriter& detail) {
  double value = Median(s.product), base = Median(s.baseline);
  common::JsonWriter w;
  w.BeginObject().Key("figure").String(figure);
  w.Key("value_s").Number(value).Key("baseline_s").Number(base);
  // The ratio of the two medians, which can differ from median_run_ratio in the detail; a zero
  // baseline median gives 0.
  w.Key("ratio").Number(base > 0 ? value / base : 0);
  w.Key("runs").Int(static_cast<int64_t>(s.product.size()));
  w.Key("detail").Raw(detail.str());
  w.EndObject();
  std::printf("%s\n", w.str().c_str());
  // Flushed per figure so a reader on the pipe sees each line at once.
  std::fflush(stdout);
}

// ---- child processes -----------------------------------------------------------

int RunCommand(const std::vector<std::string>& argv, const std::string& outPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The command gets empty standard input; its output file is created with mode 0600 and
  // truncated.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // The p variant searches PATH for args[0]; a nonzero rc is an error number and is reported as
  // -1.
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // waitpid is retried only on EINTR; a child ended by a signal also yields -1.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Child StartChild(const std::string& program) {
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's ends out of the child; the dup2 actions give it flag-free copies
  // on descriptors 0 and 1.
  if (::pipe2(in, O_CLOEXEC) != 0) Die("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    Die("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  Child c;
  int rc = ::posix_spawn(&c.pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  c.in = in[1];
  c.out = out[0];
  // c still owns in[1] and out[0] when Die throws, so its destructor closes them; pid is set to -1
  // so no kill is sent.
  if (rc != 0) {
    c.pid = -1;
    Die(fmt::format("cannot start {}: {}", program, std::strerror(rc)));
  }
  return c;
}

// Closing the pipes first, then SIGKILL and waitpid, so the child is always reaped and no zombie
// stays behind.
Child::~Child() {
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// buf carries bytes past the returned line into the next call; false means end of file or a read
// error before a full line, with any partial line left in buf.
bool ReadLine(int fd, std::string& buf, std::string& line) {
  size_t scanned = 0;
  while (true) {
    if (auto nl = buf.find('\n', scanned); nl != std::string::npos) {
      line.assign(buf, 0, nl);
      buf.erase(0, nl + 1);
      return true;
    }
    // Set before reading, so the next search starts where this one ended and an EINTR retry does
    // not rescan.
    scanned = buf.size();
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// ---- the echo plugin -------------------------------------------------------------

std::string EchoProgram() { return (fs::path(selfDir()) / "vexaro-bench-echo").string(); }

std::string EchoExecutable(std::string_view filler) {
  // The program itself, started directly; the kernel never reads the filler behind it.
  return readWhole(EchoProgram()) + std::string(filler);
}

// The manifest always names plugin.exe and asks for system.read; the zip is signed with the
// development key from VEXARO_DEVKEYS, which is why figures call RequireDevReleaseKey first.
SignedPackage MakePackage(const std::string& id, const std::vector<std::string>& ops, std::string_view executable) {
  plugin::Manifest m;
  m.Protocol = 1;
  m.ID = id;
  m.Name = "Bench " + id;
  m.Version = "1.0.0";
  m.Executable = "plugin.exe";
  m.Description = "answers every request with its text";
  m.Operations = ops;
  m.Permissions = {"system.read"};
  auto zip = publish::Pack(plugin::EncodeManifest(m), executable);
  if (!zip) Die("pack: " + zip.error().message());
  auto key = publish::ParsePrivateKey(readText(VEXARO_DEVKEYS "/dev.key"));
  if (!key) Die("development key: " + key.error().message());
  // The catalog file name is the id plus "-1.0.0.zip", matching the manifest version.
  auto pkg = publish::Sign(*key, *zip, {id, m.Name, m.Description, m.Version, id + "-1.0.0.zip"});
  if (!pkg) Die("sign: " + pkg.error().message());
  // The signed entry and the zip bytes travel together, as Install takes both.
  return {std::move(*pkg), std::move(*zip)};
}

void RequireDevReleaseKey() {
  std::string pub = readText(VEXARO_DEVKEYS "/dev.pub");
  // Strips newlines, spaces and carriage returns so the layout of dev.pub does not spoil the
  // comparison with the built-in key.
  pub.erase(std::remove_if(pub.begin(), pub.end(), [](char c) { return c == '\n' || c == ' ' || c == '\r'; }),
            pub.end());
  if (release::BuiltInReleaseKey() != pub)
    Die("the packages are signed with tools/devkeys/dev.key: build with VEXARO_RELEASE_KEY set to dev.pub");
}

}  // namespace vexaro::figures
