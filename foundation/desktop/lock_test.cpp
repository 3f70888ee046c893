/*
 * Tests the single-instance lock. MutexName is checked against a hash of keys cleaned by hand, and
 * Acquire, Publish and Close run against a temporary XDG_RUNTIME_DIR and state folder made fresh
 * for each test. A loopback Recorder receives the show request, so the tests can see whether a
 * second Acquire sends it and with which token, and that a server which never answers does not
 * hold it up.
 */
#include "foundation/desktop/lock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common/crypto.h"

namespace vexaro::desktop {
namespace {

namespace fs = std::filesystem;

// The name for an already-cleaned, lower-cased key.
std::string nameOf(const std::string& key, const std::string& role) {
  // Sixteen digest bytes are 32 hex digits, so the first 32 digits of the full hex digest give the
  // same name as MutexName.
  return "Vexaro-" + common::Sha256Hex(key + role).substr(0, 32);
}

// Each expected key is what cleaning with Windows rules and then lowering should give. For
// example, "/home/u/x/y/../../state/." drops x, y and the final ".".
TEST(MutexName, CleansWithWindowsRulesThenLowerCases) {
  struct {
    std::string in;
    std::string key;
  } cases[] = {
      {"/home/u/State", "\\home\\u\\state"},
      {"/home/u/state/", "\\home\\u\\state"},
      {"\\home\\u\\state\\", "\\home\\u\\state"},
      {"//home//u/./state", "\\home\\u\\state"},
      {"/home/u/x/../state", "\\home\\u\\state"},
      {"/home/u/x/y/../../state/.", "\\home\\u\\state"},
      {"/..", "\\"},
      {"/../a", "\\a"},
      {"/", "\\"},
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a/b/..", "..\\..\\a"},
      {"rel/state", "rel\\state"},
      {"C:/Users/Me/", "c:\\users\\me"},
      {"c:\\users\\me\\..\\me", "c:\\users\\me"},
      {"C:", "c:."},
      {"C:..\\x", "c:..\\x"},
      {"//Host/Share/dir/../x", "\\\\host\\share\\x"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"/Äpfel/ÉTÉ/Ωμέγα/ДОМ", "\\äpfel\\été\\ωμέγα\\дом"},
      {"/ΣΑΣ", "\\σασ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MutexName(c.in, "base"), nameOf(c.key, "base")) << "input " << c.in;
  }
}

// A name is "Vexaro-" plus 32 lower-case hex digits, and it is equal only for spellings that clean
// to the same folder with the same role.
TEST(MutexName, SameFolderSameNameOtherwiseDifferent) {
  std::string name = MutexName("/srv/Vexaro/State", "base");
  EXPECT_EQ(name.size(), 7u + 32u);
  EXPECT_EQ(name.rfind("Vexaro-", 0), 0u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 7), std::string::npos);

  for (std::string same : {"/srv/vexaro/state", "\\srv\\VEXARO\\state\\", "/srv//vexaro/./state/",
                           "/srv/other/../vexaro/state"})
    EXPECT_EQ(MutexName(same, "base"), name) << same;

  // A relative path cleans without the leading backslash, so its key differs from the absolute
  // one.
  EXPECT_NE(MutexName("srv/vexaro/state", "base"), name);  // relative against absolute
  EXPECT_NE(MutexName("/srv/vexaro/state", "other"), name);
  EXPECT_NE(MutexName("/srv/vexaro/state2", "base"), name);
}

// A loopback HTTP listener that records the requests it reads and either
// answers each with {"ok":true} or never answers.
class Recorder {
 public:
  // Method, target and X-Vexaro-Token value of one request.
  struct Seen {
    std::string method;
    std::string target;
    std::string token;
  };

  // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname then reads
  // back.
  explicit Recorder(bool answer) : answer_(answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // Shutting down the listening socket makes accept4 fail, so loop returns. Held connections are
  // shut down too, and closed only after the join, once loop no longer touches open_.
  ~Recorder() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    {
      std::lock_guard g(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    thread_.join();
    for (int c : open_) ::close(c);
  }
  int port() const { return port_; }
  std::vector<Seen> seen() {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  void loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Reads until the blank line that ends the headers; any body is left unread, and the show
      // request carries none.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, n);
      }
      Seen s;
      std::istringstream lines(req);
      std::string line;
      std::getline(lines, line);
      std::istringstream first(line);
      // The request line "POST /api/local/show HTTP/1.1" gives the method and the target.
      first >> s.method >> s.target;
      while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Header names are compared in lower case, because HTTP header names ignore case.
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The value starts at the first non-space character after the colon.
        if (name == "x-vexaro-token") s.token = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      // The request is recorded before any answer is written, so a client that has its reply also
      // finds it in seen().
      std::lock_guard g(mu_);
      seen_.push_back(s);
      if (answer_) {
        std::string body = "{\"ok\":true}\n";
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)!::write(c, resp.data(), resp.size());
        ::close(c);
      } else {
        // Keeping the descriptor open makes the client wait for a reply that never comes, until
        // its own timeout.
        open_.push_back(c);  // held open and silent until the recorder ends
      }
    }
  }

