// A plugin's child process and its pipes.
//
// The process runs in a process group of its own with standard input and
// output on pipes, standard error discarded and no other descriptor of the
// host's, confined before its program starts. One waiter thread per process
// reaps it and hands the exit status over once (a slot of room one); it never
// touches anything but the process's own state, so it may outlive the
// Process object.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "foundation/plugin/linereader.h"

namespace vexaro::plugin {

class Sandbox;

// How one process starts.
struct Launch {
  std::string program;           // run without arguments
  std::string dir;               // working folder
  std::vector<std::string> env;  // NAME=value: the whole environment
  const Sandbox* sandbox = nullptr;  // entered between fork and exec; none: unconfined
  int stderrFd = -1;                 // the child's standard error; -1: /dev/null
};

class Process {
 public:
  // Starts the program. A program the kernel cannot execute (ENOEXEC) is run
  // through /bin/sh, as execvp does. Errors: "start %s: %w" (the program),
  // "confine %s: %w", "chdir %s: %w" (the folder), with the system's message.
  static common::Result<std::shared_ptr<Process>> Start(const Launch& launch);
  // Terminates the process group (if still there) and closes the pipes; does
  // not wait.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int64_t pid() const;

  // Bounds the waits of Write and Read (nullopt: none); a wait that meets it
  // fails with "plugin response timed out". For the one request at a time.
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

  // Writes all of data to the process's standard input. Blocks until done,
  // the pipe breaks, the deadline, or CloseInput/Terminate is called.
  common::Result<> Write(std::string_view data);
  // Reads up to n bytes of the process's standard output; 0 at the end of
  // the stream. Blocks until data, the end, the deadline, or CloseInput/Terminate.
  common::Result<size_t> Read(char* buf, size_t n);

  // The 4096-byte buffered reader on standard output, kept across requests;
  // used by one request at a time.
  BufferedReader& Output() { return out_; }

  // Closes the writing end of the input pipe; pending Read/Write calls fail.
  void CloseInput();
  // SIGKILL to the whole process group, at once; pending Read/Write fail.
  void Terminate();
  // Waits at most d for the waiter's exit status (as waitpid reports it);
  // nullopt when the process has not been reaped by then.
  std::optional<int> WaitDone(std::chrono::milliseconds d);

 private:
  struct State;
  explicit Process(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
  BufferedReader out_;
};

}  // namespace vexaro::plugin
