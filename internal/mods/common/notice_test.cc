// Notices follow the pattern; the list is by creation time, never by sequence.
#include "internal/mods/common/schema/notice.h"

#include <chrono>
#include <thread>

#include "internal/mods/testing/conformance.h"

QUENDO_RESOURCE_CONFORMANCE(Notice, {.prefix = "notices",
                                     .schema = &common::schema::Notice::Describe(),
                                     .not_found = "Notice not found",
                                     .body = R"({"title":"停水通知","content":"周三停水","sequence":9,)"
                                             R"("status":"on","areaId":3})"});

namespace {

// The older notice has sequence 100 and the newer one 1, so a list sorted by sequence would put
// "old" first and fail the title check.
TEST(NoticeList, NewestFirstWhateverTheSequence) {
  for (const auto& engine : dbtest::Engines()) {
    SCOPED_TRACE(engine);
    modtest::Server* s = nullptr;
    QUENDO_MODULE_SERVER(engine, s);
    // The size check below expects exactly the two notices posted here, so earlier rows must go.
    s->Clear(common::schema::Notice::Describe());
    ASSERT_EQ(s->Do("POST", "/api/v1/notices", R"({"title":"old","content":"c","sequence":100})").status,
              200);
    // Without the pause both rows could share one millisecond, and creation time would no longer
    // decide their order.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // MySQL keeps milliseconds
    auto created = s->Do("POST", "/api/v1/notices", R"({"title":"new","content":"c","sequence":1})");
    ASSERT_EQ(created.status, 200);
    EXPECT_EQ(created.data().at("status"), "") << "no default status";
    auto l = s->Do("GET", "/api/v1/notices");
    ASSERT_EQ(l.data().as_array().size(), 2u) << l.body;
    EXPECT_EQ(l.data().at(0).at("title"), "new");
    // Sequence is an integer, so 1.5 is refused; areaId=x is no number either.
    EXPECT_EQ(s->Do("POST", "/api/v1/notices", R"({"title":"t","sequence":1.5})").status, 400);
    EXPECT_EQ(s->Do("GET", "/api/v1/notices?areaId=x").status, 400);
  }
}

}  // namespace
