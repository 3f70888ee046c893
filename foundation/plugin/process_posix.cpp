#include "foundation/plugin/process.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vexaro::plugin {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

common::Error startError(const std::string& program, int err) {
  return common::Error::Wrap(fmt::format("start {}", program), common::Error::Errno(err));
}

// Spawn attributes and file actions, released on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int err = 0;

  SpawnSetup(int stdinFd, int stdoutFd, const std::string& dir) {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc[] = {
        posix_spawn_file_actions_adddup2(&actions, stdinFd, 0),
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1),
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0),
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str()),
        // A group of its own, so that termination reaches the plugin's children too.
        posix_spawnattr_setpgroup(&attr, 0),
        posix_spawnattr_setsigmask(&attr, &none),
        posix_spawnattr_setsigdefault(&attr, &all),
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
    };
    for (int r : rc)
      if (r != 0 && err == 0) err = r;
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// write() with SIGPIPE held back for this thread: a dead reader is an EPIPE
// error here, not the end of the host.
ssize_t writeNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t w = ::write(fd, data, n);
  int err = errno;
  if (w < 0 && err == EPIPE) {
    struct timespec zero {};
    sigtimedwait(&pipeSet, nullptr, &zero);  // drop the SIGPIPE this write raised
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return w;
}

}  // namespace

struct Process::State {
  pid_t pid = -1;
  int in = -1;      // guarded by io
  int out = -1;     // read by one request thread at a time; closed in the destructor only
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
  // Blocks until fd is ready for events or the process is being stopped.
  common::Result<> Await(int fd, short events) {
    while (true) {
      struct pollfd p[2] = {{fd, events, 0}, {wake[0], POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return common::FailErrno(errno);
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

common::Result<std::shared_ptr<Process>> Process::Start(const std::string& program, const std::string& dir) {
  int inPipe[2], outPipe[2], wake[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return std::unexpected(startError(program, errno));
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return std::unexpected(startError(program, err));
  }
  auto closeAll = [&] {
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]}) ::close(fd);
  };
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    closeAll();
    return std::unexpected(startError(program, err));
  }
  auto closeWake = [&] {
    ::close(wake[0]);
    ::close(wake[1]);
  };

  SpawnSetup setup(inPipe[0], outPipe[1], dir);
  if (setup.err != 0) {
    closeAll();
    closeWake();
    return std::unexpected(startError(program, setup.err));
  }
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv, environ);
  if (rc == ENOEXEC) {
    char* shArgv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>(program.c_str()), nullptr};
    rc = ::posix_spawn(&pid, "/bin/sh", &setup.actions, &setup.attr, shArgv, environ);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    closeWake();
    return std::unexpected(startError(program, rc));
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

common::Result<size_t> Process::TryWrite(std::string_view data) {
  std::lock_guard g(s_->io);
  if (s_->in < 0 || s_->Stopping()) return common::Fail("plugin process stopped");
  while (true) {
    ssize_t n = writeNoSigpipe(s_->in, data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    return common::FailErrno(errno);
  }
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
  while (true) {
    if (auto r = s_->Await(s_->out, POLLIN); !r) return std::unexpected(r.error());
    ssize_t got = ::read(s_->out, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR || errno == EAGAIN) continue;
    return common::FailErrno(errno);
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
