// The line protocol as Serve speaks it: request lines in a real file, the
// replies read back from another, and a real child process for standard
// output's protection.
#include "vexaro/plugin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vexaro::sdk {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system temporary folder. mkdtemp replaces the XXXXXX in tmpl's own
// buffer, and the destructor removes the folder and everything in it, ignoring errors through the
// error_code.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vexaro-sdk-XXXXXX").string();
    path = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Reads a whole file as bytes; a file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Splits on line feeds. A carriage return before a line feed stays at the end of its line, and a
// last line without a line feed still counts.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

const std::string kID = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

// A request line as the host writes it, without the line ending.
std::string request(const std::string& id, const std::string& op, const std::string& text = "",
                    const std::string& actor = "portal:s:operator") {
  // The text member is left out when text is empty, and the session is 32 '5' characters. The two
  // closing braces end the command and then the whole line.
  std::string command = "{\"id\":" + Quote(id) + ",\"op\":" + Quote(op);
  if (!text.empty()) command += ",\"text\":" + Quote(text);
  return "{\"protocol\":1,\"actor\":" + Quote(actor) + ",\"session\":\"" + std::string(32, '5') +
         "\",\"command\":" + command + "}}";
}

// The text that makes an "echo" request line exactly size bytes long.
std::string sizedText(size_t size) { return std::string(size - request(kID, "echo", "x").size() + 1, 'x'); }
// request(kID, "echo", "x") is the length of a line with one byte of text, and each further 'x'
// adds exactly one byte because it needs no escape. For a size 10 bytes over that length, the text
// is 11 x's and the line is exactly size bytes long.
std::string sized(size_t size) { return request(kID, "echo", sizedText(size)); }

// Each handler drives one path through Answer: plain text, every request field, data read as JSON,
// thrown exceptions, error replies, and reply data that is spread over several lines, invalid,
// null or absent.
Plugin testPlugin() {
  Plugin p;
  // The text is sent back as a string and never parsed, so text that is not JSON still echoes.
  p.On("echo", [](const Request& r) { return Reply::Ok(Object().Set("text", r.data)); });
  // Besides the request's fields, replies with the command's plugin.data parsed through
  // CommandValue, so it can be compared with the raw text.
  p.On("fields", [](const Request& r) {
    return Reply::Ok(Object()
                         .Set("actor", r.actor)
                         .Set("session", r.session)
                         .Set("op", r.op)
                         .Set("data", r.data)
                         .Set("command", r.command)
                         .Set("payload", r.CommandValue()["plugin"]["data"]));
  });
  p.On("sum", [](const Request& r) {
    // DataValue throws InvalidData on text that is not JSON, and that must come back as
    // invalid_data.
    Value d = r.DataValue();
    return Reply::Ok(Object().Set("sum", d["a"].AsInt() + d["b"].AsInt()));
  });
  p.On("throw", [](const Request&) -> Reply { throw std::runtime_error("disk on fire"); });
  // Throws an int, which only the catch-all in Answer can take.
  p.On("throw-int", [](const Request&) -> Reply { throw 42; });
  p.On("fail", [](const Request&) { return Reply::Error("not_found", "no such \"thing\"\n"); });
  // The data must arrive minified: line breaks and spaces between tokens go, while the escaped \n
  // and the spaces inside the string stay.
  p.On("pretty", [](const Request&) { return Reply::Ok("\n{\n  \"a\" : [ 1, 2 ],\n  \"s\" : \"x \\n y\"\n}\n"); });
  p.On("not-json", [](const Request&) { return Reply::Ok("{\"a\":"); });
  p.On("null", [](const Request&) { return Reply::Ok("null"); });
  p.On("nothing", [](const Request&) { return Reply::Ok(); });
  return p;
}

// What one reply line must hold. error is compared in full, or as a prefix
// when it ends with "...".
struct Want {
  // An empty id means the reply must have no id member at all.
  std::string id;
  bool ok;
  std::string code;
  std::string error;
  std::string data;  // compact JSON; "" for no data member
};

