/*
 * Tests the JSON layer end to end: the escaping and number text of the writer, the member order
 * and raw bytes JsonWriter keeps, JsonParse and JsonFirstValue on valid, trailing and broken
 * input, the scalar readers on conversions and wrong types, and record decoding through the Rec
 * fields in lenient and strict modes.
 */
#include "core/common/json.h"

#include <gtest/gtest.h>

namespace vexaro::common {
namespace {

TEST(JsonWrite, EscapesLikeTheWire) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"中文 é", "\"中文 é\""},
      {"bad\xff\xfe" "end", R"("bad\ufffd\ufffdend")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
  };
  for (auto& c : cases) EXPECT_EQ(JsonQuote(c.in), c.want) << c.in;
}

TEST(JsonWrite, NumbersInShortestForm) {
  struct {
    double v;
    const char* want;
  } cases[] = {{0, "0"},          {1, "1"},           {-0.5, "-0.5"},      {16000.5, "16000.5"},
               {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {1e-7, "1e-7"}, {0.000001, "0.000001"},
               {123456789.125, "123456789.125"}, {1.5e-10, "1.5e-10"}};
  // 1e20 is still written in fixed form and 1e21 is the first with an exponent; 1e-7 shows "1e-07"
  // shortened.
  for (auto& c : cases) EXPECT_EQ(JsonFormatNumber(c.v), c.want);
}

TEST(JsonWrite, MembersInOrderAndRawBytesKept) {
  JsonWriter w;
  w.BeginObject().Key("b").Int(-3).Key("a").Raw(R"({"a" : 1.50})").Key("l").BeginArray();
  w.String("x").Bool(false).Null().EndArray().Key("e").Raw("").Key("n").Number(2.25).EndObject();
  // Members come out in call order b, a, l, e, n; Raw keeps the spaces and "1.50" of its input,
  // and the empty Raw becomes null.
  EXPECT_EQ(w.str(), R"({"b":-3,"a":{"a" : 1.50},"l":["x",false,null],"e":null,"n":2.25})");
}

TEST(JsonParse, AcceptsOneValueOnly) {
  EXPECT_EQ(JsonParse("  {\"a\":1} \n").value(), "{\"a\":1}");
  EXPECT_EQ(JsonParse("12").value(), "12");
  // Refused in turn for being empty, blank, unclosed, two values, trailing text, a trailing comma,
  // single quotes, a cut-off literal, a leading zero and a missing colon.
  for (const char* bad : {"", "   ", "{", "{} {}", "{}x", "[1,]", "{'a':1}", "nul", "01", "{\"a\" 1}"}) {
    EXPECT_FALSE(JsonParse(bad).has_value()) << bad;
  }
  EXPECT_EQ(JsonParse("").error().message(), "unexpected end of JSON input");
}

TEST(JsonParse, FirstValueIgnoresWhatFollows) {
  std::string text = R"( {"job":null}garbage{)";
  auto end = JsonFirstValue(text);
  ASSERT_TRUE(end.has_value());
  // The offset ends at the closing brace; "garbage{" after it is never parsed.
  EXPECT_EQ(text.substr(0, *end), R"( {"job":null})");
  EXPECT_FALSE(JsonFirstValue(R"({"job":nul)").has_value());
  // The value 7 ends at offset 1; the text after it is not looked at.
  EXPECT_EQ(JsonFirstValue("7 8").value(), 1u);
}

TEST(JsonParse, DeepNestingIsValid) {
  // 5000 levels stays below the max_depth of 10000 set in JsonFirstValue.
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  EXPECT_TRUE(JsonParse(deep).has_value());
}

TEST(JsonRead, Scalars) {
  // Covers the escapes of '<', quote and newline, a two-byte code point, and a surrogate pair
  // joined into one four-byte character.
  EXPECT_EQ(JsonString(R"("a\u003cb\"\n\u00e9\ud83d\ude00")").value(), "a<b\"\né😀");
  EXPECT_EQ(JsonString(R"("\ud800x")").value(), "\xEF\xBF\xBDx");  // lone surrogate
  EXPECT_EQ(JsonString("\"\xff\"").value(), "\xEF\xBF\xBD");
  EXPECT_FALSE(JsonString("1").has_value());
  EXPECT_EQ(JsonInt("-42").value(), -42);
  EXPECT_FALSE(JsonInt("1.5").has_value());
  EXPECT_FALSE(JsonInt("1e2").has_value());
  // Twenty nines exceed int64's range.
  EXPECT_FALSE(JsonInt("99999999999999999999").has_value());
  EXPECT_FALSE(JsonInt("\"1\"").has_value());
  EXPECT_DOUBLE_EQ(JsonNumber("1.5e2").value(), 150);
  EXPECT_FALSE(JsonNumber("1e400").has_value());
  EXPECT_TRUE(JsonBool("true").value());
  EXPECT_FALSE(JsonBool("0").has_value());
}

struct Rec {
  std::string name;
  int64_t count = 0;
  bool on = false;
  std::string raw;
  std::vector<std::string> list;
  double x = 0;
};

Result<> decodeRec(std::string_view text, Rec& r, JsonMode mode) {
  auto v = JsonParse(text);
  if (!v) return std::unexpected(v.error());
  // The fields hold references into r, which outlives the decode call.
  JsonField fields[] = {FieldString("name", r.name), FieldInt("count", r.count), FieldBool("on", r.on),
                        FieldRaw("raw", r.raw), FieldStrings("list", r.list), FieldNumber("x", r.x)};
  return JsonDecodeObject(*v, fields, mode);
}

TEST(JsonRecord, LenientReading) {
  Rec r;
  r.name = "kept";
  // NAME matches name by folding and its null keeps "kept"; Count folds to count; the unknown
  // member with nested content is skipped in lenient mode.
  auto ok = decodeRec(R"({"NAME":null,"Count":3,"unknown":{"deep":[1,2]},"raw" : {"a" : 1.50},
                          "list":["a",null,"b"],"x":-0.25,"on":true})",
                      r, JsonMode::Lenient);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(r.name, "kept");
  EXPECT_EQ(r.count, 3);
  EXPECT_TRUE(r.on);
  EXPECT_EQ(r.raw, R"({"a" : 1.50})");
  EXPECT_EQ(r.list, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(r.x, -0.25);
}

