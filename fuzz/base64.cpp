// The strict Base64 reader.
#include "core/common/encoding.h"
#include "fuzz/check.h"

using vexaro::common::Base64Decode;
using vexaro::common::Base64Encode;
using vexaro::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = vexaro::fuzz::Text(data, size);

  // Any bytes survive the writer and the reader.
  auto back = Base64Decode(Base64Encode(text));
  Check(back && *back == text, "encoded bytes do not decode to themselves");

  auto decoded = Base64Decode(text);
  if (!decoded) return 0;
  std::string clean;
  for (char c : text)
    if (c != '\n' && c != '\r') clean.push_back(c);
  size_t pad = clean.ends_with("==") ? 2 : clean.ends_with("=") ? 1 : 0;
  Check(clean.size() % 4 == 0 && decoded->size() == clean.size() / 4 * 3 - pad, "decoded length", text);
  // Only the padding bits of the last character may differ from the canonical form.
  std::string canonical = Base64Encode(*decoded);
  Check(canonical.size() == clean.size(), "canonical length", text);
  size_t last = clean.size() - pad;
  for (size_t i = 0; i < clean.size(); ++i)
    if (pad == 0 || i + 1 != last) Check(canonical[i] == clean[i], "accepted text is not the encoding of its bytes", text);
  return 0;
}
