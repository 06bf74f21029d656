/*
 * Checks how errors are built, combined and recognised, and how Result carries one out of nested
 * calls. An empty Error means success, so wrapping or joining nothing stays empty.
 */
#include "core/common/error.h"

#include <gtest/gtest.h>

#include "core/common/result.h"

namespace quorlane {
namespace {

TEST(Error, WrapAndJoinTexts) {
  Error base = Error::New("base");
  EXPECT_EQ(Wrap("outer", Wrap("inner", base)).Text(), "outer: inner: base");
  EXPECT_FALSE(Wrap("outer", Error()));
  EXPECT_EQ(Join({Error::New("a"), Error(), Error::New("b")}).Text(), "(a | b)");
  // A single real error comes back unchanged, without brackets.
  EXPECT_EQ(Join({Error(), base}), base);
  EXPECT_FALSE(Join({}));
}

TEST(Error, IsSeesThroughWrapsAndJoins) {
  Error wrapped = Wrap("close", ErrClosed());
  EXPECT_TRUE(wrapped.Is(ErrClosed()));
  EXPECT_TRUE(Join({Error::New("x"), wrapped}).Is(ErrClosed()));
  EXPECT_FALSE(wrapped.Is(ErrCanceled()));
  // Matching goes by identity, not by text.
  EXPECT_FALSE(Error::New("file already closed").Is(ErrClosed()));
}

Result<int> Half(int v) {
  if (v % 2) return Error::New("odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  QL_ASSIGN_OR_RETURN(int h, Half(v));
  return Half(h);
}

TEST(Result, PropagatesErrors) {
  EXPECT_EQ(*Quarter(8), 2);
  // 6 halves to 3, which the second Half refuses.
  EXPECT_EQ(Quarter(6).error().Text(), "odd");
}

}  // namespace
}  // namespace quorlane