  bool answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
  std::vector<int> open_;   // guarded by mu_
};

class LockTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary root. Its run/ folder becomes XDG_RUNTIME_DIR, so lock files
  // never meet those of other runs, and state/ is the state directory.
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "lock_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The previous value is kept so that TearDown can restore it, or unset the variable when there
    // was none.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) oldRuntime_ = old;
    fs::create_directories(root_ + "/run");
    ::setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    state_ = root_ + "/state";
    fs::create_directories(state_);
  }
  void TearDown() override {
    if (oldRuntime_)
      ::setenv("XDG_RUNTIME_DIR", oldRuntime_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Writes the "base" role's endpoint file directly, in place of a Publish by another instance.
  void writeEndpoint(const std::string& json) {
    std::ofstream(state_ + "/base-endpoint.json", std::ios::binary) << json;
  }
  static std::string endpointJson(int port, const std::string& token) {
    return "{\"url\":\"http://127.0.0.1:" + std::to_string(port) + "\",\"token\":\"" + token + "\"}";
  }
  // Checks the message and also the identity with AlreadyRunning().
  static void expectAlreadyRunning(const common::Result<Lock>& r, const std::string& what) {
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_EQ(r.error().message(), "already running") << what;
    EXPECT_TRUE(r.error().Is(AlreadyRunning())) << what;
  }

  std::string root_;
  std::string state_;
  std::optional<std::string> oldRuntime_;
};

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST_F(LockTest, PublishWritesTheEndpointAndCloseRemovesItAndFreesTheLock) {
  auto lock = Acquire(state_, "base");
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_TRUE(fs::exists(root_ + "/run/" + MutexName(state_, "base") + ".lock"));
  ASSERT_TRUE(lock->Publish("http://127.0.0.1:4567", "ab<&>").has_value());
  std::string path = state_ + "/base-endpoint.json";
  EXPECT_EQ(readFile(path), R"({"url":"http://127.0.0.1:4567","token":"ab\u003c\u0026\u003e"})");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  lock->Close();
  EXPECT_FALSE(fs::exists(path));
  // Close returns at once when fd is already -1.
  lock->Close();  // a second Close changes nothing

  auto again = Acquire(state_, "base");
  ASSERT_TRUE(again.has_value()) << again.error().message();
}

// Every spelling here, upper-cased or backslashed ones included, cleans and lowers to the same
// key, so each Acquire meets the held lock.
TEST_F(LockTest, OtherSpellingsOfTheFolderAreRefused) {
  auto lock = Acquire(state_, "base");
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  std::string upper = state_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string backslashed = state_;
  for (char& c : backslashed)
    if (c == '/') c = '\\';
  for (const std::string& spelling :
       {state_, state_ + "/", state_ + "/./", root_ + "/x/../state", root_ + "//state", upper, backslashed})
    expectAlreadyRunning(Acquire(spelling, "base"), spelling);
}

// A relative spelling keys apart from the absolute one, and the role is part of the key, so both
// take locks of their own.
TEST_F(LockTest, RelativeSpellingAndAnotherRoleAreSeparateLocks) {
  auto lock = Acquire(state_, "base");
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  // fs::relative gives a path from the current folder, so Acquire receives a string without a
  // leading slash.
  std::string relative = fs::relative(state_, fs::current_path()).string();
  ASSERT_FALSE(relative.starts_with("/"));
  auto rel = Acquire(relative, "base");
  EXPECT_TRUE(rel.has_value()) << relative;
  auto other = Acquire(state_, "other");
  EXPECT_TRUE(other.has_value());
}

// Publish points the endpoint at the Recorder. The second Acquire must post one show request that
// carries the published token.
TEST_F(LockTest, SecondStartAsksTheRunningInstanceToShow) {
  Recorder first(/*answer=*/true);
  auto lock = Acquire(state_, "base");
  ASSERT_TRUE(lock.has_value());
  std::string token(64, 'a');
  ASSERT_TRUE(lock->Publish("http://127.0.0.1:" + std::to_string(first.port()), token).has_value());

  // sendShow runs inside Acquire, and the Recorder records before it answers, so the request is
  // already counted when Acquire returns.
  expectAlreadyRunning(Acquire(state_, "base"), "second start");
  auto seen = first.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/local/show");
  EXPECT_EQ(seen[0].token, token);
}

TEST_F(LockTest, EndpointFileDecidesWhetherTheShowRequestIsSent) {
  Recorder first(/*answer=*/true);
  auto lock = Acquire(state_, "base");
  ASSERT_TRUE(lock.has_value());
  std::string port = std::to_string(first.port());
  struct {
    std::string name;
    std::optional<std::string> file;  // nullopt: no endpoint file
    bool sent;
  } cases[] = {
      {"keys in capitals, extra members", "{\"URL\":\"http://127.0.0.1:" + port + "\",\"Extra\":[1],\"TOKEN\":\"t1\"}",
       true},
      {"white space around", " \n" + endpointJson(first.port(), "t2") + "\n", true},
      {"localhost", "{\"url\":\"http://localhost:" + port + "\",\"token\":\"t3\"}", false},
      {"https", "{\"url\":\"https://127.0.0.1:" + port + "\",\"token\":\"t4\"}", false},
      {"missing url", "{\"token\":\"t5\"}", false},
      {"not JSON", "url=http://127.0.0.1:" + port, false},
      {"url of wrong type", "{\"url\":5,\"token\":\"t6\"}", false},
      {"two values", endpointJson(first.port(), "t7") + endpointJson(first.port(), "t7"), false},
      {"no file", std::nullopt, false},
  };
  // The Recorder keeps every request, so the expected count only grows.
  size_t expected = 0;
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(state_ + "/base-endpoint.json", ec);
    if (c.file) writeEndpoint(*c.file);
    expectAlreadyRunning(Acquire(state_, "base"), c.name);
    if (c.sent) ++expected;
    auto seen = first.seen();
    ASSERT_EQ(seen.size(), expected) << c.name;
    if (c.sent) {
      EXPECT_EQ(seen.back().target, "/api/local/show") << c.name;
    }
  }
  // The first request came from the capitalised keys, so "TOKEN" was read as the token.
  EXPECT_EQ(first.seen()[0].token, "t1");
}

// The Recorder never answers. Acquire still returns AlreadyRunning after the request timeout, and
// the request did arrive.
TEST_F(LockTest, HungFirstInstanceDoesNotHoldTheSecondStart) {
  Recorder hung(/*answer=*/false);
  auto lock = Acquire(state_, "base");
  ASSERT_TRUE(lock.has_value());
  writeEndpoint(endpointJson(hung.port(), "tok"));
  expectAlreadyRunning(Acquire(state_, "base"), "hung first instance");
  auto seen = hung.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/local/show");
}

// A leftover endpoint file with no lock holder does not block Acquire, and Publish overwrites it.
TEST_F(LockTest, StaleEndpointFileDoesNotBlockAndIsReplaced) {
  writeEndpoint(endpointJson(1, "stale"));
  auto lock = Acquire(state_, "base");
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  ASSERT_TRUE(lock->Publish("http://127.0.0.1:2", "fresh").has_value());
  EXPECT_EQ(readFile(state_ + "/base-endpoint.json"), R"({"url":"http://127.0.0.1:2","token":"fresh"})");
}

// A lock moved into another object keeps holding. When the scope ends both are destroyed, and only
// the moved-to one releases: its endpoint file goes and the lock is free again.
TEST_F(LockTest, LockIsReleasedWhenTheHolderIsMovedFromAndDestroyed) {
  {
    auto lock = Acquire(state_, "base");
    ASSERT_TRUE(lock.has_value());
    Lock moved = std::move(*lock);
    ASSERT_TRUE(moved.Publish("http://127.0.0.1:3", "t").has_value());
    expectAlreadyRunning(Acquire(state_, "base"), "while held by the moved lock");
  }
  EXPECT_FALSE(fs::exists(state_ + "/base-endpoint.json"));
  EXPECT_TRUE(Acquire(state_, "base").has_value());
}

// lockFolder takes XDG_RUNTIME_DIR as given, so open fails in the missing folder with ENOENT,
// which is reported as it is rather than as AlreadyRunning.
TEST_F(LockTest, LockFolderFailureIsReported) {
  ::setenv("XDG_RUNTIME_DIR", (root_ + "/missing").c_str(), 1);
  auto lock = Acquire(state_, "base");
  ASSERT_FALSE(lock.has_value());
  EXPECT_FALSE(lock.error().Is(AlreadyRunning()));
  EXPECT_TRUE(lock.error().Is(std::errc::no_such_file_or_directory)) << lock.error().message();
}

}  // namespace
}  // namespace vexaro::desktop
