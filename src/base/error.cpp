/*
 * Builds and inspects Error values: copies through WithKind and WithErrno, wrapping via a shared
 * cause, joining into one message, and turning errno into a message and kind. Cause and joined
 * parts are held by shared_ptr, so copies share them, and Is and sys_errno walk the same tree.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace nuvra::base {

namespace {
const std::vector<Error>& EmptyJoined() {
  static const std::vector<Error> empty;
  return empty;
}
}  // namespace

// Returns the first nonzero errno down the cause chain, so a Wrap over a FromErrno error still
// reports it.
int Error::sys_errno() const {
  if (errno_ != 0) return errno_;
  return cause_ ? cause_->sys_errno() : 0;
}

const std::vector<Error>& Error::joined() const { return joined_ ? *joined_ : EmptyJoined(); }

// Kinds compare by address, so two ErrorKind constants with the same name stay distinct; the
// search goes through the cause, then the joined parts, depth first.
bool Error::Is(const ErrorKind& k) const {
  if (kind_ == &k) return true;
  if (cause_ && cause_->Is(k)) return true;
  if (joined_) {
    for (const auto& e : *joined_) {
      if (e.Is(k)) return true;
    }
  }
  return false;
}

Error Error::WithKind(const ErrorKind& k) const {
  Error e = *this;
  e.kind_ = &k;
  return e;
}

Error Error::WithErrno(int err) const {
  Error e = *this;
  e.errno_ = err;
  return e;
}

Error Error::Wrapped(std::string context, const Error& inner) {
  // fmt rather than +=: GCC 12 warns falsely (-Wrestrict) on the latter.
  Error e(fmt::format("{}: {}", context, inner.message_));
  e.cause_ = std::make_shared<const Error>(inner);
  return e;
}

std::optional<Error> Error::Join(const std::vector<std::optional<Error>>& parts) {
  auto list = std::make_shared<std::vector<Error>>();
  for (const auto& p : parts) {
    if (p) list->push_back(*p);
  }
  // With parts {A, absent, B} the message is A, a line feed, then B; a lone present part still
  // comes back as a joined error with no kind of its own.
  if (list->empty()) return std::nullopt;
  Error e;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i) e.message_ += '\n';
    e.message_ += (*list)[i].message_;
  }
  e.joined_ = std::move(list);
  return e;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string out = s ? s : "unknown error";
  // Lower case first letter, as the rest of the system prints errno texts.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' &&
      !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

Error FromErrno(int err, std::string_view op, std::string_view path) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += ErrnoText(err);
  Error e(std::move(msg));
  switch (err) {
    case ENOENT: e = e.WithKind(kNotExist); break;
    case EEXIST:
    case ENOTEMPTY: e = err == EEXIST ? e.WithKind(kExist) : e; break;
    case EACCES:
    case EPERM: e = e.WithKind(kPermission); break;
    case ENOSPC:
    case EDQUOT: e = e.WithKind(kNoSpace); break;
    case EISDIR: e = e.WithKind(kIsDir); break;
    case ENOTDIR: e = e.WithKind(kNotDir); break;
    default: break;
  }
  // The errno is set last, after any WithKind copy, so it reaches the returned error.
  return e.WithErrno(err);
}

}  // namespace nuvra::base
