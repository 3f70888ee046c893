/*
 * Checks the HTTPS client end to end against a TLS server on loopback whose certificate comes from
 * a test CA. ClientTest makes the CA and a good server certificate once per suite and points
 * SSL_CERT_FILE at the CA before any Client is built, since the client reads it at construction.
 * Each test starts its own TestServer, which serves fixed routes on one background io_context
 * thread and counts accepted connections, so tests can tell reuse from reconnects.
 */
#include "core/https/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tools/devcloud/tls.h"

namespace vexaro::https {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using common::Context;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A small HTTPS server on loopback with a few fixed routes:
//   /ok            200 "hello"
//   /size/N        200 with N bytes
//   /status/S      status S with a Location header
//   /bare/S        status S without one
//   /hang          never answers
//   /echo          "method|content-type|expect|body"
class TestServer {
 public:
  // Port 0 lets the system pick a free port; the first accept is queued before the thread runs
  // ioc_, so run() has work and does not return at once.
  explicit TestServer(const devcloud::Certificate& cert) : tls_(ssl::context::tls_server), acceptor_(ioc_) {
    tls_.use_certificate_chain(asio::buffer(cert.certPem));
    tls_.use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // Stopping ioc_ makes run return with /hang timers still pending, so join does not wait five
  // minutes.
  ~TestServer() {
    ioc_.stop();
    thread_.join();
  }

  std::string URL(std::string_view path) const {
    return fmt::format("https://127.0.0.1:{}{}", acceptor_.local_endpoint().port(), path);
  }
  // Counts TCP connections, not requests; the test thread reads it while the server thread writes
  // it.
  int Accepted() const { return accepted_; }
  // Blocks until n requests have reached /hang, so a canceller acts only once the client is
  // waiting on a reply.
  void WaitHanging(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return hanging_ >= n; });
  }

 private:
  // One connection: every async handler captures shared_from_this, which keeps the Conn alive
  // until its last operation ends.
  struct Conn : std::enable_shared_from_this<Conn> {
    TestServer& server;
    beast::ssl_stream<tcp::socket> stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::response<http::string_body> res;
    asio::steady_timer hang;

    Conn(TestServer& s, tcp::socket socket)
        : server(s), stream(std::move(socket), s.tls_), hang(s.ioc_) {}

    void Start() {
      stream.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->Read();
      });
    }
    void Read() {
      // Cleared so each request on a kept-alive connection is parsed into an empty message.
      req = {};
      http::async_read(stream, buffer, req, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (!ec) self->Route();
      });
    }
    void Route() {
      std::string target(req.target());
      res = http::response<http::string_body>(http::status::ok, req.version());
      // Mirrors the request's keep-alive so Write goes on to read the next request on the same
      // connection.
      res.keep_alive(req.keep_alive());
      if (target == "/hang") {
        {
          std::lock_guard g(server.mu_);
          server.hanging_++;
        }
        server.cv_.notify_all();
        // The answer waits five minutes, far longer than the client waits in these tests, so the
        // client must end the request itself.
        hang.expires_after(std::chrono::minutes(5));
        hang.async_wait([self = shared_from_this()](beast::error_code) { self->Write(); });
        return;
      }
      if (target == "/ok") {
        res.body() = "hello";
      } else if (target.starts_with("/size/")) {
        res.body().assign(std::stoul(target.substr(6)), 'a');
      } else if (target.starts_with("/status/") || target.starts_with("/bare/")) {
        bool bare = target.starts_with("/bare/");
        // The status follows the second slash, as in /bare/304 giving 304.
        res.result(std::stoi(target.substr(target.find('/', 1) + 1)));
        // The Location header is what marks a 3xx as a redirect for the client; /bare/ routes omit
        // it.
        if (!bare) res.set(http::field::location, "https://127.0.0.1:1/elsewhere");
        // 204 and 304 answers carry no body; the other statuses carry these 15 bytes.
        if (res.result() != http::status::no_content && res.result() != http::status::not_modified)
          res.body() = "moved or failed";
      } else if (target == "/echo") {
        // A header the request lacks prints as empty, so "POST|||x" means neither Content-Type nor
        // Expect was sent.
        res.body() = fmt::format("{}|{}|{}|{}", std::string(req.method_string()),
                                 std::string(req[http::field::content_type]), std::string(req[http::field::expect]),
                                 req.body());
      } else {
        res.result(http::status::not_found);
      }
      Write();
    }
    void Write() {
      res.prepare_payload();
      http::async_write(stream, res, [self = shared_from_this()](beast::error_code ec, size_t) {
        // After an error or a close, no handler holds the Conn any more and it is freed.
        if (!ec && self->res.keep_alive()) self->Read();
      });
    }
  };

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      accepted_++;
      std::make_shared<Conn>(*this, std::move(socket))->Start();
      accept();
    });
  }

  // Members are built in declaration order, so ioc_ must come before acceptor_, which is built
  // from it.
  ssl::context tls_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int hanging_ = 0;  // guarded by mu_
};

