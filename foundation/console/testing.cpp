/*
 * Helpers for the console tests. HTTPSServer answers canned replies over TLS with a certificate
 * from a fresh test CA, records each target, and can hold connections open without answering.
 * Listener accepts connections and never reads them. Client writes raw HTTP/1.1 and parses replies
 * within 30 seconds. HTTPSServer and Listener run their own io_context on a thread from
 * construction until destruction, and what the test thread reads sits behind a mutex or an atomic.
 * HTTPSServer also points SSL_CERT_FILE at its CA and clears the proxy variables for the whole
 * process, so HTTPS clients there trust it and connect directly.
 */
#include "foundation/console/testing.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/plugin/testzip.h"
#include "tools/devcloud/tls.h"
#include "tools/publish/publish.h"

namespace vexaro::console::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Header names are compared without regard to case.
bool equalFold(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// ---- TempDir ------------------------------------------------------------------

TempDir::TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, so it gets the string's writable buffer.
  std::string tmpl = (std::filesystem::temp_directory_path() / "console-test-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

// Removal errors are ignored; a destructor must not throw.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// ---- HTTPSServer ----------------------------------------------------------------

struct HTTPSServer::Impl {
  TempDir dir;
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  // Mutable so the const Targets and WaitAbandoned can lock.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, Canned> routes;  // guarded by mu
  std::vector<std::string> targets;      // guarded by mu
  // The number of held connections whose client read ended, usually by closing; WaitAbandoned
  // waits for it to rise above zero.
  int abandoned = 0;                     // guarded by mu

  struct Conn : std::enable_shared_from_this<Conn> {
    Impl& server;
    beast::ssl_stream<tcp::socket> stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::response<http::string_body> res;
    char scratch[64];

    Conn(Impl& s, tcp::socket socket) : server(s), stream(std::move(socket), s.tls) {}

    void Start() {
      // Each callback holds shared_from_this, so a Conn lives only while an operation is pending.
      // A failed handshake or read simply lets it go.
      stream.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->Read();
      });
    }
    void Read() {
      req = {};
      http::async_read(stream, buffer, req, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (!ec) self->Answer();
      });
    }
    // Sends nothing; reading ends when the client goes away.
    void Hold() {
      // Reads raw TCP under TLS and discards the bytes, so no reply is ever sent. Any read error,
      // the peer closing included, counts as abandonment and wakes waiters.
      stream.next_layer().async_read_some(asio::buffer(scratch), [self = shared_from_this()](beast::error_code ec,
                                                                                           size_t) {
        if (!ec) return self->Hold();
        std::lock_guard g(self->server.mu);
        ++self->server.abandoned;
        self->server.cv.notify_all();
      });
    }
    void Answer() {
      Canned c;
      {
        std::lock_guard g(server.mu);
        std::string target(req.target());
        // Every target is recorded, known or not; an unknown one gets 404 with an empty body.
        server.targets.push_back(target);
        auto it = server.routes.find(target);
        if (it == server.routes.end())
          c.status = 404;
        else
          c = it->second;
      }
      if (c.hold) return Hold();
      res = {};
      res.version(11);
      res.result(static_cast<unsigned>(c.status));
      for (const auto& [k, v] : c.headers) res.insert(k, v);
      res.body() = c.body;
      // One request per connection: keep-alive is off and the socket is shut down after the write,
      // whatever the write's outcome.
      res.keep_alive(false);
      res.prepare_payload();
      http::async_write(stream, res, [self = shared_from_this()](beast::error_code, size_t) {
        beast::error_code ec;
        self->stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      });
    }
  };

  void Accept() {
    // Each accept re-arms the next; an error stops accepting, which is how ioc.stop ends the loop.
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      std::make_shared<Conn>(*this, std::move(socket))->Start();
      Accept();
    });
  }
};

