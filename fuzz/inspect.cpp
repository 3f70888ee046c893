// A downloaded or stored plugin package (a ZIP archive) before it is trusted.
#include "foundation/plugin/package.h"
#include "fuzz/check.h"

namespace plugin = vexaro::plugin;
using vexaro::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto inspected = plugin::inspectPackage(vexaro::fuzz::Text(data, size));
  if (!inspected) {
    Check(!inspected.error().message().empty(), "refusal without a message");
    return 0;
  }
  Check(inspected->manifest.Validate().has_value(), "accepted package with an invalid manifest");
  Check(inspected->executable.starts_with("MZ"), "accepted package without a Windows executable");
  return 0;
}
