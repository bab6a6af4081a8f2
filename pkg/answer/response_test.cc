/*
 * Pins down the exact bytes of the answer envelopes and the edge cases of the request helpers. The
 * tests call the helpers directly on a context built in memory, with no router or server. Most are
 * tables of cases, each run on a new Fixture because an answer leaves its context aborted and its
 * response filled.
 */
#include "pkg/answer/response.h"

#include <gtest/gtest.h>

namespace {

// The smallest record the writer accepts: its schema gives the JSON names expected in the bodies
// below.
struct Item {
  uint64_t id = 0;
  std::string name;
  static const record::Schema& Describe() {
    static const record::Schema s =
        record::Of<Item>("Item").Add("ID", &Item::id, {.json = "id"}).Add("Name", &Item::name, {.json = "name"});
    return s;
  }
};

// The context is built from req and res, so they must be declared before it.
struct Fixture {
  http::Request req;
  http::Response res;
  http::Ctx c{req, res};
};

TEST(Response, ErrorEnvelopes) {
  // In order: a plain error hides its message behind a 500; an explicit 401 shows the message but
  // keeps the 500 id and status text; a record wrapped twice is still found; and a record that is
  // itself a 500 loses its detail too.
  struct Case {
    errors::Err err;
    std::optional<int> status;
    int want_code;
    const char* want_body;
  } cases[] = {
      {errors::New("boom"), std::nullopt, 500,
       R"({"success":false,"error":{"id":"internal_server_error","code":500,"detail":"Internal Server Error","status":"Internal Server Error"}})"},
      {errors::New("Invalid token"), 401, 401,
       R"({"success":false,"error":{"id":"internal_server_error","code":401,"detail":"Invalid token","status":"Internal Server Error"}})"},
      {errors::Wrapf(errors::Wrapf(errors::NotFound("Area not found"), "a"), "b"), std::nullopt, 404,
       R"({"success":false,"error":{"id":"not_found","code":404,"detail":"Area not found","status":"Not Found"}})"},
      {errors::InternalServerError("secret detail"), std::nullopt, 500,
       R"({"success":false,"error":{"id":"internal_server_error","code":500,"detail":"Internal Server Error","status":"Internal Server Error"}})"},
  };
  for (const auto& tc : cases) {
    Fixture f;
    util::ResError(f.c, tc.err, tc.status);
    EXPECT_EQ(f.res.status, tc.want_code);
    EXPECT_EQ(f.res.body, tc.want_body);
    EXPECT_EQ(f.res.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(f.c.IsAborted());
  }
}

TEST(Response, SuccessAndPage) {
  Fixture f;
  util::ResOK(f.c);
  EXPECT_EQ(f.res.body, R"({"success":true})");

  Fixture g;
  std::vector<std::shared_ptr<Item>> items{std::make_shared<Item>(Item{1, "<a>"})};
  dbx::PaginationResult pr{7, 1, 10};
  util::ResPage(g.c, &items, &pr);
  EXPECT_EQ(g.res.body, R"({"success":true,"data":[{"id":1,"name":"\u003ca\u003e"}],"total":7})");

  Fixture h;
  // With neither a list nor a result, data is an empty array rather than null, and total is left
  // out.
  util::ResPage(h.c, static_cast<const std::vector<Item>*>(nullptr), nullptr);
  EXPECT_EQ(h.res.body, R"({"success":true,"data":[]})");

  Fixture k;
  util::ResSuccess(k.c, Item{2, "x"});
  EXPECT_EQ(k.res.body, R"({"success":true,"data":{"id":2,"name":"x"}})");
}

TEST(Request, TokenAndID) {
  struct Case {
    const char* auth;
    const char* query;
    // "Bearer " with nothing after it gives an empty token, so the query parameter is used
    // instead.
    const char* want;
  } cases[] = {{"Bearer abc", "", "abc"}, {"abc", "", "abc"}, {"Bearer ", "accessToken=q", "q"}, {"", "", ""},
               {"bearer x", "", "bearer x"}};
  for (const auto& tc : cases) {
    Fixture f;
    if (*tc.auth) f.req.headers.emplace_back("Authorization", tc.auth);
    f.req.raw_query = tc.query;
    EXPECT_EQ(util::GetToken(f.c), tc.want);
  }
  struct IDCase {
    const char* text;
    bool ok;
    // 4294967295 is the largest 32-bit value and passes; one more fails although the output is 64
    // bits wide.
    uint64_t want;
  } ids[] = {{"7", true, 7}, {"4294967295", true, 4294967295u}, {"4294967296", false, 0}, {"-1", false, 0},
             {"abc", false, 0}, {"", false, 0}};
  for (const auto& tc : ids) {
    Fixture f;
    f.c.params.emplace_back("id", tc.text);
    uint64_t id = 0;
    auto err = util::GetQueryID(f.c, &id);
    EXPECT_EQ(!err, tc.ok) << tc.text;
    if (tc.ok) {
      EXPECT_EQ(id, tc.want);
    }
  }
}

TEST(Request, PageSizeAbove100IsABadRequest) {
  Fixture f;
  f.req.raw_query = "current=1&pageSize=101";
  dbx::PaginationParam p;
  auto err = util::ParseQuery(f.c, &p);
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::As(err)->code, 400);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check;
  // the rest of the message is left open.
  EXPECT_EQ(errors::As(err)->detail.rfind("Failed to parse query: Key: 'PaginationParam.PageSize'", 0), 0u);
}

}  // namespace
