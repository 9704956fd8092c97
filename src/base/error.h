// Errors as values: a message, an optional kind for identity checks, a cause
// chain and joined errors. Thread contract: immutable once built; copies share
// their causes.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace nuvra::base {

// A sentinel error identity. Define one per distinguishable failure as a
// namespace-scope constant and compare by address through Error::Is:
//   inline constexpr base::ErrorKind kNotExist{"not exist"};
struct ErrorKind {
  const char* name;
};

// Kinds the file layer and contexts set (see FromErrno, Context).
inline constexpr ErrorKind kNotExist{"file does not exist"};
inline constexpr ErrorKind kExist{"file already exists"};
inline constexpr ErrorKind kPermission{"permission denied"};
inline constexpr ErrorKind kNoSpace{"no space left on device"};
inline constexpr ErrorKind kIsDir{"is a directory"};
inline constexpr ErrorKind kNotDir{"not a directory"};
inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};
inline constexpr ErrorKind kInvalidArgument{"invalid argument"};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(const ErrorKind& kind, std::string message)
      : message_(std::move(message)), kind_(&kind) {}

  // The whole text, context first: "load workspace X: open ...: no such file".
  const std::string& message() const { return message_; }
  const std::string& text() const { return message_; }
  const ErrorKind* kind() const { return kind_; }
  // errno of the system call behind the error, or 0.
  int sys_errno() const;
  // The wrapped error, or null.
  const Error* cause() const { return cause_.get(); }
  // The parts of a joined error, in order (empty when not joined).
  const std::vector<Error>& joined() const;

  // True when this error, any error it wraps or any error it joins has `k`
  // (errors.Is).
  bool Is(const ErrorKind& k) const;

  // Builders; they return a new error and leave this one alone.
  Error WithKind(const ErrorKind& k) const;
  Error WithErrno(int e) const;

  // Wrap: message becomes "<context>: <inner text>", inner stays the cause.
  static Error Wrapped(std::string context, const Error& inner);
  // Join: texts separated by line feeds in the given order; absent ones are
  // left out. Returns nullopt when every part is absent.
  static std::optional<Error> Join(const std::vector<std::optional<Error>>& parts);

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::vector<Error>> joined_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Success value for Status-returning functions: `return base::Ok();`
inline Status Ok() { return {}; }

// New error from a fmt format string.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
Error Errorf(const ErrorKind& kind, fmt::format_string<Args...> f, Args&&... args) {
  return Error(kind, fmt::format(f, std::forward<Args>(args)...));
}

// Wrap(err, "load workspace {}", id) gives "load workspace X: <inner>", with
// err kept as the cause so Is() still finds its kind.
template <class... Args>
Error Wrap(const Error& inner, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrapped(fmt::format(f, std::forward<Args>(args)...), inner);
}

// `return base::Fail(err);` / `return base::Failf("bad {}", x);`
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Errorf(f, std::forward<Args>(args)...));
}
template <class... Args>
std::unexpected<Error> Failf(const ErrorKind& kind, fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Errorf(kind, f, std::forward<Args>(args)...));
}

// An error for a failed system call in the form the rest of the system prints
// ("open /x/y: no such file or directory"); sets the kind from errno
// (ENOENT -> kNotExist, EEXIST -> kExist, EACCES/EPERM -> kPermission,
// ENOSPC/EDQUOT -> kNoSpace, EISDIR -> kIsDir, ENOTDIR -> kNotDir).
// An empty path gives "op: message".
Error FromErrno(int err, std::string_view op, std::string_view path = {});
// The text of errno alone, lower case as the C library gives it.
std::string ErrnoText(int err);

}  // namespace nuvra::base

template <>
struct fmt::formatter<nuvra::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nuvra::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
