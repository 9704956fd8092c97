/*
 * Exercises the error layer: Errorf and Wrap build messages, Error::Join merges optional errors,
 * FromErrno maps errno values to kinds and texts, and Result carries either a value or an error.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace nuvra::base {
namespace {

inline constexpr ErrorKind kTestKind{"test kind"};

TEST(Error, WrapPutsContextInFrontAndKeepsKind) {
  Error inner = Errorf(kTestKind, "open {}: gone", "/x");
  // Each Wrap puts its context and ": " in front, so two wraps around inner give three segments,
  // and the kind of the innermost error is still found by Is.
  Error outer = Wrap(Wrap(inner, "load workspace {}", "ab"), "start");
  EXPECT_EQ(outer.message(), "start: load workspace ab: open /x: gone");
  EXPECT_TRUE(outer.Is(kTestKind));
  EXPECT_FALSE(outer.Is(kNotExist));
  // cause() is one level in: the error the outermost Wrap was given, not the innermost one.
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "load workspace ab: open /x: gone");
}

TEST(Error, JoinKeepsOrderAndDropsAbsentParts) {
  auto none = Error::Join({std::nullopt, std::nullopt});
  EXPECT_FALSE(none.has_value());
  // Absent parts are skipped and the rest joined with a newline; Is finds a kind set on any joined
  // part.
  auto joined = Error::Join({Error("first"), std::nullopt, Errorf(kTestKind, "third")});
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->message(), "first\nthird");
  EXPECT_TRUE(joined->Is(kTestKind));
  EXPECT_EQ(joined->joined().size(), 2u);
}

TEST(Error, FromErrnoSetsKindAndText) {
  struct Case {
    int err;
    const ErrorKind* kind;
    const char* text;
  } cases[] = {
      {ENOENT, &kNotExist, "open /a/b: no such file or directory"},
      {EEXIST, &kExist, "open /a/b: file exists"},
      {EACCES, &kPermission, "open /a/b: permission denied"},
      {ENOSPC, &kNoSpace, "open /a/b: no space left on device"},
  };
  for (const auto& c : cases) {
    Error e = FromErrno(c.err, "open", "/a/b");
    EXPECT_EQ(e.message(), c.text);
    EXPECT_TRUE(e.Is(*c.kind)) << c.text;
    // The errno survives a Wrap, so callers can still branch on it after context is added.
    EXPECT_EQ(Wrap(e, "ctx").sys_errno(), c.err);
  }
  // Without a path the text is just "op: reason".
  EXPECT_EQ(FromErrno(EIO, "sync").message(), "sync: input/output error");
}

TEST(Error, ResultHelpers) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Failf(kTestKind, "bad {}", 1);
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  ASSERT_FALSE(f(false));
  EXPECT_EQ(f(false).error().message(), "bad 1");
  EXPECT_EQ(fmt::format("{}", f(false).error()), "bad 1");
}

}  // namespace
}  // namespace nuvra::base