// A body limit that ignores the status.
std::function<size_t(long)> limitOf(size_t n) {
  return [n](long) { return n; };
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/https_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new std::filesystem::path(tmpl);
    auto ca = devcloud::MakeCA("test CA");
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = new devcloud::Certificate(*ca);
    auto good = devcloud::MakeServerCert(*ca, {.dnsNames = {"localhost"}, .ips = {"127.0.0.1"}, .expired = false});
    ASSERT_TRUE(good) << good.error().message();
    good_ = new devcloud::Certificate(*good);
    std::ofstream(*dir_ / "ca.pem") << ca->certPem;
    // The client reads these when it is made; no proxy may stand in between.
    setenv("SSL_CERT_FILE", (*dir_ / "ca.pem").c_str(), 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete ca_;
    delete good_;
  }

  // Held by pointer and freed in TearDownTestSuite so they live across all tests of the suite.
  static inline std::filesystem::path* dir_ = nullptr;
  static inline devcloud::Certificate* ca_ = nullptr;
  static inline devcloud::Certificate* good_ = nullptr;
};

// For 404 with limit 0 the first chunk already exceeds the room, so the body is empty but
// truncated; /status/500 keeps 4 of its 15 bytes.
TEST_F(ClientTest, ReadsBodyUpToTheLimitChosenByStatus) {
  TestServer server(*good_);
  Client client({});
  struct {
    std::string path;
    size_t limit;
    long status;
    size_t size;
    bool truncated;
  } cases[] = {
      {"/ok", 100, 200, 5, false},
      {"/size/0", 10, 200, 0, false},
      {"/size/1000", 1000, 200, 1000, false},
      {"/size/1001", 1000, 200, 1000, true},
      {"/size/4000000", 10, 200, 10, true},
      {"/status/500", 4, 500, 4, true},
      {"/status/404", 0, 404, 0, true},
      {"/status/204", 0, 204, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    long asked = -1;
    auto r = client.Do(Context(), "GET", server.URL(c.path), {}, "", [&](long status) {
      asked = status;
      return c.limit;
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body.size(), c.size);
    EXPECT_EQ(r->truncated, c.truncated);
    // Bodiless answers (204, /size/0) never ask for a limit, so asked stays -1 there.
    if (c.size > 0 || c.truncated) {
      EXPECT_EQ(asked, c.status);
    }
  }
}

// With no Content-Type from the caller the server sees none, and no Expect header reaches it even
// for the 200000-byte body.
TEST_F(ClientTest, SendsBodyAndOnlyTheCallersHeaders) {
  TestServer server(*good_);
  Client client({});
  struct {
    std::string method;
    Headers headers;
    std::string body;
    std::string want;
  } cases[] = {
      {"POST", {{"Content-Type", "application/json"}}, R"({"a":1})", R"(POST|application/json||{"a":1})"},
      {"POST", {}, "x", "POST|||x"},
      {"GET", {}, "", "GET|||"},
      {"POST", {{"Content-Type", "application/json"}}, std::string(200000, 'b'),
       "POST|application/json||" + std::string(200000, 'b')},
  };
  for (const auto& c : cases) {
    // 1 << 20 bytes is room enough for every echo, the largest being 200000 bytes plus its 23-byte
    // prefix.
    auto r = client.Do(Context(), c.method, server.URL("/echo"), c.headers, c.body, limitOf(1 << 20));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.want);
  }
}

TEST_F(ClientTest, RefusesEveryRedirect) {
  TestServer server(*good_);
  Client client({.timeout = std::chrono::seconds(27), .redirectError = "cloud redirects refused"});
  // Each status comes with a Location, by GET and by POST with a body, and must fail with exactly
  // the configured cause.
  for (int status : {300, 301, 302, 303, 307, 308}) {
    for (std::string method : {"GET", "POST"}) {
      std::string url = server.URL(fmt::format("/status/{}", status));
      auto r = client.Do(Context(), method, url, {}, "{}", limitOf(1 << 20));
      ASSERT_FALSE(r) << status;
      std::string name = method == "GET" ? "Get" : "Post";
      EXPECT_EQ(r.error().message(), fmt::format("{} \"{}\": cloud redirects refused", name, url));
    }
  }
  // The handle stays usable after an aborted redirect.
  auto ok = client.Do(Context(), "GET", server.URL("/ok"), {}, "", limitOf(100));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "hello");
}

// Only an answer that names where to go is a redirect; any other 3xx is a
// status like the rest, its body read through the limit chosen for it.
TEST_F(ClientTest, ThreeHundredsWithoutLocationAreStatuses) {
  TestServer server(*good_);
  Client client({.timeout = std::chrono::seconds(27), .redirectError = "cloud redirects refused"});
  struct {
    int status;
    std::string body;
  } cases[] = {
      {300, "moved or failed"},
      {302, "moved or failed"},
      {304, ""},
      {399, "moved or failed"},
  };
  for (const auto& c : cases) {
    for (std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(fmt::format("{} {}", method, c.status));
      long asked = -1;
      auto r = client.Do(Context(), method, server.URL(fmt::format("/bare/{}", c.status)), {}, "{}", [&](long s) {
        asked = s;
        return size_t(100);
      });
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
      EXPECT_FALSE(r->truncated);
      if (!c.body.empty()) {
        EXPECT_EQ(asked, c.status);
      }
    }
  }
}

