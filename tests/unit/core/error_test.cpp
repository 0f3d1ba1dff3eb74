/*
 * Checks error values that form a chain of causes, and the macros that pass them up through
 * functions returning Result or Status. Is searches the chain for a sentinel by identity, As
 * searches it for a payload by type, and message joins the context of the wrapping layers in front
 * of the innermost text. The small helper functions each use one macro, so the tests can compare
 * what comes out on success and on failure.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <functional>

namespace vorl::core {
namespace {

// The static local gives one object for the whole run. Is compares identity, so a fresh error
// built from the same text on each call would never match.
const Error& ErrNotFound() {
  static const Error e = Error::Sentinel("server not found");
  return e;
}

struct HttpFailure {
  int status;
};

TEST(Error, IsWalksTheChain) {
  Error wrapped = Wrap("loading host config", Wrap("reading", ErrNotFound()));
  EXPECT_EQ(wrapped.message(), "loading host config: reading: server not found");
  EXPECT_TRUE(wrapped.Is(ErrNotFound()));
  EXPECT_TRUE(ErrNotFound().Is(ErrNotFound()));
  // Same text is not the same identity.
  EXPECT_FALSE(Error("server not found").Is(ErrNotFound()));
  EXPECT_FALSE(Wrap("x", Error("server not found")).Is(ErrNotFound()));
  EXPECT_FALSE(wrapped.Is(Error()));
  EXPECT_FALSE(Error().Is(ErrNotFound()));
  EXPECT_EQ(wrapped.cause().cause().message(), "server not found");
  EXPECT_TRUE(Error().empty());
}

TEST(Error, AsFindsTypedPayload) {
  Error typed = Error::Typed("api: 404 not found", HttpFailure{404});
  // The first argument becomes the cause, which keeps the payload reachable. The text comes from
  // the format alone, so the cause's message is passed in again.
  Error outer = Errorf(typed, "listing vorls: {}", typed.message());
  EXPECT_EQ(outer.message(), "listing vorls: api: 404 not found");
  ASSERT_NE(outer.As<HttpFailure>(), nullptr);
  EXPECT_EQ(outer.As<HttpFailure>()->status, 404);
  EXPECT_EQ(outer.As<int>(), nullptr);
  EXPECT_EQ(ErrNotFound().As<HttpFailure>(), nullptr);
  Error typedWithCause = Error::Typed("outer", HttpFailure{500}, ErrNotFound());
  EXPECT_TRUE(typedWithCause.Is(ErrNotFound()));
  // The payload sits on the outer error and the sentinel on its cause, and both lookups succeed
  // from the same value.
  EXPECT_EQ(typedWithCause.As<HttpFailure>()->status, 500);
  EXPECT_EQ(NewError("port {} in use", 22).message(), "port 22 in use");
}

Result<int> Parse(bool ok) {
  if (!ok) return Fail(Wrap("parsing", ErrNotFound()));
  return 7;
}
Status Check(bool ok) {
  if (!ok) return Fail("check failed");
  return Ok();
}
Result<int> UsesTry(bool ok) {
  // On failure the macro returns Parse's error from this function, so the doubling runs only for a
  // value: 7 * 2 = 14.
  int v = VORL_TRY(Parse(ok));
  return v * 2;
}
Status UsesCheck(bool ok, int* reached) {
  VORL_CHECK(Check(ok));
  // Counts how often control gets past the check; after one good and one failing call it stands at
  // 1.
  ++*reached;
  return Ok();
}
Result<int> UsesTryCtx(bool ok) {
  int v = VORL_TRY_CTX(Parse(ok), "loading");
  return v + 1;
}
Status UsesCheckCtx(bool ok) {
  // Takes a Result<int> as well as a Status; the value is dropped and only the failure matters.
  VORL_CHECK_CTX(Parse(ok), "loading");
  return Ok();
}

// The macros nest: a VORL_TRY inside a lambda handed to VORL_CHECK (the
// shape of a step that yields a value), which under -Wshadow fails to
// compile when every expansion names its temporary alike.
Status Nested(bool ok, int* got) {
  auto step = [](const std::function<Status()>& fn) { return fn(); };
  VORL_CHECK_CTX(step([&]() -> Status {
                   *got = VORL_TRY(UsesTryCtx(ok)) + VORL_TRY(UsesTry(true));
                   return Ok();
                 }),
                 "step");
  return Ok();
}

TEST(Error, MacrosNest) {
  int got = 0;
  EXPECT_TRUE(Nested(true, &got));
  // UsesTryCtx gives 7 + 1 = 8 and UsesTry gives 7 * 2 = 14.
  EXPECT_EQ(got, 8 + 14);
  auto s = Nested(false, &got);
  ASSERT_FALSE(s);
  // Read from the right, the text follows the way out: the sentinel, Parse's context,
  // UsesTryCtx's, then the outer check's.
  EXPECT_EQ(s.error().message(), "step: loading: parsing: server not found");
}

TEST(Error, Macros) {
  EXPECT_EQ(UsesTry(true).value(), 14);
  auto r = UsesTry(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "parsing: server not found");
  EXPECT_TRUE(r.error().Is(ErrNotFound()));

  int reached = 0;
  EXPECT_TRUE(UsesCheck(true, &reached));
  EXPECT_FALSE(UsesCheck(false, &reached));
  EXPECT_EQ(reached, 1);

  auto s = UsesCheckCtx(false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "loading: parsing: server not found");
  EXPECT_TRUE(s.error().Is(ErrNotFound()));
  EXPECT_TRUE(UsesCheckCtx(true));

  auto c = UsesTryCtx(false);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "loading: parsing: server not found");
  EXPECT_TRUE(c.error().Is(ErrNotFound()));
  EXPECT_EQ(UsesTryCtx(true).value(), 8);
}

}  // namespace
}  // namespace vorl::core
