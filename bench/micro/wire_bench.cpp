// The wire records on the agent's hot paths: the plugin reply line, the job
// the agent polls for, the command grammar and the request signing text.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include "bench/micro/samples.h"
#include "core/common/crypto.h"
#include "core/common/encoding.h"
#include "core/common/json.h"
#include "core/modules/testcontrolwire/wire.h"

namespace vexaro::micro {
namespace {

namespace wire = testcontrolwire;

// Compares a parsed reply with the sample field by field; frame is compared only for presence.
bool sameReply(const wire::Reply& a, const wire::Reply& b) {
  return a.id == b.id && a.ok == b.ok && a.code == b.code && a.error == b.error && a.data == b.data &&
         a.frame.has_value() == b.frame.has_value() && a.capture_error == b.capture_error;
}

// The output member as the plugin's caller reads it back.
std::string outputOf(const wire::Reply& r) {
  std::string output;
  // Decodes data as a JSON object with a string member "output"; anything else aborts through
  // Require.
  auto ok = common::JsonDecodeObject(r.data, std::array{common::FieldString("output", output)});
  Require(ok.has_value(), "reply data is not an object with an output string");
  return output;
}

// Checks that parsing the 3 MiB line gives back the sample reply and its exact output text, then
// times the parse alone.
void BM_ReplyParse(benchmark::State& state) {
  const auto& sample = LargeReply();
  {
    auto r = wire::Parse<wire::Reply>(sample.line);
    Require(r.has_value(), "Parse<Reply> failed on the 3 MiB reply");
    Require(sameReply(*r, sample.reply), "Parse<Reply> changed the reply");
    Require(outputOf(*r) == sample.text, "the parsed reply's output differs from the original");
  }
  for (auto _ : state) {
    auto r = wire::Parse<wire::Reply>(sample.line);
    benchmark::DoNotOptimize(r);
  }
  // Throughput is counted on the encoded line, not on the output text inside it.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample.line.size()));
}
BENCHMARK(BM_ReplyParse);

void BM_ReplyEncode(benchmark::State& state) {
  const auto& sample = LargeReply();
  {
    std::string line = wire::Encode(sample.reply);
    // Encoding must give exactly the sample line, byte for byte, since LargeReply sized that line
    // with this same Encode.
    Require(line == sample.line, "Encode(Reply) differs from the sample line");
    auto back = wire::Parse<wire::Reply>(line);
    Require(back.has_value() && outputOf(*back) == sample.text, "Encode(Reply) does not read back");
  }
  for (auto _ : state) {
    std::string line = wire::Encode(sample.reply);
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample.line.size()));
}
BENCHMARK(BM_ReplyEncode);

// Escaping the output text into a JSON string: the writer's cost for the
// reply's text, which Encode(Reply) itself only copies as raw data.
void BM_ReplyOutputQuote(benchmark::State& state) {
  // Times only the escaping of the raw output text, the part that Encode(Reply) does not do.
  const auto& sample = LargeReply();
  {
    std::string quoted = common::JsonQuote(sample.text);
    // JsonString must turn the quoted text back into the original, including U+2028 and the
    // control byte.
    auto back = common::JsonString(quoted);
    Require(back.has_value() && *back == sample.text, "JsonQuote of the output does not read back");
  }
  for (auto _ : state) {
    std::string quoted = common::JsonQuote(sample.text);
    benchmark::DoNotOptimize(quoted);
  }
  // Counted on the unescaped text size, so the figure matches what a writer has to escape.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample.text.size()));
}
BENCHMARK(BM_ReplyOutputQuote);

// Job fields are compared directly, the reply only for presence, and the command both field by
// field for the plugin and as a whole through Encode. Both commands must carry a plugin, so a job
// without one never compares equal.
bool sameJob(const wire::Job& a, const wire::Job& b) {
  const auto& ca = a.command;
  const auto& cb = b.command;
  return a.id == b.id && a.peer == b.peer && a.session == b.session && a.actor == b.actor &&
         a.status == b.status && a.created == b.created && a.expires == b.expires &&
         a.reply.has_value() == b.reply.has_value() && ca.id == cb.id && ca.op == cb.op && ca.plugin && cb.plugin &&
         ca.plugin->id == cb.plugin->id && ca.plugin->op == cb.plugin->op && ca.plugin->data == cb.plugin->data &&
         wire::Encode(ca) == wire::Encode(cb);
}

void BM_JobParse(benchmark::State& state) {
  const std::string& text = TypicalJobText();
  {
    auto j = wire::Parse<wire::Job>(text);
    Require(j.has_value() && sameJob(*j, TypicalJob()), "Parse<Job> does not return the sample job");
  }
  for (auto _ : state) {
    auto j = wire::Parse<wire::Job>(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JobParse);

void BM_JobAnswerParse(benchmark::State& state) {
  const std::string& text = TypicalJobAnswer();
  {
    auto a = wire::ParseJobAnswer(text);
    // The answer must hold a job, and that job must match the sample.
    Require(a.has_value() && a->job && sameJob(*a->job, TypicalJob()),
            "ParseJobAnswer does not return the sample job");
  }
  for (auto _ : state) {
    auto a = wire::ParseJobAnswer(text);
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JobAnswerParse);

const wire::Command& commandNamed(std::string_view name) {
  // A linear search over the five sample commands; the const char* name is compared with the
  // string_view by content.
  for (size_t i = 0; i < TypicalCommandCount(); ++i)
    if (TypicalCommand(i).name == name) return TypicalCommand(i).command;
  // Require(false) aborts, so this function never returns without a command.
  Require(false, "no sample command of that name");
  std::abort();
}

// The grammar check the agent runs on every job before it executes it.
void BM_Validate(benchmark::State& state, std::string_view name) {
  // Each capture looks its command up by name once, before timing starts.
  const wire::Command& command = commandNamed(name);
  {
    auto r = wire::Validate(command);
    // On failure, the validator's own error text is what gets printed.
    Require(r.has_value(), r ? "" : r.error().message());
    wire::Command broken = command;
    // A non-hex id must be rejected, which shows the grammar check is not passing every command.
    broken.id = "not-a-command-id";
    Require(!wire::Validate(broken).has_value(), "Validate accepts a command without a hex id");
  }
  for (auto _ : state) {
    auto r = wire::Validate(command);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK_CAPTURE(BM_Validate, plugin_call, "plugin_call");
BENCHMARK_CAPTURE(BM_Validate, computer_exec, "computer_exec");
BENCHMARK_CAPTURE(BM_Validate, computer_key, "computer_key");
BENCHMARK_CAPTURE(BM_Validate, ui_click, "ui_click");
BENCHMARK_CAPTURE(BM_Validate, file_verify, "file_verify");

// The signing text hashes the body, so its cost follows the body's size:
// a plain poll, and the report that carries the 3 MiB reply.
void BM_SigningBytes(benchmark::State& state, const wire::Envelope& (*sample)()) {
  const wire::Envelope& e = sample();
  {
    std::string text = wire::SigningBytes(e);
    const std::string hash = common::Sha256Hex(e.body);
    // The signing text must end with a line feed followed by the hex SHA-256 of the body, so its
    // cost grows with the body's size.
    Require(text.size() > hash.size() && text.ends_with(hash) && text[text.size() - hash.size() - 1] == '\n',
            "SigningBytes does not end with the body hash");
    auto sig = common::Base64Decode(e.signature);
    Require(sig.has_value() && common::Ed25519Verify(std::string_view(PrivateKey()).substr(32), text, *sig),
            "the sample signature does not verify over SigningBytes");
  }
  for (auto _ : state) {
    std::string text = wire::SigningBytes(e);
    benchmark::DoNotOptimize(text);
  }
  // Counted on the body size, since hashing the body dominates the cost for large bodies.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.body.size()));
}
BENCHMARK_CAPTURE(BM_SigningBytes, poll, PollEnvelope);
// Same measurement on the envelope whose body carries the 3 MiB reply, against the small poll
// above.
BENCHMARK_CAPTURE(BM_SigningBytes, reply_3MiB, ReplyEnvelope);

}  // namespace
}  // namespace vexaro::micro
