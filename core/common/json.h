// The JSON layer: exact writing and reading with the wire's semantics.
//
// Writing: compact output, members in the order the caller writes them, "<",
// ">", "&", U+2028 and U+2029 escaped inside strings, raw members copied byte
// for byte. Reading: Boost.JSON validates; values are then read from their
// exact source bytes, so raw members keep their bytes. Records are decoded
// through a table of fields: unknown members are ignored (lenient) or refused
// (strict, "json: unknown field \"x\""); member names match exactly first, then
// without regard to ASCII letter case; null leaves a scalar field as it is; a member
// of the wrong type makes the whole record unreadable.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"

namespace vexaro::common {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view s);
  JsonWriter& Bool(bool b);
  JsonWriter& Int(int64_t v);
  JsonWriter& Number(double v);
  JsonWriter& Null();
  // Room for n more bytes, when the caller knows about how long the text gets.
  JsonWriter& Reserve(size_t n) {
    out_.reserve(out_.size() + n);
    return *this;
  }
  // A JSON value copied byte for byte; an empty raw value is written as null.
  JsonWriter& Raw(std::string_view json);
  JsonWriter& Strings(const std::vector<std::string>& list);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  std::vector<bool> first_;
  bool afterKey_ = false;
};

// A quoted, escaped JSON string. Invalid UTF-8 becomes U+FFFD.
std::string JsonQuote(std::string_view s);
// JsonQuote appended to out.
void JsonQuoteTo(std::string& out, std::string_view s);
// A number as the wire writes it: shortest form, exponent only outside [1e-6, 1e21).
std::string JsonFormatNumber(double v);

// The end offset of the first JSON value in text (leading white space
// skipped); anything after it is not looked at.
Result<size_t> JsonFirstValue(std::string_view text);
// text must hold exactly one JSON value, with white space around it allowed.
// Returns the value's bytes without the surrounding white space.
Result<std::string_view> JsonParse(std::string_view text);

bool JsonIsNull(std::string_view raw);

// Readers of a validated raw value. Each returns a type error when the value
// has another JSON type; null is the caller's business (see JsonField).
Result<std::string> JsonString(std::string_view raw);
Result<bool> JsonBool(std::string_view raw);
Result<int64_t> JsonInt(std::string_view raw);
Result<double> JsonNumber(std::string_view raw);
Result<std::vector<std::string>> JsonStrings(std::string_view raw);
Result<std::vector<std::string_view>> JsonArray(std::string_view raw);

struct JsonMember {
  std::string key;
  std::string_view raw;
};
Result<std::vector<JsonMember>> JsonObject(std::string_view raw);

// One field of a record: its JSON key and how to read a value into it. The
// reader also receives null: the builders below leave their field unchanged
// on null, except FieldRaw, which keeps the bytes "null".
struct JsonField {
  std::string_view name;
  std::function<Result<>(std::string_view raw)> read;
};

// Field builders for the common member types.
JsonField FieldString(std::string_view name, std::string& out);
JsonField FieldBool(std::string_view name, bool& out);
JsonField FieldInt(std::string_view name, int64_t& out);
JsonField FieldNumber(std::string_view name, double& out);
JsonField FieldRaw(std::string_view name, std::string& out);
JsonField FieldStrings(std::string_view name, std::vector<std::string>& out);

enum class JsonMode { Lenient, Strict };

// Decodes a validated object (or null, which changes nothing) through fields.
Result<> JsonDecodeObject(std::string_view raw, std::span<const JsonField> fields,
                          JsonMode mode = JsonMode::Lenient);

}  // namespace vexaro::common
