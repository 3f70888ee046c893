/*
 * Tests the Build JSON format. It checks the exact text written for full, empty, blank and extreme
 * builds, and that decoding what was encoded gives the same text. It also checks what lenient
 * reading tolerates and which value types it refuses. Lenient cases decode over a filled build, so
 * fields the JSON leaves alone stay visible in the output.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "core/modules/release/release.h"

namespace vexaro::release {
namespace {

// Sets every member, so each optional one appears in the written text.
Build fullBuild() {
  Build b;
  b.OS = "windows";
  b.Arch = "amd64";
  b.Form = "portable";
  b.Component = "plugin-echo";
  b.Name = "echo-1.2.0.zip";
  b.SHA256 = "517ff89b9592bb926869237125c05161f555e0529bf1de2e8e79f847c018ca28";
  b.Size = 1234;
  b.Version = "1.2.0";
  b.Sig = "c2ln";
  return b;
}

TEST(BuildJson, WritesMembersInOrder) {
  Build blankForm;
  // One space is not empty, so form is written. INT64_MAX checks that size is written across its
  // full range.
  blankForm.Form = " ";
  blankForm.Size = INT64_MAX;
  Build negative;
  negative.Size = -1;
  negative.Sig = "x";
  struct {
    const char* name;
    Build build;
    std::string want;
  } cases[] = {
      {"every member", fullBuild(),
       R"({"os":"windows","arch":"amd64","form":"portable","component":"plugin-echo","name":"echo-1.2.0.zip",)"
       R"("sha256":"517ff89b9592bb926869237125c05161f555e0529bf1de2e8e79f847c018ca28","size":1234,)"
       R"("version":"1.2.0","sig":"c2ln"})"},
      {"empty members", Build{}, R"({"os":"","arch":"","name":"","sha256":"","size":0})"},
      {"blank is not empty", blankForm,
       R"({"os":"","arch":"","form":" ","name":"","sha256":"","size":9223372036854775807})"},
      {"negative size", negative, R"({"os":"","arch":"","name":"","sha256":"","size":-1,"sig":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeBuild(c.build), c.want);
    // Writing inside an open array shows that WriteBuild produces one whole value that nests, and
    // the same text EncodeBuild returns.
    common::JsonWriter w;
    w.BeginArray();
    WriteBuild(w, c.build);
    w.EndArray();
    EXPECT_EQ(w.str(), "[" + c.want + "]");
  }
}

TEST(BuildJson, ReadsWhatItWrites) {
  const std::string json = EncodeBuild(fullBuild());
  Build back;
  // DecodeBuild takes an already parsed raw value, so the text is parsed first.
  auto raw = common::JsonParse(json);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(DecodeBuild(*raw, back));
  EXPECT_EQ(EncodeBuild(back), json);
}

// Each case states the expected output as the whole build written again, so fields that should
// stay untouched are checked too.
TEST(BuildJson, ReadingIsLenient) {
  struct {
    const char* name;
    std::string json;
    std::string want;  // the build read into fullBuild(), written again
  } cases[] = {
      {"unknown members ignored", R"({"os":"linux","extra":[1,{"a":2}],"size":5})",
       R"({"os":"linux","arch":"amd64","form":"portable","component":"plugin-echo","name":"echo-1.2.0.zip",)"
       R"("sha256":"517ff89b9592bb926869237125c05161f555e0529bf1de2e8e79f847c018ca28","size":5,)"
       R"("version":"1.2.0","sig":"c2ln"})"},
      {"keys in another letter case", R"({"OS":"l","ARCH":"a","Form":"f","COMPONENT":"c","Name":"n","SHA256":"AB",)"
                                      R"("Size":7,"VERSION":"v","Sig":"s"})",
       R"({"os":"l","arch":"a","form":"f","component":"c","name":"n","sha256":"AB","size":7,"version":"v","sig":"s"})"},
      {"null keeps the field", R"({"name":null,"size":null,"sig":null})", EncodeBuild(fullBuild())},
      {"null record", "null", EncodeBuild(fullBuild())},
      {"empty strings clear", R"({"form":"","version":"","sig":""})",
       R"({"os":"windows","arch":"amd64","component":"plugin-echo","name":"echo-1.2.0.zip",)"
       R"("sha256":"517ff89b9592bb926869237125c05161f555e0529bf1de2e8e79f847c018ca28","size":1234})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoding starts from fullBuild. In the first case "linux" replaces "windows" and 5 replaces
    // 1234, while every other member keeps its fullBuild value.
    Build b = fullBuild();
    auto raw = common::JsonParse(c.json);
    ASSERT_TRUE(raw);
    auto r = DecodeBuild(*raw, b);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(EncodeBuild(b), c.want);
  }
}

// A string or a fraction for the integer size is refused, as is a number, a bool or an array for a
// string member, and a top-level array or string.
TEST(BuildJson, WrongTypesAreRefused) {
  for (const char* json : {R"({"size":"12"})", R"({"size":1.5})", R"({"name":5})", R"({"sig":true})",
                           R"({"version":["1"]})", R"([])", R"("build")"}) {
    SCOPED_TRACE(json);
    Build b;
    auto raw = common::JsonParse(json);
    ASSERT_TRUE(raw);
    EXPECT_FALSE(DecodeBuild(*raw, b));
  }
}

}  // namespace
}  // namespace vexaro::release