// ok must be a real boolean, not just something AsBool reads as true. Data is compared after both
// sides are parsed and written again, so spacing in w.data does not matter, but member order does.
void expectReply(const std::string& line, const Want& w, const std::string& what) {
  auto v = Value::Parse(line);
  ASSERT_TRUE(v && v->IsObject()) << what << ": " << line;
  EXPECT_EQ(v->Has("id"), !w.id.empty()) << what << ": " << line;
  EXPECT_EQ((*v)["id"].AsString(), w.id) << what;
  EXPECT_EQ((*v)["ok"].kind(), Value::Kind::Bool) << what;
  EXPECT_EQ((*v)["ok"].AsBool(), w.ok) << what << ": " << line;
  EXPECT_EQ((*v)["code"].AsString(), w.code) << what << ": " << line;
  std::string error = (*v)["error"].AsString();
  if (w.error.ends_with("...")) {
    EXPECT_TRUE(error.starts_with(w.error.substr(0, w.error.size() - 3))) << what << ": " << error;
    EXPECT_GT(error.size(), w.error.size() - 3) << what << ": the reason is missing";
  } else {
    EXPECT_EQ(error, w.error) << what;
  }
  EXPECT_EQ(v->Has("data"), !w.data.empty()) << what << ": " << line;
  if (!w.data.empty()) {
    EXPECT_EQ((*v)["data"].Json(), Value::Parse(w.data)->Json()) << what;
  }
}

// Serves input from a real file into another; the reply lines.
std::vector<std::string> serve(const Plugin& p, const std::string& input, int* status = nullptr) {
  // Serve reads and writes real descriptors here. The input is written to one file first, and the
  // replies are read back from another once both descriptors are closed.
  TempDir dir;
  writeFile(dir / "in", input);
  int in = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The two-descriptor Serve leaves the process's own standard input and output alone. const_cast
  // is needed because Serve is not const.
  int s = const_cast<Plugin&>(p).Serve(in, out);
  ::close(in);
  ::close(out);
  if (status) *status = s;
  std::string text = readFile(dir / "out");
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "every reply ends with a line feed";
  return lines(text);
}

