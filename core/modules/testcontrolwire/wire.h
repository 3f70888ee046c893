// The test-control wire: records exchanged with the control centre and with
// plugins, identifiers, the command grammar and the request signing text.
//
// Writers emit members in declared order and leave out the members marked
// "omitted when empty". Readers are lenient (unknown members ignored, missing
// ones keep their zero value); a member of the wrong type makes the record
// unreadable. Raw JSON members keep their bytes exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/json.h"

namespace vexaro::testcontrolwire {

struct PluginCommand {
  std::string id;
  std::string op;
  std::string data;  // raw JSON, omitted when empty
};

struct ComputerCommand {
  std::string program;
  std::vector<std::string> args;  // omitted when empty
  std::string directory;          // omitted when empty
  int64_t timeout_seconds = 0;    // omitted when empty
};

struct Command {
  std::optional<PluginCommand> plugin;
  std::optional<ComputerCommand> computer;
  int64_t port = 0;
  int64_t viewport_width = 0;
  int64_t viewport_height = 0;
  std::string id;  // always written
  std::string op;  // always written
  std::string peer;
  std::string text;
  std::string mode;
  std::string name;
  std::string dir;
  std::string panel;
  int64_t bytes = 0;
  std::string job;
  std::string action;
  std::string frame;
  double x = 0;
  double y = 0;
  double scroll_x = 0;
  double scroll_y = 0;
  std::string key;
  bool screenshot = false;
};

struct Frame {
  std::string id;
  int64_t width = 0;
  int64_t height = 0;
  int64_t at = 0;
  std::string mime;
  std::string data;  // the image bytes; travels as padded Base64, omitted when empty
};

struct Reply {
  std::string id;  // omitted when empty
  bool ok = false;  // always written
  std::string code;
  std::string error;
  std::string data;  // any JSON, kept as its raw bytes; omitted when empty (or null)
  std::optional<Frame> frame;
  std::string capture_error;
};

struct Job {
  std::string id;
  std::string peer;
  std::string session;
  std::string actor;
  Command command;
  std::string status;
  int64_t created = 0;
  int64_t expires = 0;
  std::optional<Reply> reply;  // omitted when absent
};

// The wire Agent record: the agent's report.
struct Agent {
  bool computer_control = false;  // omitted when false
  bool auto_test = false;
  std::string action;
  std::string consent;
  std::string session;
  int64_t consented = 0;
  int64_t expires = 0;
  std::string name;
  std::string os;
  std::string version;
  std::string job;             // omitted when empty
  std::optional<Reply> reply;  // omitted when absent
};

struct Envelope {
  std::string peer;
  std::string public_key;  // JSON key "public"
  int64_t at = 0;
  std::string nonce;
  std::string body;  // raw JSON: the wire Agent record
  std::string signature;
};

// The body of a successful agent-queue answer.
struct JobAnswer {
  std::optional<Job> job;
};

// Writing.
void Write(common::JsonWriter& w, const PluginCommand& v);
void Write(common::JsonWriter& w, const ComputerCommand& v);
void Write(common::JsonWriter& w, const Command& v);
void Write(common::JsonWriter& w, const Frame& v);
void Write(common::JsonWriter& w, const Reply& v);
void Write(common::JsonWriter& w, const Job& v);
void Write(common::JsonWriter& w, const Agent& v);
void Write(common::JsonWriter& w, const Envelope& v);
void Write(common::JsonWriter& w, const JobAnswer& v);

template <class T>
std::string Encode(const T& v) {
  common::JsonWriter w;
  Write(w, v);
  return w.Take();
}

// Reading a validated raw JSON value (null leaves the record as it is).
common::Result<> Decode(std::string_view raw, PluginCommand& v);
common::Result<> Decode(std::string_view raw, ComputerCommand& v);
common::Result<> Decode(std::string_view raw, Command& v);
common::Result<> Decode(std::string_view raw, Frame& v);
common::Result<> Decode(std::string_view raw, Reply& v);
common::Result<> Decode(std::string_view raw, Job& v);
common::Result<> Decode(std::string_view raw, Agent& v);
common::Result<> Decode(std::string_view raw, Envelope& v);
common::Result<> Decode(std::string_view raw, JobAnswer& v);

// Parses text holding exactly one JSON value into a record.
template <class T>
common::Result<T> Parse(std::string_view text) {
  auto raw = common::JsonParse(text);
  if (!raw) return std::unexpected(raw.error());
  T v{};
  if (auto r = Decode(*raw, v); !r) return std::unexpected(r.error());
  return v;
}

// Reads the first JSON value of an agent-queue answer; anything after it is
// not looked at.
common::Result<JobAnswer> ParseJobAnswer(std::string_view body);

// Identifiers.
std::string NewID();                           // 32 lower-case hex digits from the secure random source
bool IsHexID(std::string_view s);              // exactly 32 hex digits, either case
std::string EncodedPublicKey(std::string_view publicKey);  // 0x08 0x01 0x12 0x20 + 32-byte key
std::string PeerID(std::string_view encodedPublicKey);     // base58btc identity multihash, 52 characters

// The command grammar. An error value means refused, with its fixed text.
common::Result<> Validate(const Command& c);
common::Result<> ValidateComputer(const Command& c);
bool ValidKey(std::string_view chord);
bool ComputerKey(std::string_view chord);

// The request signing text of an envelope (public and signature not covered).
std::string SigningBytes(const Envelope& e);

inline constexpr std::string_view kAgentPath = "/api/account/test-control/agent";

}  // namespace vexaro::testcontrolwire
