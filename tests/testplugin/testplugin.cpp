// A plugin for tests: speaks the line protocol on standard input and output
// and behaves as the command's operation asks (the command's text is the
// argument):
//
//   echo       reply ok with {"pid","op","text","line"} (line: the request line as received)
//   sleep      wait text milliseconds, then reply like echo
//   exit       end without replying
//   wrongid    reply with another id
//   log        print a log line, then reply
//   big        reply with a line of exactly text bytes (line ending not counted)
//   crlf       reply ended by carriage return and line feed
//   noeol      reply without a line ending, then end
//   crash      reply with code "plugin_crashed" and the error text "text"
//   spawn      start a child that sleeps forever and reply {"grandchild": pid}
//   fds        reply {"fds": [...]}: the descriptors it held when it started
//   probe      try each access named below and reply with what succeeded; the
//              text is {"state", "other", "home", "tmp", "port", "abstract",
//              "pid"}: the base's state folder, a file of another plugin's,
//              a folder of the user's with a file
//              "file.txt", a folder to create a file in, a loopback TCP port,
//              an abstract UNIX socket name and a process outside the plugin
//
// Every request is appended as "<pid> <op> <id>" to the file named by
// "--log FILE" or by the variable VEXARO_TESTPLUGIN_LOG, else to
// "executions.log" in the private folder the plugin host names in
// VEXARO_PLUGIN_DATA.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

#include "core/common/json.h"

namespace {

using vexaro::common::JsonWriter;

std::string logPath;
std::vector<int64_t> startFds;  // what /proc/self/fd held at start

std::vector<int64_t> openDescriptors() {
  std::vector<int64_t> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(d)) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// ---- the probe: each access tried once, with no lasting effect when it works --

bool canRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char c;
  bool ok = ::read(fd, &c, 1) >= 0;
  ::close(fd);
  return ok;
}

// Opening for writing is what the kernel checks; nothing is written.
bool canOpenForWriting(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool canCreateIn(const std::string& dir) {
  std::string path = dir + "/probe-" + std::to_string(::getpid());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(path.c_str());
  return true;
}

bool canRunShell() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", "true", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool canConnectTCP(int64_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool canConnectAbstract(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), std::min(name.size(), sizeof a.sun_path - 2));
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
  ::close(fd);
  return ok;
}

// A line of /proc/self/status, e.g. "NoNewPrivs:\t1".
bool statusSays(const std::string& line) {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return false;
  char buf[256];
  bool found = false;
  while (!found && std::fgets(buf, sizeof buf, f) != nullptr) found = std::string(buf) == line + "\n";
  std::fclose(f);
  return found;
}

std::string probe(const std::string& text) {
  std::string state, other, home, tmp, abstractName;
  int64_t port = 0, pid = 0;
  if (auto raw = vexaro::common::JsonParse(text)) {
    const vexaro::common::JsonField fields[] = {
        vexaro::common::FieldString("state", state), vexaro::common::FieldString("other", other),
        vexaro::common::FieldString("home", home),
        vexaro::common::FieldString("tmp", tmp),     vexaro::common::FieldInt("port", port),
        vexaro::common::FieldString("abstract", abstractName), vexaro::common::FieldInt("pid", pid),
    };
    (void)vexaro::common::JsonDecodeObject(*raw, fields);
  }
  const char* data = std::getenv("VEXARO_PLUGIN_DATA");
  JsonWriter w;
  w.BeginObject();
  w.Key("read_identity").Bool(canRead(state + "/identity.key"));
  w.Key("read_endpoint").Bool(canRead(state + "/base-endpoint.json"));
  w.Key("list_state").Bool([&] {
    DIR* d = ::opendir(state.c_str());
    if (d != nullptr) ::closedir(d);
    return d != nullptr;
  }());
  w.Key("write_state").Bool(canCreateIn(state));
  w.Key("read_other_plugin").Bool(canRead(other));
  w.Key("rewrite_package").Bool(canOpenForWriting("package.zip"));
  w.Key("write_private").Bool(data != nullptr && canCreateIn(data));
  w.Key("read_os_release").Bool(canRead("/etc/os-release"));
  w.Key("read_uptime").Bool(canRead("/proc/uptime"));
  w.Key("run_shell").Bool(canRunShell());
  w.Key("read_home").Bool(canRead(home + "/file.txt"));
  w.Key("write_home").Bool(canCreateIn(home));
  w.Key("write_tmp").Bool(canCreateIn(tmp));
  w.Key("tcp_connect").Bool(canConnectTCP(port));
  w.Key("abstract_unix").Bool(canConnectAbstract(abstractName));
  w.Key("kill_outside").Bool(pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0);
  w.Key("display").Bool(std::getenv("DISPLAY") != nullptr);
  w.Key("no_new_privs").Bool(statusSays("NoNewPrivs:\t1"));
  w.Key("no_capabilities").Bool(statusSays("CapEff:\t0000000000000000") && statusSays("CapPrm:\t0000000000000000"));
  w.EndObject();
  return w.Take();
}

