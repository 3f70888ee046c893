#include "foundation/application/system.h"

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <csignal>
#include <thread>

namespace vexaro::application {

namespace asio = boost::asio;

namespace {

struct InterruptWatch {
  asio::io_context io;
  asio::signal_set signals{io, SIGINT, SIGTERM};
  std::thread thread;
  std::shared_ptr<void> registration;

  void end() {
    asio::post(io, [this] {
      boost::system::error_code ignored;
      signals.clear(ignored);  // back to the default dispositions
      signals.cancel(ignored);
    });
  }
  ~InterruptWatch() {
    registration.reset();
    end();
    thread.join();
  }
};

}  // namespace

std::shared_ptr<void> cancelOnInterrupt(const common::Context& stop) {
  auto watch = std::make_shared<InterruptWatch>();
  watch->signals.async_wait([stop](const boost::system::error_code& ec, int) {
    if (!ec) stop.Cancel();
  });
  InterruptWatch* w = watch.get();
  watch->registration = stop.OnCancel([w] { w->end(); });
  // The thread ends once the wait has completed and the signals are cleared.
  watch->thread = std::thread([w] { w->io.run(); });
  return watch;
}

common::Result<> makeFolders(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return common::Fail(common::Error::Wrap("mkdir " + dir, common::Error::Errno(ENOTDIR)));
  }
  size_t end = dir.size();
  while (end > 0 && dir[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && dir[start - 1] != '/') --start;
  if (start > 1) {
    if (auto r = makeFolders(dir.substr(0, start - 1)); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return common::Fail(common::Error::Wrap("mkdir " + dir, common::Error::Errno(err)));
  }
  return {};
}

}  // namespace vexaro::application
