// JSON for plugin authors: reading through Boost.JSON, compiled into this
// library (its sources are included once, below), and writing by hand.
#include <boost/json/src.hpp>

#include <charconv>
#include <cmath>
#include <limits>

#include "internal.h"
#include "vexaro/plugin.h"

namespace vexaro::sdk {

namespace bj = boost::json;

// Owns the parsed tree. Every Value from one Parse holds a shared_ptr to the same Doc and a
// pointer to a node inside root, so those nodes stay alive while any such Value exists.
struct Value::Doc {
  bj::value root;
};

namespace {

// Turns a Value's untyped node pointer back into the Boost value; callers must first check that
// node_ is non-null, directly or through kind().
const bj::value& nodeOf(const void* node) { return *static_cast<const bj::value*>(node); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the UTF-8 sequence at s[i], 0 when it is not a valid one.
size_t utf8Length(std::string_view s, size_t i) {
  // at(i) relies on the caller keeping i in range, while cont checks bounds itself, so a sequence
  // cut off at the end of text gives 0.
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  // Lead bytes 0x80 to 0xC1 fall through to 0, as do 0xF5 and above. Continuation bytes cannot
  // start a sequence, and C0 and C1 could only start overlong ones.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char d = at(i + 1);
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F)) return 0;  // overlong, surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char d = at(i + 1);
    if ((c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F)) return 0;  // overlong, beyond U+10FFFF
    return 4;
  }
  return 0;
}

// std::to_chars without a format gives the shortest text that reads back as the same double, so
// 0.1 becomes 0.1. NaN and infinities have no JSON form, so they become null.
std::string number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

template <class T>
std::string integer(T v) {
  // 32 bytes hold the longest int64 or uint64: twenty digits plus a sign.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Valid, DecodeString and Value::Parse all use these options, so validating and reading accept the
// same texts.
bj::parse_options Options() {
  bj::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;  // as lenient as the host, which sends what it was given
  return opt;
}

}  // namespace

