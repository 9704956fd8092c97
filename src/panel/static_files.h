// The page's files (src/panel/static), compiled into the program.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace nuvra::panel {

// A file's bytes by its name ("panel.html"), none when there is no such file.
std::optional<std::string_view> EmbeddedFile(std::string_view name);
// The names, sorted.
std::vector<std::string_view> EmbeddedNames();

}  // namespace nuvra::panel
