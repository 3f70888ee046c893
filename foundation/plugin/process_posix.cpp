#include "foundation/plugin/process.h"

#include "foundation/plugin/confine.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <poll.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vexaro::plugin {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

common::Error startError(const std::string& program, int err) {
  return common::Error::Wrap(fmt::format("start {}", program), common::Error::Errno(err));
}

// What the child needs between fork and exec, all made beforehand: the
// child only makes system calls.
struct ChildPlan {
  int in = -1, out = -1, err = -1;  // become 0, 1 and 2; all above 2
  int report = -1;                  // where a failure before exec is told
  const char* dir = nullptr;
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* shellArgv = nullptr;
  char* const* envp = nullptr;
  const Sandbox* sandbox = nullptr;
};

enum Stage : int { kSetup = 1, kChdir, kConfine, kExec };
struct ChildFailure {
  int stage;
  int err;
};

// Everything above 2 closes at exec, whatever the host left open.
void closeAboveStdioOnExec() noexcept {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  struct rlimit lim {};
  rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
  if (top > 65536) top = 65536;
  for (int fd = 3; fd < static_cast<int>(top); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void failChild(int report, Stage stage, int err) noexcept {
  ChildFailure f{stage, err};
  [[maybe_unused]] auto n = ::write(report, &f, sizeof f);
  ::_exit(127);
}

[[noreturn]] void runChild(const ChildPlan& p) noexcept {
  auto fail = [&](Stage stage, int err) { failChild(p.report, stage, err); };
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  // A group of its own, so that termination reaches the plugin's children too.
  if (::setpgid(0, 0) != 0) fail(kSetup, errno);
  if (::dup2(p.in, 0) < 0 || ::dup2(p.out, 1) < 0 || ::dup2(p.err, 2) < 0) fail(kSetup, errno);
  if (::chdir(p.dir) != 0) fail(kChdir, errno);
  if (p.sandbox != nullptr)
    if (int err = p.sandbox->Enter(); err != 0) fail(kConfine, err);
  closeAboveStdioOnExec();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.program, p.argv, p.envp);
  if (errno == ENOEXEC) ::execve("/bin/sh", p.shellArgv, p.envp);
  failChild(p.report, kExec, errno);
}

// Moves fd above 2, so that the child's dup2 onto 0-2 cannot overwrite it.
int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// write() with SIGPIPE held back for this thread: a dead reader is an EPIPE
// error here, not the end of the host. The thread keeps SIGPIPE blocked from
// its first write to a plugin on: unblocking it after every write cost two
// system calls per plugin call. Nothing in the base wants SIGPIPE delivered.
ssize_t writeNoSigpipe(int fd, const char* data, size_t n) {
  thread_local bool blocked = false;
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  if (!blocked) {
    pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
    blocked = true;
  }
  ssize_t w = ::write(fd, data, n);
  int err = errno;
  if (w < 0 && err == EPIPE) {
    struct timespec zero {};
    sigtimedwait(&pipeSet, nullptr, &zero);  // drop the SIGPIPE this write raised
  }
  errno = err;
  return w;
}

}  // namespace

struct Process::State {
  pid_t pid = -1;
  int in = -1;      // guarded by io
  int out = -1;     // read by one request at a time; closed in the destructor only
  int wake[2] = {-1, -1};  // readable once the process is being stopped
  std::atomic<bool> stopping{false};  // set with the wake pipe, cheaper to ask
  std::mutex io;

  std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;       // guarded by mu; the pid may be reused from here on
  std::optional<int> done;   // guarded by mu; the slot the waiter fills once

  void Wake() {
    stopping = true;
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake[1], &c, 1);  // full pipe: already readable
  }
  bool Stopping() const { return stopping; }
  // Set and used by the one thread making a request.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // Blocks until fd is ready for events, the process is being stopped, or
  // the deadline.
  common::Result<> Await(int fd, short events) {
    while (true) {
      int ms = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return common::Fail("plugin response timed out");
        ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
      }
      struct pollfd p[2] = {{fd, events, 0}, {wake[0], POLLIN, 0}};
      int r = ::poll(p, 2, ms);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return common::FailErrno(errno);
      if (r == 0) continue;
      if (p[1].revents) return common::Fail("plugin process stopped");
      return {};
    }
  }
  void KillGroup() {
    std::lock_guard g(mu);
    // While the leader is not reaped its pid, and so the group id, cannot be
    // anybody else's.
    if (!reaped) ::kill(-pid, SIGKILL);
  }
};

Process::Process(std::shared_ptr<State> s)
    : s_(std::move(s)), out_([this](char* buf, size_t n) { return Read(buf, n); }) {}

Process::~Process() {
  Terminate();
  std::lock_guard g(s_->io);
  closeFd(s_->in);
  closeFd(s_->out);
  closeFd(s_->wake[0]);
  closeFd(s_->wake[1]);
}

int64_t Process::pid() const { return s_->pid; }

