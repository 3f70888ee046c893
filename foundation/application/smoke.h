// The native start-up check: the page reports its heading, the check writes
// "native-smoke.json" into the state directory and ends the program.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace vexaro::application {

// Checks the heading (1 to 128 bytes, else "native UI not ready"), writes
// {"heading","native_webview":true,"role","version"} to "native-smoke.json"
// (mode 0600), then, on success only, runs quit on a thread of its own about
// 150 ms later and returns at once.
common::Result<> smokeCheck(const std::string& stateDir, std::string_view role, std::string_view heading,
                            std::function<void()> quit);

// The result file's content for a heading.
std::string smokeResult(std::string_view role, std::string_view heading);

// The script the page-ready hook runs in the page: it polls the heading every
// 100 ms and posts it to "/api/local/smoke" once it is not empty, giving up
// silently after 101 empty readings.
const std::string& smokeScript();

}  // namespace vexaro::application
