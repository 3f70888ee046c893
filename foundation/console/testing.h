// Helpers of the console tests: temporary folders, an HTTPS file server with
// canned replies, a plain HTTP client for the loopback server, and signed
// plugin packages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/plugin/manager.h"

namespace vexaro::console::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One canned reply of the HTTPS server.
struct Canned {
  int status = 200;
  HeaderList headers;
  std::string body;
  bool hold = false;  // never answer; the request is held until the client goes away

  static Canned Body(std::string body, int status = 200) { return {status, {}, std::move(body), false}; }
  static Canned Status(int status) { return {status, {}, {}, false}; }
  static Canned Redirect(int status, std::string location) { return {status, {{"Location", location}}, {}, false}; }
  static Canned Hold() { return {200, {}, {}, true}; }
};

// An HTTPS server on 127.0.0.1 with a certificate from a CA of its own, which
// it sets as SSL_CERT_FILE. Requests are matched on their exact target;
// unknown targets get 404.
class HTTPSServer {
 public:
  HTTPSServer();
  ~HTTPSServer();
  std::string URL() const;  // "https://127.0.0.1:<port>"
  void Set(const std::string& target, Canned reply);
  std::vector<std::string> Targets() const;  // targets received, in order
  // Waits until a held request's client has gone away; false on timeout.
  bool WaitAbandoned(std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A plain TCP listener on 127.0.0.1 that counts the connections it gets.
class Listener {
 public:
  Listener();
  ~Listener();
  uint16_t port() const;
  int Accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct Reply {
  int status = 0;
  HeaderList headers;
  std::string body;
  std::string Header(std::string_view name) const;  // first value, any case; empty when absent
  bool Has(std::string_view name) const;
};

// One HTTP/1.1 connection to 127.0.0.1:port.
class Client {
 public:
  explicit Client(uint16_t port);
  ~Client();
  // Sends bytes as they are.
  void Write(std::string_view raw);
  // Reads one reply; a HEAD reply is read without a body. Fails the test
  // (status 0) when the connection ends first.
  Reply Read(bool head = false);
  // Reads until the server closes; true when it closed within timeout.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Sends a request with Content-Length and Host "127.0.0.1:<port>" unless
  // headers name a Host (an empty Host value leaves the header out).
  Reply Do(std::string_view method, std::string_view target, HeaderList headers = {}, std::string_view body = {});
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A one-shot latch for callbacks running on server tasks.
class Latch {
 public:
  void Open();
  bool Wait(std::chrono::milliseconds timeout);
  bool IsOpen();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The development key pair's private half (tools/devkeys/dev.key) as 64 bytes.
std::string DevKey();

// A plugin package whose executable answers nothing, and its catalog entry
// signed with the development key.
struct SignedPackage {
  std::string zip;
  plugin::Package package;
};
SignedPackage MakePackage(const std::string& id, const std::string& version, const std::string& fileName);
// The same package grown to exactly size bytes by unused bytes before the
// archive's central directory, which readers skip.
SignedPackage MakePackage(const std::string& id, const std::string& version, const std::string& fileName,
                          size_t size);

}  // namespace vexaro::console::testing
