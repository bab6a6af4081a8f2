// Activities and sign-ups: the pattern, plus times that the table requires, JSON-text
// lists kept as NULL, [] or in order, and the lookup of a customer's record.
#include <optional>

#include "internal/mods/activity/module.h"
#include "internal/mods/testing/conformance.h"
#include "pkg/dbx/engine.h"

namespace {

// The fragment has no braces and no trailing comma, so ActivityBody can wrap and extend it. The
// two zones are mixed: the start, 09:00+08:00, is 01:00Z on 1 May, thirteen hours after sign-up
// closes at 12:00Z on 30 April.
constexpr const char* kTimes = R"("startAt":"2024-05-01T09:00:00+08:00","endAt":"2024-05-01T17:00:00+08:00",)"
                               R"("endSignupAt":"2024-04-30T12:00:00Z")";

// Joins the three required times with further members into one JSON object. The extra text must be
// bare members without a comma at either end: "title":"ok" gives {times,"title":"ok"}, and an
// empty string gives {times}.
std::string ActivityBody(const std::string& extra) {
  return std::string("{") + kTimes + (extra.empty() ? "" : "," + extra) + "}";
}

}  // namespace

// The update body repeats the times because an update without them is refused, as
// TimesAreRequiredAndStrict shows.
QUENDO_RESOURCE_CONFORMANCE(
    Activity, {.prefix = "activities",
               .schema = &activity::schema::Activity::Describe(),
               .not_found = "Activity not found",
               .body = ActivityBody(R"("title":"开放日","cover":"https://x/a.png","images":["a","b"],)"
                                    R"("maxSignupNum":50,"signupNum":3,"address":"江南路1号",)"
                                    R"("content":"<p>详情</p>","point":10,"status":"enabled","areaId":2)"),
               .update_body = ActivityBody(R"("title":"改期")")});

QUENDO_RESOURCE_CONFORMANCE(ActivityDetail, {.prefix = "activity-details",
                                             .schema = &activity::schema::ActivityDetail::Describe(),
                                             .not_found = "Activity detail not found",
                                             .body = R"({"activityId":3,"customerId":4,"status":"signed"})"});

namespace activity_test {

class ActivityTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Clearing the three tables lets a test count rows and rely on the lowest id without seeing what
  // an earlier test wrote.
  void SetUp() override {
    QUENDO_MODULE_SERVER(GetParam(), s_);
    for (const auto* schema :
         {&activity::schema::Activity::Describe(), &activity::schema::ActivityDetail::Describe(),
          &activity::schema::QeustionDetail::Describe()})
      s_->Clear(*schema);
    // The cast gives null if the server holds another type there. The fatal check then keeps the
    // test body from running, so the lookup tests may use module_ unchecked.
    module_ = dynamic_cast<activity::Activity*>(s_->mods->Activity.get());
    ASSERT_NE(module_, nullptr);
  }
  // Whether the column of the row holds NULL.
  bool IsNull(const record::Schema& schema, uint64_t id, const std::string& column) {
    // Stays false unless the row callback sets it, so an id that matches no row reads as not null.
    bool null = false;
    dbx::Query q(s_->db, util::Background());
    // Names cannot be bound as parameters, so the column and table are quoted into the text; only
    // the id is bound.
    auto err = q.Raw("SELECT " + s_->db->Quote(column) + " FROM " +
                         s_->db->Quote(s_->db->TableName(schema.table)) + " WHERE id=?",
                     {id}, [&](dbx::Rows& r) {
                       null = r.Null(0);
                       return errors::Err();
                     });
    // A non-fatal check, since the fatal kind returns without a value and cannot be used in a
    // function that returns bool.
    EXPECT_FALSE(err) << err.Message();
    return null;
  }
  modtest::Server* s_ = nullptr;
  activity::Activity* module_ = nullptr;
};

// Two kinds of refusal are told apart. A missing or null time decodes well and fails only at the
// write, with 500; a time with a blank for the T or without a zone fails in parsing, with 400.
TEST_P(ActivityTest, TimesAreRequiredAndStrict) {
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {ActivityBody(R"("title":"ok")"), 200},
      {R"({"title":"no start","endAt":"2024-05-01T17:00:00Z","endSignupAt":"2024-04-30T12:00:00Z"})", 500},
      {R"({"title":"no end","startAt":"2024-05-01T09:00:00Z","endSignupAt":"2024-04-30T12:00:00Z"})", 500},
      {R"({"title":"null","startAt":null,"endAt":"2024-05-01T17:00:00Z","endSignupAt":"2024-04-30T12:00:00Z"})",
       500},
      {R"({"title":"blank for T","startAt":"2024-05-01 09:00:00","endAt":"2024-05-01T17:00:00Z",)"
       R"("endSignupAt":"2024-04-30T12:00:00Z"})",
       400},
      {R"({"title":"no zone","startAt":"2024-05-01T09:00:00","endAt":"2024-05-01T17:00:00Z",)"
       R"("endSignupAt":"2024-04-30T12:00:00Z"})",
       400},
  };
  for (const auto& c : cases) {
    auto a = s_->Do("POST", "/api/v1/activities", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    if (c.status == 400) {
      EXPECT_TRUE(a.detail().starts_with("Failed to parse json: ")) << a.detail();
    }
  }
  // Only the first of the six cases is accepted, so one row must remain. The check is fatal
  // because the next step reads element 0.
  auto l = s_->Do("GET", "/api/v1/activities");
  ASSERT_EQ(l.data().as_array().size(), 1u) << "a refused create writes nothing: " << l.body;

  // An update that leaves a time out fails the same way and changes nothing.
  const std::string path =
      "/api/v1/activities/" + std::to_string(l.data().at(0).at("id").to_number<uint64_t>());
  EXPECT_EQ(s_->Do("PUT", path, R"({"title":"changed"})").status, 500);
  EXPECT_EQ(s_->Do("GET", path).data().at("title"), "ok");
}

