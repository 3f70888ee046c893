// The in-process form of one HTTP exchange, shared by the loopback server and
// the native window: both hand a Request to a Handler and send back its Response.
//
// Contract for a transport (the loopback server, the window's URI scheme):
//   1. build the Request; cut the body at a cap of its choice and set
//      bodyTooLarge when more was sent; end ctx when the client goes away or
//      the transport closes;
//   2. call the Handler, which fills in the Response (on a task that may block);
//   3. send status, headers and body (headers only when noBody is set; a
//      transport that states a length gives body.size());
//   4. then, when `after` is set, call it once on the same task as step 2,
//      whether or not the client received the reply.
// Routes that must answer before they act ("/api/local/show", "/api/local/quit")
// put their action into `after`.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/context.h"

namespace vexaro::console {

struct Request {
  std::string method;  // as received, e.g. "GET"
  std::string target;  // path and query as received, e.g. "/?token=..."
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;    // at most what the server let through (see its limits)
  bool bodyTooLarge = false;  // the body went past the server's cap and was cut there
  common::Context ctx;  // ends when the client goes away or the server closes

  // First value of a header, matched without regard to letter case; empty when absent.
  std::string_view Header(std::string_view name) const;
  // The host the request is addressed to: the host of an absolute-URL target,
  // else the Host header.
  std::string Host() const;
  // The path of target with percent escapes decoded ("/a%20b" gives "/a b").
  // A target whose escapes are malformed gives its path part as received.
  std::string Path() const;
  // First value of a query parameter ('+' and escapes decoded); empty when absent.
  std::string Query(std::string_view name) const;
  // Value of the first well-formed cookie with this name; empty when absent.
  std::string Cookie(std::string_view name) const;
};

// Whether target is a request target a transport should hand on: an origin
// form ("/path?query") or an absolute URL, with well-formed percent escapes in
// the path. Transports answer 400 to anything else.
bool ValidTarget(std::string_view target);

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool noBody = false;  // HEAD: headers only
  // Runs after the reply has been handed to the transport (see the contract above).
  std::function<void()> after;

  void Set(std::string_view name, std::string value);  // replaces any earlier value
  // First value of a header, matched without regard to letter case; empty when absent.
  std::string_view Get(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

}  // namespace vexaro::console
