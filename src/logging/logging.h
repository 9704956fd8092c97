// The process-wide logger: every message goes to standard error and, once
// Setup has opened it, to the log file. Consecutive messages with the same
// bracketed tag ("[app] ...") are grouped under one heading; untagged ones are
// written as a labelled block with time and level. Thread-safe: one mutex
// covers formatting, grouping and both writes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace nuvra::logging {

enum class Level : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// "Debug", "INFO", "Warn", "Error"; "?" for anything else.
std::string_view LevelString(Level l);
// Lower-cased, untrimmed: "debug", "warn"/"warning", "error"; else info.
Level ParseLevel(std::string_view text);

// Writes one already formatted message at level l.
void Log(Level l, std::string_view message);

// The message formats use fmt syntax; base::Quote gives the %q form.
template <class... A>
void Debug(fmt::format_string<A...> f, A&&... a) { Log(Level::Debug, fmt::format(f, std::forward<A>(a)...)); }
template <class... A>
void Info(fmt::format_string<A...> f, A&&... a) { Log(Level::Info, fmt::format(f, std::forward<A>(a)...)); }
template <class... A>
void Warn(fmt::format_string<A...> f, A&&... a) { Log(Level::Warn, fmt::format(f, std::forward<A>(a)...)); }
template <class... A>
void Error(fmt::format_string<A...> f, A&&... a) { Log(Level::Error, fmt::format(f, std::forward<A>(a)...)); }

// Sets the minimum level and the colour flag (from ConsoleSupportsColor on
// the console sink), then: an empty path closes the log file; a path while a
// file is open keeps that file (no reopen, even for another path); otherwise
// creates the folder with its missing ancestors (0700) and opens the file
// for appending, creating it 0600: the log holds paths and failed-call texts.
// Errors: "create log dir: <cause>" / "open log file: <cause>"; the new level
// and colour flag stay in force and there is no file.
base::Status Setup(const std::string& path, Level level);
// Closes the log file; later messages reach the console only.
void Close();

// The sink of the HTTP servers' error logs: strips trailing line feeds and
// logs what remains at error level. Always reports the whole length.
class WriterAdapter {
 public:
  std::size_t Write(std::string_view bytes);
};

// For the crash guard's signal handler, which may take no lock: the sinks as
// they stand, read from atomics (async-signal-safe). A message written
// through them bypasses the grouping state, so the caller writes its own
// heading; `wrote_anything` tells whether a blank line must come first.
struct RawSinks {
  int console_fd = 2;
  int file_fd = -1;
  bool colour = false;
  bool wrote_anything = false;
};
RawSinks RawSinksForCrash();

// Test-only: redirects the console sink to fd and sets the colour flag;
// resets the grouping state. Returns the previous console fd.
int TEST_SetConsole(int fd, bool colour);
void TEST_ResetGrouping();
// Test-only: replaces the clock text ("YYYY-MM-DD hh:mm:ss.mmm").
void TEST_SetTimeText(std::string fixed);  // empty restores the real clock

}  // namespace nuvra::logging
