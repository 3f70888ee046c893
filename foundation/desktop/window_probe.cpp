// Test helper: runs the window with a handler that serves a small page and
// reports what reaches it on standard output, one JSON object a line with an
// "event" member. Lines on standard input drive it: "show", "quit", "ping"
// (a script run in the page from this thread); the end of input quits.
//
// Options: --hidden (StartHidden, and a Show before Run, which must change
// nothing), --quit-first (Quit before Run), --close-ends (hide-on-close off).
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/common/json.h"
#include "foundation/desktop/window.h"

namespace {

using vexaro::console::Request;
using vexaro::console::Response;

// The page script and the ready and ping scripts all send this same value in X-Vexaro-Token, and
// Serve answers any /api/ request whose header differs with an empty 403.
constexpr const char* kToken = "t";

// The console's own policy, so that the page works under the same rules.
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'";

// The ready script reads this heading's text and posts it back, so the ready event carries it as
// its body.
constexpr const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title><link rel="stylesheet" href="/style.css"></head>
<body><h1 id="heading">窗口探针</h1><script src="/probe.js"></script></body></html>
)";

// The background fills the whole window, so a pixel well below the heading shows the page's colour
// once the page is drawn.
constexpr const char* kStyle = R"(html, body { margin: 0; height: 100%; background: rgb(18, 52, 86); }
h1 { margin: 0; padding: 8px; font-size: 20px; color: rgb(250, 200, 20); }
)";

// Steps run in order, each reporting to /api/report/<kind>. A rejection anywhere skips the later
// steps and reports "error". concurrent only completes if /api/slow and /api/release are served at
// the same time. big sends 20000 bytes, more than the shell keeps.
constexpr const char* kScript = R"(const token = "t";
function report(kind, data) {
  return fetch("/api/report/" + kind, { method: "POST", headers: { "X-Vexaro-Token": token },
                                        body: JSON.stringify(data) });
}
async function exchange() {
  const r = await fetch("/api/x?q=1", { method: "POST",
    headers: { "X-Vexaro-Token": token, "Content-Type": "application/json" },
    body: JSON.stringify({ hello: "世界" }) });
  return { status: String(r.status), reply: r.headers.get("X-Reply") || "", body: await r.text() };
}
async function concurrent() {
  const get = (path) => fetch(path, { headers: { "X-Vexaro-Token": token } }).then((r) => r.text());
  const [slow] = await Promise.all([get("/api/slow"), get("/api/release")]);
  return { slow };
}
async function big() {
  const r = await fetch("/api/big", { method: "POST", headers: { "X-Vexaro-Token": token },
                                      body: "a".repeat(20000) });
  return { status: String(r.status) };
}
exchange().then((d) => report("exchange", d))
  .then(concurrent).then((d) => report("concurrent", d))
  .then(big).then((d) => report("big-reply", d))
  .catch((e) => report("error", { error: String(e) }));
)";

// The `|| {}` guard sends an empty body rather than throwing when the heading is missing.
constexpr const char* kReadyScript = R"(fetch("/api/ready", { method: "POST",
  headers: { "X-Vexaro-Token": "t" },
  body: (document.getElementById("heading") || {}).textContent || "" });)";

constexpr const char* kPingScript = R"(fetch("/api/ping", { method: "POST", headers: { "X-Vexaro-Token": "t" } });)";

// Serializes whole lines from request tasks and main, so JSON objects never interleave on standard
// output.
std::mutex outMu;

// Keys come out in std::map order. The lock covers only the write, and endl flushes each line so a
// reader sees it at once.
void emit(const std::map<std::string, std::string>& fields) {
  vexaro::common::JsonWriter j;
  j.BeginObject();
  for (const auto& [k, v] : fields) j.Key(k).String(v);
  j.EndObject();
  std::lock_guard hold(outMu);
  std::cout << j.str() << std::endl;
}

