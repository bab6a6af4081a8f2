// Points are key-only records; grades are the pattern with a level code and a score
// that are unique over every row, soft-deleted ones included.
#include "internal/mods/point/schema/point.h"

#include "internal/mods/point/schema/grade.h"
#include "internal/mods/testing/conformance.h"

QUENDO_RESOURCE_CONFORMANCE(Point, {.prefix = "points",
                                    .schema = &point::schema::Point::Describe(),
                                    .not_found = "Point not found",
                                    .body = R"({"anything":"is ignored"})"});
QUENDO_RESOURCE_CONFORMANCE(Grade,
                            {.prefix = "grades",
                             .schema = &point::schema::Grade::Describe(),
                             .not_found = "Grade not found",
                             .body = R"({"name":"黄金","introduce":"满500分","icon":"https://x/g.png",)"
                                     R"("score":500,"lv":"V3","status":"enabled"})"});

namespace {

TEST(GradeUnique, ScoreAndLevelStayTakenAfterDelete) {
  struct Step {
    std::string method;  // on /api/v1/grades, or on the first grade's path for PUT/DELETE
    std::string body;
    int status;
  };
  const std::vector<Step> steps = {
      {"POST", R"({"lv":"V1","score":100})", 200},
      {"POST", R"({"lv":"V1","score":200})", 500},  // level taken
      {"POST", R"({"lv":"V2","score":100})", 500},  // score taken
      {"PUT", R"({"lv":"V1","score":100,"name":"same row"})", 200},
      {"DELETE", "", 200},
      {"POST", R"({"lv":"V1","score":300})", 500},  // the deleted row still holds them
      {"POST", R"({"lv":"V9","score":100})", 500},
      {"POST", R"({"lv":"V2","score":200})", 200},
      {"POST", "{}", 200},
      {"POST", "{}", 500},  // two grades without a level collide on the empty one
  };
  for (const auto& engine : dbtest::Engines()) {
    SCOPED_TRACE(engine);
    modtest::Server* s = nullptr;
    QUENDO_MODULE_SERVER(engine, s);
    s->Clear(point::schema::Grade::Describe());
    std::string first;
    for (const auto& st : steps) {
      std::string path = "/api/v1/grades" + (st.method == "POST" ? std::string() : first);
      auto a = s->Do(st.method, path, st.body);
      EXPECT_EQ(a.status, st.status) << st.method << " " << st.body << ": " << a.body;
      if (first.empty() && a.status == 200)
        first = "/" + std::to_string(a.data().at("id").to_number<uint64_t>());
    }
    // Refused writes left nothing behind.
    EXPECT_EQ(s->Do("GET", "/api/v1/grades").json.at("total"), 2);
  }
}

}  // namespace
