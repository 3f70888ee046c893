/*
 * Builds the version text from a compile-time stamp or, lacking one, the executable's modification
 * time. std::call_once computes it once per process, so every caller gets the same string.
 */
#include "core/modules/buildinfo/buildinfo.h"

#include "core/common/text.h"

#include <chrono>
#include <fmt/format.h>
#include <mutex>

#include "core/modules/buildinfo/executable.h"

#ifndef VEXARO_BUILD_STAMP
// Empty when the build defines no stamp, so Version falls back to the executable's time.
#define VEXARO_BUILD_STAMP ""
#endif

namespace vexaro::buildinfo {

namespace {


// YYYYMMDDhhmmss in UTC.
std::string utcStamp(std::time_t t) {
  using namespace std::chrono;
  // sys_seconds counts UTC with no zone lookup, so TZ cannot shift the digits; e.g. 946684799
  // splits at the day floor into 1999-12-31 and 23:59:59.
  const sys_seconds at{seconds{t}};
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

}  // namespace

std::string resolveBuildVersion(std::string_view stamp, std::optional<std::time_t> executableModified) {
  std::string resolved(common::TrimSpace(stamp));
  if (resolved.empty() && executableModified) resolved = utcStamp(*executableModified);
  if (resolved.empty()) return fmt::format("v{}.{}.0", 0, 1);
  return fmt::format("v{}.{}.{}", 0, 1, resolved);
}

const std::string& Version() {
  static std::once_flag once;
  static std::string version;
  std::call_once(once, [] { version = resolveBuildVersion(VEXARO_BUILD_STAMP, executableModified()); });
  return version;
}

}  // namespace vexaro::buildinfo
