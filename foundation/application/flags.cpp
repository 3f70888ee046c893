/*
 * Parses the command line in Go's flag syntax. FlagSet keeps its flags in a vector in definition
 * order. Each flag points at a string or bool owned by the caller; that target takes its default
 * when the flag is defined and its parsed value during Parse. Parse walks the arguments left to
 * right and stops at the first non-flag or at "--". Every failure goes through failf, which
 * appends the message and Usage() to the caller's output text. goQuote puts values in Go's %q form
 * for messages and usage defaults.
 */
#include "foundation/application/flags.h"

#include <fmt/format.h>

#include <optional>

#include "core/common/text.h"

namespace vexaro::application {

using common::Error;
using common::Result;

namespace {

// strconv.ParseBool's spellings.
std::optional<bool> parseBool(std::string_view v) {
  // Only these exact spellings count; anything else, such as "yes" or the empty string, yields
  // nullopt, and Parse reports an invalid boolean value.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// Close to Go's unicode.IsPrint for the characters outside ASCII: control,
// format, separator and private-use characters are escaped.
bool printable(char32_t r) {
  // In ASCII only space through tilde are printable; bytes below 0x20 and DEL fall through to the
  // escapes in goQuote.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return !((r <= 0xA0) || r == 0xAD || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
           (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xE000 && r <= 0xF8FF) ||
           (r >= 0xFFF0 && r <= 0xFFFF) || r >= 0xF0000);
}

}  // namespace

// A function-local static gives one shared sentinel, so Is(ErrHelp()) recognises the returned
// error wherever it is compared.
const Error& ErrHelp() {
  static const Error e = Error::Sentinel("flag: help requested");
  return e;
}

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    // DecodeRune reports the sequence's byte count and whether it was valid UTF-8; i advances by
    // that count in both cases.
    auto [c, size, valid] = common::DecodeRune(s, i);
    i += size;
    // Only the first byte of an invalid sequence is shown, as \xNN; a lone 0xff becomes \xff.
    if (!valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (printable(c)) {
      // Printable characters keep their original bytes, so é stays two UTF-8 bytes rather than an
      // escape.
      out.append(s.substr(start, i - start));
    } else if (c == '\a') {
      out += "\\a";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\v') {
      out += "\\v";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    }
  }
  out += '"';
  return out;
}

// The default is written to the target at once and kept as text for Usage. Parse later writes
// through the pointer, so the target must outlive the set.
void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  flags_.push_back(Flag{std::move(name), std::move(usage), std::move(def), false, target, nullptr});
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  // A switch keeps its default as "true" or "false" so that Usage can tell whether to print it.
  flags_.push_back(Flag{std::move(name), std::move(usage), def ? "true" : "false", true, nullptr, target});
}

// A linear search; if a name were defined twice, the first definition would win.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

Error FlagSet::failf(std::string message) const {
  // The message is followed by a line feed and the full usage text in output, and the same message
  // becomes the returned error.
  output_ += message + "\n" + Usage();
  return Error(std::move(message));
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& f : flags_) {
    std::string line = "  -" + f.name;
    if (!f.isBool) line += " string";
    // One-letter switches keep their help on the same line, as Go does.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f.usage;
    // Each line feed in the help is replaced by the six-character break and indent, and the search
    // resumes past it. This keeps every help line indented.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) usage.replace(p, 1, "\n    \t");
    line += usage;
    // A default is printed only when it differs from the zero value: a false switch and an empty
    // text print nothing. Text defaults are quoted with goQuote.
    if (f.isBool ? f.def != "false" : !f.def.empty())
      line += f.isBool ? fmt::format(" (default {})", f.def) : fmt::format(" (default {})", goQuote(f.def));
    out += line + "\n";
  }
  return out;
}

Result<> FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  while (i < args.size()) {
    std::string_view s = args[i];
    // An argument shorter than two characters, such as a lone "-", or one not starting with a dash
    // ends the flags; the rest is left unparsed.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = s.substr(dashes);
    // After one or two dashes are stripped, the name must not be empty or start with another dash
    // or '=', so "---state" and "-=x" are syntax errors.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return common::Fail(failf(fmt::format("bad flag syntax: {}", s)));
    ++i;
    bool hasValue = false;
    std::string_view value;
    // The search starts at position 1 and splits at the first '=' only, so "-state=a=b" gives the
    // value "a=b".
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name = name.substr(0, eq);
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      // help and h are special only while no flag of that name is defined. They write the usage
      // without a message and return the sentinel, even when given a value as in "-help=false".
      if (name == "help" || name == "h") {
        output_ += Usage();
        return common::Fail(ErrHelp());
      }
      return common::Fail(failf(fmt::format("flag provided but not defined: -{}", name)));
    }
    if (flag->isBool) {
      // A switch never takes the next argument. Named alone it means true; with "=" its value must
      // parse.
      auto b = hasValue ? parseBool(value) : std::optional<bool>(true);
      if (!b) return common::Fail(failf(fmt::format("invalid boolean value {} for -{}: parse error", goQuote(value), name)));
      *flag->sw = *b;
      continue;
    }
    // A text flag without '=' takes the next argument as it is, even one starting with a dash.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    // Reached only when a text flag without '=' was the last argument.
    if (!hasValue) return common::Fail(failf(fmt::format("flag needs an argument: -{}", name)));
    *flag->text = std::string(value);
  }
  return {};
}

Result<Flags> ParseFlags(std::string_view role, std::span<const std::string> args, std::string& output) {
  // The set writes straight into f's fields, so the defaults are in place before Parse, and a
  // repeated flag leaves the last value.
  Flags f;
  FlagSet set(fmt::format("vexaro-{}", role), output);
  set.String("state", &f.state, "", "isolated state directory");
  set.Bool("headless", &f.headless, false, "serve the local management UI without a window");
  set.Bool("background", &f.background, false, "start the base window hidden");
  set.Bool("install", &f.install, false, "install for the current Windows user");
  set.Bool("uninstall", &f.uninstall, false, "remove startup and shortcut; keep local data");
  set.Bool("version", &f.version, false, "print version");
  set.Bool("native-smoke", &f.nativeSmoke, false, "isolated native WebView2 startup check; requires --state");
  // The three URL defaults come from VEXARO_PORTAL_URL, VEXARO_CLOUD_URL and VEXARO_CATALOG_URL
  // and appear quoted in the usage.
  set.String("portal", &f.portal, VEXARO_PORTAL_URL, "HTTPS operator API");
  set.String("cloud", &f.cloud, VEXARO_CLOUD_URL, "HTTPS agent queue");
  set.String("catalog", &f.catalog, VEXARO_CATALOG_URL, "signed plugin catalog URL");
  // On failure the partly filled f is dropped; only the error and the output text reach the
  // caller.
  if (auto r = set.Parse(args); !r) return common::Fail(r.error());
  return f;
}

}  // namespace vexaro::application