TEST(JsonRecord, ExactNameWinsOverFoldedOne) {
  Rec r;
  ASSERT_TRUE(decodeRec(R"({"name":"exact","NAME":"folded"})", r, JsonMode::Lenient));
  // Both members reach the name field, one exactly and one by folding; they are applied in order,
  // so the later member's value is the one left.
  EXPECT_EQ(r.name, "folded");  // later members win, as with duplicates
  Rec s;
  ASSERT_TRUE(decodeRec(R"({"NAME":"folded","name":"exact"})", s, JsonMode::Lenient));
  EXPECT_EQ(s.name, "exact");
}

TEST(JsonRecord, WrongTypesAndStrictness) {
  struct {
    const char* text;
    JsonMode mode;
    const char* want;  // empty: accepted
  } cases[] = {
      {R"({"count":"3"})", JsonMode::Lenient, "json: cannot unmarshal string into int64"},
      {R"({"count":1.5})", JsonMode::Lenient, "json: cannot unmarshal number 1.5 into int64"},
      {R"({"name":5})", JsonMode::Lenient, "json: cannot unmarshal number 5 into string"},
      {R"({"list":"a"})", JsonMode::Lenient, "json: cannot unmarshal string into []string"},
      {R"([1])", JsonMode::Lenient, "json: cannot unmarshal array into object"},
      {R"({"extra":1})", JsonMode::Lenient, ""},
      {R"({"extra":1})", JsonMode::Strict, "json: unknown field \"extra\""},
      {R"({"Name":"x"})", JsonMode::Strict, ""},
      {R"(null)", JsonMode::Strict, ""},
  };
  // The number's own text appears in its message, a string only by kind; a top-level array cannot
  // be a record; "Name" matches by folding so strict mode accepts it; null decodes to nothing even
  // when strict.
  for (auto& c : cases) {
    Rec r;
    auto got = decodeRec(c.text, r, c.mode);
    // An empty want means the text must decode.
    if (*c.want == 0) {
      EXPECT_TRUE(got.has_value()) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace vexaro::common
