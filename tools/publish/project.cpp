// The project `vexaro-publish new` writes: ready to build against the SDK.
#include <fmt/format.h>

#include "tools/publish/publish.h"

namespace vexaro::publish {

namespace {

// {id} stands for the plugin id in each file.
constexpr std::string_view kCMakeLists = R"(# The plugin "{id}": builds the program "plugin" that goes into the package
# as "plugin.exe". Needs the Vexaro plugin SDK: installed, or CMAKE_PREFIX_PATH
# naming its install or build folder.
cmake_minimum_required(VERSION 3.23)
project({id} LANGUAGES CXX)

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()

find_package(VexaroPluginSDK 1 REQUIRED)

add_executable(plugin main.cpp)
target_link_libraries(plugin PRIVATE vexaro::plugin_sdk)
)";

// The templates go through fmt::format, so literal braces are doubled: {{ prints { and only {id}
// is replaced.
constexpr std::string_view kMain = R"(// The plugin "{id}". Answers the operation "{id}" with a greeting for the
// "name" in the call's data, e.g. {{"name":"world"}} gives {{"text":"Hello, world!"}}.
#include <string>

#include <vexaro/plugin.h>

namespace sdk = vexaro::sdk;

int main() {{
  sdk::Plugin plugin;
  plugin.On("{id}", [](const sdk::Request& request) {{
    std::string name = request.DataValue()["name"].AsString("world");
    return sdk::Reply::Ok(sdk::Object().Set("text", "Hello, " + name + "!"));
  }});
  return plugin.Serve();
}}
)";

// The generated manifest names plugin.exe and lists the operation named like the id, which the
// generated main.cpp registers.
constexpr std::string_view kManifest = R"({{
  "protocol": 1,
  "id": "{id}",
  "name": "{id}",
  "version": "1.0.0",
  "executable": "plugin.exe",
  "description": "",
  "operations": ["{id}"],
  "permissions": ["system.read"]
}}
)";

}  // namespace

common::Result<std::vector<ProjectFile>> NewProject(std::string_view id) {
  // The id is checked before it is put into any file, so an invalid id yields only the error.
  if (!plugin::ValidID(id)) return common::Fail(fmt::format("invalid plugin id {}", id));
  // fmt::runtime is needed because the template is a runtime string_view, not a compile-time
  // format string. The named argument fills every {id}.
  auto fill = [&](std::string_view text) { return fmt::format(fmt::runtime(text), fmt::arg("id", id)); };
  return std::vector<ProjectFile>{
      {"CMakeLists.txt", fill(kCMakeLists)},
      {"main.cpp", fill(kMain)},
      {"plugin.json", fill(kManifest)},
  };
}

}  // namespace vexaro::publish
