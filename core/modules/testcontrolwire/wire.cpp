/*
 * Serializes and parses the JSON messages of a test-control protocol (commands, replies, frames,
 * jobs, agent state, signed envelopes) and checks decoded commands against a fixed grammar.
 * Writers emit each record through JsonWriter and leave out optional members that are empty, zero
 * or false. Readers build one JsonField per member and let common::JsonDecodeObject hand each
 * member's raw text to it, recursing into the matching Decode overload for nested records. Frame
 * image bytes travel as Base64, and raw members carry JSON text as is. Helper functions make
 * random hex IDs, derive peer IDs from public keys and build the text an envelope signature
 * covers, and Validate routes a Command by its op to per-operation rules, returning a Result whose
 * error carries a message.
 */
#include "core/modules/testcontrolwire/wire.h"

#include <initializer_list>
#include <fmt/format.h>

#include "core/common/crypto.h"
#include "core/common/encoding.h"
#include "core/modules/testcontrolwire/grammar.h"

namespace vexaro::testcontrolwire {

using common::JsonField;
using common::JsonWriter;
using common::Result;

// ---- writing ----------------------------------------------------------------

namespace {

// Each opt helper leaves its member out when the value is the type's zero (empty text, 0 or
// false), so the emitted object carries only fields that were set.
void optString(JsonWriter& w, std::string_view key, std::string_view v) {
  if (!v.empty()) w.Key(key).String(v);
}
void optInt(JsonWriter& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}
void optNumber(JsonWriter& w, std::string_view key, double v) {
  if (v != 0) w.Key(key).Number(v);
}
void optBool(JsonWriter& w, std::string_view key, bool v) {
  if (v) w.Key(key).Bool(v);
}
// Empty text means the member is omitted; otherwise v goes to Raw, so it must already be JSON
// text, which is why validatePluginCall runs JsonParse on plugin data.
void optRaw(JsonWriter& w, std::string_view key, std::string_view v) {
  if (!v.empty()) w.Key(key).Raw(v);
}
template <class T>
void optRecord(JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  // An absent optional writes nothing; a present one writes the key and then recurses into the
  // Write overload for T, so records such as Command.plugin appear as inner objects.
  if (v) {
    w.Key(key);
    Write(w, *v);
  }
}

}  // namespace

// id and op are written even when empty; only data is optional.
void Write(JsonWriter& w, const PluginCommand& v) {
  w.BeginObject();
  w.Key("id").String(v.id);
  w.Key("op").String(v.op);
  optRaw(w, "data", v.data);
  w.EndObject();
}

void Write(JsonWriter& w, const ComputerCommand& v) {
  w.BeginObject();
  w.Key("program").String(v.program);
  // The args list is omitted when empty, and a timeout_seconds of 0 is omitted as well.
  if (!v.args.empty()) w.Key("args").Strings(v.args);
  optString(w, "directory", v.directory);
  optInt(w, "timeout_seconds", v.timeout_seconds);
  w.EndObject();
}

// Only id and op are unconditional; every other member, including the nested plugin and computer
// records, appears only when set.
void Write(JsonWriter& w, const Command& v) {
  w.BeginObject();
  optRecord(w, "plugin", v.plugin);
  optRecord(w, "computer", v.computer);
  optInt(w, "port", v.port);
  optInt(w, "viewport_width", v.viewport_width);
  optInt(w, "viewport_height", v.viewport_height);
  w.Key("id").String(v.id);
  w.Key("op").String(v.op);
  optString(w, "peer", v.peer);
  optString(w, "text", v.text);
  optString(w, "mode", v.mode);
  optString(w, "name", v.name);
  optString(w, "dir", v.dir);
  optString(w, "panel", v.panel);
  optInt(w, "bytes", v.bytes);
  optString(w, "job", v.job);
  optString(w, "action", v.action);
  optString(w, "frame", v.frame);
  optNumber(w, "x", v.x);
  optNumber(w, "y", v.y);
  optNumber(w, "scroll_x", v.scroll_x);
  optNumber(w, "scroll_y", v.scroll_y);
  optString(w, "key", v.key);
  optBool(w, "screenshot", v.screenshot);
  w.EndObject();
}

void Write(JsonWriter& w, const Frame& v) {
  w.BeginObject();
  w.Key("id").String(v.id);
  w.Key("width").Int(v.width);
  w.Key("height").Int(v.height);
  w.Key("at").Int(v.at);
  w.Key("mime").String(v.mime);
  // Image bytes are Base64 encoded here, and Decode(Frame) reverses this through fieldBytes; an
  // empty image leaves out data entirely.
  if (!v.data.empty()) w.Key("data").String(common::Base64Encode(v.data));
  w.EndObject();
}

void Write(JsonWriter& w, const Reply& v) {
  w.BeginObject();
  optString(w, "id", v.id);
  // ok is written even when false, so a failed reply always states its outcome, unlike code or
  // error, which vanish when empty.
  w.Key("ok").Bool(v.ok);
  optString(w, "code", v.code);
  optString(w, "error", v.error);
  optRaw(w, "data", v.data);
  optRecord(w, "frame", v.frame);
  optString(w, "capture_error", v.capture_error);
  w.EndObject();
}

void Write(JsonWriter& w, const Job& v) {
  w.BeginObject();
  w.Key("id").String(v.id);
  w.Key("peer").String(v.peer);
  w.Key("session").String(v.session);
  w.Key("actor").String(v.actor);
  w.Key("command");
  // The command is nested unconditionally, so every job carries its full Command object, while
  // reply appears only once it is set.
  Write(w, v.command);
  w.Key("status").String(v.status);
  w.Key("created").Int(v.created);
  w.Key("expires").Int(v.expires);
  optRecord(w, "reply", v.reply);
  w.EndObject();
}

void Write(JsonWriter& w, const Agent& v) {
  w.BeginObject();
  // computer_control is dropped when false, but auto_test is always written, so a reader sees
  // auto_test: false explicitly.
  optBool(w, "computer_control", v.computer_control);
  w.Key("auto_test").Bool(v.auto_test);
  w.Key("action").String(v.action);
  w.Key("consent").String(v.consent);
  w.Key("session").String(v.session);
  w.Key("consented").Int(v.consented);
  w.Key("expires").Int(v.expires);
  w.Key("name").String(v.name);
  w.Key("os").String(v.os);
  w.Key("version").String(v.version);
  optString(w, "job", v.job);
  optRecord(w, "reply", v.reply);
  w.EndObject();
}

void Write(JsonWriter& w, const Envelope& v) {
  w.BeginObject();
  w.Key("peer").String(v.peer);
  w.Key("public").String(v.public_key);
  w.Key("at").Int(v.at);
  w.Key("nonce").String(v.nonce);
  // body is emitted as raw JSON rather than as a quoted string; SigningBytes hashes this same body
  // text.
  w.Key("body").Raw(v.body);
  w.Key("signature").String(v.signature);
  w.EndObject();
}

void Write(JsonWriter& w, const JobAnswer& v) {
  w.BeginObject();
  w.Key("job");
  // A missing job is written as an explicit null rather than omitted, and fieldRecord turns that
  // null back into an empty optional.
  if (v.job)
    Write(w, *v.job);
  else
    w.Null();
  w.EndObject();
}

// ---- reading ----------------------------------------------------------------

namespace {

// A nested record behind an optional: null clears it, an object fills it.
template <class T>
JsonField fieldRecord(std::string_view name, std::optional<T>& out) {
  // The lambda captures out by reference, so the target must outlive the decode; decodeFields runs
  // the whole decode inside one call.
  return {name, [&out](std::string_view raw) -> Result<> {
            if (common::JsonIsNull(raw)) {
              out.reset();
              return {};
            }
            // An optional that already holds a record is decoded into in place rather than being
            // reset first.
            if (!out) out.emplace();
            return Decode(raw, *out);
          }};
}

template <class T>
JsonField fieldNested(std::string_view name, T& out) {
  // Unlike fieldRecord, the target is a plain member, so even a JSON null is handed straight to
  // Decode for T.
  return {name, [&out](std::string_view raw) { return Decode(raw, out); }};
}

// "Any JSON" kept as bytes; unlike a raw member, null means no value at all.
JsonField fieldAny(std::string_view name, std::string& out) {
  return {name, [&out](std::string_view raw) -> Result<> {
            // A null member leaves out as it was; any other value, including an object or a
            // number, is stored as its raw JSON text.
            if (!common::JsonIsNull(raw)) out.assign(raw);
            return {};
          }};
}

// Where a Go-style Base64 reader reports corrupt input; the common decoder
// only tells whether decoding failed.
size_t base64ErrorOffset(std::string_view s) {
  // Walks the text in groups of four alphabet characters, skipping CR and LF, and returns the
  // index of the first byte that breaks the pattern; it is only consulted after Base64Decode has
  // failed.
  auto isNewline = [](char c) { return c == '\n' || c == '\r'; };
  auto inAlphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  };
  size_t si = 0;
  while (true) {
    for (int j = 0; j < 4; ++j) {
      if (si == s.size()) {
        // Input that ends on a group boundary returns its length; input that ends mid-group
        // reports where that group began, e.g. "QUJ" stops at j = 3 with si = 3 and returns 0.
        if (j == 0) return s.size();
        return si - static_cast<size_t>(j);
      }
      char in = s[si++];
      if (inAlphabet(in)) continue;
      if (isNewline(in)) {
        --j;
        continue;
      }
      // Any other character, or an '=' in the first two slots of a group, is reported at its own
      // index, so "Q!" returns 1.
      if (in != '=' || j < 2) return si - 1;
      // An '=' in the third slot needs a second '=' after optional newlines; for "QQ=x" the check
      // at index 3 fails and the function returns 2.
      if (j == 2) {
        while (si < s.size() && isNewline(s[si])) ++si;
        if (si == s.size()) return s.size();
        if (s[si] != '=') return si - 1;
        ++si;
      }
      while (si < s.size() && isNewline(s[si])) ++si;
      // For "QQ==QQ" the walk stops after the second '=' and returns 4, the first byte past the
      // padding.
      return si;  // padding ends the text; anything after it is corrupt
    }
  }
}

JsonField fieldBytes(std::string_view name, std::string& out) {
  return {name, [&out](std::string_view raw) -> Result<> {
            if (common::JsonIsNull(raw)) {
              out.clear();
              return {};
            }
            // The member must be a JSON string; a number or an object fails here with JsonString's
            // own error before any Base64 work.
            auto text = common::JsonString(raw);
            if (!text) return std::unexpected(text.error());
            auto bytes = common::Base64Decode(*text);
            if (!bytes)
              return common::Fail(fmt::format("illegal base64 data at input byte {}", base64ErrorOffset(*text)));
            // out is assigned only after a successful decode, so a failure leaves the previous
            // bytes in place.
            out = std::move(*bytes);
            return {};
          }};
}

Result<> decodeFields(std::string_view raw, std::initializer_list<JsonField> fields) {
  // The initializer_list's backing array lives until the end of the full expression in each Decode
  // overload, so the span stays valid for the whole JsonDecodeObject call.
  return common::JsonDecodeObject(raw, std::span<const JsonField>(fields.begin(), fields.size()));
}

}  // namespace

