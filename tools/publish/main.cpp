// vexaro-publish: the publisher's tool for plugin packages and the catalog.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/common/context.h"
#include "core/common/files.h"
#include "core/modules/configfile/configfile.h"
#include "tools/publish/publish.h"
#include "tools/publish/signals.h"

namespace {

using vexaro::common::Result;

// usage() prints this text on standard error and exits with 2. Each command does this on a wrong
// argument count, on a missing required flag, or when parse refuses the arguments.
constexpr const char* kUsage = R"(usage:
  vexaro-publish keygen PRIVATE-FILE PUBLIC-FILE
  vexaro-publish pack --manifest plugin.json --exe FILE [--mz-shell] -o package.zip
  vexaro-publish sign --key KEY-FILE --package package.zip --id ID
                      [--name NAME] [--description TEXT] [--version VERSION] [--file FILE-NAME]
  vexaro-publish catalog -o catalog.json [--version VERSION] PACKAGE-JSON...
  vexaro-publish new ID
  vexaro-publish try PACKAGE.zip --op OP [--data JSON]

pack refuses, with the base's message, a manifest or an executable that the
base would refuse. sign prints the catalog entry; name, description and
version default to the package manifest's, the file name to that of the
package. new writes the plugin project ID/ (CMakeLists.txt, main.cpp,
plugin.json) that builds against the plugin SDK.

try runs the package's plugin once as the base would run it for a
"plugin.call" with the operation OP and the data JSON: same folder layout,
confinement, environment, line protocol and 20-second time-out. It prints the
reply line on standard output and what the plugin wrote on standard error on
standard error. Exit status: 0 the reply is ok, 3 it is not (the plugin's own
error, or the base's: plugin_disabled when the manifest does not list OP,
plugin_start, plugin_crashed, plugin_timeout), 1 nothing ran (the package or
the data is refused), 2 usage.
)";

// values maps each flag name, without its dashes, to its value. rest keeps the positional
// arguments in order.
struct Args {
  std::map<std::string, std::string> values;
  std::vector<std::string> flags;  // flags without a value that were given
  std::vector<std::string> rest;
  bool has(const std::string& k) const { return values.contains(k); }
  // Gives an empty string for an absent flag, so a caller that must tell absence from an empty
  // value checks has first.
  std::string get(const std::string& k) const { return has(k) ? values.at(k) : std::string(); }
};

// Parses "--name value", "--name=value" and the valueless switches given;
// nullopt on an unknown or incomplete flag.
std::optional<Args> parse(const std::vector<std::string>& argv, const std::vector<std::string>& withValue,
                          const std::vector<std::string>& switches) {
  Args a;
  auto known = [](const std::vector<std::string>& list, const std::string& k) {
    return std::find(list.begin(), list.end(), k) != list.end();
  };
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // A lone "-" or any text not starting with '-' is positional.
    if (arg.size() < 2 || arg[0] != '-') {
      a.rest.push_back(arg);
      continue;
    }
    // One or two leading dashes are stripped alike, so "-o" and "--o" name the same flag.
    std::string name = arg.substr(arg.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    // The value after '=' may be empty: "--data=" sets data to "".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // A switch written with "=value" is not taken as a switch, so the parse fails unless the name
    // also takes a value.
    if (known(switches, name) && !value) {
      a.flags.push_back(name);
    } else if (known(withValue, name)) {
      if (!value) {
        // A value flag at the very end with nothing after it fails the whole parse.
        if (i + 1 >= argv.size()) return std::nullopt;
        value = argv[++i];
      }
      // Repeating a flag keeps its last value.
      a.values[name] = *value;
    } else {
      return std::nullopt;
    }
  }
  return a;
}

Result<std::string> readFile(const std::string& path) { return vexaro::common::ReadFile(path, SIZE_MAX); }

// Exit status 1 means the command was understood but failed.
int fail(const vexaro::common::Error& e) {
  std::cerr << "vexaro-publish: " << e.message() << "\n";
  return 1;
}

int usage() {
  std::cerr << kUsage;
  return 2;
}

int keygen(const Args& a) {
  if (a.rest.size() != 2) return usage();
  auto k = vexaro::publish::GenerateKey();
  if (!k) return fail(k.error());
  // The private key is written first with owner-only mode. If the public write then fails, the
  // private file stays behind.
  if (auto r = vexaro::configfile::Write(a.rest[0], vexaro::publish::PrivateKeyText(*k), 0600); !r)
    return fail(r.error());
  if (auto r = vexaro::configfile::Write(a.rest[1], vexaro::publish::PublicKeyText(*k), 0644); !r)
    return fail(r.error());
  return 0;
}

int pack(const Args& a) {
  if (!a.has("manifest") || !a.has("exe") || !a.has("o") || !a.rest.empty()) return usage();
  auto manifest = readFile(a.get("manifest"));
  if (!manifest) return fail(manifest.error());
  auto exe = readFile(a.get("exe"));
  if (!exe) return fail(exe.error());
  bool shell = std::find(a.flags.begin(), a.flags.end(), "mz-shell") != a.flags.end();
  // With --mz-shell the executable is first passed through MZShell, so a script can be packed.
  auto zip = vexaro::publish::PackChecked(*manifest, shell ? vexaro::publish::MZShell(*exe) : *exe);
  if (!zip) return fail(zip.error());
  if (auto r = vexaro::configfile::Write(a.get("o"), *zip, 0644); !r) return fail(r.error());
  return 0;
}

