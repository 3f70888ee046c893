/*
 * Builds the benchmarks' sample records lazily, each in a function-local static, so a record is
 * made on its first call and shared after that. Everything signed or keyed comes from one private
 * key with a fixed seed: the peer id, the job and both envelopes derive from it. The envelopes and
 * the large reply are built from the same few helpers, so their bytes match run after run. Require
 * stops the process at the first wrong result, so no benchmark reports a figure for wrong output.
 */
#include "bench/micro/samples.h"

#include <cstdio>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "core/common/crypto.h"
#include "core/common/encoding.h"
#include "core/common/json.h"

namespace vexaro::micro {

namespace wire = testcontrolwire;

// The %.*s precision is needed because a string_view need not end in a NUL byte.
void Require(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "vexaro-bench-micro: wrong result: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

namespace {

// Fixed values so every run times the same bytes.
constexpr std::string_view kSession = "5f0c2a9e7b1d4e3f8a6c0b2d9e4f1a7c";
// Fixed ids, so the encoded job and command texts are the same length on every run.
constexpr std::string_view kJobID = "c3e1a97b5d2f4086b1e9a3c7d5f20b48";
constexpr std::string_view kFrameID = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
constexpr int64_t kNow = 1714564800000;

// One output line of the sample text; the number keeps lines distinct.
std::string outputLine(size_t n) {
  // The zero-padded prefix makes each line distinct, for example n = 7 gives "000007 INFO ...".
  // The rest mixes quotes, backslashes, a tab, the control byte 0x01, U+2028 and multibyte UTF-8,
  // so escaping does real work.
  return fmt::format(
      "{:06d} INFO copy \"C:\\Users\\tester\\Documents\\Q1 report.xlsx\" -> <backup> & verify\t[ok]\n"
      "       Größe 12 KiB — Übertragung läuft… 日本語のファイル名 🚀 ✓ \x01 next\xE2\x80\xA8para\r\n",
      n);
}

wire::Command pluginCall() {
  wire::Command c;
  c.id = std::string(kJobID);
  c.op = "plugin.call";
  // The plugin data is raw JSON text, carried as it stands.
  c.plugin = wire::PluginCommand{
      .id = "disk-report",
      .op = "report.collect",
      .data = R"({"paths":["C:\\Users\\tester\\Documents","C:\\Users\\tester\\Desktop"],"depth":3,)"
              R"("include_hidden":false,"pattern":"*.xlsx","limit":500})",
  };
  return c;
}

}  // namespace

// Appends whole lines until approxBytes is reached, so the result can exceed it by up to one line;
// zero gives an empty string.
std::string OutputText(size_t approxBytes) {
  std::string text;
  for (size_t n = 0; text.size() < approxBytes; ++n) text += outputLine(n);
  return text;
}

const PluginReply& LargeReply() {
  static const PluginReply sample = [] {
    PluginReply s;
    s.reply.id = std::string(kJobID);
    s.reply.ok = true;
    // Rebuilds the reply's data around the quoted text, then encodes the whole reply.
    auto encodeWith = [&](std::string_view text) {
      s.reply.data = R"({"output":)" + common::JsonQuote(text) + R"(,"exit_code":0})";
      return wire::Encode(s.reply);
    };
    // Whole lines while they fit, then ASCII up to the exact limit; the
    // escaped size of each line does not depend on its neighbours.
    const size_t target = kMaxReplyLine - 1;
    // The encoded size with empty output is the fixed overhead that each line's escaped length is
    // added to.
    size_t size = encodeWith("").size();
    for (size_t n = 0;; ++n) {
      std::string line = outputLine(n);
      // Two are subtracted for the surrounding quotes, since only the escaped body grows the line.
      size_t quoted = common::JsonQuote(line).size() - 2;
      // Stops at the first line that would pass the target, so no line is cut in the middle.
      if (size + quoted > target) break;
      s.text += line;
      size += quoted;
    }
    // Each 'x' adds exactly one byte after quoting, so the padding brings the size to the target
    // exactly; for example, 40 bytes short gives 40 'x'.
    s.text.append(target - size, 'x');
    s.line = encodeWith(s.text);
    // The encoded line must be exactly the target; if Encode or JsonQuote changes, this aborts.
    Require(s.line.size() == target, "sample reply line is not at the host's limit");
    return s;
  }();
  return sample;
}

const std::string& PrivateKey() {
  static const std::string key = [] {
    // The seed is 32 bytes from seed 7, so the key and everything signed with it repeat on every
    // run.
    auto k = common::Ed25519FromSeed(Bytes(32, 7));
    Require(k.has_value(), "Ed25519FromSeed");
    return *k;
  }();
  return key;
}

const std::string& Peer() {
  // The peer id comes from the encoded public half of the key, that is, the bytes after the first
  // 32.
  static const std::string peer = wire::PeerID(wire::EncodedPublicKey(std::string_view(PrivateKey()).substr(32)));
  return peer;
}

const wire::Job& TypicalJob() {
  static const wire::Job job = [] {
    wire::Job j;
    j.id = std::string(kJobID);
    j.peer = Peer();
    j.session = std::string(kSession);
    j.actor = "operator@example.com";
    j.command = pluginCall();
    j.status = "delivered";
    j.created = kNow;
    // The expiry is a fixed offset from kNow, so the encoded job does not depend on the current
    // time.
    j.expires = kNow + 120000;
    return j;
  }();
  return job;
}

const std::string& TypicalJobText() {
  static const std::string text = wire::Encode(TypicalJob());
  return text;
}

const std::string& TypicalJobAnswer() {
  static const std::string text = wire::Encode(wire::JobAnswer{TypicalJob()});
  return text;
}

namespace {

// The names are looked up by wire_bench's BM_Validate captures; TypicalCommand(i) indexes this
// list in the order built here.
const std::vector<NamedCommand>& commands() {
  static const std::vector<NamedCommand> all = [] {
    std::vector<NamedCommand> list;
    list.push_back({"plugin_call", pluginCall()});

    wire::Command exec;
    exec.id = std::string(kJobID);
    exec.op = "computer.exec";
    exec.computer = wire::ComputerCommand{
        .program = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
        .args = {"-NoProfile", "-NonInteractive", "-Command",
                 "Get-ChildItem -Recurse 'C:\\Users\\tester\\Documents' | Measure-Object -Property Length -Sum"},
        .directory = "C:\\Users\\tester",
        .timeout_seconds = 120,
    };
    list.push_back({"computer_exec", exec});

    wire::Command key;
    key.id = std::string(kJobID);
    key.op = "computer.key";
    key.frame = std::string(kFrameID);
    key.x = 812;
    key.y = 430;
    key.key = "Ctrl+Shift+Escape";
    list.push_back({"computer_key", key});

    wire::Command click;
    click.id = std::string(kJobID);
    click.op = "ui.click";
    click.frame = std::string(kFrameID);
    // A fractional coordinate, so number formatting covers non-integers.
    click.x = 1280.5;
    click.y = 640;
    list.push_back({"ui_click", click});

    wire::Command verify;
    verify.id = std::string(kJobID);
    verify.op = "file.verify";
    verify.peer = Peer();
    verify.name = "quenmar-test-20240501-120000.bin";
    // The verify command carries a hex SHA-256 digest as its text.
    verify.text = common::Sha256Hex("sample");
    list.push_back({"file_verify", verify});
    return list;
  }();
  return all;
}

}  // namespace

// at() throws std::out_of_range for an index at or past TypicalCommandCount().
const NamedCommand& TypicalCommand(size_t i) { return commands().at(i); }
size_t TypicalCommandCount() { return commands().size(); }

namespace {

// The signature is computed last, over SigningBytes of the filled envelope; changing any field
// after this would make the verify checks in the benchmarks fail.
wire::Envelope envelope(const wire::Agent& report) {
  wire::Envelope e;
  e.peer = Peer();
  e.public_key = common::Base64Encode(wire::EncodedPublicKey(std::string_view(PrivateKey()).substr(32)));
  e.at = kNow;
  e.nonce = "9d4b7e2a1c6f3085e7a9b1d3c5f70264";
  e.body = wire::Encode(report);
  auto sig = common::Ed25519Sign(PrivateKey(), wire::SigningBytes(e));
  Require(sig.has_value(), "Ed25519Sign");
  e.signature = common::Base64Encode(*sig);
  return e;
}

wire::Agent report() {
  wire::Agent a;
  a.computer_control = true;
  a.auto_test = true;
  a.action = "poll";
  a.consent = "portal-v1";
  a.session = std::string(kSession);
  a.consented = kNow - 3600000;
  a.name = "DESKTOP-4F2K9QX";
  a.os = "windows / base";
  a.version = "1.4.2+20240501120000";
  return a;
}

}  // namespace

const wire::Envelope& PollEnvelope() {
  static const wire::Envelope e = envelope(report());
  return e;
}

// The same agent report, but its body carries the job id and the large reply, so the body is about
// 3 MiB, compared with a small poll body.
const wire::Envelope& ReplyEnvelope() {
  static const wire::Envelope e = [] {
    wire::Agent a = report();
    a.job = std::string(kJobID);
    a.reply = LargeReply().reply;
    return envelope(a);
  }();
  return e;
}

std::string Bytes(size_t n, unsigned seed) {
  // std::mt19937's output sequence is fixed by the standard, so a seed gives the same bytes on
  // every platform; each byte is the low 8 bits of one draw.
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

}  // namespace vexaro::micro
