// Customers, ledger rows and exchange orders: the pattern, plus the customer status
// default, the adviser kept out of the form, the reserved column names of the ledger and
// the two lookups the mini program uses.
#include "internal/mods/customer/dal/customer.h"

#include "internal/mods/customer/dal/product_order.h"
#include "internal/mods/customer/schema/balance.h"
#include "internal/mods/testing/conformance.h"

QUENDO_RESOURCE_CONFORMANCE(Customer,
                            {.prefix = "customers",
                             .schema = &customer::schema::Customer::Describe(),
                             .not_found = "Customer not found",
                             .body = R"({"name":"张三","phone":"13800000000","birthday":"1990-01-02",)"
                                     R"("companyId":3,"wxSign":"wx-1","areaId":5,"inviterId":9,)"
                                     R"("avatar":"https://x/a.png","grade":2,"balance":120,)"
                                     R"("status":"disabled"})"});
// before, after and change are reserved words in some dialects.
QUENDO_RESOURCE_CONFORMANCE(
    Balance, {.prefix = "balances",
              .schema = &customer::schema::Balance::Describe(),
              .not_found = "Balance not found",
              .body = R"({"customerId":4,"before":100,"after":70,"change":-30,)"
                      R"("reason":"兑换","type":"exchange","operatorId":8,"creatorId":"u1"})"});
QUENDO_RESOURCE_CONFORMANCE(ProductOrder, {.prefix = "product-orders",
                                           .schema = &customer::schema::ProductOrder::Describe(),
                                           .not_found = "Product order not found",
                                           .body = R"({"customerId":4,"productId":8,"mentorId":"m7",)"
                                                   R"("status":"UNCHECK"})"});

namespace {

using customer::schema::Customer;
using customer::schema::ProductOrder;

std::string IdPath(const modtest::Answer& a) {
  return "/api/v1/customers/" + std::to_string(a.data().at("id").to_number<uint64_t>());
}

TEST(CustomerStatus, EmptyStatusBecomesEnabled) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {{R"({"name":"a"})", "enabled"},
                                   {R"({"name":"a","status":""})", "enabled"},
                                   {R"({"name":"a","status":"disabled"})", "disabled"}};
  for (const auto& engine : dbtest::Engines()) {
    SCOPED_TRACE(engine);
    modtest::Server* s = nullptr;
    QUENDO_MODULE_SERVER(engine, s);
    for (const auto& c : cases) {
      auto created = s->Do("POST", "/api/v1/customers", c.body);
      ASSERT_EQ(created.status, 200) << created.body;
      EXPECT_EQ(created.data().at("status"), c.want.c_str()) << c.body;
      // An update without status sets the default again.
      ASSERT_EQ(s->Do("PUT", IdPath(created), c.body).status, 200);
      EXPECT_EQ(s->Do("GET", IdPath(created)).data().at("status"), c.want.c_str()) << c.body;
    }
  }
}

// The adviser is set by the points exchange, never by the console form: an update
// keeps it while it replaces every form field.
TEST(CustomerUpdate, KeepsTheAdviserAndZeroesWhatTheBodyLeavesOut) {
  for (const auto& engine : dbtest::Engines()) {
    SCOPED_TRACE(engine);
    modtest::Server* s = nullptr;
    QUENDO_MODULE_SERVER(engine, s);
    auto created = s->Do("POST", "/api/v1/customers", R"({"name":"a","balance":50,"mentorId":"ignored"})");
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.data().at("mentorId"), "") << "mentorId is no form field";
    uint64_t id = created.data().at("id").to_number<uint64_t>();
    auto err = dbx::Query(s->db, util::Background())
                   .Model(Customer::Describe())
                   .Where("id=?", {id})
                   .Update({{"mentor_id", std::string("m-42")}});
    ASSERT_FALSE(err) << err.Message();

    ASSERT_EQ(s->Do("PUT", IdPath(created), R"({"name":"b","mentorId":"other"})").status, 200);
    auto got = s->Do("GET", IdPath(created)).data();
    EXPECT_EQ(got.at("name"), "b");
    EXPECT_EQ(got.at("balance"), 0);
    EXPECT_EQ(got.at("mentorId"), "m-42");
  }
}

