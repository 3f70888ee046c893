/*
 * Writes JSON text and reads values back out of validated text. The writing half escapes strings
 * and numbers through JsonQuoteTo and JsonFormatNumber, and JsonWriter places commas using a stack
 * of per-container flags. The reading half first validates with Boost.JSON's basic_parser driven
 * by a handler that accepts every event, then walks the same bytes with skipValue, which relies on
 * that validation; the scalar readers convert single raw values. JsonDecodeObject splits an object
 * into members and hands each raw value to the matching JsonField reader.
 */
#include "core/common/json.h"

#include "core/common/text.h"

#include <array>
#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>

namespace vexaro::common {

// ---- writing ----------------------------------------------------------------

namespace {

// Encodes one code point as 1 to 4 UTF-8 bytes; e.g. U+00E9 gives 0xC3 0xA9, and U+1F600 takes
// four bytes starting with 0xF0.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The UTF-8 bytes of U+FFFD, the replacement character.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// ASCII bytes that go out as they are: printable, and none of '"', '\\' and
// the HTML-sensitive '<', '>', '&'.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  // 0x7f is in this range, so DEL goes out as a raw byte; only bytes below 0x20 and the five
  // listed are escaped.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

}  // namespace

void JsonQuoteTo(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // Runs of plain bytes, the bulk of any text, in one append.
    size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      // Leaving at the end keeps s[i] from being read past the text.
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:  // control characters and '<', '>', '&'
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
      }
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    // U+2028 and U+2029 are valid inside JSON strings but are escaped anyway; every other valid
    // sequence is copied unchanged.
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out.append(seq);
    }
    i += n;
  }
  out.push_back('"');
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  // Two more bytes for the quotes; escapes may still grow the string.
  out.reserve(s.size() + 2);
  JsonQuoteTo(out, s);
  return out;
}

std::string JsonFormatNumber(double v) {
  // NaN and infinities have no JSON form and are written as null.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  double a = std::fabs(v);
  // Zero stays fixed and gives "0"; 1e20 stays fixed as 21 digits, while 1e21 switches to "1e+21".
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision, to_chars writes the shortest text that reads back as the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    // "1e-07" is written "1e-7", as the wire's other writers do.
    size_t n = s.size();
    // Only a negative exponent with a leading zero is shortened: "1e-07" has n=5, 'e','-','0' at
    // 1, 2, 3, and the '0' is dropped; "1.5e-10" and "1e+21" are left as they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

// Runs before every key and value. A value straight after a key takes no comma; otherwise the
// innermost container's flag says whether anything came before. At the top level, with no
// container open, nothing is added.
void JsonWriter::Separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  out_.push_back('{');
  // Each open container pushes its own flag, so writing inside an inner array does not change the
  // outer container's state.
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  // No Separate here, since a closing bracket never takes a comma; Begin and End calls must pair,
  // because the flag stack is popped without a check.
  out_.push_back('}');
  first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}
// Separate here puts the comma before the key; afterKey_ then stops the value from adding another.
JsonWriter& JsonWriter::Key(std::string_view key) {
  Separate();
  JsonQuoteTo(out_, key);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}
JsonWriter& JsonWriter::String(std::string_view s) {
  Separate();
  JsonQuoteTo(out_, s);
  return *this;
}
JsonWriter& JsonWriter::Bool(bool b) {
  Separate();
  out_ += b ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::Int(int64_t v) {
  Separate();
  out_ += std::to_string(v);
  return *this;
}
JsonWriter& JsonWriter::Number(double v) {
  Separate();
  out_ += JsonFormatNumber(v);
  return *this;
}
JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  return *this;
}
JsonWriter& JsonWriter::Raw(std::string_view json) {
  Separate();
  // Nonempty json is appended without any check, so the caller must pass exactly one whole value.
  if (json.empty())
    out_ += "null";
  else
    out_.append(json);
  return *this;
}
// Elements go through String, so they are escaped like any other string.
JsonWriter& JsonWriter::Strings(const std::vector<std::string>& list) {
  BeginArray();
  for (const auto& s : list) String(s);
  return EndArray();
}

// ---- validation -------------------------------------------------------------

