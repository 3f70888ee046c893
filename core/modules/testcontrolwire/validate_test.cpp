/*
 * Table tests for command validation and for the two key-chord grammars. Each case starts from a
 * command with a valid id, sometimes also a valid frame, and changes one thing. The expected
 * message shows which rule catches the change, and where two rules could apply, which check runs
 * first. A second table runs every chord through both the application and the desktop key grammar.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>

#include "core/modules/testcontrolwire/wire.h"

namespace vexaro::testcontrolwire {
namespace {

// A valid command id is 32 lower-case hex digits; the tests show that upper case is accepted too.
const std::string kID = "0123456789abcdef0123456789abcdef";
// 32 hex digits, used both as the recent frame token and as a job or plan token.
const std::string kToken = "fedcba9876543210fedcba9876543210";
// 64 hex digits, the shape file.verify requires of its digest text.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// NaN and infinity test the finite checks on coordinates and scroll values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Sets only a valid id and the operation, so each case fails on what its edit changes.
Command make(std::string op, const std::function<void(Command&)>& edit = {}) {
  Command c;
  c.id = kID;
  c.op = std::move(op);
  if (edit) edit(c);
  return c;
}

// A command with a valid recent frame, coordinates zero.
Command input(std::string op, const std::function<void(Command&)>& edit = {}) {
  // Adds the frame that both input rules require. Coordinates stay at zero, inside every range.
  return make(std::move(op), [&](Command& c) {
    c.frame = kToken;
    if (edit) edit(c);
  });
}

// Data defaults to empty, which plugin.call accepts.
Command pluginCall(std::string id, std::string op, std::string data = "") {
  return make("plugin.call", [&](Command& c) { c.plugin = PluginCommand{id, op, data}; });
}

Command exec(const std::function<void(ComputerCommand&, Command&)>& edit) {
  return make("computer.exec", [&](Command& c) {
    // A payload that passes every exec bound, so each exec case varies one thing.
    c.computer = ComputerCommand{"/bin/true", {}, "", 0};
    edit(*c.computer, c);
  });
}

// count arguments of each 'a' bytes apiece, sized for the budget arithmetic below.
std::vector<std::string> argsOf(size_t count, size_t each) { return std::vector<std::string>(count, std::string(each, 'a')); }

TEST(Validate, GrammarTable) {
  // An empty expected message means the command must be accepted.
  const std::string ok;  // accepted
  const std::string badID = "32-character hexadecimal command id required";
  // Byte limits checked for any operation, unknown ones included: text 8192, peer and name 128,
  // panel 32, key 48. dir has no limit. A 48-byte key passes the size limit and then fails as a
  // key.
  const std::string tooLarge = "command field too large";
  // plugin.call needs an id of 1 to 48 bytes and an operation of 1 to 64 bytes. Data may be at
  // most 8192 bytes and must be empty or one JSON value. No computer payload is allowed. These
  // bounds are checked before the id's character set.
  const std::string pluginBounds = "bounded plugin id, operation and JSON data required";
  // Application input needs a 32-hex-digit frame, x and y from 0 to 16000 and scroll from -4000 to
  // 4000. All must be finite, and the ends are included.
  const std::string coords = "a recent frame and bounded coordinates are required";
  // Bytes from 1 to 67108864 (64 × 1024 × 1024) and a peer.
  const std::string fileSend = "test file must be 1 byte-64 MiB and name a peer";
  const std::string verify = "conversation, generated test filename and SHA-256 required";
  // Port 1 to 65535 and a mode that is empty, "punch" or "transport". No name, text, action or job
  // may be set.
  const std::string tcp = "known device and one TCP port required; destination IP comes from its fresh registration";
  const std::string legacyPeer = "known peer and fixed legacy listener action required";
  // A capture port, when set, must be 1024 to 65535. It is checked before the peer, so port 80
  // without a peer reports the port.
  const std::string capturePort = "capture extra port must be non-privileged TCP";
  const std::string captureAction = "known peer and bounded capture action required";
  const std::string firewallPeer = "known peer and a fixed firewall action required";
  // apply and restore need a 32-hex-digit token, and preview must carry none.
  const std::string firewallToken = "a recent native firewall plan token is required";
  // Program 1 to 1024 bytes, directory up to 1024, at most 64 arguments and a timeout from 0 to
  // 1800 seconds.
  const std::string execBounds = "bounded program, arguments and timeout required";
  const std::string badArg = "invalid process argument";
  // Program and directory, each counted twice, plus arguments and text may total at most 12000
  // bytes.
  const std::string execBudget = "executable arguments too large";
  // Desktop input needs the frame, x from 0 to 1600, y from 0 to 1100 and scroll within ±4000. All
  // must be finite, and the ends are included.
  const std::string desktop = "recent desktop frame and bounded input required";

  struct Case {
    std::string name;
    Command command;
    std::string want;
  };
  // A case's name appears only in failure output; the command and the expected message drive the
  // check.
  const Case cases[] = {
      // 1: the command id
      {"upper-case id", make("status", [](Command& c) { c.id = "0123456789ABCDEF0123456789ABCDEF"; }), ok},
      {"31 digits", make("status", [](Command& c) { c.id = kID.substr(1); }), badID},
      {"33 digits", make("status", [](Command& c) { c.id = kID + "0"; }), badID},
      {"g among 32", make("status", [](Command& c) { c.id[5] = 'g'; }), badID},
      {"empty id", make("status", [](Command& c) { c.id.clear(); }), badID},
      {"id checked before sizes", make("status", [](Command& c) {
         // Both id and text are wrong and the id message wins, so the id is checked before sizes.
         c.id.clear();
         c.text.assign(9000, 'x');
       }),
       badID},

      // 2: size limits, whatever the operation
      {"text 8192", make("status", [](Command& c) { c.text.assign(8192, 'x'); }), ok},
      {"text 8193", make("status", [](Command& c) { c.text.assign(8193, 'x'); }), tooLarge},
      {"text 8193 on plugin.list", make("plugin.list", [](Command& c) { c.text.assign(8193, 'x'); }), tooLarge},
      {"text 8193 on unknown op", make("nope", [](Command& c) { c.text.assign(8193, 'x'); }), tooLarge},
      {"text counted in bytes", make("status", [](Command& c) {
         // Each "é" is two bytes, so 4097 characters make 8194 bytes, over the 8192-byte text
         // limit.
         for (int i = 0; i < 4097; ++i) c.text += "é";  // 4097 characters, 8194 bytes
       }),
       tooLarge},
      {"peer 128", make("chat.send", [](Command& c) { c.peer.assign(128, 'p'); }), ok},
      {"peer 129", make("chat.send", [](Command& c) { c.peer.assign(129, 'p'); }), tooLarge},
      {"name 129", make("status", [](Command& c) { c.name.assign(129, 'n'); }), tooLarge},
      {"panel 33", make("ui.panel", [](Command& c) { c.panel.assign(33, 'f'); }), tooLarge},
      {"key 48", input("ui.key", [](Command& c) { c.key.assign(48, 'k'); }), "unsupported application key"},
      {"key 49", input("ui.key", [](Command& c) { c.key.assign(49, 'k'); }), tooLarge},
      {"dir has no limit", make("status", [](Command& c) { c.dir.assign(20000, 'd'); }), ok},

      // 3: plugin.list
      {"plugin.list", make("plugin.list"), ok},
      {"plugin.list with plugin", make("plugin.list", [](Command& c) { c.plugin = PluginCommand{"a", "b", ""}; }),
       "unexpected plugin payload"},
      {"plugin.list with computer", make("plugin.list", [](Command& c) { c.computer = ComputerCommand{}; }),
       "unexpected plugin payload"},

      // 4: plugin.call
      {"plugin.call without data", pluginCall("echo", "run"), ok},
      {"plugin.call with data", pluginCall("echo", "run", R"({"a" : [1, 2.5]})"), ok},
      {"plugin.call with JSON null data", pluginCall("echo", "run", "null"), ok},
      {"plugin.call without payload", make("plugin.call"), pluginBounds},
      {"plugin.call empty id", pluginCall("", "run"), pluginBounds},
      {"plugin.call id 48", pluginCall(std::string(48, 'a'), "run"), ok},
      {"plugin.call id 49", pluginCall(std::string(49, 'a'), "run"), pluginBounds},
      {"plugin.call empty op", pluginCall("echo", ""), pluginBounds},
      {"plugin.call op 64", pluginCall("echo", std::string(64, 'o')), ok},
      {"plugin.call op 65", pluginCall("echo", std::string(65, 'o')), pluginBounds},
      {"plugin.call data 8192", pluginCall("echo", "run", "\"" + std::string(8190, 'd') + "\""), ok},
      {"plugin.call data 8193", pluginCall("echo", "run", "\"" + std::string(8191, 'd') + "\""), pluginBounds},
      {"plugin.call invalid data", pluginCall("echo", "run", R"({"a":)"), pluginBounds},
      {"plugin.call two values", pluginCall("echo", "run", "{} {}"), pluginBounds},
      {"plugin.call with computer", make("plugin.call", [](Command& c) {
         // A call that is otherwise valid still fails the plugin bounds once it carries a computer
         // payload.
         c.plugin = PluginCommand{"echo", "run", ""};
         c.computer = ComputerCommand{"x", {}, "", 0};
       }),
       pluginBounds},
      {"plugin.call upper-case id", pluginCall("Echo", "run"), "invalid plugin id"},
      {"plugin.call underscore id", pluginCall("a_b", "run"), "invalid plugin id"},
      {"plugin.call id of a dash", pluginCall("-", "run"), ok},
      {"bounds before character set", pluginCall("Echo", ""), pluginBounds},

      // 5 and 7: payloads on other operations
      {"status with plugin", make("status", [](Command& c) { c.plugin = PluginCommand{"a", "b", ""}; }),
       "plugin payload requires plugin.call"},
      {"computer op with plugin", make("computer.info", [](Command& c) { c.plugin = PluginCommand{}; }),
       "plugin payload requires plugin.call"},
      {"status with computer", make("status", [](Command& c) { c.computer = ComputerCommand{"x", {}, "", 0}; }),
       "computer payload requires a computer operation"},

      // 8: the operation table
      {"peers", make("peers"), ok},
      {"update.apply", make("update.apply"), ok},
      {"unknown op", make("nope"), "unsupported test operation"},
      {"empty op", make(""), "unsupported test operation"},
      {"capital Computer.info", make("Computer.info"), "unsupported test operation"},
      {"other plugin. op", make("plugin.remove"), "unsupported test operation"},
      {"ui.panel files", make("ui.panel", [](Command& c) { c.panel = "files"; }), ok},
      {"ui.panel discoveries", make("ui.panel", [](Command& c) { c.panel = "discoveries"; }), ok},
      {"ui.panel Files", make("ui.panel", [](Command& c) { c.panel = "Files"; }), "unknown panel"},
      {"ui.panel empty", make("ui.panel"), "unknown panel"},

      // application-input rule
      {"ui.click x 16000", input("ui.click", [](Command& c) { c.x = 16000; c.y = 16000; }), ok},
      {"ui.click x 16000.5", input("ui.click", [](Command& c) { c.x = 16000.5; }), coords},
      {"ui.click x -0.5", input("ui.click", [](Command& c) { c.x = -0.5; }), coords},
      {"ui.click x NaN", input("ui.click", [](Command& c) { c.x = kNaN; }), coords},
      {"ui.scroll y infinite", input("ui.scroll", [](Command& c) { c.y = kInf; }), coords},
      {"ui.scroll -4000", input("ui.scroll", [](Command& c) { c.scroll_x = -4000; c.scroll_y = 4000; }), ok},
      {"ui.scroll -4000.5", input("ui.scroll", [](Command& c) { c.scroll_x = -4000.5; }), coords},
      {"ui.text without frame", make("ui.text"), coords},
      {"ui.mousemove 31-digit frame", input("ui.mousemove", [](Command& c) { c.frame.pop_back(); }), coords},
      {"ui.key one space", input("ui.key", [](Command& c) { c.key = " "; }), ok},
      {"ui.key Ctrl+é", input("ui.key", [](Command& c) { c.key = "Ctrl+é"; }), ok},
      {"ui.key Space", input("ui.key", [](Command& c) { c.key = "Space"; }), "unsupported application key"},
      {"ui.key coordinates first", make("ui.key", [](Command& c) { c.key = "Space"; }), coords},

      // known peer
      {"chat.send", make("chat.send", [](Command& c) { c.peer = "p"; }), ok},
      {"discovery.request without peer", make("discovery.request"), "peer required"},

      // file operations
      {"file.send 64 MiB", make("file.send", [](Command& c) { c.peer = "p"; c.bytes = 67108864; }), ok},
      {"file.send 1 byte", make("file.send", [](Command& c) { c.peer = "p"; c.bytes = 1; }), ok},
      {"file.send 64 MiB + 1", make("file.send", [](Command& c) { c.peer = "p"; c.bytes = 67108865; }), fileSend},
      {"file.send 0 bytes", make("file.send", [](Command& c) { c.peer = "p"; }), fileSend},
      {"file.send without peer", make("file.send", [](Command& c) { c.bytes = 10; }), fileSend},
      {"file.status", make("file.status", [](Command& c) { c.job = kToken; }), ok},
      {"file.status without job", make("file.status"), "test job required"},
      {"file.control 31 digits", make("file.control", [](Command& c) { c.job = kToken.substr(1); }),
       "test job required"},
      {"file.verify bare prefix", make("file.verify", [](Command& c) {
         // The prefix alone is an accepted generated name; nothing after it is required.
         c.peer = "p";
         c.name = "quenmar-test-";
         c.text = kDigest;
       }),
       ok},
      {"file.verify upper-case digest", make("file.verify", [](Command& c) {
         c.peer = "p";
         c.name = "quenmar-test-1.bin";
         // Upper-case hex digits are accepted in the digest.
         for (auto& ch : c.text = kDigest) ch = static_cast<char>(std::toupper(ch));
       }),
       ok},
      {"file.verify slash", make("file.verify", [](Command& c) {
         c.peer = "p";
         // A slash in the name is refused, as is a backslash in the next case.
         c.name = "quenmar-test-a/b";
         c.text = kDigest;
       }),
       verify},
      {"file.verify backslash", make("file.verify", [](Command& c) {
         c.peer = "p";
         c.name = "quenmar-test-a\\b";
         c.text = kDigest;
       }),
       verify},
      {"file.verify other prefix", make("file.verify", [](Command& c) {
         c.peer = "p";
         // The prefix is compared with its letter case.
         c.name = "Quenmar-test-a";
         c.text = kDigest;
       }),
       verify},
      {"file.verify 63 digits", make("file.verify", [](Command& c) {
         c.peer = "p";
         c.name = "quenmar-test-a";
         // One digit short of 64; the next case has one too many.
         c.text = kDigest.substr(1);
       }),
       verify},
      {"file.verify 65 digits", make("file.verify", [](Command& c) {
         c.peer = "p";
         c.name = "quenmar-test-a";
         c.text = kDigest + "0";
       }),
       verify},
      {"file.verify non-hex digest", make("file.verify", [](Command& c) {
         c.peer = "p";
         c.name = "quenmar-test-a";
         c.text = kDigest;
         // A single non-hex character is enough to refuse the digest.
         c.text[10] = 'z';
       }),
       verify},
      {"file.verify without peer", make("file.verify", [](Command& c) {
         c.name = "quenmar-test-a";
         // Name and digest are valid, so the missing peer alone brings the same message.
         c.text = kDigest;
       }),
       verify},

      // network.tcp
      {"network.tcp", make("network.tcp", [](Command& c) { c.peer = "p"; c.port = 443; }), ok},
      {"network.tcp punch 65535", make("network.tcp", [](Command& c) {
         c.peer = "p";
         c.port = 65535;
         // The top port, with the punch mode.
         c.mode = "punch";
       }),
       ok},
      {"network.tcp transport", make("network.tcp", [](Command& c) {
         c.peer = "p";
         c.port = 1;
         // Port 1, the lowest accepted, with the transport mode.
         c.mode = "transport";
       }),
       ok},
      {"network.tcp mode udp", make("network.tcp", [](Command& c) {
         c.peer = "p";
         c.port = 443;
         // Only the listed modes pass.
         c.mode = "udp";
       }),
       tcp},
      {"network.tcp port 0", make("network.tcp", [](Command& c) { c.peer = "p"; }), tcp},
      {"network.tcp port 65536", make("network.tcp", [](Command& c) { c.peer = "p"; c.port = 65536; }), tcp},
      {"network.tcp without peer", make("network.tcp", [](Command& c) { c.port = 443; }), tcp},
      {"network.tcp with name", make("network.tcp", [](Command& c) {
         c.peer = "p";
         c.port = 443;
         // This case and the next three each add one field the operation must not carry: name,
         // text, action or job.
         c.name = "n";
       }),
       tcp},
      {"network.tcp with text", make("network.tcp", [](Command& c) {
         c.peer = "p";
         c.port = 443;
         // Text is refused even when it looks like an address.
         c.text = "10.0.0.1";
       }),
       tcp},
      {"network.tcp with action", make("network.tcp", [](Command& c) {
         c.peer = "p";
         c.port = 443;
         c.action = "run";
       }),
       tcp},
      {"network.tcp with job", make("network.tcp", [](Command& c) {
         c.peer = "p";
         c.port = 443;
         c.job = kToken;
       }),
       tcp},

      // network.legacy
      {"legacy preview", make("network.legacy", [](Command& c) { c.peer = "p"; c.action = "preview"; }), ok},
      {"legacy preview with job", make("network.legacy", [](Command& c) {
         c.peer = "p";
         c.action = "preview";
         // Preview with a token is refused. Restore, stop and disable need a 32-hex-digit token.
         c.job = kToken;
       }),
       "preview accepts no token"},
      {"legacy restore", make("network.legacy", [](Command& c) {
         c.peer = "p";
         c.action = "restore";
         // Restore with a valid token passes.
         c.job = kToken;
       }),
       ok},
      {"legacy stop without token", make("network.legacy", [](Command& c) { c.peer = "p"; c.action = "stop"; }),
       "legacy listener plan token required"},
      {"legacy disable bad token", make("network.legacy", [](Command& c) {
         c.peer = "p";
         c.action = "disable";
         // "token" is not 32 hex digits, so it counts as missing.
         c.job = "token";
       }),
       "legacy listener plan token required"},
      {"legacy other action", make("network.legacy", [](Command& c) { c.peer = "p"; c.action = "start"; }),
       "unknown legacy listener action"},
      {"legacy without peer", make("network.legacy", [](Command& c) { c.action = "preview"; }), legacyPeer},
      {"legacy with mode", make("network.legacy", [](Command& c) {
         c.peer = "p";
         c.action = "preview";
         // A mode field is refused here as it is on network.tcp.
         c.mode = "m";
       }),
       legacyPeer},

      // network.capture
      {"capture port 80 without peer", make("network.capture", [](Command& c) { c.port = 80; }), capturePort},
      {"capture port 65536", make("network.capture", [](Command& c) {
         c.peer = "p";
         c.action = "run";
         // Above 65535 fails the port rule even with peer and action set.
         c.port = 65536;
       }),
       capturePort},
      {"capture port 1024", make("network.capture", [](Command& c) {
         c.peer = "p";
         c.action = "run";
         // 1024, the lowest non-privileged port, passes.
         c.port = 1024;
       }),
       ok},
      {"capture port 65535", make("network.capture", [](Command& c) {
         c.peer = "p";
         c.action = "status";
         // Status with the top port. A port left at zero also passes, as the next case shows.
         c.port = 65535;
       }),
       ok},
      {"capture no port", make("network.capture", [](Command& c) { c.peer = "p"; c.action = "status"; }), ok},
      {"capture port 1024 without peer", make("network.capture", [](Command& c) { c.port = 1024; }),
       captureAction},
      {"capture other action", make("network.capture", [](Command& c) { c.peer = "p"; c.action = "stop"; }),
       captureAction},
      {"capture with job", make("network.capture", [](Command& c) {
         c.peer = "p";
         c.action = "run";
         // A valid peer and action are not enough; a job or text field fails the action rule.
         c.job = kToken;
       }),
       captureAction},
      {"capture with text", make("network.capture", [](Command& c) {
         c.peer = "p";
         c.action = "run";
         c.text = "t";
       }),
       captureAction},

      // network.firewall
      {"firewall apply without job", make("network.firewall", [](Command& c) { c.peer = "p"; c.action = "apply"; }),
       firewallToken},
      {"firewall apply", make("network.firewall", [](Command& c) {
         c.peer = "p";
         c.action = "apply";
         // Apply with a token passes; without one the token message appears.
         c.job = kToken;
       }),
       ok},
      {"firewall restore", make("network.firewall", [](Command& c) {
         c.peer = "p";
         c.action = "restore";
         // Restore passes with a token as well.
         c.job = kToken;
       }),
       ok},
      {"firewall preview", make("network.firewall", [](Command& c) { c.peer = "p"; c.action = "preview"; }), ok},
      {"firewall preview with job", make("network.firewall", [](Command& c) {
         c.peer = "p";
         c.action = "preview";
         // Preview with a token is refused with a message of its own.
         c.job = kToken;
       }),
       "preview does not accept a token"},
      {"firewall other action", make("network.firewall", [](Command& c) { c.peer = "p"; c.action = "open"; }),
       "unknown firewall action"},
      {"firewall with text", make("network.firewall", [](Command& c) {
         c.peer = "p";
         c.action = "preview";
         // The action is valid, but any text fails the peer-and-action rule.
         c.text = "t";
       }),
       firewallPeer},

      // computer operations
      {"computer.info", make("computer.info"), ok},
      {"computer.capture", make("computer.capture"), ok},
      {"unknown computer op", make("computer.nope"), "unknown computer operation"},
      {"computer. alone", make("computer."), "unknown computer operation"},
      {"computer.info with payload", make("computer.info", [](Command& c) { c.computer = ComputerCommand{}; }),
       "unexpected executable payload"},
      {"computer.job with payload", make("computer.job", [](Command& c) {
         c.job = kToken;
         // The task id is valid, yet the stray payload is reported first.
         c.computer = ComputerCommand{"x", {}, "", 0};
       }),
       "unexpected executable payload"},

      // computer.exec bounds
      {"exec", exec([](ComputerCommand&, Command&) {}), ok},
      {"exec timeout 0 and 64 args", exec([](ComputerCommand& p, Command&) { p.args = argsOf(64, 1); }), ok},
      {"exec timeout 1800", exec([](ComputerCommand& p, Command&) { p.timeout_seconds = 1800; }), ok},
      {"exec timeout -1", exec([](ComputerCommand& p, Command&) { p.timeout_seconds = -1; }), execBounds},
      {"exec timeout 1801", exec([](ComputerCommand& p, Command&) { p.timeout_seconds = 1801; }), execBounds},
      {"exec 65 args", exec([](ComputerCommand& p, Command&) { p.args = argsOf(65, 1); }), execBounds},
      {"exec without payload", make("computer.exec"), execBounds},
      {"exec empty program", exec([](ComputerCommand& p, Command&) { p.program.clear(); }), execBounds},
      {"exec program 1024", exec([](ComputerCommand& p, Command&) { p.program.assign(1024, 'p'); }), ok},
      {"exec program 1025", exec([](ComputerCommand& p, Command&) { p.program.assign(1025, 'p'); }), execBounds},
      {"exec directory 1025", exec([](ComputerCommand& p, Command&) { p.directory.assign(1025, 'd'); }),
       execBounds},

      // computer.exec text checks
      {"exec NUL in program", exec([](ComputerCommand& p, Command&) { p.program.push_back('\0'); }), badArg},
      {"exec NUL in directory", exec([](ComputerCommand& p, Command&) { p.directory = std::string("a\0b", 3); }),
       badArg},
      {"exec invalid UTF-8 argument", exec([](ComputerCommand& p, Command&) { p.args = {"ok", "\xff"}; }), badArg},
      {"exec surrogate in argument", exec([](ComputerCommand& p, Command&) { p.args = {"\xED\xA0\x80"}; }), badArg},
      {"exec cut sequence in text", exec([](ComputerCommand&, Command& c) { c.text = "caf\xC3"; }), badArg},
      {"exec NUL in text", exec([](ComputerCommand&, Command& c) { c.text = std::string("\0", 1); }), badArg},
      {"exec Unicode arguments", exec([](ComputerCommand& p, Command& c) {
         // Multi-byte UTF-8 in arguments and text is accepted.
         p.args = {"中文", "😀"};
         c.text = "é";
       }),
       ok},
      {"exec text checked before budget", exec([](ComputerCommand& p, Command&) {
         p.args = argsOf(13, 1000);
         // Thirteen 1000-byte arguments already exceed the budget, but the NUL is what gets
         // reported, so text is checked first.
         p.args.back().push_back('\0');
       }),
       badArg},

      // computer.exec budget: program and directory count twice
      {"exec budget 13000 counted", exec([](ComputerCommand& p, Command&) {
         p.program.assign(1000, 'p');
         p.directory.assign(1000, 'd');
         // 2 × 1000 + 2 × 1000 + 9 × 1000 = 13000 counted, over 12000.
         p.args = argsOf(9, 1000);
       }),
       execBudget},
      {"exec budget 12000", exec([](ComputerCommand& p, Command&) {
         p.program.assign(1000, 'p');
         p.directory.assign(1000, 'd');
         // With eight arguments the total is exactly 12000, which is allowed.
         p.args = argsOf(8, 1000);
       }),
       ok},
      {"exec budget with text", exec([](ComputerCommand& p, Command& c) {
         p.program = "p";
         p.args = argsOf(1, 3999);
         c.text.assign(8000, 't');  // 1 + 1 + 3999 + 8000 = 12001
       }),
       execBudget},
      {"exec budget 12000 with text", exec([](ComputerCommand& p, Command& c) {
         p.program = "p";
         // 1 + 1 + 3998 + 8000 = 12000, the limit itself.
         p.args = argsOf(1, 3998);
         c.text.assign(8000, 't');
       }),
       ok},

      // computer.job, computer.cancel
      {"computer.job", make("computer.job", [](Command& c) { c.job = kToken; }), ok},
      {"computer.cancel without job", make("computer.cancel"), "computer task id required"},

      // desktop-input rule
      {"computer.click 1600x1100", input("computer.click", [](Command& c) { c.x = 1600; c.y = 1100; }), ok},
      {"computer.click y 1100.01", input("computer.click", [](Command& c) { c.y = 1100.01; }), desktop},
      {"computer.move x 1600.5", input("computer.move", [](Command& c) { c.x = 1600.5; }), desktop},
      {"computer.move x NaN", input("computer.move", [](Command& c) { c.x = kNaN; }), desktop},
      {"computer.move y NaN", input("computer.move", [](Command& c) { c.y = kNaN; }), desktop},
      {"computer.scroll scroll_x NaN", input("computer.scroll", [](Command& c) { c.scroll_x = kNaN; }), desktop},
      {"computer.scroll scroll_y -inf", input("computer.scroll", [](Command& c) { c.scroll_y = -kInf; }), desktop},
      {"computer.scroll 4000", input("computer.scroll", [](Command& c) { c.scroll_x = -4000; c.scroll_y = 4000; }),
       ok},
      {"computer.scroll 4000.1", input("computer.scroll", [](Command& c) { c.scroll_y = 4000.1; }), desktop},
      {"computer.move without frame", make("computer.move"), desktop},
      {"computer.text empty", input("computer.text"), ok},
      {"computer.text Unicode", input("computer.text", [](Command& c) { c.text = "héllo 中文"; }), ok},
      {"computer.text invalid UTF-8", input("computer.text", [](Command& c) { c.text = "a\xff"; }),
       "invalid desktop text"},
      {"computer.text NUL", input("computer.text", [](Command& c) { c.text = std::string("a\0", 2); }),
       "invalid desktop text"},
      {"computer.key Space", input("computer.key", [](Command& c) { c.key = "Space"; }), ok},
      {"computer.key Win+F12", input("computer.key", [](Command& c) { c.key = "Win+F12"; }), ok},
      {"computer.key four parts", input("computer.key", [](Command& c) { c.key = "Ctrl+Alt+Shift+a"; }), ok},
      {"computer.key five parts", input("computer.key", [](Command& c) { c.key = "Ctrl+Alt+Shift+Win+a"; }),
       "unsupported desktop key"},
      {"computer.key Ctrl+", input("computer.key", [](Command& c) { c.key = "Ctrl+"; }), "unsupported desktop key"},
      {"computer.key f1", input("computer.key", [](Command& c) { c.key = "f1"; }), "unsupported desktop key"},
      {"computer.key frame first", make("computer.key", [](Command& c) { c.key = "f1"; }), desktop},
      {"computer.click left", input("computer.click", [](Command& c) { c.action = "left"; }), ok},
      {"computer.click double", input("computer.click", [](Command& c) { c.action = "double"; }), ok},
      {"computer.click middle", input("computer.click", [](Command& c) { c.action = "middle"; }),
       "unknown mouse button"},
      {"computer.click Left", input("computer.click", [](Command& c) { c.action = "Left"; }),
       "unknown mouse button"},
  };

  // An empty want demands acceptance. Otherwise an unexpected acceptance is shown as "accepted",
  // so the failure output says which way the case went.
  for (const auto& tc : cases) {
    auto got = Validate(tc.command);
    if (tc.want.empty()) {
      EXPECT_TRUE(got.has_value()) << tc.name << ": refused with " << got.error().message();
    } else {
      EXPECT_EQ(got ? std::string("accepted") : got.error().message(), tc.want) << tc.name;
    }
  }
}

// Application keys take the named keys and any single code point except CR, LF and NUL, with Ctrl,
// Shift and Alt as modifiers. Desktop keys take the named keys, Space, ASCII letters and digits,
// and F1 to F12, with Win as a fourth modifier. Either grammar allows at most four parts.
TEST(KeyChords, ApplicationAndDesktop) {
  struct {
    std::string chord;
    bool application;
    bool desktop;
  } cases[] = {
      {" ", true, false},
      {"a", true, true},
      {"Z", true, true},
      {"7", true, true},
      {"é", true, false},
      {"😀", true, false},                  // one code point of four bytes
      {"e\xCC\x81", false, false},          // two code points
      {"\xff", false, false},               // not UTF-8
      {"\r", false, false},
      {"\n", false, false},
      {std::string("\0", 1), false, false},
      {"\t", true, false},
      {"Enter", true, true},
      {"ArrowRight", true, true},
      {"enter", false, false},
      {"Space", false, true},
      {"F1", false, true},
      {"F12", false, true},
      {"F13", false, false},
      {"F0", false, false},
      {"F01", false, false},
      {"f1", false, false},
      {"Ctrl+é", true, false},
      {"Ctrl+a", true, true},
      {"ctrl+a", false, false},
      {"Win+a", false, true},
      {"Win+F12", false, true},
      {"Ctrl+Shift+Alt+x", true, true},
      {"Shift+Shift+Shift+x", true, true},  // modifiers may repeat
      {"Alt+Ctrl+Shift+Win+a", false, false},
      {"Ctrl+Ctrl+Ctrl+Ctrl+a", false, false},
      {"Ctrl", false, false},
      {"Alt+Ctrl", false, false},
      {"", false, false},
      {"+", false, false},
      {"Ctrl+", false, false},
      {"Ctrl++", false, false},
      {"+a", false, false},
      {"ab", false, false},
      {"Ctrl+Tab", true, true},
  };
  for (const auto& c : cases) {
    // Each chord runs through both grammars, so every row states both results.
    EXPECT_EQ(ValidKey(c.chord), c.application) << "ValidKey(" << c.chord << ")";
    EXPECT_EQ(ComputerKey(c.chord), c.desktop) << "ComputerKey(" << c.chord << ")";
  }
}

}  // namespace
}  // namespace vexaro::testcontrolwire