int sign(const Args& a) {
  if (!a.has("key") || !a.has("package") || !a.has("id") || !a.rest.empty()) return usage();
  auto keyText = readFile(a.get("key"));
  if (!keyText) return fail(keyText.error());
  auto key = vexaro::publish::ParsePrivateKey(*keyText);
  if (!key) return fail(key.error());
  auto package = readFile(a.get("package"));
  if (!package) return fail(package.error());

  vexaro::publish::SignOptions o{a.get("id"), a.get("name"), a.get("description"), a.get("version"),
                                 a.get("file")};
  // The manifest is read only for fields not given. With --name, --description and --version all
  // set, the package's manifest is never opened.
  if (!a.has("name") || !a.has("description") || !a.has("version")) {
    auto m = vexaro::publish::ReadManifest(*package);
    if (!m) return fail(m.error());
    if (!a.has("name")) o.name = m->Name;
    if (!a.has("description")) o.description = m->Description;
    if (!a.has("version")) o.version = m->Version;
  }
  // The default is the last path component, for example "out/hello.zip" gives "hello.zip".
  if (!a.has("file")) o.fileName = std::filesystem::path(a.get("package")).filename().string();
  auto p = vexaro::publish::Sign(*key, *package, o);
  if (!p) return fail(p.error());
  vexaro::common::JsonWriter w;
  vexaro::plugin::WritePackage(w, *p);
  // The entry is only printed, as one JSON value; nothing is written to disk.
  std::cout << w.str() << "\n";
  return 0;
}

int catalog(const Args& a) {
  // Each positional argument is a package JSON file, such as sign prints, and at least one is
  // required.
  if (!a.has("o") || a.rest.empty()) return usage();
  std::vector<vexaro::plugin::Package> packages;
  for (const auto& path : a.rest) {
    auto raw = readFile(path);
    if (!raw) return fail(raw.error());
    vexaro::plugin::Package p;
    // A decode error is prefixed with the path, so it shows which input was refused.
    if (auto r = vexaro::plugin::DecodePackage(*raw, p); !r)
      return fail(vexaro::common::Error::Wrap(path, r.error()));
    packages.push_back(std::move(p));
  }
  // The catalog version defaults to "1", and the packages keep the order of the arguments.
  std::string version = a.has("version") ? a.get("version") : "1";
  if (auto r = vexaro::configfile::Write(a.get("o"), vexaro::publish::Catalog(version, packages), 0644); !r)
    return fail(r.error());
  return 0;
}

int newProject(const Args& a) {
  if (a.rest.size() != 1) return usage();
  const std::string& id = a.rest[0];
  // The id is validated before anything is created, so an invalid id leaves no folder behind.
  auto files = vexaro::publish::NewProject(id);
  if (!files) return fail(files.error());
  std::error_code ec;
  // symlink_status counts even a dangling symlink as existing. An existing path is never reused.
  if (std::filesystem::exists(std::filesystem::symlink_status(id, ec)))
    return fail(vexaro::common::Error(id + " already exists"));
  std::filesystem::create_directory(id, ec);
  if (ec) return fail(vexaro::common::Error::Wrap("mkdir " + id, vexaro::common::Error::System(ec)));
  // A failed write stops here and leaves the folder with the files written so far.
  for (const auto& f : *files)
    if (auto r = vexaro::configfile::Write(id + "/" + f.name, f.content, 0644); !r) return fail(r.error());
  return 0;
}

int trial(const Args& a) {
  if (a.rest.size() != 1 || !a.has("op")) return usage();
  auto package = readFile(a.rest[0]);
  if (!package) return fail(package.error());
  // Try gets a cancellable context. The watcher from CancelOnSignals is held in a local until the
  // function returns.
  vexaro::common::Context ctx = vexaro::common::Context::Background().WithCancel();
  auto watcher = vexaro::publish::CancelOnSignals(ctx);
  auto result = vexaro::publish::Try(*package, a.get("op"), a.get("data"), ctx);
  if (!result) return fail(result.error());
  // The plugin's standard error is printed before the reply line, and both are printed only when
  // something ran.
  std::cerr << result->stderrText;
  std::cout << vexaro::testcontrolwire::Encode(result->reply) << std::endl;
  // Exit 3, a reply that is not ok, is kept apart from exit 1, where nothing ran.
  return result->reply.ok ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  // The arguments after the command word are parsed with that command's flag lists. keygen and new
  // accept no flags, so any dash argument there leads to usage.
  std::vector<std::string> rest(argv + 2, argv + argc);
  std::optional<Args> a;
  if (command == "keygen") {
    a = parse(rest, {}, {});
    return a ? keygen(*a) : usage();
  }
  if (command == "pack") {
    a = parse(rest, {"manifest", "exe", "o"}, {"mz-shell"});
    return a ? pack(*a) : usage();
  }
  if (command == "sign") {
    a = parse(rest, {"key", "package", "id", "name", "description", "version", "file"}, {});
    return a ? sign(*a) : usage();
  }
  if (command == "catalog") {
    a = parse(rest, {"o", "version"}, {});
    return a ? catalog(*a) : usage();
  }
  if (command == "new") {
    a = parse(rest, {}, {});
    return a ? newProject(*a) : usage();
  }
  if (command == "try") {
    a = parse(rest, {"op", "data"}, {});
    return a ? trial(*a) : usage();
  }
  return usage();
}
