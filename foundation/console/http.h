// The in-process form of one HTTP exchange, shared by the loopback server and
// the native window: both hand a Request to a Handler and send back its Response.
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
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool noBody = false;  // HEAD: headers only

  void Set(std::string_view name, std::string value);  // replaces any earlier value
};

using Handler = std::function<void(const Request&, Response&)>;

}  // namespace vexaro::console
