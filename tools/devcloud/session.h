// HTTP plumbing of the development control centre, after Beast's async
// examples: one Listener per port, one Session per connection, the expiry set
// before every read and write and the body size capped on the parser.
//
// A Handler receives each request with a Respond function that it calls
// exactly once, at once or later (a held long poll), always on the I/O thread.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>

namespace vexaro::devcloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Writes the response; sent(true) once it is written, sent(false) when the
// write failed. sent may be empty.
using Respond = std::function<void(Response, std::function<void(bool)> sent)>;

// One request handed to the Handler along with the means to answer it. respond ignores every call
// after the first, and open may be polled while a long poll is held.
struct Exchange {
  Request request;
  Respond respond;
  // False once the client has closed its side or sent anything more: a
  // client waiting for its answer sends nothing.
  std::function<bool()> open;
};

using Handler = std::function<void(Exchange)>;

// Applied with expires_after before each handshake or shutdown, read and write. When one lapses,
// the pending stream operation fails and the session ends without an answer.
inline constexpr auto kHandshakeTime = std::chrono::seconds(10);
inline constexpr auto kReadTime = std::chrono::seconds(60);
inline constexpr auto kWriteTime = std::chrono::seconds(30);

// A session lives only through the shared_ptr copies held by its pending handlers and by the
// respond and open closures. It is destroyed, closing the socket, once none remain.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  // Any stream type other than a plain tcp_stream is taken as the SSL wrapper, which needs a
  // handshake before the first read and async_shutdown on close.
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

 public:
  Session(Stream stream, Handler handler, size_t bodyLimit)
      : stream_(std::move(stream)), handler_(std::move(handler)), bodyLimit_(bodyLimit) {}

  // Must be called on an object owned by a shared_ptr, because every callback captures
  // shared_from_this.
  void Run() {
    if constexpr (kTls) {
      tcp().expires_after(kHandshakeTime);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) { self->onHandshake(ec); });
    } else {
      doRead();
    }
  }

 private:
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }

  void onHandshake(beast::error_code ec) {
    // A failed or timed-out handshake drops the connection without sending anything.
    if (ec) return;
    doRead();
  }

  void doRead() {
    // Each request gets a freshly constructed parser, since a Beast parser holds one message, and
    // the body limit is set again on each.
    parser_.emplace();
    parser_->body_limit(bodyLimit_);
    tcp().expires_after(kReadTime);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    // The client closed cleanly between requests.
    if (ec == http::error::end_of_stream) return doClose();
    // The parser stops in the middle of an oversized body, so the 413 goes out with keep-alive off
    // and the connection closes after it instead of reading on.
    if (ec == http::error::body_limit) {
      Response res(http::status::payload_too_large, 11);
      res.set(http::field::content_type, "text/plain");
      res.body() = "request body too large";
      res.keep_alive(false);
      keepAlive_ = false;
      return send(std::move(res), nullptr);
    }
    // Any other read error, the read timeout included, ends the session silently.
    if (ec) return;
    Request req = parser_->release();
    keepAlive_ = req.keep_alive();
    version_ = req.version();
    auto self = this->shared_from_this();
    // The flag is shared by every copy of respond, so at most one response is written per request
    // however often the handler calls it.
    auto answered = std::make_shared<bool>(false);
    Respond respond = [self, answered](Response res, std::function<void(bool)> sent) {
      if (*answered) return;
      *answered = true;
      self->send(std::move(res), std::move(sent));
    };
    // No read is started here: the next request is read only after this one's response is written,
    // so responses never overlap.
    handler_(Exchange{std::move(req), std::move(respond), [self] { return self->open(); }});
  }

  // Peeks one byte in non-blocking mode without consuming it. would_block means the peer is still
  // connected and silent; a byte, end of file or any error means it closed or sent more. The
  // previous blocking mode is restored before returning.
  bool open() {
    auto& socket = tcp().socket();
    beast::error_code ec, ignored;
    bool wasNonBlocking = socket.non_blocking();
    socket.non_blocking(true, ec);
    if (ec) return false;
    char c;
    socket.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
    socket.non_blocking(wasNonBlocking, ignored);
    return ec == asio::error::would_block;
  }

  void send(Response res, std::function<void(bool)> sent) {
    // res_ is a member because async_write reads it until it completes.
    res_ = std::move(res);
    res_.version(version_);
    // Keep-alive stays on only when both the request and the handler's response allow it.
    // prepare_payload then sets Content-Length from the body.
    res_.keep_alive(keepAlive_ && res_.keep_alive());
    res_.prepare_payload();
    tcp().expires_after(kWriteTime);
    http::async_write(stream_, res_,
                      [self = this->shared_from_this(), sent = std::move(sent)](beast::error_code ec, size_t) {
                        self->onWrite(ec, sent);
                      });
  }

  void onWrite(beast::error_code ec, const std::function<void(bool)>& sent) {
    // sent learns the outcome before the session either closes or goes on to read the next
    // request.
    if (sent) sent(!ec);
    if (ec) return;
    if (!res_.keep_alive()) return doClose();
    doRead();
  }

  // Plain TCP sends a FIN with shutdown_send. TLS runs the close_notify exchange under the
  // handshake timeout and ignores its result.
  void doClose() {
    if constexpr (kTls) {
      tcp().expires_after(kHandshakeTime);
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ignored;
      tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  Stream stream_;
  Handler handler_;
  size_t bodyLimit_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Response res_;
  // Taken from the last request and applied to its response in send.
  bool keepAlive_ = true;
  unsigned version_ = 11;
};

// Accepts connections on one loopback port; tls is null for plain HTTP.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // tls is not owned; it is only dereferenced for each accepted connection.
  Listener(asio::io_context& ioc, tcp::acceptor acceptor, ssl::context* tls, Handler handler, size_t bodyLimit)
      : ioc_(ioc), acceptor_(std::move(acceptor)), tls_(tls), handler_(std::move(handler)), bodyLimit_(bodyLimit) {}

  void Run() { doAccept(); }
  // Closing the acceptor aborts the pending accept, and onAccept then stops re-arming. Sessions
  // already open keep running.
  void Close() {
    beast::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  void doAccept() {
    acceptor_.async_accept(ioc_, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      self->onAccept(ec, std::move(socket));
    });
  }

  void onAccept(beast::error_code ec, tcp::socket socket) {
    // Only shutdown stops the loop. Any other accept error skips that connection and the next
    // accept is still posted.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      if (tls_) {
        using TlsStream = beast::ssl_stream<beast::tcp_stream>;
        std::make_shared<Session<TlsStream>>(TlsStream(std::move(socket), *tls_), handler_, bodyLimit_)->Run();
      } else {
        std::make_shared<Session<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), handler_, bodyLimit_)
            ->Run();
      }
    }
    doAccept();
  }

  asio::io_context& ioc_;
  tcp::acceptor acceptor_;
  ssl::context* tls_;
  Handler handler_;
  size_t bodyLimit_;
};

}  // namespace vexaro::devcloud
