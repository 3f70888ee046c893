// The page files, stored inside the program at build time.
#pragma once

#include <optional>
#include <string_view>

namespace vexaro::console {

// The stored file at name ("web/index.html", "web/app.js", "web/style.css");
// none for any other name.
std::optional<std::string_view> webFile(std::string_view name);

}  // namespace vexaro::console
