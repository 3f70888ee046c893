// HTTPS client on libcurl, shared by the agent queue, the catalog and downloads.
//
// One curl handle per Client, so consecutive requests reuse the connection.
// Redirects are never followed: a 3xx answer with a Location fails with the
// client's redirect message; one without (a 304, say) is an ordinary status.
// Proxies come from the standard variables; server certificates are checked
// against the system roots, or SSL_CERT_FILE / SSL_CERT_DIR when set.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/context.h"
#include "core/common/error.h"

namespace vexaro::https {

struct Options {
  std::chrono::milliseconds timeout{27000};  // whole exchange: connect, request, body
  std::string redirectError;                 // cause of a refused redirect, e.g. "cloud redirects refused"
};

struct Response {
  long status = 0;
  std::string body;        // at most the limit chosen for this status
  bool truncated = false;  // the body went on past the limit (reading stopped there)
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and reads at most bodyLimit(status) bytes of the body.
  // Transport failures (no connection, TLS, time-out, cancellation, redirect)
  // read `<Method> "<url>": <cause>` with Method as "Get" or "Post"; the cause
  // of a cancellation is the context's reason. Safe to call from any thread;
  // calls are serialised.
  common::Result<Response> Do(const common::Context& ctx, std::string_view method, const std::string& url,
                              const Headers& headers, std::string_view body,
                              const std::function<size_t(long status)>& bodyLimit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexaro::https
