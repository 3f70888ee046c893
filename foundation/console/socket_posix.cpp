/*
 * Creates listening and accepted sockets with the POSIX calls directly, so close-on-exec and
 * non-blocking are set by the same call that makes the descriptor, and only then hands it to Asio.
 * Accept tries accept4 first and waits for readiness only when no connection is pending.
 */
#include "foundation/console/socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vexaro::console {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

error_code OpenAcceptor(tcp::acceptor& acceptor, tcp protocol) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return error_code(errno, boost::system::system_category());
  error_code ec;
  acceptor.assign(protocol, fd, ec);
  // Until assign succeeds the acceptor does not own fd, so it is closed here.
  if (ec) ::close(fd);
  return ec;
}

asio::awaitable<std::tuple<error_code, tcp::socket>> Accept(tcp::acceptor& acceptor, asio::any_io_executor executor) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  tcp::socket socket(std::move(executor));
  while (true) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      error_code ec;
      // The socket's protocol comes from the acceptor's local endpoint, so v4 and v6 acceptors get
      // matching sockets.
      socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
      if (ec) ::close(fd);
      co_return std::tuple{ec, std::move(socket)};
    }
    // An interrupted call or a connection dropped before it was accepted is retried at once.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return std::tuple{error_code(errno, boost::system::system_category()), std::move(socket)};
    // Waits until the acceptor is readable, then the loop calls accept4 again.
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, tuple);
    if (ec) co_return std::tuple{ec, std::move(socket)};
  }
}

}  // namespace vexaro::console
