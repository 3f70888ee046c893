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
//
// Every request is appended as "<pid> <op> <id>" to the file named by
// "--log FILE" or by the variable VEXARO_TESTPLUGIN_LOG.
#include <cerrno>
#include <chrono>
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
