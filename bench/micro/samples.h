// Realistic records for the micro-benchmarks, built once on first use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/modules/testcontrolwire/wire.h"

namespace vexaro::micro {

// Prints what went wrong and aborts: a benchmark whose result is wrong must
// not report a figure.
void Require(bool ok, std::string_view what);

// The largest plugin reply line the host accepts (3 MiB with its line feed).
inline constexpr size_t kMaxReplyLine = 3145728;

// Plugin output text: log lines with quotes, backslashes, control
// characters, "<>&", U+2028 and two- to four-byte UTF-8.
std::string OutputText(size_t approxBytes);

struct PluginReply {
  std::string text;               // the output the plugin reported
  testcontrolwire::Reply reply;   // data = {"output":<text>,"exit_code":0}
  std::string line;               // Encode(reply), exactly kMaxReplyLine - 1 bytes
};
const PluginReply& LargeReply();

// The signing key of the samples (fixed seed) and its peer id.
const std::string& PrivateKey();
const std::string& Peer();

// A plugin.call job as the control centre delivers it, and the agent-queue
// answer carrying it.
const testcontrolwire::Job& TypicalJob();
const std::string& TypicalJobText();
const std::string& TypicalJobAnswer();

// Commands of the main families, for the grammar check.
struct NamedCommand {
  const char* name;
  testcontrolwire::Command command;
};
const NamedCommand& TypicalCommand(size_t i);
size_t TypicalCommandCount();

// A poll envelope (agent report, no reply) and one that carries LargeReply.
const testcontrolwire::Envelope& PollEnvelope();
const testcontrolwire::Envelope& ReplyEnvelope();

// Deterministic pseudo-random bytes.
std::string Bytes(size_t n, unsigned seed);

}  // namespace vexaro::micro