HTTPSServer::HTTPSServer() : impl_(std::make_unique<Impl>()) {
  auto ca = devcloud::MakeCA("console test CA");
  if (!ca) throw std::runtime_error(ca.error().message());
  auto cert = devcloud::MakeServerCert(*ca, {.dnsNames = {}, .ips = {"127.0.0.1"}, .expired = false});
  if (!cert) throw std::runtime_error(cert.error().message());
  auto caFile = impl_->dir.path() / "ca.pem";
  std::ofstream(caFile) << ca->certPem;
  setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  unsetenv("SSL_CERT_DIR");
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(v);

  impl_->tls.use_certificate_chain(asio::buffer(cert->certPem));
  impl_->tls.use_private_key(asio::buffer(cert->keyPem), ssl::context::pem);
  impl_->acceptor.open(tcp::v4());
  // Port 0 takes a free port, read back by URL() and port().
  impl_->acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  impl_->acceptor.listen();
  impl_->Accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

// stop must come before join, or run would not return while accepts are pending.
HTTPSServer::~HTTPSServer() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::string HTTPSServer::URL() const {
  return "https://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

void HTTPSServer::Set(const std::string& target, Canned reply) {
  std::lock_guard g(impl_->mu);
  impl_->routes[target] = std::move(reply);
}

std::vector<std::string> HTTPSServer::Targets() const {
  std::lock_guard g(impl_->mu);
  return impl_->targets;
}

bool HTTPSServer::WaitAbandoned(std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->abandoned > 0; });
}

// ---- Listener -------------------------------------------------------------------

struct Listener::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  // Atomic because it is bumped on the io thread and read by Accepted on the test thread.
  std::atomic<int> accepted{0};
  // Kept open and never read, so clients connect but get nothing back; touched only on the io
  // thread.
  std::vector<tcp::socket> sockets;

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      ++accepted;
      sockets.push_back(std::move(s));
      Accept();
    });
  }
};

Listener::Listener() : impl_(std::make_unique<Impl>()) {
  impl_->acceptor.open(tcp::v4());
  impl_->acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  impl_->acceptor.listen();
  impl_->Accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

Listener::~Listener() {
  impl_->ioc.stop();
  impl_->thread.join();
}

uint16_t Listener::port() const { return impl_->acceptor.local_endpoint().port(); }
int Listener::Accepted() const { return impl_->accepted; }

// ---- Client -------------------------------------------------------------------

std::string Reply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

bool Reply::Has(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return true;
  return false;
}

struct Client::Impl {
  asio::io_context ioc;
  tcp::socket socket{ioc};
  beast::flat_buffer buffer;
  uint16_t port = 0;

  // Waits for readable data; false on timeout.
  bool Readable(std::chrono::milliseconds timeout) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  }
};

Client::Client(uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->socket.connect({asio::ip::make_address("127.0.0.1"), port});
}

Client::~Client() = default;

void Client::Write(std::string_view raw) {
  beast::error_code ec;
  asio::write(impl_->socket, asio::buffer(raw), ec);
}

// HEAD replies are parsed with no body expected, and there is no body limit. Buffered bytes are
// fed to the parser before more are read. End of stream counts only if it completes the reply, as
// it does for a reply delimited by close. After 30 seconds the test fails and an empty Reply is
// returned.
Reply Client::Read(bool head) {
  http::response_parser<http::string_body> parser;
  parser.skip(head);
  parser.body_limit(boost::none);
  Reply reply;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    beast::error_code ec;
    if (impl_->buffer.size() > 0) {
      size_t used = parser.put(impl_->buffer.data(), ec);
      impl_->buffer.consume(used);
      if (parser.is_done()) break;
      if (ec && ec != http::error::need_more) {
        ADD_FAILURE() << "bad reply: " << ec.message();
        return reply;
      }
      // The parser took some bytes but wants more; feed the rest of the buffer before blocking on
      // the socket.
      if (used > 0) continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !impl_->Readable(left)) {
      ADD_FAILURE() << "no reply within 30 s";
      return reply;
    }
    size_t n = impl_->socket.read_some(impl_->buffer.prepare(65536), ec);
    if (ec) {
      parser.put_eof(ec);
      if (ec || !parser.is_done()) {
        ADD_FAILURE() << "connection ended before a whole reply";
        return reply;
      }
      break;
    }
    impl_->buffer.commit(n);
  }
  auto& m = parser.get();
  reply.status = static_cast<int>(m.result_int());
  for (const auto& f : m) reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  reply.body = std::move(m.body());
  return reply;
}