namespace {

namespace bj = boost::json;
using bj::string_view;
using ec_t = boost::system::error_code;

// Accepts every event: the parser is used for validation only.
struct NullHandler {
  // basic_parser reads these limits from the handler; the largest size_t leaves sizes bounded only
  // by the parser itself.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(std::size_t, ec_t&) { return true; }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t, ec_t&) { return true; }
  bool on_key_part(string_view, std::size_t, ec_t&) { return true; }
  bool on_key(string_view, std::size_t, ec_t&) { return true; }
  bool on_string_part(string_view, std::size_t, ec_t&) { return true; }
  bool on_string(string_view, std::size_t, ec_t&) { return true; }
  bool on_number_part(string_view, ec_t&) { return true; }
  bool on_int64(std::int64_t, string_view, ec_t&) { return true; }
  bool on_uint64(std::uint64_t, string_view, ec_t&) { return true; }
  bool on_double(double, string_view, ec_t&) { return true; }
  bool on_bool(bool, ec_t&) { return true; }
  bool on_null(ec_t&) { return true; }
  bool on_comment_part(string_view, ec_t&) { return true; }
  bool on_comment(string_view, ec_t&) { return true; }
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// End of the value that starts at s[i]; s is known to be valid JSON.
size_t skipValue(std::string_view s, size_t i) {
  // Three shapes: a string ends after its unescaped closing quote, an object or array after its
  // matching close, and any other value at the first white space, comma or closing bracket.
  char c = s[i];
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      // A backslash skips the byte after it, so an escaped quote does not end the string.
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return s.size();
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char d = s[i];
      if (d == '"') {
        // Strings inside a container are skipped whole, so a bracket in one, as in ["a]"], is not
        // counted; minus one because the for loop steps forward again.
        i = skipValue(s, i) - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        // depth starts at 0 and the opening bracket raises it to 1, so the matching close brings
        // it back to 0 and returns.
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  return i;
}

// Only the first byte is looked at, which tells the kind of any validated value.
const char* kindOf(std::string_view raw) {
  if (raw.empty()) return "nothing";
  switch (raw[0]) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't': case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

Error typeError(std::string_view raw, std::string_view into) {
  // A number names its own text, e.g. "cannot unmarshal number 1.5 into int64"; other kinds give
  // only their kind, such as "string".
  if (raw.size() > 0 && kindOf(raw) == std::string_view("number"))
    return Error(fmt::format("json: cannot unmarshal number {} into {}", raw, into));
  return Error(fmt::format("json: cannot unmarshal {} into {}", kindOf(raw), into));
}

}  // namespace

Result<size_t> JsonFirstValue(std::string_view text) {
  size_t start = skipSpace(text, 0);
  if (start == text.size()) return Fail("unexpected end of JSON input");
  bj::parse_options opt;
  // Deep enough for the 5000-level arrays the tests accept.
  opt.max_depth = 10000;
  // Bytes that are not UTF-8 pass validation; JsonString and the writer replace them with U+FFFD
  // later.
  opt.allow_invalid_utf8 = true;
  bj::basic_parser<NullHandler> p(opt);
  ec_t ec;
  // more=false marks the input as complete, so a cut-off value reports incomplete instead of
  // waiting for more; n is the count of bytes consumed, and for "7 8" the tests expect the value
  // to end at 1.
  size_t n = p.write_some(false, text.data() + start, text.size() - start, ec);
  if (ec) {
    // Cut-off input such as {"job":nul gets the same message as empty input.
    if (ec == bj::error::incomplete) return Fail("unexpected end of JSON input");
    return Fail(fmt::format("invalid JSON: {} at offset {}", ec.message(), start + n));
  }
  // The parser may have consumed trailing white space after the value.
  size_t end = start + n;
  while (end > start && isSpace(text[end - 1])) --end;
  return end;
}

Result<std::string_view> JsonParse(std::string_view text) {
  auto end = JsonFirstValue(text);
  if (!end) return std::unexpected(end.error());
  // Anything but white space after the value fails and names its first byte: "{}x" gives "invalid
  // character 'x' after top-level value".
  if (skipSpace(text, *end) != text.size())
    return Fail(fmt::format("invalid character '{}' after top-level value", text[skipSpace(text, *end)]));
  size_t start = skipSpace(text, 0);
  return text.substr(start, *end - start);
}

bool JsonIsNull(std::string_view raw) { return raw == "null"; }

// ---- reading ----------------------------------------------------------------

Result<std::string> JsonString(std::string_view raw) {
  if (raw.empty() || raw[0] != '"') return Fail(typeError(raw, "string"));
  // body is what lies between the quotes; raw is validated, so its last byte is the closing quote.
  std::string_view body = raw.substr(1, raw.size() - 2);
  std::string out;
  out.reserve(body.size());
  // Reads four hex digits at body[at]; -1 when fewer than four remain or one is not hex.
  auto hex4 = [&](size_t at) -> int32_t {
    if (at + 4 > body.size()) return -1;
    uint32_t v = 0;
    auto r = std::from_chars(body.data() + at, body.data() + at + 4, v, 16);
    if (r.ptr != body.data() + at + 4) return -1;
    return static_cast<int32_t>(v);
  };
  for (size_t i = 0; i < body.size();) {
    // Runs of plain ASCII in one append.
    size_t run = i;
    while (run < body.size() && body[run] != '\\' && static_cast<unsigned char>(body[run]) < 0x80) ++run;
    // The run stops at a backslash or at a byte of 0x80 and up, both of which are handled below.
    if (run > i) {
      out.append(body.data() + i, run - i);
      i = run;
      if (i == body.size()) break;
    }
    char c = body[i];
    if (c == '\\') {
      // Validated text never ends a string on a lone backslash, so body[i + 1] exists.
      char e = body[i + 1];
      i += 2;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          int32_t cp = hex4(i);
          i += 4;
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate needs its low half; alone it becomes U+FFFD.
            if (i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u') {
              int32_t lo = hex4(i + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                appendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
                i += 6;
                break;
              }
            }
            out.append(kReplacement);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            // A low half with no high half before it is also replaced.
            out.append(kReplacement);
          } else {
            appendUtf8(out, static_cast<uint32_t>(cp));
          }
          break;
        }
        // Every valid escape letter is handled above; any other byte after a backslash is kept as
        // it is.
        default: out.push_back(e);
      }
      continue;
    }
    // Invalid bytes are replaced one at a time, as in the writer.
    size_t n = Utf8SequenceLength(body, i);
    if (n == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(body.substr(i, n));
      i += n;
    }
  }
  return out;
}

