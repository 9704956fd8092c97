// The configuration watcher: reloads the configuration when its file is
// saved. Saves replace the file by a rename, which the kernel reports as a
// move into the folder rather than a write, so the folder is watched, not
// the file: a creation, a finished write or a move into the folder under the
// file's name each count. A burst of events is taken once per quiet period,
// and the reload waits a moment so a writer that saves in several steps has
// finished. Thread contract: Start and Stop from one owner; the callback
// runs on the watcher's own thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace nuvra::cmd {

class ConfigWatcher {
 public:
  struct Options {
    // An event is taken only this long after the last one taken.
    std::chrono::milliseconds min_interval{300};
    // Wait between taking an event and reloading.
    std::chrono::milliseconds delay{200};
    // Test seam: called on the watcher's thread for every creation, finished
    // write or move into the folder, with the entry's name and whether the
    // event was taken, before the wait of a taken one.
    std::function<void(const std::string& name, bool taken)> on_event;
  };

  // Watches the folder of `path` and calls `reload` for accepted events.
  // Errors when the kernel refuses a watcher ("inotify: ..."); a folder that
  // cannot be watched is no error (nothing will ever be reported).
  static base::Result<std::unique_ptr<ConfigWatcher>> Start(std::string path,
                                                            std::function<void()> reload,
                                                            Options options);
  static base::Result<std::unique_ptr<ConfigWatcher>> Start(std::string path,
                                                            std::function<void()> reload) {
    return Start(std::move(path), std::move(reload), Options{});
  }

  // Stops the thread; a reload under way finishes first.
  ~ConfigWatcher();
  void Stop();
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

 private:
  ConfigWatcher(std::string path, std::function<void()> reload, Options options, int inotify_fd,
                int stop_fd);
  void Loop();

  const std::string path_;  // cleaned
  const std::function<void()> reload_;
  const Options options_;
  int inotify_fd_;
  int stop_fd_;  // eventfd written by Stop
  std::thread thread_;
};

}  // namespace nuvra::cmd
