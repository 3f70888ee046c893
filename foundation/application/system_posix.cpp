/*
 * Watches SIGINT and SIGTERM with an asio signal_set on a thread of its own and cancels the stop
 * context at the first one. The watch ends through the stop's cancel callback or when the last
 * handle is dropped. Both paths post end() to the io thread, after which io.run() returns and the
 * thread can be joined.
 */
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
    // Posting runs the clearing on the io thread. Cancelling the pending wait leaves the
    // io_context without work, so run() returns.
    asio::post(io, [this] {
      boost::system::error_code ignored;
      signals.clear(ignored);  // back to the default dispositions
      signals.cancel(ignored);
    });
  }
  ~InterruptWatch() {
    // The cancel registration, which holds a raw pointer to this watch, is dropped before the
    // watch is torn down.
    registration.reset();
    end();
    thread.join();
  }
};

}  // namespace

std::shared_ptr<void> cancelOnInterrupt(const common::Context& stop) {
  auto watch = std::make_shared<InterruptWatch>();
  watch->signals.async_wait([stop](const boost::system::error_code& ec, int) {
    // A cancelled wait reports an error code and leaves stop alone.
    if (!ec) stop.Cancel();
  });
  InterruptWatch* w = watch.get();
  watch->registration = stop.OnCancel([w] { w->end(); });
  // The thread ends once the wait has completed and the signals are cleared.
  watch->thread = std::thread([w] { w->io.run(); });
  return watch;
}

}  // namespace vexaro::application
