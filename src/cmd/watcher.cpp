/*
 * Implements ConfigWatcher with inotify and an eventfd. Start opens both descriptors as
 * non-blocking, watches the configuration file's folder and starts a thread that runs Loop under a
 * crash guard. Loop waits on both descriptors and parses the event records. It keeps events for
 * the configuration file, limits them to one per min_interval, waits delay unless stopped, and
 * then calls reload. Stop signals the eventfd and joins the thread, and the destructor closes both
 * descriptors only after that, so the thread never uses a closed descriptor.
 */
#include "cmd/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/error.h"
#include "crash/crash.h"
#include "logging/logging.h"
#include "platform/paths.h"

namespace nuvra::cmd {

base::Result<std::unique_ptr<ConfigWatcher>> ConfigWatcher::Start(std::string path,
                                                                  std::function<void()> reload,
                                                                  Options options) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "inotify"));
  int stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop < 0) {
    // errno is saved because close may overwrite it before the error is built.
    int e = errno;
    ::close(fd);
    return base::Fail(base::FromErrno(e, "eventfd"));
  }
  // The path is cleaned once here so Loop compares cleaned paths with cleaned paths.
  std::string clean = platform::Clean(path);
  // A folder that cannot be watched is not fatal: the service runs on, it
  // just never reloads by itself.
  (void)::inotify_add_watch(fd, platform::Dir(clean).c_str(),
                            IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<ConfigWatcher> w(
      new ConfigWatcher(std::move(clean), std::move(reload), options, fd, stop));
  // The raw pointer stays valid because the destructor joins the thread before any member is
  // destroyed.
  w->thread_ =
      std::thread([raw = w.get()] { crash::Guard("config-watcher", [raw] { raw->Loop(); }); });
  return w;
}

ConfigWatcher::ConfigWatcher(std::string path, std::function<void()> reload, Options options,
                             int inotify_fd, int stop_fd)
    : path_(std::move(path)),
      reload_(std::move(reload)),
      options_(options),
      inotify_fd_(inotify_fd),
      stop_fd_(stop_fd) {}

ConfigWatcher::~ConfigWatcher() {
  Stop();
  ::close(inotify_fd_);
  ::close(stop_fd_);
}

void ConfigWatcher::Stop() {
  // A thread that was already joined is not joinable, so calling Stop again, or the destructor
  // after Stop, does nothing.
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  thread_.join();
}

void ConfigWatcher::Loop() {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> last;
  const std::string dir = platform::Dir(path_);
  alignas(struct inotify_event) char buf[8192];
  while (true) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logging::Warn("[config] watch error: {}", base::FromErrno(errno, "poll"));
      return;
    }
    // Stop is checked before any read, so it wins even when events are waiting.
    if (fds[1].revents != 0) return;
    ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
    if (n < 0) {
      // EAGAIN means poll woke but the non-blocking descriptor had nothing to read.
      if (errno == EAGAIN || errno == EINTR) continue;
      logging::Warn("[config] watch error: {}", base::FromErrno(errno, "read inotify"));
      return;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      // Each record is a fixed header followed by len bytes of padded name, so the offset moves
      // past both.
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        logging::Warn("[config] watch error: {}", "queue or buffer overflow");
        continue;
      }
      // Events with no name concern the watched folder itself, not an entry in it.
      if (ev->len == 0 || !(ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE))) continue;
      // Temporary files written in the same folder also raise events; only the entry whose joined,
      // cleaned path equals path_ counts.
      const bool ours = platform::Clean(platform::Join(dir, ev->name)) == path_;
      auto now = Clock::now();
      // now is when the event is handled. With min_interval at 300 ms, events handled at 0, 100
      // and 350 ms are taken, skipped and taken. Because last is set before the delay, the 200 ms
      // wait counts toward the interval.
      const bool take = ours && !(last && now - *last < options_.min_interval);
      if (options_.on_event) options_.on_event(ev->name, take);
      if (!take) continue;
      last = now;
      // Stop cuts the wait short: no reload after Stop has been asked for.
      pollfd stop = {stop_fd_, POLLIN, 0};
      // The delay is a timed poll on the stop descriptor: a Stop during the wait returns at once,
      // and a timeout goes on to the reload.
      if (::poll(&stop, 1, static_cast<int>(options_.delay.count())) > 0) return;
      reload_();
    }
  }
}

}  // namespace nuvra::cmd
