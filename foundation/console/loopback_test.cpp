/*
 * Drives LoopbackServer end to end over real sockets. Each test opens a listener through listen(),
 * calls Serve once with a handler (often describe, which echoes what it saw), then talks HTTP
 * through the Client helper or through raw asio sockets and checks statuses, exact reply bytes,
 * and whether the server closes the connection. Handlers run on server tasks and capture test
 * state by reference, so they report back through atomics and Latch objects, which the test thread
 * waits on with bounded times.
 */
#include "foundation/console/loopback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <thread>

#include "foundation/console/testing.h"

namespace vexaro::console {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Latch;
using ::testing::HasSubstr;

// EXPECT instead of ASSERT because a helper that returns a value cannot use ASSERT; the streamed
// message is built only when Listen fails.
std::unique_ptr<LoopbackServer> listen(LoopbackOptions o = {}) {
  auto s = LoopbackServer::Listen(o);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return std::move(*s);
}

// Answers with what it saw of the request.
void describe(const Request& r, Response& w) {
  w.Set("Content-Type", "text/plain");
  // The body is cut to its first 16 bytes so that replies stay short: a 16385-byte body of 'b'
  // shows as size=16385 with sixteen b's.
  w.body = fmt::format("{} {} size={} tooLarge={} body={}", r.method, r.target, r.body.size(), r.bodyTooLarge,
                       r.body.substr(0, 16));
}

TEST(Loopback, ListensOnlyOn127001) {
  auto srv = listen();
  srv->Serve(describe);
  EXPECT_EQ(srv->address(), "127.0.0.1:" + std::to_string(srv->port()));
  EXPECT_NE(srv->port(), 0);

  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket other(ioc);
  boost::system::error_code ec;
  other.connect({boost::asio::ip::make_address("127.0.0.2"), srv->port()}, ec);
  EXPECT_TRUE(ec) << "a connection to 127.0.0.2 was accepted";

  Client c(srv->port());
  auto r = c.Do("GET", "/x?y=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /x?y=1 size=0 tooLarge=false body=");
}

TEST(Loopback, BodiesAreCutPastTheCap) {
  auto srv = listen();
  srv->Serve(describe);
  // The default bodyLimit is 16384. The server reads at most limit + 1 bytes, so 16385 and 200000
  // both report size=16385 with tooLarge=true and close afterwards, while exactly 16384 fits and
  // keeps the connection open.
  struct {
    size_t size;
    bool chunked;
    std::string want;
    bool closes;
  } cases[] = {
      {16384, false, "size=16384 tooLarge=false", false},
      {16385, false, "size=16385 tooLarge=true", true},
      {200000, false, "size=16385 tooLarge=true", true},
      {16384, true, "size=16384 tooLarge=false", false},
      {20000, true, "size=16385 tooLarge=true", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, chunked {}", tc.size, tc.chunked));
    Client c(srv->port());
    std::string body(tc.size, 'b');
    std::string raw = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (tc.chunked) {
      raw += "Transfer-Encoding: chunked\r\n\r\n";
      // Chunks of at most 4000 bytes with hex sizes. For example, 16384 becomes four chunks of fa0
      // plus one of 180, so the cap is crossed in the middle of a chunk in the 20000 case.
      for (size_t at = 0; at < body.size(); at += 4000) {
        size_t n = std::min<size_t>(4000, body.size() - at);
        raw += fmt::format("{:x}\r\n{}\r\n", n, body.substr(at, n));
      }
      raw += "0\r\n\r\n";
    } else {
      raw += fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
    }
    c.Write(raw);
    auto r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, HasSubstr(tc.want));
    if (tc.closes) {
      EXPECT_TRUE(c.WaitClosed(10s));
    } else {
      // A second request on the same connection shows that the whole body was consumed and no
      // bytes were left over to be read as a new request.
      EXPECT_EQ(c.Do("GET", "/again").status, 200);  // still open
    }
  }
}

TEST(Loopback, KeepAliveAndPipelining) {
  auto srv = listen();
  srv->Serve(describe);
  Client c(srv->port());
  EXPECT_THAT(c.Do("GET", "/one").body, HasSubstr("GET /one"));
  EXPECT_THAT(c.Do("POST", "/two", {}, "hello").body, HasSubstr("POST /two size=5 tooLarge=false body=hello"));
  // Both requests go out in one write; their replies must come back in the order they were sent.
  c.Write(
      "GET /three HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /four HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_THAT(c.Read().body, HasSubstr("GET /three"));
  EXPECT_THAT(c.Read().body, HasSubstr("GET /four"));

  // Connection: close is honoured.
  auto r = c.Do("GET", "/five", {{"Connection", "close"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(c.WaitClosed(10s));
}

TEST(Loopback, HeadSendsHeadersOnly) {
  auto srv = listen();
  srv->Serve([](const Request&, Response& w) {
    w.Set("Content-Type", "text/plain");
    w.body = "hello";
    w.noBody = false;  // the transport drops the body of a HEAD reply by itself
  });
  Client c(srv->port());
  auto r = c.Do("HEAD", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), "5");
  EXPECT_EQ(r.body, "");
  // No stray body bytes: the next reply on the connection reads cleanly.
  auto next = c.Do("GET", "/");
  EXPECT_EQ(next.body, "hello");
}

// Every byte of the replies: status line, the handler's headers in order,
// Connection as the request's version and keep-alive require, a length only
// where a body may follow, no body for HEAD, 204 and 304.
TEST(Loopback, ReplyBytesFollowTheRequest) {
  auto srv = listen();
  srv->Serve([](const Request& r, Response& w) {
    // The status comes from the target, so "/204" answers 204 and "/299" shows how an unknown
    // reason phrase is written.
    w.status = std::stoi(r.target.substr(1));
    w.Set("X-A", "1");
    w.body = "hi";
  });
  // Ends every exchange with Connection: close, so the server closes the socket and the read to
  // EOF below returns.
  const std::string last = "GET /200 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string lastReply = "HTTP/1.1 200 OK\r\nX-A: 1\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi";
  struct {
    std::string request, reply;
    bool keptAlive;
  } cases[] = {
      {"GET /200 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nhi", true},
      {"HEAD /200 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\n\r\n", true},
      {"GET /204 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n", true},
      {"GET /304 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 304 Not Modified\r\nX-A: 1\r\n\r\n", true},
      {"GET /404 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nX-A: 1\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi", false},
      {"GET /200 HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nhi", false},
      {"GET /200 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nX-A: 1\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nhi", true},
      {"GET /299 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 299 <unknown-status>\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nhi", true},
  };
  // HTTP/1.0 without keep-alive and an explicit close both end the connection after the first
  // reply, so for those cases lastReply never appears.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // A second request behind the first, answered only on a kept connection;
    // the server closes after it, which ends the read.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address_v4("127.0.0.1"), srv->port()});
    boost::asio::write(sock, boost::asio::buffer(c.request + last));
    std::string got;
    boost::system::error_code ec;
    // Reads until the peer closes; any bytes beyond the expected replies would show up in got.
    boost::asio::read(sock, boost::asio::dynamic_buffer(got), ec);
    EXPECT_EQ(ec, boost::asio::error::eof);
    EXPECT_EQ(got, c.reply + (c.keptAlive ? lastReply : ""));
  }
}

TEST(Loopback, MalformedRequestsGet400) {
  auto srv = listen();
  std::atomic<int> calls = 0;
  srv->Serve([&](const Request& r, Response& w) { ++calls; });
  // Cases in order: a bad percent escape, Host twice, an HTTP/1.1 request with no Host, and a line
  // with no target or version. Each must get 400 and a close without reaching the handler.
  const char* cases[] = {
      "GET /%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
      "HELLO\r\n\r\n",
  };
  for (const char* raw : cases) {
    SCOPED_TRACE(raw);
    Client c(srv->port());
    c.Write(raw);
    auto r = c.Read();
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(c.WaitClosed(10s));
  }
  EXPECT_EQ(calls, 0);

  // HTTP/1.0 needs no Host.
  Client c(srv->port());
  c.Write("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.Read().status, 200);
  EXPECT_EQ(calls, 1);
}

TEST(Loopback, ClientGoingAwayEndsTheRequestContext) {
  auto srv = listen();
  Latch entered, finished;
  std::atomic<bool> ended = false;
  srv->Serve([&](const Request& r, Response&) {
    entered.Open();
    // ended holds whatever Sleep returns. The test expects true once the context ends early, long
    // before the 60 s have passed.
    ended = r.ctx.Sleep(60s);
    finished.Open();
  });
  Client c(srv->port());
  c.Write("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(entered.Wait(10s));
  // The handler is still sleeping when the socket closes, so only the server noticing the client
  // going away can end the context.
  c.Close();
  ASSERT_TRUE(finished.Wait(20s));
  EXPECT_TRUE(ended);
}

TEST(Loopback, CloseEndsConnectionsAndRequestsAtOnce) {
  auto srv = listen();
  Latch entered, finished;
  std::atomic<bool> ended = false;
  std::string err;
  srv->Serve([&](const Request& r, Response& w) {
    if (r.target != "/slow") return;
    entered.Open();
    ended = r.ctx.Sleep(60s);
    err = r.ctx.Err();
    finished.Open();
  });
  // idle has completed a request and waits kept alive, while busy is inside the handler. Close
  // must end both kinds of connection.
  Client idle(srv->port());
  EXPECT_EQ(idle.Do("GET", "/").status, 200);
  Client busy(srv->port());
  busy.Write("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(entered.Wait(10s));

  srv->Close();
  EXPECT_TRUE(idle.WaitClosed(10s));
  EXPECT_TRUE(busy.WaitClosed(10s));
  ASSERT_TRUE(finished.Wait(20s));
  EXPECT_TRUE(ended);
  EXPECT_EQ(err, "context canceled");

  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket late(ioc);
  boost::system::error_code ec;
  // Close also shut the listener, so a new connection to the same port must be refused.
  late.connect({boost::asio::ip::make_address("127.0.0.1"), srv->port()}, ec);
  EXPECT_TRUE(ec) << "the listener still accepts";
  srv->Close();  // twice is harmless
}

TEST(Loopback, SlowOrIdleClientsAreDisconnected) {
  // Short limits let each case end well within the 10 s waits. The header case lacks its final
  // blank line, and the body case sends 5 of 10 announced bytes.
  LoopbackOptions o;
  o.headerTimeout = 200ms;
  o.readTimeout = 400ms;
  o.idleTimeout = 200ms;
  auto srv = listen(o);
  std::atomic<int> calls = 0;
  srv->Serve([&](const Request&, Response&) { ++calls; });

  {
    SCOPED_TRACE("header never ends");
    Client c(srv->port());
    c.Write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    EXPECT_TRUE(c.WaitClosed(10s));
  }
  {
    SCOPED_TRACE("body never ends");
    Client c(srv->port());
    c.Write("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n12345");
    EXPECT_TRUE(c.WaitClosed(10s));
  }
  // Neither unfinished request may reach the handler.
  EXPECT_EQ(calls, 0);
  {
    SCOPED_TRACE("idle after a reply");
    Client c(srv->port());
    EXPECT_EQ(c.Do("GET", "/").status, 200);
    EXPECT_TRUE(c.WaitClosed(10s));
  }
  EXPECT_EQ(calls, 1);
}

TEST(Loopback, AfterRunsOnTheHandlersTaskOnceTheReplyIsOut) {
  auto srv = listen();
  Latch replied, ran;
  std::thread::id handlerThread, afterThread;
  std::atomic<bool> sawReply = false;
  srv->Serve([&](const Request&, Response& w) {
    handlerThread = std::this_thread::get_id();
    w.body = "done";
    // after blocks until the test has received the reply. If the reply were written only after
    // after returned, Do would stall and sawReply would end up false.
    w.after = [&] {
      afterThread = std::this_thread::get_id();
      sawReply = replied.Wait(20s);
      ran.Open();
    };
  });
  Client c(srv->port());
  auto r = c.Do("POST", "/act");
  EXPECT_EQ(r.body, "done");
  replied.Open();
  ASSERT_TRUE(ran.Wait(20s));
  EXPECT_TRUE(sawReply);
  EXPECT_EQ(afterThread, handlerThread);
}

TEST(Loopback, QuickRequestsAreAnsweredBesideABlockedHandler) {
  auto srv = listen();
  Latch release;
  std::atomic<int> thrown = 0;
  srv->Serve(
      [&](const Request& r, Response& w) {
        if (r.target == "/block") release.Wait(60s);
        if (r.target == "/throw") {
          ++thrown;
          throw std::runtime_error("handler failed");
        }
        describe(r, w);
      },
      [](const Request& r) { return r.target != "/block"; });

  // One connection waits in a slow handler; quick requests on another one,
  // kept alive, HEAD included, are answered meanwhile.
  Client slow(srv->port());
  slow.Write("GET /block HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  Client quick(srv->port());
  for (int i = 0; i < 3; ++i) {
    auto r = quick.Do("GET", "/q" + std::to_string(i));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, fmt::format("GET /q{} size=0 tooLarge=false body=", i));
  }
  quick.Write("HEAD /h HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto head = quick.Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(quick.Do("POST", "/p", {}, "abc").body, "POST /p size=3 tooLarge=false body=abc");

  // A quick handler that throws costs its own connection only.
  Client failing(srv->port());
  failing.Write("GET /throw HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(failing.WaitClosed(20s));
  EXPECT_EQ(thrown, 1);
  EXPECT_EQ(quick.Do("GET", "/after").status, 200);

  // Releasing the blocked handler lets its reply go out last, on the connection that waited all
  // along.
  release.Open();
  EXPECT_EQ(slow.Read().body, "GET /block size=0 tooLarge=false body=");
}

TEST(Loopback, ExpectContinue) {
  auto srv = listen();
  srv->Serve(describe);
  Client c(srv->port());
  // With Expect: 100-continue the client holds back the body until the interim 100 reply arrives;
  // the final reply follows once the 5 bytes are sent.
  c.Write("POST /e HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(c.Read().status, 100);
  c.Write("abcde");
  EXPECT_THAT(c.Read().body, HasSubstr("size=5 tooLarge=false body=abcde"));
}

}  // namespace
}  // namespace vexaro::console
