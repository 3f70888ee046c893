// The loopback HTTP server: plain HTTP/1.1 on 127.0.0.1 with a system-chosen
// port, one task per connection, bounded reads and writes.
//
//   auto srv = LoopbackServer::Listen();          // listener open, nothing served yet
//   lock.Publish("http://" + (*srv)->address(), token);
//   (*srv)->Serve(server.HTTPGuard(handler));     // returns at once
//   ...
//   (*srv)->Close();                              // at shut-down: everything closes now
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "foundation/console/http.h"

namespace vexaro::console {

// Time-outs and the body cap; the product uses the defaults, tests may shorten them.
struct LoopbackOptions {
  std::chrono::milliseconds headerTimeout{5000};   // from the start of a request to the end of its header
  std::chrono::milliseconds readTimeout{10000};    // from the start of a request to the end of its body
  std::chrono::milliseconds writeTimeout{100000};  // from the end of the header to the end of the reply
  std::chrono::milliseconds idleTimeout{30000};    // kept-alive connection waiting for its next request
  // A body is read up to bodyLimit + 1 bytes; a longer one is cut there,
  // marked bodyTooLarge, and the connection is closed after the reply.
  size_t bodyLimit = 16384;
};

class LoopbackServer {
 public:
  // Opens the listener: TCP over IPv4 at "127.0.0.1:0". Error: the system's.
  static common::Result<std::unique_ptr<LoopbackServer>> Listen(LoopbackOptions options = {});
  // Close(), then waits until running handlers have returned. Never destroy
  // the server from one of its own handlers.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const;
  std::string address() const;  // "127.0.0.1:<port>"

  // Starts accepting on a task of its own and returns at once; call at most
  // once. Every connection runs on a task of its own: each request is read
  // (target and Host checked: malformed ones get 400), handed to handler on
  // that task, its reply written, then Response::after run there. A request's
  // ctx ends when the client goes away while the handler runs, or at Close.
  // Requests for which quick answers true are handled on the server's I/O
  // thread itself, sparing two thread switches: only for requests whose
  // handling never blocks and has no after action.
  void Serve(Handler handler, std::function<bool(const Request&)> quick = {});

  // Closes the listener and every open connection at once, without waiting
  // for requests in progress; their contexts end. Idempotent; safe from any
  // thread, handlers included.
  void Close();

 private:
  struct Impl;
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexaro::console
