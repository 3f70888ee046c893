// The JSON helpers a plugin author reads data and builds replies with.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vexaro/plugin.h"

namespace vexaro::sdk {
namespace {

// Each input fails in its own way: empty text, an unclosed object, an unquoted key, a trailing
// comma, two values, single quotes, a cut literal and a surplus closing brace. Every failure must
// also fill in a non-empty reason.
TEST(SdkJson, ParseRefusesWhatIsNotOneValue) {
  for (const char* bad : {"", "{", "{a:1}", "[1,]", "1 2", "'x'", "nul", "{\"a\":1}}"}) {
    std::string why;
    EXPECT_FALSE(Value::Parse(bad, &why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
  // White space around the one value, CR and LF included, is not a second value and is accepted.
  EXPECT_TRUE(Value::Parse(" \n{\"a\":[]}\r\n"));
}

TEST(SdkJson, ReadingMembers) {
  auto doc = Value::Parse(R"({"s":"h\u00e9\n","i":-42,"big":18446744073709551615,"f":2.5,"whole":3.0,
                              "t":true,"n":null,"a":[1,"two",{"x":3}],"o":{"k":"v"},"s":"last"})");
  ASSERT_TRUE(doc);
  const Value& d = *doc;
  // One row per read. Every accessor gets a fallback ("?", -1, -1, false), so a row expects that
  // fallback wherever the kind does not match, and Size is 0 for anything but arrays and objects.
  struct {
    const char* name;
    Value v;
    Value::Kind kind;
    std::string asString;
    int64_t asInt;
    double asNumber;
    bool asBool;
    size_t size;
  } cases[] = {
      // A repeated member: the last counts.
      {"string", d["s"], Value::Kind::String, "last", -1, -1, false, 0},
      {"escaped string", Value::Parse(R"("h\u00e9\n")").value(), Value::Kind::String, "hé\n", -1, -1, false, 0},
      {"integer", d["i"], Value::Kind::Number, "?", -42, -42, false, 0},
      {"beyond int64", d["big"], Value::Kind::Number, "?", -1, 18446744073709551615.0, false, 0},
      {"fraction", d["f"], Value::Kind::Number, "?", -1, 2.5, false, 0},
      {"whole number written as a fraction", d["whole"], Value::Kind::Number, "?", 3, 3, false, 0},
      {"true", d["t"], Value::Kind::Bool, "?", -1, -1, true, 0},
      {"null", d["n"], Value::Kind::Null, "?", -1, -1, false, 0},
      {"absent member", d["missing"], Value::Kind::Null, "?", -1, -1, false, 0},
      {"member of a non-object", d["i"]["x"], Value::Kind::Null, "?", -1, -1, false, 0},
      {"array", d["a"], Value::Kind::Array, "?", -1, -1, false, 3},
      {"element", d["a"].At(1), Value::Kind::String, "two", -1, -1, false, 0},
      {"nested", d["a"].At(2)["x"], Value::Kind::Number, "?", 3, 3, false, 0},
      {"element past the end", d["a"].At(3), Value::Kind::Null, "?", -1, -1, false, 0},
      {"element of a non-array", d["o"].At(0), Value::Kind::Null, "?", -1, -1, false, 0},
      {"object", d["o"], Value::Kind::Object, "?", -1, -1, false, 1},
      {"default value", Value(), Value::Kind::Null, "?", -1, -1, false, 0},
  };
  // The row for a number beyond int64 shows how the accessors split: AsInt gives the fallback -1,
  // while AsNumber still gives the double. The value 3.0 still reads as the integer 3.
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.kind(), c.kind) << c.name;
    EXPECT_EQ(c.v.AsString("?"), c.asString) << c.name;
    EXPECT_EQ(c.v.AsInt(-1), c.asInt) << c.name;
    EXPECT_EQ(c.v.AsNumber(-1), c.asNumber) << c.name;
    EXPECT_EQ(c.v.AsBool(false), c.asBool) << c.name;
    EXPECT_EQ(c.v.Size(), c.size) << c.name;
  }
  // Has tells a member set to null apart from an absent one, even though both read as Kind::Null.
  EXPECT_TRUE(d.Has("n"));
  EXPECT_FALSE(d.Has("missing"));
  // Keys keeps the order of the document, not a sorted order, and is empty for anything but an
  // object.
  EXPECT_EQ(Value::Parse(R"({"b":1,"a":2,"c":3})")->Keys(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(d["i"].Keys().empty());
  // Json writes a value back compactly; for the repeated "s" it writes the member that counts.
  EXPECT_EQ(d["a"].Json(), R"([1,"two",{"x":3}])");
  EXPECT_EQ(d["s"].Json(), R"("last")");
  EXPECT_EQ(Value().Json(), "null");
}

// The copy taken out of the document must still read after the parsed document has gone out of
// scope, so a Value keeps alive whatever it reads.
TEST(SdkJson, ValuesOutliveTheirDocument) {
  Value inner;
  {
    auto doc = Value::Parse(R"({"deep":{"k":"kept"}})");
    inner = (*doc)["deep"];
  }
  EXPECT_EQ(inner["k"].AsString(), "kept");
}

TEST(SdkJson, Quote) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"héllo 系统 \xF0\x9F\x98\x80", "\"héllo 系统 \xF0\x9F\x98\x80\""},
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
      {"cut \xE7\xB3", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong \xC0\xAF", "\"overlong \xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate \xED\xA0\x80", "\"surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
    EXPECT_TRUE(Value::Parse(Quote(c.in))) << c.in;
  }
}

// Set and Add accept several C++ types. An unsigned char of 200 is written as the number 200 and
// the largest uint64 is written in full. Infinity and NaN become null, and a Value is written as
// its JSON. SetJson and AddJson insert their text as it is. Members stay in the order they were
// set.
TEST(SdkJson, BuildingObjectsAndArrays) {
  auto doc = Value::Parse(R"({"x":[1]})");
  Object o;
  o.Set("s", "text")
      .Set("str", std::string("std"))
      .Set("i", -7)
      .Set("u", uint64_t(18446744073709551615ull))
      .Set("c", static_cast<unsigned char>(200))
      .Set("f", 0.1)
      .Set("inf", std::numeric_limits<double>::infinity())
      .Set("nan", std::nan(""))
      .Set("b", false)
      .SetNull("n")
      .Set("o", Object().Set("k", 1))
      .Set("a", Array().Add("x").Add(2).Add(true).Add(1.5).AddNull().Add(Object()).Add(Array()).AddJson("{}"))
      .Set("v", (*doc)["x"])
      .SetJson("raw", R"({"r":[true]})");
  EXPECT_EQ(o.Json(),
            R"({"s":"text","str":"std","i":-7,"u":18446744073709551615,"c":200,"f":0.1,"inf":null,"nan":null,)"
            R"("b":false,"n":null,"o":{"k":1},"a":["x",2,true,1.5,null,{},[],{}],"v":[1],"raw":{"r":[true]}})");
  EXPECT_TRUE(Value::Parse(o.Json()));
  EXPECT_EQ(Object().Json(), "{}");
  EXPECT_EQ(Array().Json(), "[]");
  EXPECT_EQ(Object().Set("k\"ey", "v").Json(), R"({"k\"ey":"v"})");
}

}  // namespace
}  // namespace vexaro::sdk