// Each Decode overload uses the same key names as the matching Write overload, e.g. Envelope's
// public_key travels under "public".
Result<> Decode(std::string_view raw, PluginCommand& v) {
  return decodeFields(raw, {
                               common::FieldString("id", v.id),
                               common::FieldString("op", v.op),
                               common::FieldRaw("data", v.data),
                           });
}

Result<> Decode(std::string_view raw, ComputerCommand& v) {
  return decodeFields(raw, {
                               common::FieldString("program", v.program),
                               common::FieldStrings("args", v.args),
                               common::FieldString("directory", v.directory),
                               common::FieldInt("timeout_seconds", v.timeout_seconds),
                           });
}

// plugin and computer go through fieldRecord, so a JSON null clears them and an object fills them.
Result<> Decode(std::string_view raw, Command& v) {
  return decodeFields(raw, {
                               fieldRecord("plugin", v.plugin),
                               fieldRecord("computer", v.computer),
                               common::FieldInt("port", v.port),
                               common::FieldInt("viewport_width", v.viewport_width),
                               common::FieldInt("viewport_height", v.viewport_height),
                               common::FieldString("id", v.id),
                               common::FieldString("op", v.op),
                               common::FieldString("peer", v.peer),
                               common::FieldString("text", v.text),
                               common::FieldString("mode", v.mode),
                               common::FieldString("name", v.name),
                               common::FieldString("dir", v.dir),
                               common::FieldString("panel", v.panel),
                               common::FieldInt("bytes", v.bytes),
                               common::FieldString("job", v.job),
                               common::FieldString("action", v.action),
                               common::FieldString("frame", v.frame),
                               common::FieldNumber("x", v.x),
                               common::FieldNumber("y", v.y),
                               common::FieldNumber("scroll_x", v.scroll_x),
                               common::FieldNumber("scroll_y", v.scroll_y),
                               common::FieldString("key", v.key),
                               common::FieldBool("screenshot", v.screenshot),
                           });
}