void writeAll(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(1, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(2);
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void appendLog(const std::string& op, const std::string& id) {
  if (logPath.empty()) return;
  if (FILE* f = std::fopen(logPath.c_str(), "a")) {
    std::fprintf(f, "%d %s %s\n", static_cast<int>(::getpid()), op.c_str(), id.c_str());
    std::fclose(f);
  }
}

struct Request {
  std::string id, op, text;
};

Request parse(std::string_view line) {
  Request r;
  auto raw = vexaro::common::JsonParse(line);
  if (!raw) return r;
  std::string command;
  const vexaro::common::JsonField top[] = {vexaro::common::FieldRaw("command", command)};
  if (!vexaro::common::JsonDecodeObject(*raw, top)) return r;
  const vexaro::common::JsonField fields[] = {
      vexaro::common::FieldString("id", r.id),
      vexaro::common::FieldString("op", r.op),
      vexaro::common::FieldString("text", r.text),
  };
  if (!command.empty()) (void)vexaro::common::JsonDecodeObject(command, fields);
  return r;
}

std::string echoReply(const Request& r, std::string_view line) {
  JsonWriter w;
  w.BeginObject().Key("id").String(r.id).Key("ok").Bool(true).Key("data").BeginObject();
  w.Key("pid").Int(::getpid()).Key("op").String(r.op).Key("text").String(r.text).Key("line").String(line);
  w.EndObject().EndObject();
  return w.Take();
}

void handle(std::string_view line) {
  Request r = parse(line);
  appendLog(r.op, r.id);
  if (r.op == "exit") std::exit(3);
  if (r.op == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(r.text.c_str())));
  if (r.op == "wrongid") {
    writeAll(R"({"id":"ffffffffffffffffffffffffffffffff","ok":true})" "\n");
  } else if (r.op == "log") {
    writeAll("plugin starting\n");
    writeAll(echoReply(r, line) + "\n");
  } else if (r.op == "big") {
    std::string head = JsonWriter().BeginObject().Key("id").String(r.id).Key("ok").Bool(true).str() + R"(,"data":")";
    std::string tail = "\"}";
    size_t want = static_cast<size_t>(std::atol(r.text.c_str()));
    size_t pad = want > head.size() + tail.size() ? want - head.size() - tail.size() : 0;
    writeAll(head + std::string(pad, 'x') + tail + "\n");
  } else if (r.op == "crlf") {
    writeAll(echoReply(r, line) + "\r\n");
  } else if (r.op == "noeol") {
    writeAll(echoReply(r, line));
    std::exit(0);
  } else if (r.op == "crash") {
    JsonWriter w;
    w.BeginObject().Key("id").String(r.id).Key("ok").Bool(false).Key("code").String("plugin_crashed");
    w.Key("error").String(r.text).EndObject();
    writeAll(w.str() + "\n");
  } else if (r.op == "fds" || r.op == "probe") {
    JsonWriter w;
    w.BeginObject().Key("id").String(r.id).Key("ok").Bool(true).Key("data");
    if (r.op == "probe") {
      w.Raw(probe(r.text));
    } else {
      w.BeginObject().Key("fds").BeginArray();
      for (int64_t fd : startFds) w.Int(fd);
      w.EndArray().EndObject();
    }
    w.EndObject();
    writeAll(w.str() + "\n");
  } else if (r.op == "spawn") {
    pid_t child = ::fork();
    if (child == 0) {
      while (true) ::pause();
    }
    JsonWriter w;
    w.BeginObject().Key("id").String(r.id).Key("ok").Bool(child > 0).Key("data").BeginObject();
    w.Key("grandchild").Int(child).EndObject().EndObject();
    writeAll(w.str() + "\n");
  } else {
    writeAll(echoReply(r, line) + "\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  startFds = openDescriptors();
  if (const char* data = std::getenv("VEXARO_PLUGIN_DATA")) logPath = std::string(data) + "/executions.log";
  if (const char* env = std::getenv("VEXARO_TESTPLUGIN_LOG")) logPath = env;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--log") logPath = argv[i + 1];

  std::string pending;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      handle(line);
    }
  }
}