TEST(CustomerDal, GetByWxSignFindsLiveCustomersOnly) {
  for (const auto& engine : dbtest::Engines()) {
    SCOPED_TRACE(engine);
    modtest::Server* s = nullptr;
    QUENDO_MODULE_SERVER(engine, s);
    s->Clear(Customer::Describe());
    customer::dal::Customer dal(s->db);
    auto ctx = util::Background();
    auto id_of = [&](std::string_view sign) -> uint64_t {
      auto r = dal.GetByWxSign(ctx, sign);
      EXPECT_TRUE(r.ok()) << r.err().Message();
      return r.ok() && *r ? (*r)->id : 0;
    };
    Customer a, b, gone;
    a.wx_sign = b.wx_sign = "sign-1";  // no unique index: the lowest id is the one
    gone.wx_sign = "sign-2";
    for (auto* c : {&a, &b, &gone}) ASSERT_FALSE(dal.Create(ctx, c));
    ASSERT_FALSE(dal.Delete(ctx, gone.id));

    EXPECT_EQ(id_of("sign-1"), a.id);
    EXPECT_EQ(id_of("sign-2"), 0u) << "a deleted customer is not found";
    // Exactly, whatever the engine's collation says.
    for (const char* near : {"SIGN-1", "sign-1 ", "sign-%", ""}) EXPECT_EQ(id_of(near), 0u) << near;
  }
}

TEST(ProductOrderDal, ExistsByCustomerIDListsTheLiveOrders) {
  for (const auto& engine : dbtest::Engines()) {
    SCOPED_TRACE(engine);
    modtest::Server* s = nullptr;
    QUENDO_MODULE_SERVER(engine, s);
    s->Clear(ProductOrder::Describe());
    customer::dal::ProductOrder dal(s->db);
    auto ctx = util::Background();
    struct Row {
      uint64_t customer, product;
      bool deleted;
    };
    std::vector<uint64_t> want;
    for (const Row& r :
         std::vector<Row>{{1, 10, false}, {1, 10, false}, {1, 10, true}, {1, 11, false}, {2, 10, false}}) {
      ProductOrder o;
      o.customer_id = r.customer;
      o.product_id = r.product;
      ASSERT_FALSE(dal.Create(ctx, &o));
      if (r.deleted)
        ASSERT_FALSE(dal.Delete(ctx, o.id));
      else if (r.customer == 1 && r.product == 10)
        want.push_back(o.id);
    }
    struct Case {
      uint64_t customer, product;
      std::vector<uint64_t> ids;
    };
    for (const auto& c : std::vector<Case>{{1, 10, want}, {2, 11, {}}, {3, 10, {}}}) {
      auto got = dal.ExistsByCustomerID(ctx, c.customer, c.product);
      ASSERT_TRUE(got.ok()) << got.err().Message();
      std::vector<uint64_t> ids;
      for (const auto& o : *got) ids.push_back(o->id);
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, c.ids) << c.customer << "/" << c.product;
    }
  }
}

}  // namespace

namespace {

// Orders written before units were recorded were single exchanges: migrating their
// table gives each a quantity of 1, which the product's limit then counts.
TEST(ProductOrderDal, MigratedOrdersHoldOneUnitEach) {
  for (const auto& engine : dbtest::Engines()) {
    SCOPED_TRACE(engine);
    modtest::Server* s = nullptr;
    QUENDO_MODULE_SERVER(engine, s);
    static const record::Schema legacy = [] {
      record::Schema schema = ProductOrder::Describe();
      schema.table = "legacy_product_order";
      return schema;
    }();
    const std::string table = s->db->Quote(s->db->TableName(legacy.table));
    auto q = dbx::Query(s->db, util::Background());
    const std::string id = engine == "sqlite3" ? "integer PRIMARY KEY"
                           : engine == "mysql" ? "bigint unsigned AUTO_INCREMENT PRIMARY KEY"
                                               : "bigserial PRIMARY KEY";
    ASSERT_FALSE(q.Exec("DROP TABLE IF EXISTS " + table));
    ASSERT_FALSE(q.Exec("CREATE TABLE " + table + " (" + s->db->Quote("id") + " " + id + ", " +
                        s->db->Quote("customer_id") + " bigint NOT NULL)"));
    ASSERT_FALSE(q.Exec("INSERT INTO " + table + " (" + s->db->Quote("customer_id") + ") VALUES (?)",
                        {uint64_t{4}}));
    auto err = dbx::AutoMigrate(util::Background(), s->db, {&legacy});
    ASSERT_FALSE(err) << err.Message();
    int64_t units = 0;
    ASSERT_FALSE(dbx::Query(s->db, util::Background()).Model(legacy).Where("customer_id=?", {uint64_t{4}}).Sum(
        "quantity", &units));
    EXPECT_EQ(units, 1);
    ASSERT_FALSE(q.Exec("DROP TABLE " + table));
  }
}

}  // namespace