TEST_P(ActivityTest, ImagesKeepNullEmptyAndOrder) {
  struct Case {
    std::string images;  // the JSON value sent; empty: the key is left out
    std::string answered;
    bool stored_null;
  } cases[] = {
      {"", "null", true},
      {"null", "null", true},
      {"[]", "[]", false},
      {R"(["c.png","a.png","b.png"])", R"(["c.png","a.png","b.png"])", false},
  };
  // The answer and the column are both checked, because the answer alone does not show whether the
  // column holds NULL. The unsorted list c, a, b would reveal sorting on the way in or out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.images);
    auto a =
        s_->Do("POST", "/api/v1/activities",
               ActivityBody(c.images.empty() ? R"("title":"t")" : R"("title":"t","images":)" + c.images));
    ASSERT_EQ(a.status, 200) << a.body;
    uint64_t id = a.data().at("id").to_number<uint64_t>();
    auto g = s_->Do("GET", "/api/v1/activities/" + std::to_string(id));
    EXPECT_EQ(boost::json::serialize(g.data().at("images")), c.answered);
    EXPECT_EQ(IsNull(activity::schema::Activity::Describe(), id, "images"), c.stored_null);
  }
}

// The lookup of a customer's record answers the lowest live id and ignores deleted rows.
template <typename Get>
void LookupAnswersTheLowestLiveID(modtest::Server* s, const Get& get, const std::string& prefix,
                                  const std::string& parent_key) {
  // Creates a record over HTTP and returns its id, or 0 when the create is refused.
  auto create = [&](uint64_t customer, uint64_t parent) {
    auto a = s->Do("POST", "/api/v1/" + prefix,
                   R"({"customerId":)" + std::to_string(customer) + R"(,")" + parent_key + R"(":)" +
                       std::to_string(parent) + "}");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? a.data().at("id").to_number<uint64_t>() : 0;
  };
  // Reads through the data access directly. A failed query is reported as a test failure, while a
  // null record without an error becomes nullopt, the normal answer for no match.
  auto lookup = [&](uint64_t customer, uint64_t parent) -> std::optional<uint64_t> {
    auto r = get(util::Background(), customer, parent);
    EXPECT_TRUE(r.ok()) << r.err().Message();
    if (!r.ok() || !*r) return std::nullopt;
    return (*r)->id;
  };
  // Created first, so it has a lower id than the rows under parent 7: a lookup that ignored the
  // parent would return this one instead of first.
  create(1, 9);  // another parent
  uint64_t first = create(1, 7);
  uint64_t second = create(1, 7);
  // Once both rows of customer 1 are deleted, this one is still live under parent 7, so a lookup
  // that ignored the customer would find it where nullopt is expected.
  create(2, 7);  // another customer
  // Makes sure that first really is the lowest id. It also stops the run if both creates failed,
  // as 0 is not less than 0.
  ASSERT_LT(first, second);
  EXPECT_EQ(lookup(1, 7), first);
  EXPECT_EQ(lookup(3, 7), std::nullopt);
  ASSERT_EQ(s->Do("DELETE", "/api/v1/" + prefix + "/" + std::to_string(first)).status, 200);
  EXPECT_EQ(lookup(1, 7), second);
  ASSERT_EQ(s->Do("DELETE", "/api/v1/" + prefix + "/" + std::to_string(second)).status, 200);
  EXPECT_EQ(lookup(1, 7), std::nullopt);
}

// The key activityId in the posted body and the column activity_id in the lookup must name the
// same field, or the lookup finds nothing.
TEST_P(ActivityTest, SignUpLookup) {
  const auto& dal = *module_->Of<activity::schema::ActivityDetail>().dal;
  auto get = [&](const util::Context& ctx, uint64_t customer, uint64_t activity) {
    return dal.GetByCustomer(ctx, customer, activity);
  };
  LookupAnswersTheLowestLiveID(s_, get, "activity-details", "activityId");
}

TEST_P(ActivityTest, AnswerRecordLookup) {
  const auto& dal = *module_->Of<activity::schema::QeustionDetail>().dal;
  auto get = [&](const util::Context& ctx, uint64_t customer, uint64_t question) {
    return dal.GetByCustomer(ctx, customer, question);
  };
  LookupAnswersTheLowestLiveID(s_, get, "qeustion-details", "questionId");
}

// Runs the whole suite once for each engine name, which also becomes the suffix of the test's
// name.
INSTANTIATE_TEST_SUITE_P(Engines, ActivityTest, ::testing::ValuesIn(dbtest::Engines()),
                         [](const auto& info) { return info.param; });

}  // namespace activity_test