Result<> Decode(std::string_view raw, Frame& v) {
  return decodeFields(raw, {
                               common::FieldString("id", v.id),
                               common::FieldInt("width", v.width),
                               common::FieldInt("height", v.height),
                               common::FieldInt("at", v.at),
                               common::FieldString("mime", v.mime),
                               fieldBytes("data", v.data),
                           });
}

// data uses fieldAny, so a null data member leaves v.data unchanged, while Write(Reply) emits data
// only when it is non-empty.
Result<> Decode(std::string_view raw, Reply& v) {
  return decodeFields(raw, {
                               common::FieldString("id", v.id),
                               common::FieldBool("ok", v.ok),
                               common::FieldString("code", v.code),
                               common::FieldString("error", v.error),
                               fieldAny("data", v.data),
                               fieldRecord("frame", v.frame),
                               common::FieldString("capture_error", v.capture_error),
                           });
}

// command goes through fieldNested because Job holds a plain Command, not an optional; reply may
// be null or absent.
Result<> Decode(std::string_view raw, Job& v) {
  return decodeFields(raw, {
                               common::FieldString("id", v.id),
                               common::FieldString("peer", v.peer),
                               common::FieldString("session", v.session),
                               common::FieldString("actor", v.actor),
                               fieldNested("command", v.command),
                               common::FieldString("status", v.status),
                               common::FieldInt("created", v.created),
                               common::FieldInt("expires", v.expires),
                               fieldRecord("reply", v.reply),
                           });
}

