// Questionnaires and answer records: the pattern, plus question lists kept as one JSON
// text: NULL, [], the order of questions and options, and null options inside.
#include "internal/mods/activity/schema/questionnaire.h"

#include "internal/mods/testing/conformance.h"

namespace {

// Compact and with keys in schema order, because QuestionContent uses this text both as the
// content sent and as the exact answer expected.
constexpr const char* kQuestions =
    R"([{"label":"您的年龄","type":"radio","required":true,"options":["<30","30-50",">50"]},)"
    R"({"label":"建议","type":"textarea","required":false,"options":null}])";

// Supplies the two dates, whose columns are not null. extra holds bare key-value pairs without
// braces or a leading comma; when it is empty, no comma is added and the body stays valid JSON.
std::string QuestionnaireBody(const std::string& extra) {
  return R"({"startAt":"2024-06-01T00:00:00+08:00","endAt":"2024-06-30T23:59:59+08:00")" +
         (extra.empty() ? std::string() : "," + extra) + "}";
}

}  // namespace

// The update body changes the title and repeats the dates, which QuestionnaireBody puts into each
// body it builds.
QUENDO_RESOURCE_CONFORMANCE(
    Questionnaire, {.prefix = "questionnaires",
                    .schema = &activity::schema::Questionnaire::Describe(),
                    .not_found = "Questionnaire not found",
                    .body = QuestionnaireBody(R"("title":"满意度调查","cover":"https://x/q.png","areaId":2,)"
                                              R"("content":)" +
                                              std::string(kQuestions) + R"(,"point":5,"status":"enabled")"),
                    .update_body = QuestionnaireBody(R"("title":"改名")")});

// The prefix must keep the spelling under which the module registers the route. This record has no
// dates, so its body is written out directly.
QUENDO_RESOURCE_CONFORMANCE(
    QeustionDetail, {.prefix = "qeustion-details",
                     .schema = &activity::schema::QeustionDetail::Describe(),
                     .not_found = "Qeustion detail not found",
                     .body = R"({"questionId":3,"customerId":4,"content":[{"label":"建议","type":"text",)"
                             R"("required":true,"options":null,"answer":"无"}],"status":"done"})"});

namespace {

// Posts each body, fetches the record by its new id and compares the content as text. A missing
// key and an explicit null both come back as null, while [] stays [].
TEST(QuestionContent, NullEmptyAndOrderSurvive) {
  struct Case {
    std::string prefix, body_key_and_value, content;  // content: the JSON sent (empty: key left out)
    // The exact content expected from the GET, in compact form. Keys left out of a question come
    // back with defaults: {"label":"b"} gains an empty type, required false and null options.
    std::string answered;
  } cases[] = {
      {"questionnaires", "", "", "null"},
      {"questionnaires", "", "null", "null"},
      {"questionnaires", "", "[]", "[]"},
      {"questionnaires", "", kQuestions, kQuestions},
      {"questionnaires", "",
       R"([{"label":"c","type":"checkbox","required":false,"options":["z","a","m"]},{"label":"b"},{"label":"a"}])",
       R"([{"label":"c","type":"checkbox","required":false,"options":["z","a","m"]},)"
       R"({"label":"b","type":"","required":false,"options":null},{"label":"a","type":"","required":false,"options":null}])"},
      {"qeustion-details", R"("questionId":1,"customerId":2)", "", "null"},
      {"qeustion-details", R"("questionId":1,"customerId":2)", "[]", "[]"},
      {"qeustion-details", R"("questionId":1,"customerId":2)",
       R"([{"label":"b","type":"radio","required":true,"options":["y","x"],"answer":"x"},)"
       R"({"label":"a","type":"text","required":true,"options":null,"answer":""}])",
       R"([{"label":"b","type":"radio","required":true,"options":["y","x"],"answer":"x"},)"
       R"({"label":"a","type":"text","required":true,"options":null,"answer":""}])"},
  };
  for (const auto& engine : dbtest::Engines()) {
    SCOPED_TRACE(engine);
    modtest::Server* s = nullptr;
    QUENDO_MODULE_SERVER(engine, s);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.prefix + " " + c.content);
      std::string fields = c.body_key_and_value;
      // The comma is needed only after earlier fields: the answer-record case with [] gives
      // "questionId":1,"customerId":2,"content":[], while a questionnaire starts straight with
      // "content".
      if (!c.content.empty()) fields += std::string(fields.empty() ? "" : ",") + R"("content":)" + c.content;
      const std::string body = c.prefix == "questionnaires" ? QuestionnaireBody(fields) : "{" + fields + "}";
      auto a = s->Do("POST", "/api/v1/" + c.prefix, body);
      ASSERT_EQ(a.status, 200) << a.body;
      // Fetches the record anew, so the check covers what was stored and not just the reply to the
      // POST.
      auto g =
          s->Do("GET", "/api/v1/" + c.prefix + "/" + std::to_string(a.data().at("id").to_number<uint64_t>()));
      // Boost.JSON objects keep their insertion order, so this text comparison also catches
      // reordered keys, not only reordered questions or options.
      EXPECT_EQ(boost::json::serialize(g.data().at("content")), c.answered);
    }
  }
}

}  // namespace