Result<bool> JsonBool(std::string_view raw) {
  if (raw == "true") return true;
  if (raw == "false") return false;
  return Fail(typeError(raw, "bool"));
}

// The first-byte check refuses strings, objects, arrays, true, false and null before from_chars
// sees them.
Result<int64_t> JsonInt(std::string_view raw) {
  if (raw.empty() || !(raw[0] == '-' || (raw[0] >= '0' && raw[0] <= '9')))
    return Fail(typeError(raw, "int64"));
  int64_t v = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // from_chars stops at '.' or 'e', so "1.5" and "1e2" leave bytes unread and fail;
  // "99999999999999999999" overflows int64 and fails on ec.
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return Fail(typeError(raw, "int64"));
  return v;
}

Result<double> JsonNumber(std::string_view raw) {
  if (raw.empty() || !(raw[0] == '-' || (raw[0] >= '0' && raw[0] <= '9')))
    return Fail(typeError(raw, "float64"));
  double v = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // An exponent beyond double's range, as in "1e400", sets ec and is refused rather than read as
  // infinity.
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return Fail(typeError(raw, "float64"));
  return v;
}

Result<std::vector<std::string_view>> JsonArray(std::string_view raw) {
  if (raw.empty() || raw[0] != '[') return Fail(typeError(raw, "array"));
  std::vector<std::string_view> out;
  size_t i = skipSpace(raw, 1);
  // An empty array, with or without white space inside, gives no elements.
  if (raw[i] == ']') return out;
  while (true) {
    size_t end = skipValue(raw, i);
    // Elements are views into raw, so the bytes behind raw must outlive the result.
    out.push_back(raw.substr(i, end - i));
    // In valid JSON an element is followed by either ']' or ','.
    i = skipSpace(raw, end);
    if (raw[i] == ']') return out;
    i = skipSpace(raw, i + 1);  // past ','
  }
}