Result<> Decode(std::string_view raw, Agent& v) {
  return decodeFields(raw, {
                               common::FieldBool("computer_control", v.computer_control),
                               common::FieldBool("auto_test", v.auto_test),
                               common::FieldString("action", v.action),
                               common::FieldString("consent", v.consent),
                               common::FieldString("session", v.session),
                               common::FieldInt("consented", v.consented),
                               common::FieldInt("expires", v.expires),
                               common::FieldString("name", v.name),
                               common::FieldString("os", v.os),
                               common::FieldString("version", v.version),
                               common::FieldString("job", v.job),
                               fieldRecord("reply", v.reply),
                           });
}

// body is kept as raw JSON text, the form whose SHA-256 SigningBytes includes.
Result<> Decode(std::string_view raw, Envelope& v) {
  return decodeFields(raw, {
                               common::FieldString("peer", v.peer),
                               common::FieldString("public", v.public_key),
                               common::FieldInt("at", v.at),
                               common::FieldString("nonce", v.nonce),
                               common::FieldRaw("body", v.body),
                               common::FieldString("signature", v.signature),
                           });
}

Result<> Decode(std::string_view raw, JobAnswer& v) {
  return decodeFields(raw, {fieldRecord("job", v.job)});
}

Result<JobAnswer> ParseJobAnswer(std::string_view body) {
  // Only the first JSON value in body is parsed; JsonFirstValue reports where it ends, so anything
  // after it, such as a trailing newline or a second document, is never examined.
  auto end = common::JsonFirstValue(body);
  if (!end) return std::unexpected(end.error());
  auto raw = common::JsonParse(body.substr(0, *end));
  if (!raw) return std::unexpected(raw.error());
  JobAnswer answer;
  // The text is decoded into a fresh JobAnswer, so a body of {"job":null} yields an answer with an
  // empty job rather than an error.
  if (auto r = Decode(*raw, answer); !r) return std::unexpected(r.error());
  return answer;
}

// ---- identifiers ------------------------------------------------------------

std::string NewID() { return common::HexEncode(common::RandomBytes(16)); }

bool IsHexID(std::string_view s) {
  // Accepts exactly 32 characters that HexDecode turns into 16 bytes, the shape NewID produces
  // from 16 random bytes.
  if (s.size() != 32) return false;
  auto bytes = common::HexDecode(s);
  return bytes && bytes->size() == 16;
}

std::string EncodedPublicKey(std::string_view publicKey) {
  // A fixed four-byte header is put in front of the raw key, so a 32-byte key gives 36 bytes.
  std::string out("\x08\x01\x12\x20", 4);
  out.append(publicKey);
  return out;
}

