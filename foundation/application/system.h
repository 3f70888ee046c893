// What the shell needs from the operating system: the interrupt watch and
// the creation of the state directory.
#pragma once

#include <memory>
#include <string>

#include "core/common/context.h"
#include "core/common/error.h"

namespace vexaro::application {

// Cancels stop at the first interrupt (SIGINT or SIGTERM). The watch ends when
// stop is cancelled or the handle is dropped; after that the signals have their
// usual effect again.
[[nodiscard]] std::shared_ptr<void> cancelOnInterrupt(const common::Context& stop);

}  // namespace vexaro::application
