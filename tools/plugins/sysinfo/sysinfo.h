// What the sysinfo sample plugin reads from the system's text files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexaro::sysinfo {

// The operating system's name from the text of an os-release file:
// PRETTY_NAME, else NAME, with the file's shell-style quoting undone; empty
// when it names neither.
std::string OsName(std::string_view osRelease);

// Total and available memory in bytes from the text of /proc/meminfo.
struct Memory {
  int64_t total = 0;
  int64_t available = 0;
};
std::optional<Memory> ParseMeminfo(std::string_view meminfo);

// The 1, 5 and 15 minute load averages from the text of /proc/loadavg.
std::optional<std::array<double, 3>> ParseLoad(std::string_view loadavg);

// Whole seconds since boot from the text of /proc/uptime.
std::optional<int64_t> ParseUptime(std::string_view uptime);

}  // namespace vexaro::sysinfo
