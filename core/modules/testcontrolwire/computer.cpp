// The "computer." operations and the key chords of both input families.
#include <cmath>

#include "core/common/text.h"
#include "core/modules/testcontrolwire/grammar.h"
#include "core/modules/testcontrolwire/wire.h"

namespace vexaro::testcontrolwire {

using common::Result;

namespace {

// Valid UTF-8 without a NUL byte: what may reach a process or a keyboard.
bool plainText(std::string_view s) {
  // Steps one UTF-8 sequence at a time. A length of zero from Utf8SequenceLength ends the scan as
  // invalid, and the tests show that a cut sequence and an encoded surrogate end it that way.
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\0') return false;
    size_t n = common::Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Names are matched exactly, so "enter" is not a key.
bool namedKey(std::string_view part) {
  return oneOf(part, {"Enter", "Tab", "Escape", "Backspace", "Delete", "Home", "End", "PageUp", "PageDown",
                      "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight"});
}

// Up to four "+"-separated parts (empty parts kept): modifiers, then one key.
template <class IsModifier, class IsKey>
bool chord(std::string_view text, IsModifier isModifier, IsKey isKey) {
  // A fifth part is refused before it is stored. For "Ctrl+Alt+Shift+Win+a" the loop stores four
  // parts, finds count at 4 and returns false.
  std::string_view parts[4];
  size_t count = 0;
  while (true) {
    if (count == 4) return false;
    size_t plus = text.find('+');
    // With no '+' left, substr(0, npos) keeps the rest. "Ctrl+" therefore yields "Ctrl" and an
    // empty key, and "+a" yields an empty modifier.
    parts[count++] = text.substr(0, plus);
    if (plus == std::string_view::npos) break;
    text.remove_prefix(plus + 1);
  }
  // Every part but the last must be a modifier, and a modifier may repeat.
  for (size_t i = 0; i + 1 < count; ++i)
    if (!isModifier(parts[i])) return false;
  return isKey(parts[count - 1]);
}

bool applicationKey(std::string_view part) {
  if (namedKey(part)) return true;
  // The key must be exactly one code point. "é" is one two-byte sequence; "e" followed by a
  // combining mark is two code points and fails.
  if (part.empty() || common::Utf8SequenceLength(part, 0) != part.size()) return false;
  // CR, LF and NUL are refused, while other control characters such as tab pass.
  return part != "\r" && part != "\n" && part != std::string_view("\0", 1);
}

bool desktopKey(std::string_view part) {
  if (namedKey(part) || part == "Space") return true;
  // A single character must be an ASCII letter or digit; a space counts only when spelled "Space".
  if (part.size() == 1) {
    char c = part[0];
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  }
  // Only F1 to F12 as written pass; F0, F13, F01 and a lower-case f fail.
  if (part.size() >= 2 && part.size() <= 3 && part[0] == 'F') {
    std::string_view n = part.substr(1);
    return oneOf(n, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"});
  }
  return false;
}

bool desktopInput(const Command& c) {
  // Infinite values are refused here, and within also fails NaN.
  for (double v : {c.x, c.y, c.scroll_x, c.scroll_y})
    if (!std::isfinite(v)) return false;
  // Each range includes its ends: x up to 1600, y up to 1100, scroll from -4000 to 4000.
  return IsHexID(c.frame) && within(c.x, 0, 1600) && within(c.y, 0, 1100) && within(c.scroll_x, -4000, 4000) &&
         within(c.scroll_y, -4000, 4000);
}

Result<> validateExec(const Command& c) {
  const auto& p = c.computer;
  // p is tested before any member is read. A timeout of 0 is within the bounds.
  if (!p || p->program.empty() || p->program.size() > 1024 || p->directory.size() > 1024 || p->args.size() > 64 ||
      p->timeout_seconds < 0 || p->timeout_seconds > 1800)
    return common::Fail("bounded program, arguments and timeout required");
  bool plain = plainText(p->program) && plainText(p->directory);
  for (const auto& a : p->args) plain = plain && plainText(a);
  // Text is checked before the budget, so a bad byte is reported even when the total is also too
  // large.
  if (!plain || !plainText(c.text)) return common::Fail("invalid process argument");
  // program and directory count twice: that is how the budget is defined,
  // not a slip.
  size_t total = p->program.size() + p->directory.size();
  // For example, program 1000, directory 1000 and eight 1000-byte arguments give 2000 + 2000 +
  // 8000 = 12000, which passes. A ninth argument makes 13000.
  total += p->program.size() + p->directory.size() + c.text.size();
  for (const auto& a : p->args) total += a.size();
  if (total > 12000) return common::Fail("executable arguments too large");
  return {};
}

}  // namespace

bool ValidKey(std::string_view text) {
  return chord(text, [](std::string_view m) { return oneOf(m, {"Ctrl", "Shift", "Alt"}); }, applicationKey);
}

bool ComputerKey(std::string_view text) {
  return chord(text, [](std::string_view m) { return oneOf(m, {"Ctrl", "Shift", "Alt", "Win"}); }, desktopKey);
}

Result<> ValidateComputer(const Command& c) {
  const std::string& op = c.op;
  if (!oneOf(op, {"computer.info", "computer.capture", "computer.exec", "computer.job", "computer.cancel",
                  "computer.move", "computer.click", "computer.scroll", "computer.key", "computer.text"}))
    return common::Fail("unknown computer operation");
  // Only computer.exec may carry the executable payload, and this is checked before any other rule
  // of the operation.
  if (op != "computer.exec" && c.computer) return common::Fail("unexpected executable payload");
  if (op == "computer.exec") return validateExec(c);
  if (op == "computer.job" || op == "computer.cancel") {
    if (!IsHexID(c.job)) return common::Fail("computer task id required");
    return {};
  }
  // Frame and coordinates are checked before text, key or button, so a command missing its frame
  // reports that first.
  if (oneOf(op, {"computer.move", "computer.click", "computer.scroll", "computer.key", "computer.text"})) {
    if (!desktopInput(c)) return common::Fail("recent desktop frame and bounded input required");
    if (op == "computer.text" && !plainText(c.text)) return common::Fail("invalid desktop text");
    if (op == "computer.key" && !ComputerKey(c.key)) return common::Fail("unsupported desktop key");
    if (op == "computer.click" && !oneOf(c.action, {"", "left", "right", "double"}))
      return common::Fail("unknown mouse button");
  }
  return {};
}

}  // namespace vexaro::testcontrolwire
