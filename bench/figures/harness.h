// What the figure programs share: options, the work folder, clocks and
// medians, the one JSON line per figure, child processes for the baselines,
// and signed packages of the echo plugin.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/common/json.h"
#include "foundation/plugin/manager.h"

namespace vexaro::figures {

struct Options {
  int runs = 7;         // product and baseline runs, interleaved
  std::string work;     // parent of the work folder; empty: beside this program
  int calls = 2000;     // plugin-call: calls per run
  int64_t exeBytes = 60 << 20;  // plugin-start: size of "plugin.exe"
  bool confine = true;          // plugin-start, plugin-call: off runs plugins as on a kernel without Landlock or seccomp
};

// Parses "--runs N", "--work DIR", "--calls N", "--exe-bytes N",
// "--confinement on|off"; exits with a
// message on anything else.
Options ParseOptions(int argc, char** argv, int first);

// A figure that cannot be measured. main prints "figures: <what>" and ends
// with status 1; thrown so that work folders and child processes are cleaned
// up on the way out.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void Die(std::string_view what);
// One line of progress on standard error.
void Progress(std::string_view what);

// A fresh folder under the chosen parent, removed with everything in it at
// the end of the figure.
class WorkDir {
 public:
  explicit WorkDir(const Options& o);
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d);
double Median(std::vector<double> v);

// Product and baseline measured run by run, the order swapped every run so
// that neither always finds the caches the other left.
struct Samples {
  std::vector<double> product, baseline;
};
Samples Interleave(int runs, const std::function<double()>& product, const std::function<double()>& baseline);

// Writes {"figure","value_s","baseline_s","ratio","runs","detail"} as one line
// on standard output; detail is a JSON object written by the caller.
void PrintFigure(std::string_view figure, const Samples& s, const common::JsonWriter& detail);
// The samples of every run and the median of the runs' own ratios, for the
// detail object.
void WriteSamples(common::JsonWriter& w, const Samples& s);

// ---- child processes of the baselines ----------------------------------------

// Runs argv[0] (searched in PATH) with standard output into outPath
// (truncated; "/dev/null" to drop it) and waits; the exit status, or -1 when
// it could not be started or did not exit normally.
int RunCommand(const std::vector<std::string>& argv, const std::string& outPath);

// A child with its standard input and output on pipes; stderr discarded.
// Killed and reaped when the object goes.
struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output

  Child() = default;
  Child(Child&& o) noexcept : pid(o.pid), in(o.in), out(o.out) { o.pid = o.in = o.out = -1; }
  Child& operator=(Child&&) = delete;
  ~Child();
};
Child StartChild(const std::string& program);
// Writes all of data to fd; false when the pipe broke.
bool WriteAll(int fd, std::string_view data);
// Reads one line (without its "\n") through buf, which keeps what follows.
bool ReadLine(int fd, std::string& buf, std::string& line);

// ---- the echo plugin ---------------------------------------------------------

// The echo program built beside this one.
std::string EchoProgram();
// A "plugin.exe" that begins with "MZ" and runs the echo program through
// /bin/sh; filler bytes may follow, the shell never reads them.
std::string EchoExecutable(std::string_view filler = {});
// A package of manifest and executable, signed with the development key as
// the catalog entry Manager::Install takes.
struct SignedPackage {
  plugin::Package package;
  std::string data;
};
SignedPackage MakePackage(const std::string& id, const std::vector<std::string>& ops, std::string_view executable);
// Ends the program unless the built-in release key is the development key.
void RequireDevReleaseKey();

}  // namespace vexaro::figures
