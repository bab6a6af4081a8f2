/*
 * Checks the error values from the outside: a record's JSON, the id and status filled in from a
 * code, decoding text back into a record, lookups through wrapped chains, and the propagation
 * macros. Half, Quarter and CheckEven exist so that the macros expand inside functions returning a
 * Result or an Err. The tests share no state and can run in any order.
 */
#include "pkg/errors/errors.h"

#include <gtest/gtest.h>

namespace {

TEST(Errors, RecordJSONKeyOrderAndText) {
  auto err = errors::BadRequest("Failed to parse json: {}", "EOF");
  auto rec = errors::As(err);
  ASSERT_TRUE(rec);
  // The whole text is compared, so the order of the keys counts as well as their values.
  const char* want =
      R"({"id":"bad_request","code":400,"detail":"Failed to parse json: EOF","status":"Bad Request"})";
  EXPECT_EQ(rec->JSON(), want);
  EXPECT_EQ(err.Message(), want);
}

TEST(Errors, ConstructorsTable) {
  struct Case {
    errors::Err err;
    int code;
    const char* id;
    const char* status;
  } cases[] = {
      {errors::BadRequest("x"), 400, "bad_request", "Bad Request"},
      {errors::Unauthorized("x"), 401, "unauthorized", "Unauthorized"},
      {errors::Make(403, "com.policy.denied", "x"), 403, "com.policy.denied", "Forbidden"},
      {errors::NotFound("x"), 404, "not_found", "Not Found"},
      {errors::MethodNotAllowed("x"), 405, "method_not_allowed", "Method Not Allowed"},
      {errors::RequestEntityTooLarge("x"), 413, "request_entity_too_large", "Request Entity Too Large"},
      {errors::TooManyRequests("x"), 429, "too_many_requests", "Too Many Requests"},
      {errors::InternalServerError("x"), 500, "internal_server_error", "Internal Server Error"},
  };
  // The 403 row passes an id of its own through Make; its status must still follow from the code.
  for (const auto& c : cases) {
    auto rec = errors::As(c.err);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->code, c.code);
    EXPECT_EQ(rec->id, c.id);
    EXPECT_EQ(rec->status, c.status);
  }
}

TEST(Errors, ParseAndFromError) {
  auto plain = errors::Parse("not json");
  // Text that does not decode lands in detail, with code left at 0 and no status derived.
  EXPECT_EQ(plain, (errors::Error{"", 0, "not json", ""}));
  auto rec = errors::Parse(R"({"id":"x","code":404,"detail":"d","status":"Not Found"})");
  EXPECT_EQ(rec, (errors::Error{"x", 404, "d", "Not Found"}));
  EXPECT_FALSE(errors::FromError({}));
  EXPECT_EQ(errors::FromError(errors::New("boom"))->detail, "boom");
}

TEST(Errors, WrapChainsSeeThrough) {
  auto inner = errors::NotFound("Area not found");
  auto wrapped = errors::Wrapf(errors::Wrapf(inner, "outer {}", 1), "top");
  EXPECT_EQ(errors::As(wrapped)->code, 404);
  // Is compares nodes by identity, so wrapping has to keep the original node rather than an equal
  // copy.
  EXPECT_TRUE(errors::Is(wrapped, inner));
  EXPECT_FALSE(errors::Is(wrapped, errors::New("other")));
  EXPECT_FALSE(errors::Wrapf(errors::Err(), "ctx"));
  EXPECT_EQ(errors::Wrap(errors::New("cause"), "context").Message(), "context: cause");
  auto stacked = errors::WithStack(errors::New("db down"));
  EXPECT_EQ(stacked.Message(), "db down");
  EXPECT_FALSE(stacked.Stack().empty());
  EXPECT_NE(stacked.Verbose().find("db down\n"), std::string::npos);
}

// Both returns rely on the implicit conversions of Result, from a failure and from a value.
errors::Result<int> Half(int n) {
  if (n % 2) return errors::BadRequest("{} is odd", n);
  return n / 2;
}

// Halves twice through both macros; the first odd step's failure comes out unchanged.
errors::Result<int> Quarter(int n) {
  // Only the failure is looked at here and the value is dropped, so the next line calls Half
  // again.
  RETURN_IF_ERROR(Half(n));
  ASSIGN_OR_RETURN(int half, Half(n));
  ASSIGN_OR_RETURN(half, Half(half));
  return half;
}

errors::Err CheckEven(int n) {
  RETURN_IF_ERROR(n % 2 ? errors::BadRequest("odd") : errors::Err());
  return {};
}

TEST(Errors, PropagationMacrosPassValuesAndFailuresThrough) {
  // 12 gives 6, then 3. 7 fails in the first step; 6 passes it as 3, which the second step
  // refuses.
  EXPECT_EQ(Quarter(12).value(), 3);
  EXPECT_EQ(errors::As(Quarter(7).err())->detail, "7 is odd");
  EXPECT_EQ(errors::As(Quarter(6).err())->detail, "3 is odd");
  EXPECT_FALSE(CheckEven(2));
  EXPECT_EQ(errors::As(CheckEven(3))->code, 400);
}

}  // namespace
