// The program's spine: the command line, the one-shot actions, and the
// start-up and shut-down of a running base.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace vexaro::application {

// Runs the program for role with the process's arguments. On failure writes
// the message and a line feed to standard error and returns 1; else 0.
int Main(std::string_view role, int argc, char** argv);

// The one-shot actions or the whole life of a running base: blocks until the
// base has been told to end (headless: the stop token; else the window) and
// has shut down. args are those after the program name.
common::Result<> run(std::string_view role, std::span<const std::string> args);

}  // namespace vexaro::application
