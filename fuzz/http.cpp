// Raw bytes from a loopback client through the console: the request is read
// with Beast's parser the way the loopback server reads it, then handed to the
// access guard in front of the console with a real agent behind it.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <memory>

#include "foundation/agent/agent.h"
#include "foundation/console/server.h"
#include "fuzz/check.h"
#include "fuzz/tempdir.h"

namespace agent = vexaro::agent;
namespace console = vexaro::console;
namespace http = boost::beast::http;
using vexaro::fuzz::Check;

namespace {

// The seeds carry this token; the fuzzer learns the rest.
constexpr std::string_view kToken = "5f0c3e1a9b7d4c2e8f6a1b3d5c7e9f0a2b4c6d8e0f1a3b5c7d9e1f2a4b6c8d0e";
// Nothing listens there, so the catalog routes fail at once.
constexpr const char* kCatalog = "https://127.0.0.1:1/catalog.json";
// The loopback server's limits.
constexpr size_t kHeaderLimit = 1 << 20;
constexpr size_t kBodyLimit = 16384;

struct Console {
  vexaro::fuzz::TempDir dir{"vexaro-fuzz-http"};
  std::unique_ptr<agent::Agent> agent;
  console::Server server;
  console::Handler handler;

  Console() {
    auto a = agent::Agent::New(dir.str(), "https://127.0.0.1:1");
    if (!a) vexaro::fuzz::Broken("agent", a.error().message());
    agent = std::move(*a);
    server = console::New("base", std::string(kToken), agent.get(), kCatalog);
    handler = server.HTTPGuard([this](const console::Request& r, console::Response& w) { server.ServeHTTP(r, w); });
  }
  ~Console() { agent.reset(); }  // before the folder goes
};

Console& fixture() {
  static Console c;
  return c;
}

// Reads one request from the front of bytes; false when the server would not
// hand it on (incomplete, malformed, or refused with 400 or 431).
bool readRequest(std::string_view& bytes, console::Request& req, bool& keepAlive) {
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // the cap is applied below, by cutting
  auto& m = parser.get();
  boost::beast::error_code ec;
  size_t used = 0;
  auto put = [&] {
    size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == http::error::need_buffer) ec = {};
    return n;
  };

  while (!parser.is_header_done()) {
    m.body().data = nullptr;
    m.body().size = 0;
    size_t n = put();
    if (ec || n == 0) return false;  // malformed (400 or 431) or incomplete
  }
  size_t hosts = m.count(http::field::host);
  if (!console::ValidTarget(m.target()) || hosts > 1 || (hosts == 0 && m.version() >= 11)) return false;

  req.method = std::string(m.method_string());
  req.target = std::string(m.target());
  for (const auto& f : m) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

  char chunk[8192];
  while (!parser.is_done()) {
    m.body().data = chunk;
    m.body().size = sizeof chunk;
    size_t n = put();
    if (ec) return false;  // incomplete or bad framing: the connection ends unanswered
    size_t got = sizeof chunk - m.body().size;
    req.body.append(chunk, std::min(got, kBodyLimit + 1 - req.body.size()));
    if (req.body.size() > kBodyLimit) {
      req.bodyTooLarge = true;
      break;
    }
    if (n == 0 && got == 0) return false;
  }
  bytes.remove_prefix(used);
  keepAlive = parser.keep_alive() && !req.bodyTooLarge;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Console& c = fixture();
  std::string_view bytes = vexaro::fuzz::Text(data, size);
  // A few requests of one kept-alive connection.
  for (int i = 0; i < 4 && !bytes.empty(); ++i) {
    console::Request req;
    bool keepAlive = false;
    if (!readRequest(bytes, req, keepAlive)) return 0;
    console::Response resp;
    c.handler(req, resp);
    if (resp.after) resp.after();

    Check(resp.status >= 100 && resp.status <= 599, "status out of range", std::to_string(resp.status));
    std::string host = req.Host();
    if (host.substr(0, host.find(':')) != "127.0.0.1")
      Check(resp.status == 403, "answered a request for another host", host);
    // Only the token header opens the API; the cookie and the link never do.
    if (req.Path().starts_with("/api/") && req.Header("X-Vexaro-Token") != kToken)
      Check(resp.status == 403, "API answered without the token header", req.target);
    // Without the token somewhere in the request, only the refusal is given
    // (the link's token may be escaped in the query).
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    if (raw.find(kToken) == std::string_view::npos && raw.find('%') == std::string_view::npos)
      Check(resp.status == 403, "answered without the token", req.target);
    if (resp.status == 303) Check(resp.Get("Location") == "/", "redirect elsewhere", std::string(resp.Get("Location")));
    if (!keepAlive) return 0;
  }
  return 0;
}