// Most rows put next after the line under test, so that its reply shows serving goes on after a
// refusal. A blank line is refused, not skipped, and a CR before the line feed, or alone at the
// end of input, is dropped. An id of the wrong type gives a refusal with no id, while later
// members fail with the id already read. A line of exactly kMaxRequestLine bytes is answered, with
// or without CR LF; one byte more is refused without an id, and a line far over the limit gives
// just one refusal.
TEST(SdkServe, ProtocolHandling) {
  const Want echoed{kOther, true, "", "", R"({"text":"after"})"};
  const std::string next = request(kOther, "echo", "after") + "\n";
  // The message must hold the value of kMaxRequestLine written out in decimal.
  const std::string tooLarge = "request line longer than 3145728 bytes";
  // What echo replies for a request line of exactly the limit.
  const std::string full = Object().Set("text", sizedText(kMaxRequestLine)).Json();
  struct Case {
    std::string name;
    std::string input;
    std::vector<Want> want;
  } cases[] = {
      {"one request", request(kID, "echo", R"({"x":1})") + "\n", {{kID, true, "", "", R"({"text":"{\"x\":1}"})"}}},
      {"CR LF", request(kID, "echo", "a") + "\r\n" + next, {{kID, true, "", "", R"({"text":"a"})"}, echoed}},
      {"last line without line feed", next + request(kID, "echo", "b"), {echoed, {kID, true, "", "", R"({"text":"b"})"}}},
      {"last line with CR only", request(kID, "echo", "c") + "\r", {{kID, true, "", "", R"({"text":"c"})"}}},
      {"end of input at once", "", {}},
      {"no data", request(kID, "echo") + "\n", {{kID, true, "", "", R"({"text":""})"}}},
      {"unknown operation", request(kID, "shell.run") + "\n" + next,
       {{kID, false, "unsupported_operation", "operation \"shell.run\" is not supported", ""}, echoed}},
      {"operation names are case-sensitive", request(kID, "Echo") + "\n",
       {{kID, false, "unsupported_operation", "operation \"Echo\" is not supported", ""}}},
      {"handler throws", request(kID, "throw") + "\n" + next,
       {{kID, false, "handler_failed", "disk on fire", ""}, echoed}},
      {"handler throws what is no exception", request(kID, "throw-int") + "\n" + next,
       {{kID, false, "handler_failed", "the handler threw an exception that is not a std::exception", ""}, echoed}},
      {"error reply", request(kID, "fail") + "\n", {{kID, false, "not_found", "no such \"thing\"\n", ""}}},
      {"data read as JSON", request(kID, "sum", R"({"a":2,"b":40})") + "\n", {{kID, true, "", "", R"({"sum":42})"}}},
      {"invalid JSON in data", request(kID, "sum", "{a:2}") + "\n" + next,
       {{kID, false, "invalid_data", "data is not valid JSON: ...", ""}, echoed}},
      {"invalid JSON in data, passed on as text", request(kID, "echo", "{a:2}") + "\n",
       {{kID, true, "", "", R"({"text":"{a:2}"})"}}},
      {"reply data that is not JSON", request(kID, "not-json") + "\n" + next,
       {{kID, false, "invalid_reply", "reply data is not valid JSON: ...", ""}, echoed}},
      {"reply data over several lines", request(kID, "pretty") + "\n" + next,
       {{kID, true, "", "", R"({"a":[1,2],"s":"x \n y"})"}, echoed}},
      {"reply data null or none", request(kID, "null") + "\n" + request(kOther, "nothing") + "\n",
       {{kID, true, "", "", ""}, {kOther, true, "", "", ""}}},
      {"invalid JSON line", "{\"protocol\":1,\n" + next,
       {{"", false, "invalid_request", "invalid request line: ...", ""}, echoed}},
      {"not JSON at all", "hello\n" + next, {{"", false, "invalid_request", "invalid request line: ...", ""}, echoed}},
      {"blank line", "\n" + next, {{"", false, "invalid_request", "invalid request line: ...", ""}, echoed}},
      {"not an object", "[1,2]\n" + next,
       {{"", false, "invalid_request", "invalid request line: not a JSON object", ""}, echoed}},
      {"no command", "{\"protocol\":1,\"actor\":\"a\"}\n" + next,
       {{"", false, "invalid_request", "invalid request line: no command object", ""}, echoed}},
      {"command not an object", "{\"protocol\":1,\"command\":\"echo\"}\n",
       {{"", false, "invalid_request", "invalid request line: no command object", ""}}},
      {"id of the wrong type", R"({"protocol":1,"command":{"id":7,"op":"echo"}})" "\n" + next,
       {{"", false, "invalid_request", "invalid request line: \"id\" is not a string", ""}, echoed}},
      {"op of the wrong type", R"({"protocol":1,"command":{"id":")" + kID + R"(","op":["echo"]}})" "\n",
       {{kID, false, "invalid_request", "invalid request line: \"op\" is not a string", ""}}},
      {"actor of the wrong type", R"({"protocol":1,"actor":1,"command":{"id":")" + kID + R"(","op":"echo"}})" "\n",
       {{kID, false, "invalid_request", "invalid request line: \"actor\" is not a string", ""}}},
      {"another protocol", R"({"protocol":2,"command":{"id":")" + kID + R"(","op":"echo"}})" "\n" + next,
       {{kID, false, "invalid_request", "unsupported protocol 2", ""}, echoed}},
      {"no protocol", R"({"command":{"id":")" + kID + R"(","op":"echo"}})" "\n",
       {{kID, false, "invalid_request", "unsupported protocol 0", ""}}},
      {"null members are empty", R"({"protocol":1,"actor":null,"command":{"id":")" + kID + R"(","op":"echo","text":null}})" "\n",
       {{kID, true, "", "", R"({"text":""})"}}},
      {"a line of exactly the limit", sized(kMaxRequestLine) + "\n" + next,
       {{kID, true, "", "", full}, echoed}},
      {"a line of the limit and CR LF", sized(kMaxRequestLine) + "\r\n" + next,
       {{kID, true, "", "", full}, echoed}},
      {"one byte over the limit", sized(kMaxRequestLine + 1) + "\n" + next,
       {{"", false, "request_too_large", tooLarge, ""}, echoed}},
      {"one byte over the limit, CR LF", sized(kMaxRequestLine + 1) + "\r\n" + next,
       {{"", false, "request_too_large", tooLarge, ""}, echoed}},
      {"far over the limit", std::string(3 * kMaxRequestLine, 'y') + "\n" + next,
       {{"", false, "request_too_large", tooLarge, ""}, echoed}},
      {"over the limit at the end of input", sized(kMaxRequestLine + 1),
       {{"", false, "request_too_large", tooLarge, ""}}},
  };
  Plugin p = testPlugin();
  for (const auto& c : cases) {
    int status = -1;
    // Every input, refused lines included, must end serving with status 0 and one reply line per
    // request line.
    auto got = serve(p, c.input, &status);
    EXPECT_EQ(status, 0) << c.name;
    ASSERT_EQ(got.size(), c.want.size()) << c.name << ": one reply line per request";
    for (size_t i = 0; i < got.size(); ++i) expectReply(got[i], c.want[i], c.name + " #" + std::to_string(i));
  }
}

TEST(SdkServe, HandlerSeesTheRequestAsSent) {
  // The host escapes < > & inside strings; data and command arrive as sent.
  std::string command = R"({"plugin":{"id":"p","op":"fields","data":{"k":"\u003c\u0026 é"}},"id":")" + kID +
                        R"(","op":"fields","text":"{\"k\":\"\\u003c\\u0026 é\"}"})";
  std::string line = R"({"protocol":1,"actor":"portal:s:op","session":"sess","command":)" + command + "}";
  auto got = serve(testPlugin(), line + "\n");
  ASSERT_EQ(got.size(), 1u);
  auto v = Value::Parse(got[0]);
  ASSERT_TRUE(v);
  Value data = (*v)["data"];
  EXPECT_EQ(data["actor"].AsString(), "portal:s:op");
  EXPECT_EQ(data["session"].AsString(), "sess");
  EXPECT_EQ(data["op"].AsString(), "fields");
  EXPECT_EQ(data["data"].AsString(), R"({"k":"\u003c\u0026 é"})");
  EXPECT_EQ(data["command"].AsString(), command);
  EXPECT_EQ(data["payload"]["k"].AsString(), "<& é");
}

