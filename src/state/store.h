// The run state in state.json: whether the server is switched on and whether
// the tunnel starts with it. The store keeps nothing in memory; every Load
// reads the file.
//
// Thread contract: a Store is thread-safe (`mu` serialises Load and Save in
// the process). Between processes (an offline `toggle` beside a server) each
// Save replaces the file whole through a flushed temporary file, so a reader
// sees the old state or the new, never a torn one.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/describe.hpp>

#include "base/error.h"

namespace nuvra::state {

struct State {
  bool Enabled = false;     // the server is switched on
  bool FrpEnabled = false;  // start the tunnel once the server runs

  bool operator==(const State&) const = default;

  static std::string_view json_name(std::string_view member);
  static bool json_omitempty(std::string_view member);
};
BOOST_DESCRIBE_STRUCT(State, (), (Enabled, FrpEnabled))

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& path() const { return path_; }

  // (state, found): found is false, and the state all false, when the file is
  // missing, cannot be read or is not valid JSON for a state.
  std::pair<State, bool> Load() const;
  // Writes the state; the system's error on failure, the old file intact.
  base::Status Save(const State& st);

 private:
  mutable std::mutex mu;
  const std::string path_;
};

}  // namespace nuvra::state
