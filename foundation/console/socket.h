// Sockets that are close-on-exec from birth: Asio opens and accepts without
// asking for it, and a process started meanwhile on another thread would
// inherit the descriptor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <tuple>

namespace vexaro::console {

// Opens the acceptor for protocol with a close-on-exec, non-blocking socket.
boost::system::error_code OpenAcceptor(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::tcp protocol);

// Waits for and accepts the next connection, close-on-exec from birth; the
// socket runs on the given executor.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> Accept(
    boost::asio::ip::tcp::acceptor& acceptor, boost::asio::any_io_executor executor);

}  // namespace vexaro::console