// Both descriptors are opened on the same file. Opened write-only, reading the requests fails at
// once; opened read-only, writing the first reply fails. Either way Serve returns 1.
TEST(SdkServe, FailedReadsAndWritesEndServing) {
  TempDir dir;
  writeFile(dir / "in", request(kID, "echo") + "\n");
  struct {
    const char* name;
    int inFlags, outFlags;
  } cases[] = {
      {"input not readable", O_WRONLY, O_WRONLY},
      {"output not writable", O_RDONLY, O_RDONLY},
  };
  Plugin p = testPlugin();
  for (const auto& c : cases) {
    int in = ::open((dir / "in").c_str(), c.inFlags | O_CLOEXEC);
    int out = ::open((dir / "in").c_str(), c.outFlags | O_CLOEXEC);
    EXPECT_EQ(p.Serve(in, out), 1) << c.name;
    ::close(in);
    ::close(out);
  }
}

TEST(SdkPlugin, OneHandlerPerOperation) {
  Plugin p;
  p.On("a", [](const Request&) { return Reply::Ok(); });
  EXPECT_THROW(p.On("a", [](const Request&) { return Reply::Ok(); }), std::invalid_argument);
  EXPECT_THROW(p.On("", [](const Request&) { return Reply::Ok(); }), std::invalid_argument);
  // Answer returns the line without a line feed, and a reply with no data holds only id and ok.
  EXPECT_EQ(p.Answer(request(kID, "a")), R"({"id":")" + kID + R"(","ok":true})");
}

// The plugin as the host runs it: a child process whose standard output
// must carry nothing but one reply per request, whatever the handler prints
// and whatever its own children read.
TEST(SdkServe, StandardOutputCarriesOnlyReplies) {
  // Runs the noisy plugin as its own process, with the shell redirecting standard input, output
  // and error to files in the temporary folder. The binary's path comes from
  // VEXARO_SDK_NOISY_PLUGIN, and every path is single-quoted.
  TempDir dir;
  std::vector<std::string> ids = {kID, kOther, std::string(32, 'a')};
  std::string input;
  for (const auto& id : ids) input += request(id, "noisy") + "\n";
  writeFile(dir / "in", input);
  std::string cmd = std::string("'") + VEXARO_SDK_NOISY_PLUGIN + "' <'" + (dir / "in") + "' >'" + (dir / "out") +
                    "' 2>'" + (dir / "err") + "'";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(dir / "err");

  auto out = lines(readFile(dir / "out"));
  // One reply line per request, plus the "served 0" the plugin prints after Serve returns.
  ASSERT_EQ(out.size(), ids.size() + 1) << readFile(dir / "out");
  // Each handler saw /dev/null as descriptor 0. The child's cat therefore read end of input at
  // once instead of taking the requests that follow.
  for (size_t i = 0; i < ids.size(); ++i)
    expectReply(out[i], {ids[i], true, "", "", "{\"id\":\"" + ids[i] + "\",\"stdin\":\"/dev/null\"}"},
                "reply " + std::to_string(i));
  // Standard output is the real one again once Serve has returned.
  EXPECT_EQ(out.back(), "served 0");

  // Everything the plugin printed went to standard error, "before serve" included: it was still in
  // the stdout buffer when Serve pointed descriptor 1 at standard error.
  std::string err = readFile(dir / "err");
  EXPECT_NE(err.find("before serve\n"), std::string::npos) << err;
  // For each request, output from every route must be there: write on descriptor 1, printf, cout,
  // the child's echo, and a printf left unflushed when the handler returned.
  for (const auto& id : ids)
    for (const char* what : {"printf ", "cout ", "write ", "child ", "unflushed "})
      EXPECT_NE(err.find(what + id), std::string::npos) << what << id << " in:\n" << err;
  // What a handler left in standard output's buffer comes out before the
  // next request is handled.
  for (size_t i = 0; i + 1 < ids.size(); ++i)
    EXPECT_LT(err.find("unflushed " + ids[i]), err.find("write " + ids[i + 1])) << err;
}

}  // namespace
}  // namespace vexaro::sdk
