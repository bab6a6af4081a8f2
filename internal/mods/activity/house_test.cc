// Property listings have no routes; their tables keep every column, the nested JSON
// shapes with their keys in order, NULL lists and the declared comments.
#include "internal/mods/activity/schema/house.h"

#include <gtest/gtest.h>

#include "internal/mods/testing/server.h"
#include "pkg/dbx/page.h"
#include "pkg/resource/resource.h"

namespace {

using activity::schema::House;
using activity::schema::HouseArticle;

// The writer fills out through a reference, so out is declared before w and outlives it.
std::string JSON(const House& h) {
  std::string out;
  json::Writer w(out);
  record::Write(w, h);
  return out;
}

// The JSON of a house from its own fields only (the BaseModel keys cut off).
std::string OwnJSON(const House& h) {
  // The insert sets the id, so whole records can't be compared as text. Cutting at the first
  // "name": lands on the house's own key, because Name is the first field House::Describe adds and
  // an adviser's "name" comes much later. Without a match, find gives npos and substr throws
  // std::out_of_range, which fails the test.
  std::string all = JSON(h);
  return "{" + all.substr(all.find(R"("name":)"));
}

// Checks the JSON of a filled house in memory first, then inserts and reads back a filled and a
// nearly empty house on each engine, and last an article that points at the filled one.
TEST(HouseTables, NestedShapesRoundTrip) {
  House full;
  full.name = "江南府";
  full.title = "地铁口现房";
  full.cover = "https://x/h.png";
  full.price = 32000;
  full.labels = std::vector<std::string>{"地铁", "学区"};
  // An empty list must stay [], while videos, which is never set, must come out as null.
  full.images = std::vector<std::string>{};
  full.watch_avatars = std::vector<std::string>{"a.png"};
  full.watch_num = 12;
  full.area = 88.5;
  full.open_at = "2024-10";
  full.master_type = "三室";
  full.address = "江南路2号";
  full.latitude = 31.25;
  full.longitude = 121.5;
  // B stands before A, so sorting anywhere on the way to the table and back would break the
  // comparison. The first plan has no labels (null), the second has two.
  full.lay_outs = std::vector<activity::schema::LayOut>{
      {"b.png", "B户型", "300万", std::nullopt, 99.5, "南"},
      {"a.png", "A户型", "200万", std::vector<std::string>{"主推", "南北通透"}, 75, "东南"}};
  full.advisers = std::vector<activity::schema::Adviser>{{"av.png", "王", "13800000000"}};
  full.area_id = 3;
  // These braces fill members by declaration order. They are all strings, so swapping two members
  // still compiles and shows up only as a value under the wrong key in the text below.
  full.detail.basic_info = {"88", "江南路", "住宅", "框架", "在售", "三室", "是", "1200"};
  full.detail.sales_info = {"在售", "70年", "期房", "售楼处", "400-000"};
  full.detail.community_info = {"100", "800", "35%", "1.1", "1.2", "1.3", "住宅", "物业公司", "3.5"};
  full.surroundings = {1, 2, 3, 4, 5};
  full.status = "enabled";

  // Fixes the order of keys as well as their values: they follow the Add calls in the Describe
  // functions. A whole double such as the area 75 is written without a fraction.
  const std::string want =
      R"({"name":"江南府","title":"地铁口现房","cover":"https://x/h.png","price":32000,)"
      R"("labels":["地铁","学区"],"images":[],"videos":null,"watchAvatars":["a.png"],"watchNum":12,)"
      R"("area":88.5,"openAt":"2024-10","masterType":"三室","address":"江南路2号","latitude":31.25,)"
      R"("longitude":121.5,"layOuts":[{"img":"b.png","title":"B户型","price":"300万","labels":null,)"
      R"("area":99.5,"direction":"南"},{"img":"a.png","title":"A户型","price":"200万",)"
      R"("labels":["主推","南北通透"],"area":75,"direction":"东南"}],)"
      R"("advisers":[{"avatar":"av.png","name":"王","phone":"13800000000"}],"areaId":3,)"
      R"("detail":{"basicInfo":{"area":"88","address":"江南路","type":"住宅","unitStruct":"框架",)"
      R"("status":"在售","masterType":"三室","showAddress":"是","buildingarea":"1200"},)"
      R"("salesInfo":{"status":"在售","duration":"70年","salesType":"期房","salesAddress":"售楼处",)"
      R"("salesPhone":"400-000"},"communityInfo":{"packingNum":"100","roomNUM":"800",)"
      R"("greeningRate":"35%","r19009Ratio":"1.1","r19010Ratio":"1.2","r19011Ratio":"1.3",)"
      R"("propertyType":"住宅","propertyName":"物业公司","propertyPrice":"3.5"}},)"
      R"("surroundings":{"busNum":1,"schoolNum":2,"hospitalNum":3,"lifeNum":4,"metroNum":5},)"
      R"("status":"enabled"})";
  // Runs before any database is touched, so a failure here lies in the schemas or the writer and
  // not in storage.
  ASSERT_EQ(OwnJSON(full), want);

  for (const auto& engine : dbtest::Engines()) {
    SCOPED_TRACE(engine);
    modtest::Server* s = nullptr;
    QUENDO_MODULE_SERVER(engine, s);
    s->Clear(House::Describe());
    House empty;  // lists absent: NULL; required texts empty
    empty.name = "空";
    for (House* h : {&full, &empty}) {
      // full still holds the id from the previous engine's insert. Zeroing it lets Create assign a
      // new one, which the lookup below then uses.
      h->id = 0;
      auto err = dbx::Query(s->db, util::Background()).Model(House::Describe()).Create(h, House::Describe());
      ASSERT_FALSE(err) << err.Message();
    }
    // Reading starts after both inserts, so each lookup by id has to pick its row out of two.
    for (const House* h : {&full, &empty}) {
      House got;
      bool found = false;
      auto err =
          dbx::FindOne(dbx::Query(s->db, util::Background()).Model(House::Describe()).Where("id=?", {h->id}),
                       {}, &got, &found);
      ASSERT_FALSE(err) << err.Message();
      ASSERT_TRUE(found);
      // Comparing the JSON covers nested values, list order and null against [] in one step.
      EXPECT_EQ(OwnJSON(got), OwnJSON(*h));
    }
    // The comparison above would also pass if both sides wrote absent lists as []. This pins the
    // form to null.
    EXPECT_NE(OwnJSON(empty).find(R"("labels":null,"images":null,"videos":null,"watchAvatars":null)"),
              std::string::npos);

    HouseArticle art;
    art.house_id = full.id;
    art.title = "开盘";
    art.cover = "c.png";
    art.name = "编辑部";
    art.push_at = "2024-10-01";
    art.content = std::string(5000, 'x');  // beyond any sized text column
    art.status = "on";
    auto err = dbx::Query(s->db, util::Background())
                   .Model(HouseArticle::Describe())
                   .Create(&art, HouseArticle::Describe());
    ASSERT_FALSE(err) << err.Message();
    HouseArticle got;
    bool found = false;
    err = dbx::FindOne(
        dbx::Query(s->db, util::Background()).Model(HouseArticle::Describe()).Where("id=?", {art.id}), {},
        &got, &found);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(found);
    // Comparing lengths shows a cut-off text without printing 5000 characters on failure.
    EXPECT_EQ(got.content.size(), art.content.size());
    EXPECT_EQ(got.push_at, "2024-10-01");
  }
}

}  // namespace
