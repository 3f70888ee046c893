/*
 * Pins the wire layer from several sides. Each golden case writes a record, compares it with exact
 * JSON text, then reads that text back and writes it again. This ties together writer order, the
 * omission rules and the byte-for-byte keeping of raw members. Reader cases cover mixed-case keys,
 * null members, unknown members, wrong types and strict Base64 frame data, and show that
 * ParseJobAnswer stops after the first value. Identifier cases use fixed known answers. Signing
 * cases show which envelope members the signing text covers, and that an Ed25519 signature over it
 * still verifies once the envelope has been through its JSON form.
 */
#include "core/modules/testcontrolwire/wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/common/crypto.h"
#include "core/common/encoding.h"

namespace vexaro::testcontrolwire {
namespace {

// kID is 32 lower-case hex digits, so it passes IsHexID. kToken holds the same digits reversed and
// is used wherever a second, distinct identifier is needed.
const std::string kID = "0123456789abcdef0123456789abcdef";
const std::string kToken = "fedcba9876543210fedcba9876543210";

// Only scalar members are set, so frame and capture_error stay empty, and the golden texts built
// from this show them left out.
Reply makeReply(bool ok, std::string code = "", std::string error = "", std::string data = "",
                std::string id = "") {
  Reply r;
  r.id = std::move(id);
  r.ok = ok;
  r.code = std::move(code);
  r.error = std::move(error);
  r.data = std::move(data);
  return r;
}

// Writes v, compares with the golden text, then reads the golden text back
// and writes it again: nothing may change on the way.
template <class T>
void expectGolden(const std::string& name, const T& v, std::string_view want) {
  // The first comparison pins the writer: member order, omissions and escaping.
  EXPECT_EQ(Encode(v), want) << name;
  auto back = Parse<T>(want);
  ASSERT_TRUE(back.has_value()) << name << ": " << back.error().message();
  // Writing the read-back record again catches a reader that drops a member or rewrites a raw
  // value, for example by normalising the spaces in data.
  EXPECT_EQ(Encode(*back), want) << name << " (read back)";
}

TEST(WireRecords, ReplyGolden) {
  // ok is always written and every other Reply member is omitted when empty, so a default Reply
  // writes just the one member.
  expectGolden("ok false only", makeReply(false), R"({"ok":false})");
  expectGolden("ok true only", makeReply(true), R"({"ok":true})");

  Reply full;
  full.id = kID;
  full.ok = false;
  full.code = "plugin_timeout";
  full.error = "no answer <20 s> & gone";
  // data is raw JSON, so the spaces and the "2.50" spelling come out exactly as stored instead of
  // being re-formatted.
  full.data = R"([1, {"b" : 2.50}])";
  // The 8 image bytes travel as padded Base64: two full 3-byte groups give 8 characters, and the 2
  // leftover bytes give 3 more plus one '=', 12 in all.
  full.frame = Frame{"f1", 640, 480, 1700000000000, "image/png", "\x89PNG\r\n\x1a\n"};
  full.capture_error = "no display";
  expectGolden("full", full,
               R"({"id":"0123456789abcdef0123456789abcdef","ok":false,"code":"plugin_timeout",)"
               R"("error":"no answer \u003c20 s\u003e \u0026 gone","data":[1, {"b" : 2.50}],)"
               R"("frame":{"id":"f1","width":640,"height":480,"at":1700000000000,"mime":"image/png",)"
               R"("data":"iVBORw0KGgo="},"capture_error":"no display"})");

  // The string "0" is not empty, so it is written as the bare number 0. Only an empty data string
  // (or null when reading) counts as absent.
  Reply scalarData = makeReply(true, "", "", "0");
  expectGolden("data zero is a value", scalarData, R"({"ok":true,"data":0})");
}

TEST(WireRecords, FrameGolden) {
  expectGolden("without image bytes", Frame{"f", 1, 2, 3, "image/jpeg", ""},
               R"({"id":"f","width":1,"height":2,"at":3,"mime":"image/jpeg"})");
  // Only data is omitted in a Frame, so even the zero frame writes id, width, height, at and mime.
  expectGolden("zero frame", Frame{}, R"({"id":"","width":0,"height":0,"at":0,"mime":""})");
  // A single byte becomes two Base64 characters plus two padding signs, giving "AA==".
  expectGolden("one byte", Frame{"f", 0, 0, 0, "m", std::string("\0", 1)},
               R"({"id":"f","width":0,"height":0,"at":0,"mime":"m","data":"AA=="})");
}

TEST(WireRecords, CommandGolden) {
  Command minimal;
  minimal.id = kID;
  minimal.op = "status";
  expectGolden("id and op only", minimal, R"({"id":"0123456789abcdef0123456789abcdef","op":"status"})");
  expectGolden("zero command", Command{}, R"({"id":"","op":""})");

  // -0.0 compares equal to zero, so both coordinates count as empty and neither is written.
  Command zeroes = minimal;
  zeroes.x = 0.0;
  zeroes.y = -0.0;
  expectGolden("zero coordinates", zeroes, R"({"id":"0123456789abcdef0123456789abcdef","op":"status"})");

  Command emptyPayloads = minimal;
  emptyPayloads.op = "plugin.call";
  // Payloads that are present but empty are still written as objects. Inside them only the members
  // without an omission rule appear: id and op for plugin, program for computer.
  emptyPayloads.plugin = PluginCommand{};
  emptyPayloads.computer = ComputerCommand{};
  expectGolden("present but empty payloads", emptyPayloads,
               R"({"plugin":{"id":"","op":""},"computer":{"program":""},)"
               R"("id":"0123456789abcdef0123456789abcdef","op":"plugin.call"})");

  Command full;
  full.plugin = PluginCommand{"echo", "run", R"({"a" : 1.50})"};
  // The empty third argument is kept as an array element. Only an empty args list is omitted.
  full.computer = ComputerCommand{"/bin/echo", {"a b", "<c>", ""}, "/tmp", 30};
  full.port = 8080;
  full.viewport_width = 1280;
  full.viewport_height = 720;
  full.id = kID;
  full.op = "ui.click";
  full.peer = "12D3KooWpeer";
  full.text = "hello\n\"world\"";
  full.mode = "punch";
  full.name = "quenmar-test-1";
  full.dir = "/d";
  full.panel = "files";
  full.bytes = 1024;
  full.job = kToken;
  full.action = "left";
  full.frame = kToken;
  full.x = 12.5;
  full.y = 100;
  full.scroll_x = -3.25;
  full.scroll_y = 4000;
  full.key = "Ctrl+Shift+A";
  full.screenshot = true;
  // The golden lists every member in the order Command declares them, which is why plugin and
  // computer come before id and op.
  expectGolden("every member", full,
               R"({"plugin":{"id":"echo","op":"run","data":{"a" : 1.50}},)"
               R"("computer":{"program":"/bin/echo","args":["a b","\u003cc\u003e",""],"directory":"/tmp",)"
               R"("timeout_seconds":30},"port":8080,"viewport_width":1280,"viewport_height":720,)"
               R"("id":"0123456789abcdef0123456789abcdef","op":"ui.click","peer":"12D3KooWpeer",)"
               R"("text":"hello\n\"world\"","mode":"punch","name":"quenmar-test-1","dir":"/d","panel":"files",)"
               R"("bytes":1024,"job":"fedcba9876543210fedcba9876543210","action":"left",)"
               R"("frame":"fedcba9876543210fedcba9876543210","x":12.5,"y":100,"scroll_x":-3.25,)"
               R"("scroll_y":4000,"key":"Ctrl+Shift+A","screenshot":true})");
}

TEST(WireRecords, PayloadGolden) {
  expectGolden("plugin without data", PluginCommand{"echo", "run", ""}, R"({"id":"echo","op":"run"})");
  expectGolden("plugin raw data", PluginCommand{"echo", "run", "[ 1 ,2 ]"},
               R"({"id":"echo","op":"run","data":[ 1 ,2 ]})");
  expectGolden("program only", ComputerCommand{"ls", {}, "", 0}, R"({"program":"ls"})");
  expectGolden("empty computer", ComputerCommand{}, R"({"program":""})");
  // -1 is not zero, so it is written. The writer applies no range check to the timeout.
  expectGolden("negative timeout kept", ComputerCommand{"ls", {}, "", -1}, R"({"program":"ls","timeout_seconds":-1})");
}

TEST(WireRecords, JobGolden) {
  Job job;
  job.id = kID;
  job.peer = "12D3KooWpeer";
  job.session = kToken;
  job.actor = "operator@example";
  job.command.id = kID;
  job.command.op = "status";
  job.status = "queued";
  job.created = 1700000000000;
  job.expires = 1700000060000;
  // Job writes command as a nested object even when it is zero. reply is left out while the
  // optional is empty.
  expectGolden("without reply", job,
               R"({"id":"0123456789abcdef0123456789abcdef","peer":"12D3KooWpeer",)"
               R"("session":"fedcba9876543210fedcba9876543210","actor":"operator@example",)"
               R"("command":{"id":"0123456789abcdef0123456789abcdef","op":"status"},"status":"queued",)"
               R"("created":1700000000000,"expires":1700000060000})");

  job.reply = makeReply(false, "uncertain", "may have run");
  expectGolden("with reply", job,
               R"({"id":"0123456789abcdef0123456789abcdef","peer":"12D3KooWpeer",)"
               R"("session":"fedcba9876543210fedcba9876543210","actor":"operator@example",)"
               R"("command":{"id":"0123456789abcdef0123456789abcdef","op":"status"},"status":"queued",)"
               R"("created":1700000000000,"expires":1700000060000,)"
               R"("reply":{"ok":false,"code":"uncertain","error":"may have run"}})");

  expectGolden("zero job", Job{},
               R"({"id":"","peer":"","session":"","actor":"","command":{"id":"","op":""},"status":"",)"
               R"("created":0,"expires":0})");

  // A JobAnswer without a job writes "job":null, unlike Job and Agent, which leave an absent reply
  // out entirely.
  expectGolden("answer without job", JobAnswer{}, R"({"job":null})");
  JobAnswer answer;
  answer.job.emplace();
  answer.job->id = kID;
  expectGolden("answer with job", answer,
               R"({"job":{"id":"0123456789abcdef0123456789abcdef","peer":"","session":"","actor":"",)"
               R"("command":{"id":"","op":""},"status":"","created":0,"expires":0}})");
}

TEST(WireRecords, AgentGolden) {
  Agent poll;
  poll.action = "poll";
  poll.consent = "portal-v1";
  poll.session = kToken;
  poll.consented = 1700000000000;
  poll.name = "测试机 <1>";
  poll.os = "windows / base";
  poll.version = "1.2.3";
  // computer_control is dropped while false, but auto_test and the zero expires are still written.
  // The non-ASCII name passes through as UTF-8 and only its angle brackets are escaped.
  expectGolden("poll", poll,
               R"({"auto_test":false,"action":"poll","consent":"portal-v1",)"
               R"("session":"fedcba9876543210fedcba9876543210","consented":1700000000000,"expires":0,)"
               R"("name":"测试机 \u003c1\u003e","os":"windows / base","version":"1.2.3"})");

  Agent result = poll;
  result.computer_control = true;
  result.action = "result";
  result.job = kID;
  // The nested reply carries its own id, and its data object is written from its raw bytes.
  result.reply = makeReply(true, "", "", R"({"n":1})", kID);
  expectGolden("result", result,
               R"({"computer_control":true,"auto_test":false,"action":"result","consent":"portal-v1",)"
               R"("session":"fedcba9876543210fedcba9876543210","consented":1700000000000,"expires":0,)"
               R"("name":"测试机 \u003c1\u003e","os":"windows / base","version":"1.2.3",)"
               R"("job":"0123456789abcdef0123456789abcdef",)"
               R"("reply":{"id":"0123456789abcdef0123456789abcdef","ok":true,"data":{"n":1}}})");
}

TEST(WireRecords, EnvelopeGolden) {
  Envelope e;
  e.peer = "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV";
  e.public_key = "CAESINdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea";
  e.at = 1700000000123;
  e.nonce = kID;
  // body is raw JSON, so its irregular spacing must survive both writing and reading unchanged.
  e.body = R"({"auto_test":false, "action" : "poll"})";
  e.signature = "c2ln";
  expectGolden("envelope", e,
               R"({"peer":"12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV",)"
               R"("public":"CAESINdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea","at":1700000000123,)"
               R"("nonce":"0123456789abcdef0123456789abcdef","body":{"auto_test":false, "action" : "poll"},)"
               R"("signature":"c2ln"})");
  // An empty body is written as null, so the zero envelope is still valid JSON.
  expectGolden("zero envelope", Envelope{},
               R"({"peer":"","public":"","at":0,"nonce":"","body":null,"signature":""})");
}

TEST(WireRead, LenientAndCaseInsensitive) {
  // Keys match regardless of case ("ID", "Op", "SCROLL_X", "ARGS"). Unknown members are skipped
  // however deep they go, and null members keep their zero value. The surrogate pair is read back
  // as one four-byte UTF-8 character.
  auto c = Parse<Command>(
      R"({"ID":"ab","Op":"x","unknown":{"deep":[1,{"id":"no"}]},"peer":null,"x":null,"port":8080,)"
      R"("SCROLL_X":-1.5e0,"text":"a\u003cb\ud83d\ude00","computer":{"ARGS":["a",null]},"plugin":null})");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->id, "ab");
  EXPECT_EQ(c->op, "x");
  EXPECT_EQ(c->peer, "");
  EXPECT_EQ(c->x, 0.0);
  EXPECT_EQ(c->port, 8080);
  EXPECT_EQ(c->scroll_x, -1.5);
  EXPECT_EQ(c->text, "a<b😀");
  ASSERT_TRUE(c->computer.has_value());
  // A null element inside a string array becomes an empty string instead of making the record
  // unreadable.
  EXPECT_EQ(c->computer->args, (std::vector<std::string>{"a", ""}));
  EXPECT_FALSE(c->plugin.has_value());

