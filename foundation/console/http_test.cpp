/*
 * Table tests for Request path and query decoding, ValidTarget, header, host and cookie lookup,
 * and Response::Set replacing headers of any letter case.
 */
#include "foundation/console/http.h"

#include <gtest/gtest.h>

namespace vexaro::console {
namespace {

Request withTarget(std::string target) {
  Request r;
  r.target = std::move(target);
  return r;
}

TEST(Request, PathAndQuery) {
  struct {
    std::string target, path, token;
  } cases[] = {
      {"/", "/", ""},
      {"/?token=abc", "/", "abc"},
      {"/?token=a&token=b", "/", "a"},
      {"/?x=1&token=a%2Bb+c", "/", "a+b c"},
      {"/?token=%zz&token=ok", "/", "ok"},  // a malformed pair is skipped
      {"/?a;b=1&token=t", "/", "t"},
      {"/?token", "/", ""},
      {"/a%20b/%2e%2e/c?token=q", "/a b/../c", "q"},
      {"/api%2Fstatus", "/api/status", ""},
      {"http://127.0.0.1:8/x/y?token=z", "/x/y", "z"},
      {"/%zz", "/%zz", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto r = withTarget(tc.target);
    // Dot segments are decoded but not resolved: "%2e%2e" stays as "..".
    EXPECT_EQ(r.Path(), tc.path);
    EXPECT_EQ(r.Query("token"), tc.token);
  }
  // Query escapes are not checked, but path escapes must be complete hex pairs, and a non-slash
  // target must be an absolute URL.
  EXPECT_TRUE(ValidTarget("/a%20b?x=%zz"));
  EXPECT_TRUE(ValidTarget("http://127.0.0.1/"));
  EXPECT_FALSE(ValidTarget("/%zz"));
  EXPECT_FALSE(ValidTarget("/%4"));
  EXPECT_FALSE(ValidTarget("*"));
}

TEST(Request, HostHeadersAndCookies) {
  Request r = withTarget("/");
  // Duplicate header and cookie names test that the first well-formed match wins, regardless of
  // letter case.
  r.headers = {{"host", "127.0.0.1:5"},
               {"X-Vexaro-Token", "first"},
               {"x-vexaro-token", "second"},
               {"Cookie", " a=1 ; vexaro_local=\"bad\\\" ; vexaro_local=\"q\""},
               {"COOKIE", "vexaro_local=later"}};
  EXPECT_EQ(r.Host(), "127.0.0.1:5");
  EXPECT_EQ(r.Header("X-VEXARO-TOKEN"), "first");
  EXPECT_EQ(r.Header("Missing"), "");
  EXPECT_EQ(r.Cookie("a"), "1");
  EXPECT_EQ(r.Cookie("vexaro_local"), "q");  // the malformed one is skipped, quotes removed
  EXPECT_EQ(r.Cookie("none"), "");

  // The absolute target's host wins over a conflicting Host header.
  Request absolute = withTarget("http://127.0.0.1:9/");
  absolute.headers = {{"Host", "evil.example"}};
  EXPECT_EQ(absolute.Host(), "127.0.0.1:9");
}

TEST(Response, SetReplacesAnyLetterCase) {
  Response w;
  w.headers = {{"content-type", "a"}, {"X-Other", "b"}, {"Content-Type", "c"}};
  w.Set("Content-Type", "d");
  // Both Content-Type variants are removed and one is appended, leaving two headers.
  EXPECT_EQ(w.headers.size(), 2u);
  EXPECT_EQ(w.Get("CONTENT-TYPE"), "d");
  EXPECT_EQ(w.Get("x-other"), "b");
}

}  // namespace
}  // namespace vexaro::console