std::string PeerID(std::string_view encodedPublicKey) {
  std::string multihash;
  multihash.reserve(2 + encodedPublicKey.size());
  multihash.push_back('\0');  // identity hash function
  // The length is stored in one byte; for a 36-byte encoded key the multihash is 38 bytes before
  // Base58 encoding.
  multihash.push_back(static_cast<char>(encodedPublicKey.size()));
  multihash.append(encodedPublicKey);
  return common::Base58Encode(multihash);
}

// ---- signing text -----------------------------------------------------------

std::string SigningBytes(const Envelope& e) {
  // Fields are joined by newlines in a fixed order: a protocol label, the method, kAgentPath,
  // peer, the at timestamp, nonce and the hex SHA-256 of body, so signer and verifier must build
  // exactly the same text.
  return fmt::format("quenmar-cloud-test/v1\nPOST\n{}\n{}\n{}\n{}\n{}", kAgentPath, e.peer, e.at, e.nonce,
                     common::Sha256Hex(e.body));
}

// ---- command grammar --------------------------------------------------------

namespace {

bool applicationInput(const Command& c) {
  // frame must be a 32-character hex ID; pointer coordinates must lie in 0 to 16000 and scroll
  // offsets in -4000 to 4000, as judged by within.
  return IsHexID(c.frame) && within(c.x, 0, 16000) && within(c.y, 0, 16000) &&
         within(c.scroll_x, -4000, 4000) && within(c.scroll_y, -4000, 4000);
}

bool knownPeer(const Command& c) {
  // Requires a target peer and forbids name, mode and text; job and action are left for the caller
  // to check.
  return !c.peer.empty() && c.name.empty() && c.mode.empty() && c.text.empty();
}

bool isHexDigits(std::string_view s) {
  for (char ch : s)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) return false;
  return true;
}

Result<> validatePluginCall(const Command& c) {
  const auto& p = c.plugin;
  // Short-circuit order matters: p is tested before any p-> access. An id of 49 characters, an op
  // of 65 or data of 8193 bytes fails, and so does a computer payload sent next to a plugin call.
  bool bounded = p && !p->id.empty() && p->id.size() <= 48 && !p->op.empty() && p->op.size() <= 64 &&
                 p->data.size() <= 8192 && (p->data.empty() || common::JsonParse(p->data)) && !c.computer;
  if (!bounded) return common::Fail("bounded plugin id, operation and JSON data required");
  // The id may hold only lowercase letters, digits and '-', so "My-Plugin" fails and "my-plugin2"
  // passes.
  for (char ch : p->id)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-'))
      return common::Fail("invalid plugin id");
  return {};
}

Result<> validateLegacy(const Command& c) {
  if (!knownPeer(c)) return common::Fail("known peer and fixed legacy listener action required");
  // preview must carry no token, while stop, disable and restore need a hex plan token in job.
  if (c.action == "preview") {
    if (!c.job.empty()) return common::Fail("preview accepts no token");
    return {};
  }
  if (oneOf(c.action, {"stop", "disable", "restore"})) {
    if (!IsHexID(c.job)) return common::Fail("legacy listener plan token required");
    return {};
  }
  return common::Fail("unknown legacy listener action");
}

Result<> validateCapture(const Command& c) {
  // A port of 0 means no extra port; otherwise it must lie in 1024 to 65535, so 80 fails and 8080
  // passes.
  if (!(c.port == 0 || (c.port >= 1024 && c.port <= 65535)))
    return common::Fail("capture extra port must be non-privileged TCP");
  // Besides a peer, capture accepts only an action of status or run, with name, mode, text and job
  // all empty.
  if (c.peer.empty() || !c.name.empty() || !c.mode.empty() || !c.text.empty() || !c.job.empty() ||
      !oneOf(c.action, {"status", "run"}))
    return common::Fail("known peer and bounded capture action required");
  return {};
}

Result<> validateFirewall(const Command& c) {
  if (!knownPeer(c)) return common::Fail("known peer and a fixed firewall action required");
  // apply and restore need a hex plan token in job, and preview must have none.
  if (oneOf(c.action, {"apply", "restore"})) {
    if (!IsHexID(c.job)) return common::Fail("a recent native firewall plan token is required");
    return {};
  }
  if (c.action == "preview") {
    if (!c.job.empty()) return common::Fail("preview does not accept a token");
    return {};
  }
  return common::Fail("unknown firewall action");
}