  // A null command keeps the zero Command, and a null reply leaves the optional empty.
  auto job = Parse<Job>(R"({"command":null,"reply":null,"created":5})");
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->created, 5);
  EXPECT_FALSE(job->reply.has_value());

  // A whole-document null, with surrounding spaces, decodes to a default Reply.
  auto whole = Parse<Reply>(" null ");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(Encode(*whole), R"({"ok":false})");
}

TEST(WireRead, RawMembersKeepTheirBytes) {
  auto p = Parse<PluginCommand>(R"({"id":"p","op":"o","data":{"a" : 1.50}})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->data, R"({"a" : 1.50})");

  // A null plugin data value is kept as the four bytes "null", whereas a null Reply data reads as
  // empty (see the table below) and so disappears on rewrite.
  auto pn = Parse<PluginCommand>(R"({"id":"p","op":"o","data":null})");
  ASSERT_TRUE(pn.has_value());
  EXPECT_EQ(pn->data, "null");

  // The whitespace around the raw body is dropped, but everything inside it, including the escape
  // sequence, stays as sent.
  auto e = Parse<Envelope>(R"({"body":  {"a" : 1.50,  "b":"\u003c"}  ,"at":7})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->body, R"({"a" : 1.50,  "b":"\u003c"})");
  EXPECT_EQ(e->at, 7);

  // Each row gives the input text, the raw bytes expected in data, and the text produced when that
  // Reply is written again.
  struct {
    std::string json;
    std::string data;
    std::string rewritten;
  } replies[] = {
      {R"({"ok":true,"data":{"a" : 1.50}})", R"({"a" : 1.50})", R"({"ok":true,"data":{"a" : 1.50}})"},
      {R"({"ok":true,"data":"text"})", R"("text")", R"({"ok":true,"data":"text"})"},
      {R"({"ok":true,"data":false})", "false", R"({"ok":true,"data":false})"},
      {R"({"ok":true,"data":null})", "", R"({"ok":true})"},
      {R"({"ok":true,"data":[]})", "[]", R"({"ok":true,"data":[]})"},
  };
  for (const auto& r : replies) {
    auto got = Parse<Reply>(r.json);
    ASSERT_TRUE(got.has_value()) << r.json;
    EXPECT_EQ(got->data, r.data) << r.json;
    EXPECT_EQ(Encode(*got), r.rewritten) << r.json;
  }
}

// Frame data uses the standard alphabet with padding, and line breaks are skipped. A bad input
// makes the whole record unreadable, with an error that names the first offending byte offset in
// the Base64 text.
TEST(WireRead, FrameDataIsStrictBase64) {
  // "QU J" fails at byte 2, the space. In "QUJD=" and "QQ==QQ==" everything after a complete
  // padded quad fails at byte 4. The URL-safe "-" and "_" also fail at byte 4. Unpadded lengths
  // fail at byte 0.
  struct {
    std::string json;
    std::string bytes;  // when readable
    std::string error;  // otherwise
  } cases[] = {
      {R"({"data":"QUJD"})", "ABC", ""},
      {R"({"data":"QUJD\r\nRA=="})", "ABCD", ""},
      {R"({"data":""})", "", ""},
      {R"({"data":null})", "", ""},
      {R"({"data":"QUJ"})", "", "illegal base64 data at input byte 0"},
      {R"({"data":"QU J"})", "", "illegal base64 data at input byte 2"},
      {R"({"data":"QUJD="})", "", "illegal base64 data at input byte 4"},
      {R"({"data":"QQ"})", "", "illegal base64 data at input byte 0"},
      {R"({"data":"QQ=="})", "A", ""},
      {R"({"data":"QQ==QQ=="})", "", "illegal base64 data at input byte 4"},
      {R"({"data":"QUJD-_=="})", "", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto got = Parse<Frame>(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().message();
      EXPECT_EQ(got->data, c.bytes) << c.json;
    } else {
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_EQ(got.error().message(), c.error) << c.json;
    }
  }
}

// A member holding the wrong JSON type makes the whole record unreadable. The same holds for an
// integer that overflows, a fraction where an integer is expected, a double out of range, a nested
// record of the wrong type, and any top-level value that is not an object or null.
TEST(WireRead, WrongTypeMakesTheRecordUnreadable) {
  using Reader = std::function<bool(std::string_view)>;
  // The argument is used only for its type via decltype. The returned lambda captures nothing and
  // calls Parse for that record type.
  auto reads = [](auto record) -> Reader {
    return [](std::string_view json) { return Parse<decltype(record)>(json).has_value(); };
  };
  struct {
    Reader read;
    std::string json;
  } cases[] = {
      {reads(Command{}), R"({"id":5})"},
      {reads(Command{}), R"({"port":"80"})"},
      {reads(Command{}), R"({"port":1.5})"},
      {reads(Command{}), R"({"bytes":99999999999999999999})"},
      {reads(Command{}), R"({"x":"1"})"},
      {reads(Command{}), R"({"x":1e999})"},
      {reads(Command{}), R"({"screenshot":1})"},
      {reads(Command{}), R"({"plugin":5})"},
      {reads(Command{}), R"({"plugin":{"id":1}})"},
      {reads(Command{}), R"({"computer":{"args":"a"}})"},
      {reads(Command{}), R"({"computer":{"args":[1]}})"},
      {reads(Command{}), R"({"computer":{"timeout_seconds":true}})"},
      {reads(Command{}), "[]"},
      {reads(Command{}), R"("command")"},
      {reads(Reply{}), R"({"ok":"true"})"},
      {reads(Reply{}), R"({"frame":[]})"},
      {reads(Reply{}), R"({"frame":{"width":"1"}})"},
      {reads(Reply{}), R"({"frame":{"data":5}})"},
      {reads(Job{}), R"({"command":[]})"},
      {reads(Job{}), R"({"command":{"op":false}})"},
      {reads(Job{}), R"({"reply":{"ok":1}})"},
      {reads(Agent{}), R"({"expires":true})"},
      {reads(Agent{}), R"({"reply":"ok"})"},
      {reads(Envelope{}), R"({"at":"1"})"},
      {reads(Envelope{}), R"({"public":[]})"},
      {reads(JobAnswer{}), R"({"job":5})"},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.read(c.json)) << c.json;

  // Parse takes exactly one JSON value.
  EXPECT_FALSE(Parse<Reply>(R"({"ok":true} {})").has_value());
  // Parse needs exactly one complete value: empty text, a truncated object and a second trailing
  // value all fail, unlike with ParseJobAnswer.
  EXPECT_FALSE(Parse<Reply>("").has_value());
  EXPECT_FALSE(Parse<Reply>(R"({"ok":true)").has_value());
}

// Leading whitespace is allowed, and anything after the first value is ignored, even an invalid or
// wrongly typed second value. A top-level array, though, makes the answer unreadable, whereas null
// or an object without job reads as "no job".
TEST(WireRead, JobAnswerReadsTheFirstValueOnly) {
  struct {
    std::string body;
    bool readable;
    std::string jobID;  // empty: no job
  } cases[] = {
      {R"({"job":null})", true, ""},
      {"{}", true, ""},
      {"null", true, ""},
      {R"({"other":1})", true, ""},
      {" \n{\"job\":null} and then anything {", true, ""},
      {R"({"job":{"id":"0123456789abcdef0123456789abcdef","command":{"op":"status"}}}{"job":5})", true,
       "0123456789abcdef0123456789abcdef"},
      {"", false, ""},
      {"   ", false, ""},
      {R"({"job":{"id":)", false, ""},
      {R"({"job":5})", false, ""},
      {"[1]", false, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseJobAnswer(c.body);
    ASSERT_EQ(got.has_value(), c.readable) << c.body;
    if (!got) continue;
    EXPECT_EQ(got->job.has_value(), !c.jobID.empty()) << c.body;
    if (got->job) {
      EXPECT_EQ(got->job->id, c.jobID);
      EXPECT_EQ(got->job->command.op, "status");
    }
  }
  // An empty body reports the end-of-input error text, not a type error.
  EXPECT_EQ(ParseJobAnswer("").error().message(), "unexpected end of JSON input");
}

// Sixteen fresh identifiers must each be 32 lower-case hex digits that pass IsHexID, and all of
// them must differ.
TEST(Identifiers, NewID) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    std::string id = NewID();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_TRUE(IsHexID(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 16u);
}

// Either letter case is accepted, including a mix. Lengths 30, 31, 33 and 34 fail, and so do a
// non-hex letter, a space and a "0x" prefix.
TEST(Identifiers, IsHexID) {
  struct {
    std::string text;
    bool want;
  } cases[] = {
      {kID, true},
      {"0123456789ABCDEF0123456789ABCDEF", true},
      {"0123456789abcdefABCDEF0123456789", true},
      {kID.substr(1), false},
      {kID + "0", false},
      {kID.substr(2), false},
      {kID + "00", false},
      {"0123456789abcdeg0123456789abcdef", false},
      {"0123456789abcdef 123456789abcdef", false},
      {"", false},
      {"0x23456789abcdef0123456789abcdef", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHexID(c.text), c.want) << c.text;
}

TEST(Identifiers, PeerIDKnownAnswers) {
  // EncodedPublicKey puts a 4-byte prefix before the 32-byte key, giving 36 bytes.
  std::string zero = EncodedPublicKey(std::string(32, '\0'));
  EXPECT_EQ(zero.size(), 36u);
  EXPECT_EQ(PeerID(zero), "12D3KooW9pNAk8aiBuGVQtWRdbkLmo5qVL3e2h5UxbN2Nz9ttwiw");

  auto key = common::HexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  ASSERT_TRUE(key.has_value());
  std::string encoded = EncodedPublicKey(*key);
  // 36 bytes is a multiple of 3, so the Base64 form is 48 characters with no padding. This matches
  // the public_key used in the envelope golden.
  EXPECT_EQ(common::Base64Encode(encoded), "CAESINdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea");
  EXPECT_EQ(PeerID(encoded), "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV");
}

// Setting any single byte to 0xff changes the ID but keeps its length at 52 and its 8-character
// prefix. The all-0xff key checks that even the largest key value does not grow the ID.
TEST(Identifiers, PeerIDKeepsItsPrefix) {
  const std::string zeroPeer = PeerID(EncodedPublicKey(std::string(32, '\0')));
  for (size_t i = 0; i < 32; ++i) {
    std::string key(32, '\0');
    key[i] = '\xff';
    std::string peer = PeerID(EncodedPublicKey(key));
    EXPECT_EQ(peer.size(), 52u) << i;
    EXPECT_TRUE(peer.starts_with("12D3KooW")) << peer;
    EXPECT_NE(peer, zeroPeer) << i;
  }
  EXPECT_EQ(PeerID(EncodedPublicKey(std::string(32, '\xff'))).size(), 52u);
}

// The signing text joins these lines with newlines: a fixed label, the method, kAgentPath, peer,
// at in decimal, nonce, and finally a 64-hex-digit digest of body.
TEST(Signing, Text) {
  Envelope e;
  e.peer = "12D3KooWpeer";
  e.public_key = "CAES";
  e.at = 1700000000123;
  e.nonce = kID;
  e.body = "{}";
  e.signature = "sig";
  EXPECT_EQ(SigningBytes(e),
            "quenmar-cloud-test/v1\nPOST\n/api/account/test-control/agent\n12D3KooWpeer\n1700000000123\n"
            "0123456789abcdef0123456789abcdef\n44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");

  // In the zero envelope, the empty peer and nonce leave empty lines, and at prints as "0". The
  // body line is still a 64-digit digest.
  Envelope empty;
  EXPECT_EQ(SigningBytes(empty),
            "quenmar-cloud-test/v1\nPOST\n/api/account/test-control/agent\n\n0\n\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  Envelope negative = e;
  // A negative at is printed with its minus sign, not rejected.
  negative.at = -5;
  EXPECT_NE(SigningBytes(negative).find("\n-5\n"), std::string::npos);
}

TEST(Signing, CoversPeerAtNonceAndBodyOnly) {
  Envelope base;
  base.peer = "12D3KooWpeer";
  base.public_key = "CAES";
  base.at = 1;
  base.nonce = kID;
  base.body = R"({"action":"poll"})";
  base.signature = "sig";
  const std::string text = SigningBytes(base);
  // The text ends with the digest, not with a newline.
  EXPECT_NE(text.back(), '\n');

  struct {
    const char* what;
    std::function<void(Envelope&)> change;
    bool changesText;
  } cases[] = {
      {"public", [](Envelope& e) { e.public_key = "other"; }, false},
      {"signature", [](Envelope& e) { e.signature.clear(); }, false},
      {"peer", [](Envelope& e) { e.peer.back() = 's'; }, true},
      {"at", [](Envelope& e) { e.at = 2; }, true},
      {"nonce", [](Envelope& e) { e.nonce[0] = '1'; }, true},
      {"body byte", [](Envelope& e) { e.body[3] = 'A'; }, true},
      {"body white space", [](Envelope& e) { e.body.insert(1, " "); }, true},
  };
  for (const auto& c : cases) {
    Envelope e = base;
    c.change(e);
    EXPECT_EQ(SigningBytes(e) != text, c.changesText) << c.what;
  }
}

// The envelope survives the trip through its JSON form with a signature that
// still verifies, because the body is carried byte for byte.
TEST(Signing, SignedEnvelopeVerifiesAfterReading) {
  // The test takes the last 32 bytes of the 64-byte private key returned here as the public key.
  auto priv = common::Ed25519FromSeed(std::string(32, '\x07'));
  ASSERT_TRUE(priv.has_value());
  std::string pub = priv->substr(32);

  Agent report;
  report.action = "poll";
  report.consent = "portal-v1";
  report.name = "<desk & co>";
  Envelope e;
  e.peer = PeerID(EncodedPublicKey(pub));
  e.public_key = common::Base64Encode(EncodedPublicKey(pub));
  e.at = 1700000000000;
  e.nonce = NewID();
  e.body = Encode(report);
  auto sig = common::Ed25519Sign(*priv, SigningBytes(e));
  ASSERT_TRUE(sig.has_value());
  e.signature = common::Base64Encode(*sig);
  // The 36-byte encoded key gives 48 Base64 characters. The 64-byte signature needs 22 quads,
  // which is 88 characters with padding.
  EXPECT_EQ(e.public_key.size(), 48u);
  EXPECT_EQ(e.signature.size(), 88u);

  const std::string wire = Encode(e);
  // Reading keeps the body bytes exactly, so SigningBytes on the read envelope matches the text
  // that was signed.
  auto read = Parse<Envelope>(wire);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->body, e.body);
  auto readSig = common::Base64Decode(read->signature);
  ASSERT_TRUE(readSig.has_value());
  EXPECT_TRUE(common::Ed25519Verify(pub, SigningBytes(*read), *readSig));

  std::string tampered = wire;
  // The tampered body is still valid JSON and still reads, but its digest changes, so the old
  // signature must fail to verify.
  tampered.replace(tampered.find("\"poll\""), 6, "\"pull\"");
  auto bad = Parse<Envelope>(tampered);
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(common::Ed25519Verify(pub, SigningBytes(*bad), *readSig));
}

}  // namespace
}  // namespace vexaro::testcontrolwire