namespace detail {

bool Valid(std::string_view text, std::string* why) {
  boost::system::error_code ec;
  // The tree is needed only to learn whether parsing succeeds; the monotonic resource frees all of
  // it at once when Valid returns.
  bj::monotonic_resource mr;
  bj::parse(bj::string_view(text.data(), text.size()), ec, &mr, Options());
  if (ec && why) *why = ec.message();
  return !ec;
}

// Requires s to be valid JSON and s[i] to be the first byte of a value, and returns one past the
// value's end: for example, 4 for true starting at 0.
size_t SkipValue(std::string_view s, size_t i) {
  char c = s[i];
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        // Steps over the escaped byte, so an escaped quote does not end the string.
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return s.size();
  }
  if (c == '{' || c == '[') {
    // depth reaches 1 on the opening bracket itself. Braces and brackets are counted alike, which
    // is enough for validly nested input.
    int depth = 0;
    for (; i < s.size(); ++i) {
      char d = s[i];
      if (d == '"') {
        // Strings are skipped whole so brackets inside them don't count: in {"a":"}"} only the
        // outer pair changes depth. The minus one offsets the loop's own increment.
        i = SkipValue(s, i) - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  return i;
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// Assumes valid JSON and never checks for the colon after a key. For {"k" : [1,2], "n":null} it
// yields (k, [1,2]) and (n, null), and the loop ends at the closing brace.
std::vector<Member> Members(std::string_view object) {
  std::vector<Member> out;
  size_t i = SkipSpace(object, 0);
  if (i >= object.size() || object[i] != '{') return out;
  i = SkipSpace(object, i + 1);
  while (i < object.size() && object[i] == '"') {
    size_t keyEnd = SkipValue(object, i);
    std::string_view rawKey = object.substr(i, keyEnd - i);
    i = SkipSpace(object, keyEnd) + 1;  // past ':'
    i = SkipSpace(object, i);
    size_t valueEnd = SkipValue(object, i);
    out.push_back({DecodeString(rawKey), object.substr(i, valueEnd - i)});
    i = SkipSpace(object, valueEnd);
    if (i < object.size() && object[i] == ',') i = SkipSpace(object, i + 1);
  }
  return out;
}

// Parses the literal in full, so the library decodes its escapes.
std::string DecodeString(std::string_view raw) {
  boost::system::error_code ec;
  bj::value v = bj::parse(bj::string_view(raw.data(), raw.size()), ec, {}, Options());
  if (ec || !v.is_string()) return std::string();
  return std::string(v.get_string());
}

// Strings are copied verbatim through SkipValue, so only white space between tokens is dropped: {
// "a b" : 1 } becomes {"a b":1}.
std::string Minify(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size();) {
    char c = json[i];
    if (c == '"') {
      size_t end = SkipValue(json, i);
      out.append(json.substr(i, end - i));
      i = end;
    } else {
      if (!isSpace(c)) out.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace detail

// ---- Value ------------------------------------------------------------------

Value::Value() = default;

Value::Value(std::shared_ptr<const Doc> doc, const void* node) : doc_(std::move(doc)), node_(node) {}

std::optional<Value> Value::Parse(std::string_view text, std::string* why) {
  boost::system::error_code ec;
  auto doc = std::make_shared<Doc>();
  doc->root = bj::parse(bj::string_view(text.data(), text.size()), ec, {}, Options());
  if (ec) {
    if (why) *why = ec.message();
    return std::nullopt;
  }
  // The root's address is taken before doc is moved. Moving the shared_ptr leaves the Doc where it
  // is, so the pointer stays valid.
  const void* root = &doc->root;
  return Value(std::move(doc), root);
}

// int64, uint64 and double nodes all report Number; a default Value, which has no node, is Null.
Value::Kind Value::kind() const {
  if (!node_) return Kind::Null;
  switch (nodeOf(node_).kind()) {
    case bj::kind::null: return Kind::Null;
    case bj::kind::bool_: return Kind::Bool;
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return Kind::Number;
    case bj::kind::string: return Kind::String;
    case bj::kind::array: return Kind::Array;
    case bj::kind::object: return Kind::Object;
  }
  return Kind::Null;
}

bool Value::Has(std::string_view key) const {
  if (!IsObject()) return false;
  return nodeOf(node_).get_object().contains(bj::string_view(key.data(), key.size()));
}

Value Value::operator[](std::string_view key) const {
  if (!IsObject()) return Value();
  const bj::value* v = nodeOf(node_).get_object().if_contains(bj::string_view(key.data(), key.size()));
  return v ? Value(doc_, v) : Value();
}

std::vector<std::string> Value::Keys() const {
  std::vector<std::string> out;
  if (!IsObject()) return out;
  for (const auto& m : nodeOf(node_).get_object()) out.emplace_back(m.key());
  return out;
}

Value Value::At(size_t index) const {
  if (!IsArray()) return Value();
  const auto& a = nodeOf(node_).get_array();
  return index < a.size() ? Value(doc_, &a[index]) : Value();
}

size_t Value::Size() const {
  if (IsArray()) return nodeOf(node_).get_array().size();
  if (IsObject()) return nodeOf(node_).get_object().size();
  return 0;
}

std::string Value::AsString(std::string_view fallback) const {
  if (!IsString()) return std::string(fallback);
  return std::string(nodeOf(node_).get_string());
}

// Converts only when the exact integer fits in int64: 7 and 7.0 give 7, while 7.5, 1e19 and
// 18446744073709551615 give the fallback.
int64_t Value::AsInt(int64_t fallback) const {
  if (!node_) return fallback;
  const bj::value& v = nodeOf(node_);
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64())
    return v.get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max()) ? int64_t(v.get_uint64()) : fallback;
  if (v.is_double()) {
    double d = v.get_double();
    // 2^63 itself is out of range; every double below it converts exactly.
    if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) return int64_t(d);
  }
  return fallback;
}

double Value::AsNumber(double fallback) const {
  if (!node_) return fallback;
  const bj::value& v = nodeOf(node_);
  if (v.is_int64()) return double(v.get_int64());
  if (v.is_uint64()) return double(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return fallback;
}

bool Value::AsBool(bool fallback) const { return IsBool() ? nodeOf(node_).get_bool() : fallback; }

// A default or missing Value serializes as null, matching what kind reports.
std::string Value::Json() const { return node_ ? bj::serialize(nodeOf(node_)) : "null"; }

// ---- writing ----------------------------------------------------------------

std::string Quote(std::string_view text) {
  // Space is reserved for the input plus two quotes; escapes and replacement characters can make
  // the result longer.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t n = utf8Length(text, i);
      // Each byte that does not start a valid sequence is replaced on its own by the three-byte
      // UTF-8 form of U+FFFD, and scanning resumes at the next byte.
      if (n == 0) {
        out.append("\xEF\xBF\xBD");
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

// Writes the separating comma (none before the first member), then the quoted key and a colon, and
// returns the buffer for the caller to append exactly one value. Set("a",1) followed by
// Set("b",true) leaves "a":1,"b":true.
std::string& Object::Next(std::string_view key) {
  if (!members_.empty()) members_.push_back(',');
  members_.append(Quote(key)).push_back(':');
  return members_;
}

Object& Object::Set(std::string_view key, std::string_view text) { Next(key).append(Quote(text)); return *this; }
Object& Object::Set(std::string_view key, bool value) { Next(key).append(value ? "true" : "false"); return *this; }
Object& Object::SetInt(std::string_view key, int64_t value) { Next(key).append(integer(value)); return *this; }
Object& Object::SetUint(std::string_view key, uint64_t value) { Next(key).append(integer(value)); return *this; }
Object& Object::Set(std::string_view key, double value) { Next(key).append(number(value)); return *this; }
Object& Object::Set(std::string_view key, const Object& value) { Next(key).append(value.Json()); return *this; }
Object& Object::Set(std::string_view key, const Array& value) { Next(key).append(value.Json()); return *this; }
Object& Object::Set(std::string_view key, const Value& value) { Next(key).append(value.Json()); return *this; }
Object& Object::SetNull(std::string_view key) { Next(key).append("null"); return *this; }
// The text is appended as given, with no check here.
Object& Object::SetJson(std::string_view key, std::string_view json) { Next(key).append(json); return *this; }
// The braces are added only here, so members_ holds just the comma-separated members.
std::string Object::Json() const { return "{" + members_ + "}"; }

std::string& Array::Next() {
  if (!elements_.empty()) elements_.push_back(',');
  return elements_;
}

Array& Array::Add(std::string_view text) { Next().append(Quote(text)); return *this; }
Array& Array::Add(bool value) { Next().append(value ? "true" : "false"); return *this; }
Array& Array::AddInt(int64_t value) { Next().append(integer(value)); return *this; }
Array& Array::AddUint(uint64_t value) { Next().append(integer(value)); return *this; }
Array& Array::Add(double value) { Next().append(number(value)); return *this; }
Array& Array::Add(const Object& value) { Next().append(value.Json()); return *this; }
Array& Array::Add(const Array& value) { Next().append(value.Json()); return *this; }
Array& Array::Add(const Value& value) { Next().append(value.Json()); return *this; }
Array& Array::AddNull() { Next().append("null"); return *this; }
Array& Array::AddJson(std::string_view json) { Next().append(json); return *this; }
std::string Array::Json() const { return "[" + elements_ + "]"; }

}  // namespace vexaro::sdk
