// vexaro-devcloud: the development control centre.
//
//   vexaro-devcloud serve --dir DIR [--port N] [--operator-port N] [--catalog DIR]
//                         [--long-poll SECONDS] [--cert-host NAME] [--expired-cert]
//   vexaro-devcloud job --dir DIR --peer PEER --op OP [--plugin ID --plugin-op OP --data JSON]
//                       [--command JSON] [--id ID] [--session S] [--actor A] [--expires MS]
//                       [--job-peer PEER] [--wait] [--timeout SECONDS]
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "core/common/json.h"
#include "tools/devcloud/devcloud.h"
#include "tools/devcloud/files.h"
#include "tools/devcloud/operator.h"

namespace vexaro::devcloud {
namespace {

namespace wire = testcontrolwire;

// Printed by main on stderr, with exit status 2, when the first argument is neither "serve" nor
// "job".
constexpr const char* kUsage =
    "usage: vexaro-devcloud serve --dir DIR [--port N] [--operator-port N] [--catalog DIR] [--long-poll SECONDS]\n"
    "                             [--cert-host NAME] [--expired-cert]\n"
    "       vexaro-devcloud job --dir DIR --peer PEER --op OP [--plugin ID --plugin-op OP --data JSON]\n"
    "                           [--command JSON] [--id ID] [--session S] [--actor A] [--expires MS]\n"
    "                           [--job-peer PEER] [--wait] [--timeout SECONDS]\n";

// values holds flags given with an argument; a later repeat overwrites an earlier one. switches
// holds bare flags. get returns "" both for an absent flag and for one explicitly given an empty
// value, so callers use has() when they must tell the two apart.
struct Flags {
  std::map<std::string, std::string> values;
  std::set<std::string> switches;
  bool has(const std::string& name) const { return values.contains(name) || switches.contains(name); }
  std::string get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? "" : it->second;
  }
};

// "--name value", "--name=value" (one or two dashes), and bare switches.
common::Result<Flags> parseFlags(int argc, char** argv, const std::set<std::string>& valued,
                                 const std::set<std::string>& switches) {
  Flags f;
  // argv here starts after the subcommand, so every element must be a flag or a flag's argument; a
  // positional word fails.
  for (int i = 0; i < argc; i++) {
    std::string arg = argv[i];
    if (!arg.starts_with("-")) return common::Fail("unexpected argument " + arg);
    // One or two leading dashes are stripped, so "-port" and "--port" name the same flag.
    std::string name = arg.substr(arg.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    // "--port=8080" splits into name "port" and value "8080"; the value may be empty, as in
    // "--port=".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // A switch written with "=value" is not accepted as a switch. It falls through to the valued
    // check and, e.g. "--expired-cert=1", fails as not defined.
    if (switches.contains(name) && !value) {
      f.switches.insert(name);
    } else if (valued.contains(name)) {
      if (!value) {
        if (i + 1 >= argc) return common::Fail("flag needs an argument: -" + name);
        // The next argument is taken verbatim even if it begins with a dash, so "--dir --port"
        // sets dir to "--port".
        value = argv[++i];
      }
      f.values[name] = *value;
    } else {
      return common::Fail("flag provided but not defined: -" + name);
    }
  }
  return f;
}

template <class T>
common::Result<T> number(const Flags& f, const std::string& name, T fallback) {
  // The fallback applies only when the flag is absent. A given but empty or malformed value fails,
  // since from_chars must consume the whole string: "80x" fails on the end check, and "70000" for
  // uint16_t fails with out-of-range.
  if (!f.values.contains(name)) return fallback;
  std::string s = f.get(name);
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return common::Fail("invalid value for -" + name + ": " + s);
  return v;
}

// Runtime and flag errors exit with 1, unlike the usage exit of 2 in main.
int fail(const common::Error& e) {
  std::fprintf(stderr, "vexaro-devcloud: %s\n", e.message().c_str());
  return 1;
}

int serve(int argc, char** argv) {
  auto f = parseFlags(argc, argv, {"dir", "port", "operator-port", "catalog", "long-poll", "cert-host"},
                      {"expired-cert"});
  if (!f) return fail(f.error());
  if (f->get("dir").empty()) return fail(common::Error("-dir required"));
  Options o;
  o.dir = f->get("dir");
  o.catalog = f->get("catalog");
  o.certHost = f->get("cert-host");
  o.expiredCert = f->has("expired-cert");
  auto port = number<uint16_t>(*f, "port", 0);
  if (!port) return fail(port.error());
  auto operatorPort = number<uint16_t>(*f, "operator-port", 0);
  if (!operatorPort) return fail(operatorPort.error());
  auto longPoll = number<double>(*f, "long-poll", 20);
  if (!longPoll) return fail(longPoll.error());
  // Example: "--long-poll 2.5" passes the range check and becomes 2500 ms on the next lines; a
  // fractional millisecond is truncated by the int64_t cast.
  if (*longPoll < 0 || *longPoll > 3600) return fail(common::Error("-long-poll must be 0 to 3600 seconds"));
  o.port = *port;
  o.operatorPort = *operatorPort;
  o.longPoll = std::chrono::milliseconds(int64_t(*longPoll * 1000));

  auto server = Server::Start(o);
  if (!server) return fail(server.error());
  // The URLs and CA file come from the started server, so the line is flushed at once for anything
  // reading stdout.
  std::printf("vexaro-devcloud serving %s operator %s ca %s\n", (*server)->URL().c_str(),
              (*server)->OperatorURL().c_str(), (*server)->CAFile().c_str());
  std::fflush(stdout);

  // The signal set is the only work on this io_context, so run() blocks until SIGINT or SIGTERM
  // arrives and the empty handler runs; only then is the server stopped.
  boost::asio::io_context ioc;
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});
  ioc.run();
  (*server)->Stop();
  return 0;
}