// Step 8: the operations outside "plugin." and "computer.".
Result<> validateOperation(const Command& c) {
  const std::string& op = c.op;
  // These operations need no further fields here; whatever fields they carry face only the size
  // caps in Validate.
  if (oneOf(op, {"peers", "status", "channels", "requests", "transfers", "relay.legs", "ui.show", "ui.state",
                 "ui.capture", "update.check", "update.apply"}))
    return {};
  if (op == "ui.panel") {
    if (!oneOf(c.panel, {"link", "close", "files", "server", "transfers", "discoveries"}))
      return common::Fail("unknown panel");
    return {};
  }
  // All pointer and keyboard operations need applicationInput, and ui.key also needs a key that
  // ValidKey accepts.
  if (oneOf(op, {"ui.click", "ui.doubleclick", "ui.mousemove", "ui.scroll", "ui.text", "ui.key"})) {
    if (!applicationInput(c)) return common::Fail("a recent frame and bounded coordinates are required");
    if (op == "ui.key" && !ValidKey(c.key)) return common::Fail("unsupported application key");
    return {};
  }
  if (oneOf(op, {"ui.select", "chat.send", "channel.mode", "channel.select", "channel.measure",
                 "request.decide", "discovery.request"})) {
    if (c.peer.empty()) return common::Fail("peer required");
    return {};
  }
  if (op == "file.send") {
    // bytes must lie in 1 to 67108864, which is 64 × 1024 × 1024, the 64 MiB named in the message.
    if (c.peer.empty() || c.bytes < 1 || c.bytes > 67108864)
      return common::Fail("test file must be 1 byte-64 MiB and name a peer");
    return {};
  }
  if (oneOf(op, {"file.status", "file.control"})) {
    if (!IsHexID(c.job)) return common::Fail("test job required");
    return {};
  }
  if (op == "file.verify") {
    // text must be exactly 64 hex digits, the length of a hex SHA-256 digest, and name must start
    // with the test prefix and contain no '/' or '\'.
    bool ok = !c.peer.empty() && c.name.starts_with("quenmar-test-") &&
              c.name.find_first_of("/\\") == std::string::npos && c.text.size() == 64 && isHexDigits(c.text);
    if (!ok) return common::Fail("conversation, generated test filename and SHA-256 required");
    return {};
  }
  if (op == "network.tcp") {
    // mode may be empty, transport or punch, and every other free-form field must be empty.
    bool ok = !c.peer.empty() && c.port >= 1 && c.port <= 65535 && c.name.empty() &&
              oneOf(c.mode, {"", "transport", "punch"}) && c.text.empty() && c.action.empty() && c.job.empty();
    if (!ok)
      return common::Fail(
          "known device and one TCP port required; destination IP comes from its fresh registration");
    return {};
  }
  if (op == "network.legacy") return validateLegacy(c);
  if (op == "network.capture") return validateCapture(c);
  if (op == "network.firewall") return validateFirewall(c);
  // Any op not matched above fails here, including plugin.* names other than plugin.list and
  // plugin.call.
  return common::Fail("unsupported test operation");
}

}  // namespace

Result<> Validate(const Command& c) {
  // Checks run in order and the first failure wins: id shape, then size caps, then routing by op.
  if (!IsHexID(c.id)) return common::Fail("32-character hexadecimal command id required");
  // The size caps apply before routing, so a 129-character peer fails even for an op that ignores
  // peer.
  if (c.text.size() > 8192 || c.peer.size() > 128 || c.name.size() > 128 || c.panel.size() > 32 ||
      c.key.size() > 48)
    return common::Fail("command field too large");
  if (c.op == "plugin.list") {
    if (c.plugin || c.computer) return common::Fail("unexpected plugin payload");
    return {};
  }
  if (c.op == "plugin.call") return validatePluginCall(c);
  // This check comes before the computer prefix, so a computer.* op that carries a plugin payload
  // is refused here and never reaches ValidateComputer.
  if (c.plugin) return common::Fail("plugin payload requires plugin.call");
  if (c.op.starts_with("computer.")) return ValidateComputer(c);
  // A computer payload on any other op is rejected here, because validateOperation never looks at
  // it.
  if (c.computer) return common::Fail("computer payload requires a computer operation");
  return validateOperation(c);
}

}  // namespace vexaro::testcontrolwire