class Page {
 public:
  // Every reply gets the policy header, 403 and 404 included. The three static files need no
  // token.
  void Serve(const Request& req, Response& resp) {
    std::string path = req.Path();
    resp.Set("Content-Security-Policy", kPolicy);
    if (req.method == "GET" && path == "/") return text(resp, 200, "text/html; charset=utf-8", kIndex);
    if (req.method == "GET" && path == "/style.css") return text(resp, 200, "text/css; charset=utf-8", kStyle);
    if (req.method == "GET" && path == "/probe.js")
      return text(resp, 200, "text/javascript; charset=utf-8", kScript);
    if (!path.starts_with("/api/") || req.Header("X-Vexaro-Token") != kToken) return text(resp, 403, "text/plain", "");

    if (path == "/api/x") {
      emit({{"event", "request"},
            {"method", req.method},
            {"target", req.target},
            {"token", std::string(req.Header("x-vexaro-token"))},
            {"type", std::string(req.Header("Content-Type"))},
            {"body", req.body}});
      resp.Set("X-Reply", "yes");
      // The shell runs this once the reply has gone. Window's own wrapper then cancels the
      // request's context.
      resp.after = [] { emit({{"event", "after"}}); };
      return text(resp, 201, "text/plain; charset=utf-8", "reply-body 回答");
    }
    if (path == "/api/slow") {
      // Answers only once /api/release has been handled, which needs a second
      // request to run while this one waits.
      std::unique_lock lock(mu_);
      // The predicate form returns released_ as it stands when the wait ends. It is false only
      // after 60 seconds without a release. released_ is never reset, so any later /api/slow
      // answers at once.
      bool released = cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
      return text(resp, 200, "text/plain", released ? "released" : "not released");
    }
    if (path == "/api/release") {
      std::lock_guard hold(mu_);
      released_ = true;
      cv_.notify_all();
      return text(resp, 200, "text/plain", "ok");
    }
    if (path == "/api/big") {
      // size is what survived the shell's cap, and cut tells whether more was sent.
      emit({{"event", "big"}, {"size", std::to_string(req.body.size())}, {"cut", req.bodyTooLarge ? "yes" : "no"}});
      return text(resp, 413, "text/plain", "");
    }
    if (path.starts_with("/api/report/")) {
      // The 12 characters of "/api/report/" are dropped, so "/api/report/exchange" emits the event
      // "exchange".
      emit({{"event", path.substr(12)}, {"body", req.body}});
      return text(resp, 200, "text/plain", "");
    }
    if (path == "/api/ready" || path == "/api/ping") {
      // Dropping "/api/" leaves "ready" or "ping" as the event name.
      emit({{"event", path.substr(5)}, {"body", req.body}});
      return text(resp, 200, "text/plain", "");
    }
    text(resp, 404, "text/plain", "");
  }

 private:
  static void text(Response& resp, int status, const char* type, std::string body) {
    resp.status = status;
    resp.Set("Content-Type", type);
    resp.body = std::move(body);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // Never destroyed: the input thread may still use them while main returns.
  auto* window = new vexaro::desktop::Window;
  auto* page = new Page;
  std::mutex ctxMu;
  vexaro::desktop::ShellContext* shell = nullptr;  // guarded by ctxMu

  bool closeEnds = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Show finds no shell context before Run has started, so it does nothing.
    if (a == "--hidden") {
      window->StartHidden = true;
      window->Show();
    } else if (a == "--quit-first") {
      // This sets the quitting flag, so the first close ends Run even while hide-on-close is on.
      window->Quit();
    } else if (a == "--close-ends") {
      closeEnds = true;
    }
  }
  // Runs on the shell's thread once the page has loaded. Until then shell stays null and "ping"
  // does nothing.
  window->Ready = [&](vexaro::desktop::ShellContext& ctx) {
    {
      std::lock_guard hold(ctxMu);
      shell = &ctx;
    }
    vexaro::desktop::Window::RunScript(ctx, kReadyScript);
  };

  // Closing standard input falls through to Quit, which ends Run.
  std::thread([&] {
    for (std::string line; std::getline(std::cin, line);) {
      if (line == "show") window->Show();
      if (line == "quit") window->Quit();
      if (line == "ping") {
        std::lock_guard hold(ctxMu);
        // Holding ctxMu here keeps the Ready hook from swapping the pointer mid-call.
        if (shell != nullptr) vexaro::desktop::Window::RunScript(*shell, kPingScript);
      }
    }
    window->Quit();
  }).detach();

  // Title, handler, then hide-on-close, which is on unless --close-ends was given.
  vexaro::desktop::WindowOptions options{
      "Vexaro 插件底座", [page](const Request& req, Response& resp) { page->Serve(req, resp); }, !closeEnds};
  auto result = window->Run(options);
  emit({{"event", "exit"}, {"error", result ? "" : result.error().message()}});
  std::fflush(stdout);
  // _exit runs no destructors while the detached thread may still be reading input. It also skips
  // flushing stdio, which is why the fflush comes first.
  _exit(result ? 0 : 1);
}