// Reads devcloud.json in the given directory and returns its "operator" string. A missing or
// unreadable file is reported as "devcloud not running", and an absent or empty field is an error.
common::Result<std::string> operatorURL(const std::filesystem::path& dir) {
  auto data = ReadFile(dir / "devcloud.json");
  if (!data) return common::Fail(common::Error::Wrap("devcloud not running", data.error()));
  auto raw = common::JsonParse(*data);
  if (!raw) return std::unexpected(raw.error());
  std::string url;
  common::JsonField fields[] = {common::FieldString("operator", url)};
  if (auto r = common::JsonDecodeObject(*raw, fields); !r) return std::unexpected(r.error());
  if (url.empty()) return common::Fail("devcloud.json names no operator URL");
  return url;
}

common::Result<wire::Job> jobOf(const std::pair<int, std::string>& answer) {
  // For a non-200 answer the message is the body's "error" field when the body is JSON with such a
  // field, else the raw body. errorResponse in operator.cpp produces that shape.
  if (answer.first != 200) {
    std::string message = answer.second;
    if (auto raw = common::JsonParse(answer.second)) {
      common::JsonField fields[] = {common::FieldString("error", message)};
      (void)common::JsonDecodeObject(*raw, fields);
    }
    return common::Fail(fmt::format("operator answered {}: {}", answer.first, message));
  }
  // A 200 answer must decode as a JobAnswer and contain a job; a successful answer with no job is
  // still an error.
  auto parsed = wire::Parse<wire::JobAnswer>(answer.second);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->job) return common::Fail("operator answered without a job");
  return *parsed->job;
}

int job(int argc, char** argv) {
  auto f = parseFlags(argc, argv,
                      {"dir", "peer", "op", "plugin", "plugin-op", "data", "command", "id", "session", "actor",
                       "expires", "job-peer", "timeout"},
                      {"wait"});
  if (!f) return fail(f.error());
  if (f->get("dir").empty()) return fail(common::Error("-dir required"));
  if (f->get("peer").empty()) return fail(common::Error("-peer required"));

  JobRequest r;
  r.peer = f->get("peer");
  // The -command JSON is the base command; -op given alongside it replaces its op. One of the two
  // must supply a non-empty op.
  if (f->has("command")) {
    auto c = wire::Parse<wire::Command>(f->get("command"));
    if (!c) return fail(common::Error::Wrap("-command", c.error()));
    r.command = std::move(*c);
  }
  if (f->has("op")) r.command.op = f->get("op");
  if (r.command.op.empty()) return fail(common::Error("-op required"));
  // Any one of the three plugin flags creates a plugin command, with the others left empty. -data
  // must parse as JSON, and the stored text is the string form of the parsed value.
  if (f->has("plugin") || f->has("plugin-op") || f->has("data")) {
    wire::PluginCommand p{f->get("plugin"), f->get("plugin-op"), f->get("data")};
    if (!p.data.empty()) {
      auto raw = common::JsonParse(p.data);
      if (!raw) return fail(common::Error::Wrap("-data", raw.error()));
      p.data = std::string(*raw);
    }
    r.command.plugin = std::move(p);
  }
  r.id = f->get("id");
  if (f->has("session")) r.session = f->get("session");
  if (f->has("actor")) r.actor = f->get("actor");
  if (f->has("job-peer")) r.jobPeer = f->get("job-peer");
  // Expires is sent only when given; the number is passed through without any range check.
  if (f->has("expires")) {
    auto e = number<int64_t>(*f, "expires", 0);
    if (!e) return fail(e.error());
    r.expires = *e;
  }
  // The timeout is parsed even without -wait, so a malformed -timeout fails the command before
  // anything is queued.
  auto timeout = number<double>(*f, "timeout", 60);
  if (!timeout) return fail(timeout.error());

  auto url = operatorURL(f->get("dir"));
  if (!url) return fail(url.error());
  auto answer = OperatorRequest(*url, "POST", "/api/jobs", JobRequestJson(r));
  if (!answer) return fail(answer.error());
  auto queued = jobOf(*answer);
  if (!queued) return fail(queued.error());
  // The queued job's id is printed and flushed before any waiting, so a caller has it even if the
  // wait later times out.
  std::printf("%s\n", queued->id.c_str());
  std::fflush(stdout);
  if (!f->has("wait")) return 0;

  // Polling runs every 200 ms. The status is checked before the deadline, so an answer fetched
  // just past the deadline still succeeds. With a timeout of 0 there is exactly one poll.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(*timeout * 1000));
  while (true) {
    auto got = OperatorRequest(*url, "GET", "/api/jobs/" + queued->id, "");
    if (!got) return fail(got.error());
    auto current = jobOf(*got);
    if (!current) return fail(current.error());
    if (current->status == "done") {
      // A done job without a reply prints a default-constructed Reply's encoding rather than
      // failing.
      std::printf("%s\n", wire::Encode(current->reply.value_or(wire::Reply{})).c_str());
      return 0;
    }
    if (std::chrono::steady_clock::now() >= until) return fail(common::Error("timed out waiting for the result"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace
}  // namespace vexaro::devcloud

int main(int argc, char** argv) {
  // argv[1] selects the subcommand, and its handler receives only the arguments after it. The argc
  // - 2 count is reached only when argv[1] exists.
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "serve") return vexaro::devcloud::serve(argc - 2, argv + 2);
  if (command == "job") return vexaro::devcloud::job(argc - 2, argv + 2);
  std::fputs(vexaro::devcloud::kUsage, stderr);
  return 2;
}
