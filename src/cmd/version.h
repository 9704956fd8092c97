// The program's name and version as printed and logged.
#pragma once

#include <string_view>

namespace nuvra::cmd {

inline constexpr std::string_view kProgramName = "nuvra-mcp-server";
inline constexpr std::string_view kVersion = "2.5.27";
// The name the program is installed and started under, used in advice.
inline constexpr std::string_view kCommandName = "riverave";

}  // namespace nuvra::cmd
