// The process-wide logger. One mutex covers level filtering, formatting,
// grouping and both writes, so concurrent messages never interleave and the
// console and the file always receive the same lines.
#include "logging/logging.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/files.h"
#include "platform/console.h"
#include "platform/paths.h"

namespace nuvra::logging {
namespace {

struct State {
  std::mutex mu;
  int console_fd = 2;          // guarded by mu
  int file_fd = -1;            // guarded by mu
  Level min_level = Level::Info;
  bool colour = false;
  std::string last_tag;        // tag of the last tagged message, "" after an untagged one
  bool wrote_anything = false;
  std::string fixed_time;      // test-only clock text

  // Mirrors of the fields above for the crash guard's signal handler.
  std::atomic<int> raw_console{2};
  std::atomic<int> raw_file{-1};
  std::atomic<bool> raw_colour{false};
  std::atomic<bool> raw_wrote{false};
};

State& S() {
  static State* s = new State;  // never destroyed: threads may log during exit
  return *s;
}

// Writes all of text with one write call where the kernel allows; short
// writes (a full pipe) are continued, failures are ignored.
void WriteAll(int fd, std::string_view text) {
  if (fd < 0) return;
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string TimeText() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  tm local{};
  localtime_r(&secs, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms % 1000);
}

struct Split {
  bool tagged = false;
  std::string_view tag;
  std::string_view rest;
};

// "[tag] rest": the first ']' at byte 2..41, nothing blank inside the
// brackets, one space after them dropped.
Split SplitTag(std::string_view msg) {
  Split s{false, {}, msg};
  if (msg.size() < 3 || msg[0] != '[') return s;
  const std::size_t close = msg.find(']');
  if (close == std::string_view::npos || close < 2 || close > 41) return s;
  std::string_view tag = msg.substr(1, close - 1);
  if (tag.find_first_of(" \t\r\n") != std::string_view::npos) return s;
  std::string_view rest = msg.substr(close + 1);
  if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  return {true, tag, rest};
}

void AddLine(std::string& out, std::string_view line) {
  out += line;
  out.push_back('\n');
}

// Each line, blank ones too, wrapped in bright red. Embedded line feeds are
// part of their line and get no sequence of their own.
std::string Colour(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += "\x1b[91m";
    out += l;
    out += "\x1b[0m\n";
  }
  return out;
}

}  // namespace

std::string_view LevelString(Level l) {
  switch (l) {
    case Level::Debug: return "Debug";
    case Level::Info: return "INFO";
    case Level::Warn: return "Warn";
    case Level::Error: return "Error";
  }
  return "?";
}

Level ParseLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "debug") return Level::Debug;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  return Level::Info;
}

void Log(Level level, std::string_view message) {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (static_cast<int>(level) < static_cast<int>(s.min_level)) return;
  const std::string time = s.fixed_time.empty() ? TimeText() : s.fixed_time;
  const Split split = SplitTag(message);

  std::vector<std::string> lines;
  if (split.tagged && split.tag == s.last_tag) {
    lines.push_back(fmt::format(" - {}", split.rest));
  } else if (split.tagged) {
    if (s.wrote_anything) lines.emplace_back();
    lines.push_back(fmt::format(" {}\xef\xbc\x9a", split.tag));  // full-width colon U+FF1A
    lines.push_back(fmt::format(" - {}", split.rest));
    s.last_tag = std::string(split.tag);
  } else {
    if (s.wrote_anything) lines.emplace_back();
    lines.push_back(fmt::format("\xe3\x80\x90\xe6\x97\xb6\xe9\x97\xb4\xe3\x80\x91{}", time));          // 【时间】
    lines.push_back(fmt::format("\xe3\x80\x90\xe7\xad\x89\xe7\xba\xa7\xe3\x80\x91{}", LevelString(level)));  // 【等级】
    lines.push_back(fmt::format("\xe3\x80\x90\xe5\x86\x85\xe5\xae\xb9\xe3\x80\x91{}", message));       // 【内容】
    s.last_tag.clear();
  }
  s.wrote_anything = true;
  s.raw_wrote.store(true, std::memory_order_relaxed);

  std::string plain;
  for (const auto& l : lines) AddLine(plain, l);
  if (s.colour && level == Level::Error) {
    WriteAll(s.console_fd, Colour(lines));
  } else {
    WriteAll(s.console_fd, plain);
  }
  WriteAll(s.file_fd, plain);
}

base::Status Setup(const std::string& path, Level level) {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.min_level = level;
  s.colour = platform::ConsoleSupportsColor(s.console_fd);
  s.raw_colour.store(s.colour);
  if (path.empty()) {
    if (s.file_fd >= 0) close(s.file_fd);
    s.file_fd = -1;
    s.raw_file.store(-1);
    return base::Ok();
  }
  if (s.file_fd >= 0) return base::Ok();
  // The log holds paths and failed-call texts: readable by the user alone.
  if (auto made = base::files::MkdirAll(platform::Dir(path), 0700); !made) {
    return base::Fail(base::Wrap(made.error(), "create log dir"));
  }
  int fd = -1;
  if (int injected = base::files::CheckFault(base::files::Op::Create, path)) {
    errno = injected;
  } else {
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  if (fd < 0) return base::Fail(base::Wrap(base::FromErrno(errno, "open", path), "open log file"));
  s.file_fd = fd;
  s.raw_file.store(fd);
  return base::Ok();
}

void Close() {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (s.file_fd >= 0) close(s.file_fd);
  s.file_fd = -1;
  s.raw_file.store(-1);
}

std::size_t WriterAdapter::Write(std::string_view bytes) {
  std::string_view text = bytes;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty()) Log(Level::Error, text);
  return bytes.size();
}

RawSinks RawSinksForCrash() {
  State& s = S();
  return RawSinks{s.raw_console.load(), s.raw_file.load(), s.raw_colour.load(), s.raw_wrote.load()};
}

int TEST_SetConsole(int fd, bool colour) {
  State& s = S();
  std::lock_guard lock(s.mu);
  int previous = s.console_fd;
  s.console_fd = fd;
  s.colour = colour;
  s.last_tag.clear();
  s.wrote_anything = false;
  s.raw_console.store(fd);
  s.raw_colour.store(colour);
  s.raw_wrote.store(false);
  return previous;
}

void TEST_ResetGrouping() {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.last_tag.clear();
  s.wrote_anything = false;
  s.raw_wrote.store(false);
}

void TEST_SetTimeText(std::string fixed) {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.fixed_time = std::move(fixed);
}

}  // namespace nuvra::logging
