#include "foundation/console/loopback.h"

#include "foundation/console/socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vexaro::console {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kHeaderLimit = 1 << 20;

// The connection's own task: runs the blocking parts of a request (the
// handler, then the reply's after action) off the I/O thread, one at a time.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Post(std::move_only_function<void()> job) {
    {
      std::lock_guard g(mu_);
      job_ = std::move(job);
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stop_ || job_; });
        if (!job_) return;
        job = std::move(job_);
        job_ = nullptr;
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::move_only_function<void()> job_;  // guarded by mu_
  bool stop_ = false;                    // guarded by mu_
  std::thread thread_;
};

// Runs fn on the worker; awaiting the result resumes the coroutine on its own
// executor once fn has returned. ok turns false when fn threw. (Not itself a
// coroutine: g++ 12 mishandles coroutine parameters moved into lambdas.)
auto onWorker(Worker& worker, std::function<void()> fn, bool& ok) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&worker, &ok](auto handler, std::function<void()> job) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        worker.Post([&ok, job = std::move(job), handler = std::move(handler), work = std::move(work)]() mutable {
          try {
            job();
          } catch (...) {
            ok = false;
          }
          asio::post(work.get_executor(), std::move(handler));
        });
      },
      asio::use_awaitable, std::move(fn));
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// The reply's header as beast's serializer would write it (status line, the
// handler's headers in order, Connection as keep-alive requires,
// Content-Length when a body may follow), without its buffer views: the
// header and the body then go out in one write. Returns whether the body is sent.
bool encodeHeader(std::string& out, unsigned version, bool headersOnly, const Response& r, bool keepAlive) {
  auto reason = http::obsolete_reason(static_cast<http::status>(r.status));
  out.clear();
  out.append("HTTP/").append(std::to_string(version / 10)).append(".").append(std::to_string(version % 10));
  out.push_back(' ');
  out.append(std::to_string(r.status));
  out.push_back(' ');
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& [name, value] : r.headers) out.append(name).append(": ").append(value).append("\r\n");
  if (version == 10 && keepAlive) out.append("Connection: keep-alive\r\n");
  if (version != 10 && !keepAlive) out.append("Connection: close\r\n");
  bool body = !headersOnly && bodyAllowed(r.status);
  if (bodyAllowed(r.status)) out.append("Content-Length: ").append(std::to_string(r.body.size())).append("\r\n");
  out.append("\r\n");
  return body;
}

asio::awaitable<error_code> writeResponse(beast::tcp_stream& stream, std::string& out, unsigned version,
                                          bool headersOnly, const Response& r, bool keepAlive) {
  bool body = encodeHeader(out, version, headersOnly, r, keepAlive);
  std::array<asio::const_buffer, 2> bytes{asio::buffer(out), asio::buffer(r.body.data(), body ? r.body.size() : 0)};
  auto [ec, n] = co_await asio::async_write(stream, bytes, tuple);
  co_return ec;
}

// A transport-level refusal: the request never reaches the handler.
asio::awaitable<void> refuse(beast::tcp_stream& stream, http::status status, std::string_view body) {
  http::response<http::string_body> res(status, 11);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = body;
  res.prepare_payload();
  co_await http::async_write(stream, res, tuple);
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

bool isParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

struct LoopbackServer::Impl {
  explicit Impl(LoopbackOptions o) : opt(o), iocs(ioContexts()), ioc(*iocs.front()) {
    for (size_t i = 0; i < iocs.size(); ++i) ioBase.push_back(base.WithCancel());
  }

  static std::vector<std::unique_ptr<asio::io_context>> ioContexts() {
    std::vector<std::unique_ptr<asio::io_context>> all;
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 2u);
    for (unsigned i = 0; i < n; ++i) all.push_back(std::make_unique<asio::io_context>(1));
    return all;
  }

  LoopbackOptions opt;
  // One I/O context per I/O thread (two where there are two cores): the
  // acceptor on the first, each connection wholly on one of them in turn, so
  // a connection's steps never run at once and no I/O context is shared.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  asio::io_context& ioc;
  tcp::acceptor acceptor{ioc};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;  // until closeAll
  size_t next = 0;  // the accept task's: the I/O context of the next connection
  uint16_t port = 0;
  common::Context base;  // ends at Close; every request's ctx derives from it
  // base for the requests of each I/O context: the two threads never wait
  // on each other to derive a request's ctx.
  std::vector<common::Context> ioBase;
  Handler handler;
  std::function<bool(const Request&)> quick;
  std::atomic<bool> closing{false};

  // The open connections, each with a number of its own, so that a close
  // posted to a connection's I/O context never touches a later connection
  // that happens to live at the same address.
  std::mutex openMu;
  std::map<beast::tcp_stream*, uint64_t> open;  // guarded by openMu
  uint64_t opened = 0;                          // guarded by openMu

  std::mutex mu;
  bool serving = false;  // guarded by mu
  bool closed = false;   // guarded by mu
  std::vector<std::thread> io;

  // On the first I/O context's thread.
  void closeAll() {
    closing = true;
    error_code ec;
    acceptor.close(ec);
    keep.clear();  // each thread ends once its connections have
    std::lock_guard g(openMu);
    for (auto [s, number] : open) {
      asio::post(s->get_executor(), [this, s, number] {
        std::lock_guard g(openMu);
        auto it = open.find(s);
        if (it == open.end() || it->second != number) return;
        error_code ec;
        s->socket().shutdown(tcp::socket::shutdown_both, ec);
        s->close();
      });
    }
  }

  asio::awaitable<void> accept();
  asio::awaitable<void> connection(tcp::socket socket, common::Context parent);
  // Waits for the client's first byte of a next request.
  asio::awaitable<bool> idle(beast::tcp_stream& stream, beast::flat_buffer& buffer);
  asio::awaitable<void> finish(beast::tcp_stream& stream, bool drain);
};

