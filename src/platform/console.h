// Console and desktop services.
#pragma once

#include <string>

#include "base/error.h"

namespace nuvra::platform {

// True when fd is a terminal that shows colour escape sequences: isatty(fd)
// and TERM set and not "dumb".
bool ConsoleSupportsColor(int fd);

// Opens a folder or URL with the desktop's opener (xdg-open, through the
// process primitive; the child is reaped in the background). When no opener
// is installed: "open <target>: xdg-open not found". Replaceable in tests.
base::Status OpenInDesktop(const std::string& target);
using OpenerFn = base::Status (*)(const std::string& target);
// Test-only: replaces the opener; returns the previous one.
OpenerFn SetOpenerForTesting(OpenerFn fn);

}  // namespace nuvra::platform
