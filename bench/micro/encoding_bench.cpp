// Base64 of keys, signatures and frames: from a signature-sized value to a
// full frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench/micro/samples.h"
#include "core/common/encoding.h"

namespace vexaro::micro {
namespace {

// Small sizes cycle through 1 MiB of distinct inputs: repeating one short
// input lets the branch predictor learn it and reports a speed that real
// data never reaches.
std::vector<std::string> inputs(size_t size, unsigned seed) {
  std::vector<std::string> list(std::max<size_t>(1, 1048576 / size));
  for (size_t i = 0; i < list.size(); ++i) list[i] = Bytes(size, seed + static_cast<unsigned>(i));
  return list;
}

void BM_Base64Encode(benchmark::State& state, size_t size) {
  const auto bytes = inputs(size, 11);
  for (const auto& b : bytes) {
    std::string text = common::Base64Encode(b);
    Require(text.size() == (size + 2) / 3 * 4, "Base64Encode has the wrong length");
    auto back = common::Base64Decode(text);
    Require(back.has_value() && *back == b, "Base64Decode(Base64Encode(x)) != x");
  }
  size_t i = 0;
  for (auto _ : state) {
    std::string text = common::Base64Encode(bytes[i]);
    benchmark::DoNotOptimize(text);
    if (++i == bytes.size()) i = 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK_CAPTURE(BM_Base64Encode, 64B, 64);
BENCHMARK_CAPTURE(BM_Base64Encode, 4KiB, 4096);
BENCHMARK_CAPTURE(BM_Base64Encode, 3MiB, 3145728);

// Bytes processed counts the decoded bytes, as for encoding.
void BM_Base64Decode(benchmark::State& state, size_t size) {
  const auto bytes = inputs(size, 13);
  std::vector<std::string> texts;
  texts.reserve(bytes.size());
  for (const auto& b : bytes) texts.push_back(common::Base64Encode(b));
  for (size_t k = 0; k < texts.size(); ++k) {
    auto back = common::Base64Decode(texts[k]);
    Require(back.has_value() && *back == bytes[k], "Base64Decode(Base64Encode(x)) != x");
  }
  {
    std::string spaced = texts[0];
    spaced[spaced.size() / 2] = ' ';
    Require(!common::Base64Decode(spaced).has_value(), "Base64Decode accepts a space");
  }
  size_t i = 0;
  for (auto _ : state) {
    auto back = common::Base64Decode(texts[i]);
    benchmark::DoNotOptimize(back);
    if (++i == texts.size()) i = 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK_CAPTURE(BM_Base64Decode, 64B, 64);
BENCHMARK_CAPTURE(BM_Base64Decode, 4KiB, 4096);
BENCHMARK_CAPTURE(BM_Base64Decode, 3MiB, 3145728);

}  // namespace
}  // namespace vexaro::micro
