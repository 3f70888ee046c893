/*
 * Implements the Request accessors and ValidTarget on one splitter that divides a target into
 * host, still-escaped path and raw query. An origin form is split at its first '?', and anything
 * else goes through Boost.URL's absolute-URI parser. Each accessor re-splits the target on every
 * call, with nothing cached. A shared percent-decoder that fails on bad escapes serves paths and
 * query pairs. Header, cookie and Response header lookups scan pairs in order, matching names
 * without regard to case.
 */
#include "foundation/console/http.h"

#include <boost/url/parse.hpp>

#include <optional>

#include "core/common/text.h"

namespace vexaro::console {

namespace {

// Gives -1 for anything that is not a hex digit, which unescape treats as a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; none when an escape is malformed.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A '%' needs two more characters. In "/%4" the '%' is at index 1 of 3, so 1 + 2 >= 3 and
      // decoding fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Example: "%2B" gives 2 << 4 | 11 = 43, which is '+'. Bytes of 0x80 and up, such as %C3,
      // pass through the char cast.
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Views into the target string, valid only while it lives.
struct Parts {
  std::string_view host;   // only for an absolute URL
  std::string_view path;   // still escaped
  std::string_view query;  // raw, without '?'
  bool valid = false;
};

Parts splitTarget(std::string_view target) {
  Parts p;
  // Anything not starting with '/' must parse as an absolute URI; "*" fails and stays invalid.
  if (!target.starts_with("/")) {
    auto u = boost::urls::parse_absolute_uri(target);
    if (!u) return p;
    p.host = u->encoded_host_and_port();
    p.path = u->encoded_path();
    p.query = u->encoded_query();
    // Validity checks the path's escapes only; the query's are left to Query, so "/a%20b?x=%zz" is
    // valid.
    p.valid = unescape(p.path, false).has_value();
    return p;
  }
  // Only the first '?' splits; later ones stay in the query.
  size_t q = target.find('?');
  p.path = target.substr(0, q);
  if (q != std::string_view::npos) p.query = target.substr(q + 1);
  p.valid = unescape(p.path, false).has_value();
  return p;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Rejects empty names, control characters, space, non-ASCII bytes and the separator characters.
bool validCookieName(std::string_view name) {
  if (name.empty()) return false;
  // token characters of RFC 7230
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

std::optional<std::string_view> cookieValue(std::string_view v) {
  // One pair of surrounding quotes is removed; size > 1 keeps a lone '"' from being stripped.
  if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (unsigned char c : v)
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return std::nullopt;
  return v;
}

}  // namespace

// The first matching header wins.
std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (common::EqualFold(k, name)) return v;
  return {};
}

// An absolute target's host takes precedence over the Host header.
std::string Request::Host() const {
  Parts p = splitTarget(target);
  if (!p.host.empty()) return std::string(p.host);
  return std::string(Header("Host"));
}

std::string Request::Path() const {
  Parts p = splitTarget(target);
  // Malformed escapes fall back to the raw path.
  if (auto decoded = unescape(p.path, false)) return *decoded;
  return std::string(p.path);
}

// Pairs are split on '&'. Pairs containing ';' and pairs with malformed escapes are skipped, so a
// later pair of the same name can win. A key without '=' gives an empty value.
std::string Request::Query(std::string_view name) const {
  std::string_view rest = splitTarget(target).query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    if (*key == name) return *value;
  }
  return {};
}

// Scans every Cookie header in order. Names compare exactly, unlike header names. A matching
// cookie whose value has a control character, quote, semicolon or backslash is skipped and the
// search goes on.
std::string Request::Cookie(std::string_view name) const {
  for (const auto& [k, line] : headers) {
    if (!common::EqualFold(k, "Cookie")) continue;
    std::string_view rest = trim(line);
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view key = trim(part.substr(0, eq));
      if (!validCookieName(key) || key != name) continue;
      auto value = cookieValue(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
      if (value) return std::string(*value);
    }
  }
  return {};
}

bool ValidTarget(std::string_view target) { return splitTarget(target).valid; }

void Response::Set(std::string_view name, std::string value) {
  // Removes every case variant before appending, so exactly one copy remains, at the end.
  std::erase_if(headers, [&](const auto& h) { return common::EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string_view Response::Get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (common::EqualFold(k, name)) return v;
  return {};
}

}  // namespace vexaro::console
