# Writes OUTPUT, a C++ source holding the build token note: the owner
# "Vexaro", type 1 and 16 bytes, the first half of the SHA-256 over the
# SHA-256 of each file of INPUTS (a ;-separated list: what the program and its
# window module are linked from). The file is rewritten only when the token
# changes, so that what links it is relinked only then.
# Run with: cmake -DINPUTS=... -DOUTPUT=... -P buildtoken.cmake
set(sums "")
foreach(input IN LISTS INPUTS)
  if(NOT EXISTS "${input}")
    message(FATAL_ERROR "build token input missing: ${input}")
  endif()
  file(SHA256 "${input}" sum)
  string(APPEND sums "${sum}\n")
endforeach()
string(SHA256 token "${sums}")
string(SUBSTRING "${token}" 0 32 token)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${token}")

set(content "// Generated: the build token (${token}); do not edit.
namespace {

struct Note {
  unsigned int nameSize, descSize, type;
  char name[8];
  unsigned char desc[16];
};

[[gnu::section(\".note.vexaro.build\"), gnu::used, gnu::aligned(4)]] const Note note = {
    7, 16, 1, \"Vexaro\", {${bytes}}};

}  // namespace
")

set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
