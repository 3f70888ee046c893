// What the SDK's sources share; not installed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vexaro::sdk::detail {

// text holds exactly one JSON value; the parser's reason in *why when not.
bool Valid(std::string_view text, std::string* why);

// In text known to be valid JSON: the end of the value starting at s[i], and
// the first offset from i that is not white space.
size_t SkipValue(std::string_view s, size_t i);
size_t SkipSpace(std::string_view s, size_t i);

// The members of a valid JSON object: decoded name and the value's text as
// it stands, in document order.
struct Member {
  std::string key;
  std::string_view raw;
};
std::vector<Member> Members(std::string_view object);

// The text of a valid JSON string literal; empty for anything else.
std::string DecodeString(std::string_view raw);

// Valid JSON without the white space between its tokens: one line, bytes
// inside strings unchanged.
std::string Minify(std::string_view json);

// A reply line (no line feed) with ok false, the command's id (none when
// empty), code and message.
std::string ErrorLine(const std::string& id, const char* code, std::string message);

}  // namespace vexaro::sdk::detail
