// The command line: a flag parser with Go's syntax and messages, and the
// flag set of one role ("vexaro-<role>").
//
// Syntax: one or two leading dashes; "-name=value"; a text flag also takes
// the next argument as its value; a switch is on when named alone or takes
// "=true"/"=false" (and Go's other spellings: 1, t, T, TRUE, True, 0, f, ...).
// Parsing stops at the first argument that is not a flag, or after "--".
// "-h" and "-help" (when not defined) ask for the usage text.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"

namespace vexaro::application {

// "flag: help requested"; recognised with Is(ErrHelp()).
const common::Error& ErrHelp();

class FlagSet {
 public:
  // Usage text and parse failures are appended to output (a text, not a
  // stream: the program then never sets up the stream library).
  FlagSet(std::string name, std::string& output) : name_(std::move(name)), output_(output) {}

  // Define a flag; the target takes the default at once. Define each name once.
  void String(std::string name, std::string* target, std::string def, std::string usage);
  void Bool(std::string name, bool* target, bool def, std::string usage);

  // Parses the arguments after the program name. On failure the message
  // (except for ErrHelp) and the usage text have been written to output, and
  // the error is returned.
  common::Result<> Parse(std::span<const std::string> args);

  // "Usage of <name>:" and every flag in definition order.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def;  // as text: "true"/"false" for switches
    bool isBool = false;
    std::string* text = nullptr;
    bool* sw = nullptr;
  };
  const Flag* find(std::string_view name) const;
  common::Error failf(std::string message) const;

  std::string name_;
  std::string& output_;
  std::vector<Flag> flags_;
};

// The command line of the program.
struct Flags {
  std::string state;
  bool headless = false;
  bool background = false;
  bool install = false;
  bool uninstall = false;
  bool version = false;
  bool nativeSmoke = false;
  std::string portal;
  std::string cloud;
  std::string catalog;
};

// Parses args with the flag set "vexaro-<role>"; failures as FlagSet::Parse.
common::Result<Flags> ParseFlags(std::string_view role, std::span<const std::string> args, std::string& output);

// Go's %q form of a text (strconv.Quote), as the parser's messages use it.
std::string goQuote(std::string_view s);

}  // namespace vexaro::application
