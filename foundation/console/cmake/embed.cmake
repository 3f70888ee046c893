# Writes OUTPUT, a C++ source defining vexaro::console::webFile over the files
# FILES (a ;-separated list of names under SOURCE_DIR), each as a byte array.
# Run with: cmake -DSOURCE_DIR=... -DFILES=... -DOUTPUT=... -P embed.cmake
set(body "")
set(table "")
set(index 0)
foreach(name IN LISTS FILES)
  set(path "${SOURCE_DIR}/${name}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "page file missing: ${path}")
  endif()
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char file${index}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${name}\", {reinterpret_cast<const char*>(file${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from the page files; do not edit.
#include \"foundation/console/web.h\"

#include <utility>

namespace vexaro::console {
namespace {
${body}
const std::pair<std::string_view, std::string_view> files[] = {
${table}};
}  // namespace

std::optional<std::string_view> webFile(std::string_view name) {
  for (const auto& [n, data] : files)
    if (n == name) return data;
  return std::nullopt;
}

}  // namespace vexaro::console
")
# Leave the file untouched when nothing changed, so nothing rebuilds.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