common::Result<std::shared_ptr<Process>> Process::Start(const Launch& launch) {
  const std::string& program = launch.program;
  // All close-on-exec: the child gets its three through dup2 only.
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, wake[2] = {-1, -1}, report[2] = {-1, -1};
  int null = -1;
  auto closeAll = [&] {
    for (int* fd : {&inPipe[0], &inPipe[1], &outPipe[0], &outPipe[1], &wake[0], &wake[1], &report[0], &report[1],
                    &null})
      closeFd(*fd);
  };
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
      ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(report, O_CLOEXEC) != 0 ||
      (null = launch.stderrFd >= 0 ? ::fcntl(launch.stderrFd, F_DUPFD_CLOEXEC, 3)
                                   : ::open("/dev/null", O_WRONLY | O_CLOEXEC)) < 0) {
    int err = errno;
    closeAll();
    return std::unexpected(startError(program, err));
  }
  inPipe[0] = aboveStdio(inPipe[0]);
  outPipe[1] = aboveStdio(outPipe[1]);
  null = aboveStdio(null);
  if (inPipe[0] < 0 || outPipe[1] < 0 || null < 0) {
    int err = errno;
    closeAll();
    return std::unexpected(startError(program, err));
  }

  std::vector<char*> envp;
  for (const auto& e : launch.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  char* shellArgv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>(program.c_str()), nullptr};
  ChildPlan plan{inPipe[0], outPipe[1], null, report[1], launch.dir.c_str(), program.c_str(), argv, shellArgv,
                 envp.data(), launch.sandbox};

  // No handler of the host's may run in the child before it resets them.
  // vfork: the child borrows the host's memory until exec instead of copying
  // its page tables, and makes only system calls meanwhile.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::vfork();
  if (pid == 0) runChild(plan);
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  for (int* fd : {&inPipe[0], &outPipe[1], &null, &report[1]}) closeFd(*fd);
  if (pid < 0) {
    closeAll();
    return std::unexpected(startError(program, forkErr));
  }
  // The report pipe closes at exec: nothing to read means the program runs.
  ChildFailure failure{};
  ssize_t got;
  while ((got = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  closeFd(report[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    closeAll();
    common::Error cause = common::Error::Errno(failure.err);
    switch (failure.stage) {
      case kChdir:
        return std::unexpected(common::Error::Wrap(fmt::format("chdir {}", launch.dir), cause));
      case kConfine:
        return std::unexpected(common::Error::Wrap(fmt::format("confine {}", program), cause));
      default:
        return std::unexpected(startError(program, failure.err));
    }
  }

  ::fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
  ::fcntl(outPipe[0], F_SETFL, O_NONBLOCK);

  auto s = std::make_shared<State>();
  s->pid = pid;
  s->in = inPipe[1];
  s->out = outPipe[0];
  s->wake[0] = wake[0];
  s->wake[1] = wake[1];

  auto waiter = [s] {
    siginfo_t info;
    int rc;
    while ((rc = ::waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOWAIT)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {  // reaped elsewhere (SIGCHLD ignored): nothing left to hold the id
      {
        std::lock_guard g(s->mu);
        s->reaped = true;
        s->done = -1;
      }
      s->cv.notify_all();
      return;
    }
    {
      std::lock_guard g(s->mu);
      // The group ends with its leader; the zombie still holds the id.
      ::kill(-s->pid, SIGKILL);
      s->reaped = true;
    }
    int status = 0;
    while (::waitpid(s->pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard g(s->mu);
      s->done = status;
    }
    s->cv.notify_all();
  };
  try {
    std::thread(waiter).detach();
  } catch (const std::system_error& e) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    s->reaped = true;
    Process lost(s);  // closes the pipes
    return std::unexpected(startError(program, e.code().value()));
  }
  return std::shared_ptr<Process>(new Process(std::move(s)));
}

void Process::SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  s_->deadline = deadline;
}

common::Result<> Process::Write(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    int fd;
    ssize_t n;
    int err;
    {
      std::lock_guard g(s_->io);
      fd = s_->in;
      if (fd < 0 || s_->Stopping()) return common::Fail("plugin process stopped");
      n = writeNoSigpipe(fd, data.data() + off, data.size() - off);
      err = errno;
    }
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (err == EINTR) continue;
    if (err != EAGAIN) return common::FailErrno(err);
    // CloseInput wakes before it closes, so a stale fd here returns at once.
    if (auto r = s_->Await(fd, POLLOUT); !r) return r;
  }
  return {};
}

common::Result<size_t> Process::Read(char* buf, size_t n) {
  // A plugin that answers at once has often answered by now: then the wait
  // would only cost a system call. Stopping and the deadline still go
  // through the wait, which reports them.
  bool wait = s_->Stopping() || (s_->deadline && std::chrono::steady_clock::now() >= *s_->deadline);
  while (true) {
    if (wait)
      if (auto r = s_->Await(s_->out, POLLIN); !r) return std::unexpected(r.error());
    ssize_t got = ::read(s_->out, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR && errno != EAGAIN) return common::FailErrno(errno);
    wait = true;
  }
}

void Process::CloseInput() {
  s_->Wake();
  std::lock_guard g(s_->io);
  closeFd(s_->in);
}

void Process::Terminate() {
  s_->Wake();
  s_->KillGroup();
}

std::optional<int> Process::WaitDone(std::chrono::milliseconds d) {
  std::unique_lock lock(s_->mu);
  s_->cv.wait_for(lock, d, [&] { return s_->done.has_value(); });
  return s_->done;
}

}  // namespace vexaro::plugin
