// Banners differ from the pattern only by their status default.
#include "internal/mods/common/schema/banner.h"
#include "internal/mods/testing/conformance.h"

// The non-empty status keeps the "active" default, tested below, from replacing the value sent.
// The two raw strings join into one JSON object.
QUENDO_RESOURCE_CONFORMANCE(Banner, {.prefix = "banners",
                                     .schema = &common::schema::Banner::Describe(),
                                     .not_found = "Banner not found",
                                     .body = R"({"name":"春节","img":"https://x/1.png","sequence":3,)"
                                             R"("link":"/pages/a","areaId":5,"status":"hidden"})"});

namespace {

TEST(BannerStatus, EmptyStatusBecomesActiveOnCreateAndUpdate) {
  for (const auto& engine : dbtest::Engines()) {
    SCOPED_TRACE(engine);
    modtest::Server* s = nullptr;
    QUENDO_MODULE_SERVER(engine, s);
    // A missing key and an explicit "" must both end up as "active".
    for (const char* body : {R"({"name":"a"})", R"({"name":"a","status":""})"}) {
      auto created = s->Do("POST", "/api/v1/banners", body);
      ASSERT_EQ(created.status, 200) << created.body;
      EXPECT_EQ(created.data().at("status"), "active") << body;
      auto path = "/api/v1/banners/" + std::to_string(created.data().at("id").to_number<uint64_t>());
      // Storing "off" first gives the next PUT something to replace. Without this step, the
      // "active" left by the create would satisfy the last check even if updates ignored the
      // default.
      ASSERT_EQ(s->Do("PUT", path, R"({"name":"b","status":"off"})").status, 200);
      ASSERT_EQ(s->Do("PUT", path, R"({"name":"b"})").status, 200);
      EXPECT_EQ(s->Do("GET", path).data().at("status"), "active") << "a PUT without status sets it back";
    }
  }
}

}  // namespace
