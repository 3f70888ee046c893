/*
 * Implements the native start-up check. smokeScript, run in the page, polls for a non-empty
 * heading and posts it with the page's token to /api/local/smoke. smokeCheck takes a heading,
 * writes the JSON built by smokeResult into native-smoke.json, and schedules quit on a detached
 * thread.
 */
#include "foundation/application/smoke.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/common/json.h"
#include "core/modules/buildinfo/buildinfo.h"
#include "core/modules/configfile/configfile.h"

namespace vexaro::application {

std::string smokeResult(std::string_view role, std::string_view heading) {
  common::JsonWriter w;
  w.BeginObject()
      .Key("heading").String(heading)
      .Key("native_webview").Bool(true)
      .Key("role").String(role)
      .Key("version").String(buildinfo::Version())
      .EndObject();
  return w.Take();
}

common::Result<> smokeCheck(const std::string& stateDir, std::string_view role, std::string_view heading,
                            std::function<void()> quit) {
  // The limit counts bytes, not characters: 43 three-byte characters make 129 bytes and are
  // refused.
  if (heading.empty() || heading.size() > 128) return common::Fail("native UI not ready");
  std::string path = (std::filesystem::path(stateDir) / "native-smoke.json").string();
  if (auto r = configfile::Write(path, smokeResult(role, heading), 0600); !r) return r;
  // The route answers first; the program ends a moment later.
  std::thread([quit = std::move(quit)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (quit) quit();
  }).detach();
  return {};
}

const std::string& smokeScript() {
  // The token is read from the vexaro-token meta tag and sent as X-Vexaro-Token, empty if the tag
  // is absent; fetch errors are swallowed.
  static const std::string script = R"JS((function () {
  var attempts = 0;
  var timer = setInterval(function () {
    var el = document.getElementById("heading");
    var text = el ? el.textContent : "";
    if (text) {
      clearInterval(timer);
      var meta = document.querySelector('meta[name="vexaro-token"]');
      fetch("/api/local/smoke", {
        method: "POST",
        headers: {"Content-Type": "application/json", "X-Vexaro-Token": meta ? meta.content : ""},
        body: JSON.stringify({heading: text})
      }).catch(function () {});
      return;
    }
    attempts += 1;
    if (attempts > 100) clearInterval(timer);
  }, 100);
})();)JS";
  return script;
}

}  // namespace vexaro::application
