/*
 * Parses the text of an os-release file, /proc/meminfo, /proc/loadavg and /proc/uptime into the
 * values the header declares, without opening any file itself. The public parsers share three
 * helpers: splitLines cuts text into lines, field picks the n-th blank-separated token, and number
 * converts a token's leading number. OsName also undoes shell quoting through unquote. On text
 * that lacks what they need, the parsers give nullopt or an empty string instead of an error.
 */
#include "tools/plugins/sysinfo/sysinfo.h"

#include <charconv>
#include <cmath>
#include <map>
#include <vector>

namespace vexaro::sysinfo {

namespace {

// Lines end at '\n' only. A final line feed adds no empty last line, so "a\nb\n" gives "a" and
// "b". Blank lines in between come out as empty views into text.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A value as a shell reads it: single quotes verbatim, double quotes with
// backslash escaping only $ ` " and backslash, bare with backslash escapes.
std::string unquote(std::string_view v) {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    // quote is 0 outside quotes, otherwise the quote character that opened. Inside single quotes
    // only the closing quote is special.
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else out.push_back(c);
    } else if (c == '\\' && i + 1 < v.size() && (quote == 0 || std::string_view("$`\"\\").contains(v[i + 1]))) {
      // A backslash takes the next character literally: always when bare, and inside double quotes
      // only before $ ` " or backslash. In other cases the backslash is kept, so \n in double
      // quotes stays backslash-n; a trailing lone backslash is kept too.
      out.push_back(v[++i]);
    } else if (c == '"' || (c == '\'' && quote == 0)) {
      // A double quote toggles double quoting, while a single quote opens only outside quotes and
      // is ordinary text inside double quotes. Adjacent pieces join, so 'It''s' gives Its.
      quote = quote == c ? 0 : c;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

template <class T>
std::optional<T> number(std::string_view s) {
  // Only a leading number is needed and text after it is ignored, so "6.06\n" gives 6.06. An empty
  // or non-numeric start, or a value out of T's range, gives nullopt.
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr == s.data()) return std::nullopt;
  return v;
}

// Tokens are split on spaces and tabs only, so a last token may keep its '\n'. Fewer tokens than
// index+1 give an empty view; for example field("8.41 8.08 6.06", 1) is "8.08".
std::string_view field(std::string_view s, size_t index) {
  for (size_t i = 0;; ++i) {
    size_t start = s.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    s.remove_prefix(start);
    size_t end = s.find_first_of(" \t");
    if (i == index) return s.substr(0, end);
    if (end == std::string_view::npos) return {};
    s.remove_prefix(end);
  }
}

}  // namespace

std::string OsName(std::string_view osRelease) {
  // The transparent comparator lets the lookups below use const char* keys, and a repeated key
  // keeps its last value.
  std::map<std::string, std::string, std::less<>> vars;
  for (auto line : splitLines(osRelease)) {
    if (line.starts_with('#')) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    // The key is taken as written, so "KEY =x" stores "KEY ". The trim above cuts trailing blanks
    // and the CR of CR LF, and it stops at '=' at the latest, so eq stays inside the line.
    vars[std::string(line.substr(0, eq))] = unquote(line.substr(eq + 1));
  }
  // An empty PRETTY_NAME falls through to NAME.
  for (const char* key : {"PRETTY_NAME", "NAME"})
    if (auto it = vars.find(key); it != vars.end() && !it->second.empty()) return it->second;
  return {};
}

std::optional<Memory> ParseMeminfo(std::string_view meminfo) {
  std::optional<int64_t> total, available;
  for (auto line : splitLines(meminfo)) {
    auto kib = [&] { return number<int64_t>(field(line, 1)); };
    if (line.starts_with("MemTotal:")) total = kib();
    if (line.starts_with("MemAvailable:")) available = kib();
  }
  if (!total || !available) return std::nullopt;
  // The values are in KiB, so 24683548 kB becomes 25275953152 bytes. Both lines must be present
  // and numeric.
  return Memory{*total * 1024, *available * 1024};
}

std::optional<std::array<double, 3>> ParseLoad(std::string_view loadavg) {
  std::array<double, 3> load{};
  // Each of the first three tokens must parse, and any later tokens are ignored.
  for (size_t i = 0; i < load.size(); ++i) {
    auto v = number<double>(field(loadavg, i));
    if (!v) return std::nullopt;
    load[i] = *v;
  }
  return load;
}

std::optional<int64_t> ParseUptime(std::string_view uptime) {
  auto v = number<double>(field(uptime, 0));
  // NaN, infinities and negative values are refused. The cast truncates, so 0.99 seconds gives 0.
  if (!v || !std::isfinite(*v) || *v < 0) return std::nullopt;
  return static_cast<int64_t>(*v);
}

}  // namespace vexaro::sysinfo