// Drains and discards incoming data until a read error, which includes end of stream, and returns
// true then; returns false on timeout.
bool Client::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !impl_->Readable(left)) return false;
    char scratch[4096];
    beast::error_code ec;
    impl_->socket.read_some(asio::buffer(scratch), ec);
    if (ec) return true;
  }
}

// Adds a Host header with the port when none is given. A Host header given with an empty value is
// dropped, so a request with no Host line at all can be sent. POST always gets a Content-Length,
// even 0, so the server does not wait for a body.
Reply Client::Do(std::string_view method, std::string_view target, HeaderList headers, std::string_view body) {
  std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool host = false;
  for (const auto& [k, v] : headers)
    if (equalFold(k, "Host")) host = true;
  if (!host) raw += "Host: 127.0.0.1:" + std::to_string(impl_->port) + "\r\n";
  for (const auto& [k, v] : headers)
    if (!(equalFold(k, "Host") && v.empty())) raw += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n";
  raw += body;
  Write(raw);
  return Read(method == "HEAD");
}

void Client::Close() {
  beast::error_code ec;
  impl_->socket.shutdown(tcp::socket::shutdown_both, ec);
  impl_->socket.close(ec);
}

// ---- Latch --------------------------------------------------------------------

void Latch::Open() {
  std::lock_guard g(mu_);
  open_ = true;
  cv_.notify_all();
}

// False on timeout; once opened, every later wait returns true at once.
bool Latch::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return open_; });
}

bool Latch::IsOpen() {
  std::lock_guard g(mu_);
  return open_;
}

// ---- packages -------------------------------------------------------------------

std::string DevKey() {
  // The development signing key lives as dev.key in the VEXARO_DEVKEYS directory; a parse failure
  // throws.
  auto key = publish::ParsePrivateKey(readFile(std::filesystem::path(VEXARO_DEVKEYS) / "dev.key"));
  if (!key) throw std::runtime_error(key.error().message());
  return *key;
}

// A size of 0 means no padding.
SignedPackage MakePackage(const std::string& id, const std::string& version, const std::string& fileName) {
  return MakePackage(id, version, fileName, 0);
}

SignedPackage MakePackage(const std::string& id, const std::string& version, const std::string& fileName,
                          size_t size) {
  plugin::Manifest m;
  m.Protocol = 1;
  m.ID = id;
  m.Name = "Echo " + id;
  m.Version = version;
  m.Executable = "plugin.exe";
  m.Description = "answers with what it gets";
  m.Operations = {"echo"};
  m.Permissions = {"system.read"};
  // The archive holds the encoded manifest and a shell executable. With a size it is padded to
  // that size before signing, so the signature covers the padded bytes. Returns the archive
  // together with its signed package entry.
  auto zip = publish::Pack(plugin::EncodeManifest(m), publish::MZShell("exit 0\n"));
  if (!zip) throw std::runtime_error(zip.error().message());
  if (size > 0) *zip = plugin::paddedTo(std::move(*zip), size);
  auto pkg = publish::Sign(DevKey(), *zip,
                           {.id = id, .name = "Echo", .description = "echo plugin", .version = version,
                            .fileName = fileName});
  if (!pkg) throw std::runtime_error(pkg.error().message());
  return {std::move(*zip), std::move(*pkg)};
}

}  // namespace vexaro::console::testing