Result<std::vector<std::string>> JsonStrings(std::string_view raw) {
  auto items = JsonArray(raw);
  // Any non-array gets the "[]string" message; an element that is not a string keeps JsonString's
  // own error.
  if (!items) return Fail(typeError(raw, "[]string"));
  std::vector<std::string> out;
  out.reserve(items->size());
  for (auto item : *items) {
    // A null element becomes an empty string so positions are kept: ["a",null,"b"] gives "a", "",
    // "b".
    if (JsonIsNull(item)) {
      out.emplace_back();
      continue;
    }
    auto s = JsonString(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::vector<JsonMember>> JsonObject(std::string_view raw) {
  if (raw.empty() || raw[0] != '{') return Fail(typeError(raw, "object"));
  std::vector<JsonMember> out;
  size_t i = skipSpace(raw, 1);
  if (raw[i] == '}') return out;
  while (true) {
    size_t keyEnd = skipValue(raw, i);
    // Keys are unescaped, so matching against field names compares decoded text.
    auto key = JsonString(raw.substr(i, keyEnd - i));
    if (!key) return std::unexpected(key.error());
    // Valid JSON has only white space between key and ':', so one byte further is past the colon.
    i = skipSpace(raw, keyEnd) + 1;  // past ':'
    i = skipSpace(raw, i);
    size_t end = skipValue(raw, i);
    // Duplicate keys are all kept, in document order.
    out.push_back({std::move(*key), raw.substr(i, end - i)});
    i = skipSpace(raw, end);
    if (raw[i] == '}') return out;
    i = skipSpace(raw, i + 1);  // past ','
  }
}

JsonField FieldString(std::string_view name, std::string& out) {
  // The lambda holds out by reference; the referenced variable must outlive every call of read.
  return {name, [&out](std::string_view raw) -> Result<> {
            if (JsonIsNull(raw)) return {};
            auto v = JsonString(raw);
            if (!v) return std::unexpected(v.error());
            out = std::move(*v);
            return {};
          }};
}
JsonField FieldBool(std::string_view name, bool& out) {
  return {name, [&out](std::string_view raw) -> Result<> {
            if (JsonIsNull(raw)) return {};
            auto v = JsonBool(raw);
            if (!v) return std::unexpected(v.error());
            out = *v;
            return {};
          }};
}
JsonField FieldInt(std::string_view name, int64_t& out) {
  return {name, [&out](std::string_view raw) -> Result<> {
            if (JsonIsNull(raw)) return {};
            auto v = JsonInt(raw);
            if (!v) return std::unexpected(v.error());
            out = *v;
            return {};
          }};
}
JsonField FieldNumber(std::string_view name, double& out) {
  return {name, [&out](std::string_view raw) -> Result<> {
            if (JsonIsNull(raw)) return {};
            auto v = JsonNumber(raw);
            if (!v) return std::unexpected(v.error());
            out = *v;
            return {};
          }};
}
JsonField FieldRaw(std::string_view name, std::string& out) {
  return {name, [&out](std::string_view raw) -> Result<> {
            // Copies the exact bytes, including "null", the original spacing and the number text
            // as written.
            out.assign(raw);
            return {};
          }};
}
JsonField FieldStrings(std::string_view name, std::vector<std::string>& out) {
  return {name, [&out](std::string_view raw) -> Result<> {
            if (JsonIsNull(raw)) return {};
            auto v = JsonStrings(raw);
            if (!v) return std::unexpected(v.error());
            out = std::move(*v);
            return {};
          }};
}

Result<> JsonDecodeObject(std::string_view raw, std::span<const JsonField> fields, JsonMode mode) {
  if (JsonIsNull(raw)) return {};
  auto members = JsonObject(raw);
  if (!members) return std::unexpected(members.error());
  for (const auto& m : *members) {
    const JsonField* field = nullptr;
    // No break: if several fields share one exact name, the last of them in fields is chosen.
    for (const auto& f : fields)
      if (f.name == m.key) field = &f;
    // The folded match takes the first such field, and only when no exact name matched.
    if (!field)
      for (const auto& f : fields)
        if (EqualFold(f.name, m.key)) {
          field = &f;
          break;
        }
    if (!field) {
      if (mode == JsonMode::Strict) return Fail(fmt::format("json: unknown field \"{}\"", m.key));
      continue;
    }
    // Members are applied in document order, so a later member for the same field overwrites an
    // earlier one.
    auto r = field->read(m.raw);
    // The first failure stops decoding; fields already read keep their new values.
    if (!r) return r;
  }
  return {};
}

}  // namespace vexaro::common