asio::awaitable<void> LoopbackServer::Impl::accept() {
  asio::steady_timer pause(ioc);
  while (!closing) {
    size_t at = next++ % iocs.size();
    auto [ec, socket] = co_await Accept(acceptor, iocs[at]->get_executor());
    if (closing || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(tuple);
      continue;
    }
    auto on = socket.get_executor();
    asio::co_spawn(on, connection(std::move(socket), ioBase[at]), [](std::exception_ptr) {});
  }
}

asio::awaitable<bool> LoopbackServer::Impl::idle(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  if (buffer.size() > 0) co_return true;
  stream.expires_after(opt.idleTimeout);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), tuple);
  if (ec) co_return false;
  buffer.commit(n);
  co_return true;
}

asio::awaitable<void> LoopbackServer::Impl::finish(beast::tcp_stream& stream, bool drain) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (drain) {
    // Unread body bytes would make the kernel reset the connection and the
    // client lose the reply: read them away for a moment first.
    stream.expires_after(std::chrono::milliseconds(500));
    char scratch[8192];
    for (size_t total = 0; total < (1 << 20);) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), tuple);
      if (rec) break;
      total += n;
    }
  }
  stream.close();
}

asio::awaitable<void> LoopbackServer::Impl::connection(tcp::socket socket, common::Context parent) {
  beast::tcp_stream stream(std::move(socket));
  {
    std::lock_guard g(openMu);
    open.emplace(&stream, ++opened);
  }
  struct Unregister {
    Impl& impl;
    beast::tcp_stream* s;
    ~Unregister() {
      std::lock_guard g(impl.openMu);
      impl.open.erase(s);
    }
  } unregister{*this, &stream};
  // After the registration: a close that began before it is seen here.
  if (closing) co_return;

  Worker worker;
  beast::flat_buffer buffer;
  std::string out;  // the reply's header; kept, so that its room is reused
  for (bool first = true;; first = false) {
    if (!first && !co_await idle(stream, buffer)) co_return;
    if (closing) co_return;

    auto start = Clock::now();
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the cap is applied below, by cutting
    stream.expires_at(start + opt.headerTimeout);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, tuple);
    if (hec == http::error::header_limit) {
      co_await refuse(stream, http::status::request_header_fields_too_large,
                      "431 Request Header Fields Too Large");
      co_return;
    }
    if (isParseError(hec)) {
      co_await refuse(stream, http::status::bad_request, "400 Bad Request");
      co_return;
    }
    if (hec) co_return;
    auto headerDone = Clock::now();

    auto& m = parser.get();
    size_t hosts = m.count(http::field::host);
    if (!ValidTarget(m.target()) || hosts > 1 || (hosts == 0 && m.version() >= 11)) {
      co_await refuse(stream, http::status::bad_request, "400 Bad Request");
      co_return;
    }

    Request req;
    req.method = std::string(m.method_string());
    req.target = std::string(m.target());
    req.headers.reserve(static_cast<size_t>(std::distance(m.begin(), m.end())));
    for (const auto& f : m) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

    if (!parser.is_done()) {
      stream.expires_at(start + opt.readTimeout);
      if (beast::iequals(m[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont(http::status::continue_, m.version());
        auto [cec, cn] = co_await http::async_write(stream, cont, tuple);
        if (cec) co_return;
      }
      char chunk[8192];
      while (!parser.is_done()) {
        m.body().data = chunk;
        m.body().size = sizeof chunk;
        auto [rec, rn] = co_await http::async_read(stream, buffer, parser, tuple);
        if (rec && rec != http::error::need_buffer) co_return;  // time-out, client gone, bad framing
        size_t got = sizeof chunk - m.body().size;
        size_t room = opt.bodyLimit + 1 - req.body.size();
        req.body.append(chunk, std::min(got, room));
        if (req.body.size() > opt.bodyLimit) {
          req.bodyTooLarge = true;
          break;
        }
      }
    }
    bool keepAlive = parser.keep_alive() && !req.bodyTooLarge;
    req.ctx = parent.WithCancel();

    if (quick && !req.bodyTooLarge && quick(req)) {
      Response resp;
      try {
        handler(req, resp);
      } catch (...) {
        req.ctx.Cancel();
        co_return;
      }
      stream.expires_at(headerDone + opt.writeTimeout);
      error_code wec = co_await writeResponse(stream, out, m.version(), req.method == "HEAD" || resp.noBody, resp,
                                              keepAlive);
      req.ctx.Cancel();
      if (wec || closing) co_return;
      if (!keepAlive) {
        co_await finish(stream, false);
        co_return;
      }
      continue;
    }

    // While the handler runs, a read tells whether the client went away.
    // Bytes it gets belong to a next request and stay in the buffer; a client
    // that already sent its next request is not watched.
    bool watching = false;
    asio::steady_timer watched(stream.get_executor(), asio::steady_timer::time_point::max());
    if (!req.bodyTooLarge && buffer.size() == 0) {
      watching = true;
      stream.socket().async_read_some(buffer.prepare(4096), [&](error_code ec, size_t n) {
        watching = false;
        if (!ec)
          buffer.commit(n);
        else if (ec != asio::error::operation_aborted)
          req.ctx.Cancel();
        watched.cancel();
      });
    }

    Response resp;
    bool handled = true;
    auto handling = onWorker(worker, [&] { handler(req, resp); }, handled);
    co_await std::move(handling);
    if (watching) {
      error_code ec;
      stream.socket().cancel(ec);
      co_await watched.async_wait(tuple);
    }
    if (!handled || closing) {
      req.ctx.Cancel();
      co_return;
    }

    stream.expires_at(headerDone + opt.writeTimeout);
    error_code wec = co_await writeResponse(stream, out, m.version(), req.method == "HEAD" || resp.noBody, resp,
                                            keepAlive);
    if (resp.after) {
      bool ran = true;
      auto after = onWorker(worker, std::move(resp.after), ran);
      co_await std::move(after);
    }
    req.ctx.Cancel();
    if (wec || closing) co_return;
    if (!keepAlive) {
      co_await finish(stream, req.bodyTooLarge);
      co_return;
    }
  }
}

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

common::Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Listen(LoopbackOptions options) {
  auto impl = std::make_unique<Impl>(options);
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  error_code ec;
  auto failure = [&] {
    if (ec.category() == boost::system::system_category()) return common::Fail(common::Error::Errno(ec.value()));
    return common::Fail(ec.message());
  };
  ec = OpenAcceptor(impl->acceptor, at.protocol());
  if (ec) return failure();
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return failure();
  impl->acceptor.bind(at, ec);
  if (ec) return failure();
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failure();
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return failure();
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

LoopbackServer::~LoopbackServer() {
  Close();
  for (auto& t : impl_->io)
    if (t.joinable()) t.join();
}

uint16_t LoopbackServer::port() const { return impl_->port; }

std::string LoopbackServer::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void LoopbackServer::Serve(Handler handler, std::function<bool(const Request&)> quick) {
  std::lock_guard g(impl_->mu);
  if (impl_->closed || impl_->serving) return;
  impl_->serving = true;
  impl_->handler = std::move(handler);
  impl_->quick = std::move(quick);
  asio::co_spawn(impl_->ioc, impl_->accept(), [](std::exception_ptr) {});
  // The quick requests are answered on these threads: with two, the page
  // keeps answering while one of them waits to be scheduled.
  for (auto& ioc : impl_->iocs) {
    impl_->keep.push_back(asio::make_work_guard(*ioc));
    impl_->io.emplace_back([ioc = ioc.get()] {
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (...) {
        }
      }
    });
  }
}

void LoopbackServer::Close() {
  impl_->base.Cancel();
  std::lock_guard g(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  if (impl_->serving) {
    asio::post(impl_->ioc, [impl = impl_.get()] { impl->closeAll(); });
  } else {
    error_code ec;
    impl_->acceptor.close(ec);
  }
}

}  // namespace vexaro::console