TEST_F(ClientTest, CancellationEndsTheRequestWithTheContextsReason) {
  TestServer server(*good_);
  Client client({});
  std::string url = server.URL("/hang");

  // The canceller waits until the request hangs in the server, so the cancel lands mid-request;
  // std::jthread joins it at scope end.
  Context ctx = Context().WithCancel();
  std::jthread canceller([&] {
    server.WaitHanging(1);
    ctx.Cancel();
  });
  auto r = client.Do(ctx, "POST", url, {}, "{}", limitOf(100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("Post \"{}\": context canceled", url));

  // A fresh 200 ms deadline ends the second /hang request with the deadline's reason.
  auto d = client.Do(Context().WithTimeout(std::chrono::milliseconds(200)), "GET", url, {}, "", limitOf(100));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), fmt::format("Get \"{}\": context deadline exceeded", url));

  // A context that has ended before the call sends nothing.
  int before = server.Accepted();
  // ctx was cancelled above, so Do fails before opening a connection and Accepted stays the same.
  auto e = client.Do(ctx, "GET", server.URL("/ok"), {}, "", limitOf(100));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), fmt::format("Get \"{}\": context canceled", server.URL("/ok")));
  EXPECT_EQ(server.Accepted(), before);
}

TEST_F(ClientTest, OverallTimeOut) {
  TestServer server(*good_);
  // Here the client's own 300 ms limit, not the context, ends the request, so the cause is
  // libcurl's text and only part of it is checked.
  Client client({.timeout = std::chrono::milliseconds(300), .redirectError = {}});
  std::string url = server.URL("/hang");
  auto r = client.Do(Context(), "GET", url, {}, "", limitOf(100));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith(fmt::format("Get \"{}\": ", url)));
  EXPECT_THAT(r.error().message(), HasSubstr("timed out"));
}

TEST_F(ClientTest, RefusesCertificatesItCannotTrust) {
  auto other = devcloud::MakeCA("untrusted CA");
  ASSERT_TRUE(other);
  struct {
    std::string name;
    const devcloud::Certificate* ca;
    devcloud::ServerCertOptions options;
  } cases[] = {
      {"unknown issuer", &*other, {.dnsNames = {"localhost"}, .ips = {"127.0.0.1"}, .expired = false}},
      {"other host", ca_, {.dnsNames = {"cloud.example"}, .ips = {}, .expired = false}},
      {"expired", ca_, {.dnsNames = {"localhost"}, .ips = {"127.0.0.1"}, .expired = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = devcloud::MakeServerCert(*c.ca, c.options);
    ASSERT_TRUE(cert) << cert.error().message();
    // A new server and client per case, so no verified connection carries over between cases.
    TestServer server(*cert);
    Client client({});
    std::string url = server.URL("/ok");
    auto r = client.Do(Context(), "GET", url, {}, "", limitOf(100));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(fmt::format("Get \"{}\": ", url)));
    EXPECT_THAT(r.error().message(), HasSubstr("SSL"));
  }
}

TEST_F(ClientTest, ReusesOneConnection) {
  TestServer server(*good_);
  Client client({});
  // Four requests, including a 500 and a POST, over one connection give Accepted 1; a second
  // Client then opens its own.
  for (std::string path : {"/ok", "/echo", "/status/500", "/ok"}) {
    auto r = client.Do(Context(), path == "/echo" ? "POST" : "GET", server.URL(path), {}, "x", limitOf(100));
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(server.Accepted(), 1);

  Client second({});
  ASSERT_TRUE(second.Do(Context(), "GET", server.URL("/ok"), {}, "", limitOf(100)));
  EXPECT_EQ(server.Accepted(), 2);

  // A body cut at its limit is not drained: that connection is dropped.
  auto cut = client.Do(Context(), "GET", server.URL("/size/4000000"), {}, "", limitOf(10));
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_TRUE(cut->truncated);
  // Accepted reaching 3 shows that this request needed a new connection.
  ASSERT_TRUE(client.Do(Context(), "GET", server.URL("/ok"), {}, "", limitOf(100)));
  EXPECT_EQ(server.Accepted(), 3);
}

TEST_F(ClientTest, ConnectionFailureNamesMethodAndURL) {
  asio::io_context ioc;
  tcp::acceptor closed(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::string url = fmt::format("https://127.0.0.1:{}/api", closed.local_endpoint().port());
  // Closing the acceptor leaves a port with nothing listening on it.
  closed.close();
  Client client({});
  auto r = client.Do(Context(), "POST", url, {}, "{}", limitOf(100));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith(fmt::format("Post \"{}\": ", url)));
  // "Post" plus a space, two quotes, a colon and a space add 9 characters to the URL, so a longer
  // message has a non-empty cause.
  EXPECT_GT(r.error().message().size(), url.size() + 9);
}

}  // namespace
}  // namespace vexaro::https
