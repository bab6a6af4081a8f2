// Customers, ledger rows and exchange orders: the pattern, plus the customer status
// default, the adviser kept out of the form, the reserved column names of the ledger and
// the two lookups the mini program uses, and the console's change of points.
#include "internal/mods/customer/dal/customer.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/mods/customer/dal/product_order.h"
#include "internal/mods/customer/schema/balance.h"
#include "internal/mods/testing/conformance.h"
#include "pkg/auth/auth.h"

// mentorId is absent from the body because it is no form field of a customer; CustomerUpdate below
// covers how it behaves.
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

// The path of the customer that a create or read answered with. The answer has to be a success,
// since the id is taken from its data.
std::string IdPath(const modtest::Answer& a) {
  return "/api/v1/customers/" + std::to_string(a.data().at("id").to_number<uint64_t>());
}

// Sends each body through create, update and read on every engine: a missing and an empty status
// both end as enabled, while an explicit disabled is kept.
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
      // Reads the customer again instead of looking at the answer to the PUT, so the value
      // compared is the stored one.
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
    // The form cannot set the adviser, so the column is written straight to the table, giving the
    // update below something to keep.
    auto err = dbx::Query(s->db, util::Background())
                   .Model(Customer::Describe())
                   .Where("id=?", {id})
                   .Update({{"mentor_id", std::string("m-42")}});
    ASSERT_FALSE(err) << err.Message();

    // The body leaves out balance, which was 50, and names another adviser. The balance must
    // therefore fall to 0, while the stored m-42 must survive both the update and the name sent.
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
    // A customer left over with sign-1 and a lower id would be found in place of a, so the table
    // has to start empty.
    s->Clear(Customer::Describe());
    customer::dal::Customer dal(s->db);
    auto ctx = util::Background();
    // Gives 0 for a sign that finds nobody, so a miss can be compared like an id. A lookup that
    // fails also gives 0, but is reported as a test failure first.
    auto id_of = [&](std::string_view sign) -> uint64_t {
      auto r = dal.GetByWxSign(ctx, sign);
      EXPECT_TRUE(r.ok()) << r.err().Message();
      return r.ok() && *r ? (*r)->id : 0;
    };
    Customer a, b, gone;
    a.wx_sign = b.wx_sign = "sign-1";  // no unique index: the lowest id is the one
    gone.wx_sign = "sign-2";
    // Create writes the new id into the struct, which the delete and the comparisons below depend
    // on. The order matters too: a is created before b and so has the lower id.
    for (auto* c : {&a, &b, &gone}) ASSERT_FALSE(dal.Create(ctx, c));
    ASSERT_FALSE(dal.Delete(ctx, gone.id));

    EXPECT_EQ(id_of("sign-1"), a.id);
    EXPECT_EQ(id_of("sign-2"), 0u) << "a deleted customer is not found";
    // Exactly, whatever the engine's collation says.
    for (const char* near : {"SIGN-1", "sign-1 ", "sign-%", ""}) EXPECT_EQ(id_of(near), 0u) << near;
  }
}

// The lookup has to match customer and product together, return every such order and leave out
// deleted ones.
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
    // Of the five orders two are wanted for customer 1 and product 10: the third is deleted, the
    // fourth is for another product and the fifth belongs to another customer.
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
    // Customer 2 and product 11 both occur, but not in the same order, so a lookup that matched on
    // only one of them would fail here. Customer 3 has no orders, and the answer must then be an
    // empty list and not an error.
    for (const auto& c : std::vector<Case>{{1, 10, want}, {2, 11, {}}, {3, 10, {}}}) {
      auto got = dal.ExistsByCustomerID(ctx, c.customer, c.product);
      ASSERT_TRUE(got.ok()) << got.err().Message();
      std::vector<uint64_t> ids;
      for (const auto& o : *got) ids.push_back(o->id);
      // The ids in want are in order of creation, thus ascending. Sorting the answer keeps the
      // test from depending on the order in which the lookup lists the orders.
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, c.ids) << c.customer << "/" << c.product;
    }
  }
}

// ---- the console's change of points: balance and ledger row in one transaction

class PointsTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The test parameter is the name of the database engine.
  void SetUp() override { QUENDO_MODULE_SERVER(GetParam(), s_); }
  // A customer with the balance, by its points path; the ledger starts empty (a
  // customer id may be one that earlier tests used and deleted).
  std::string NewCustomer(int64_t balance) {
    s_->Clear(customer::schema::Balance::Describe());
    auto a =
        s_->Do("POST", "/api/v1/customers", R"({"name":"积分","balance":)" + std::to_string(balance) + "}");
    EXPECT_EQ(a.status, 200) << a.body;
    id_ = a.data().at("id").to_number<uint64_t>();
    return "/api/v1/customers/" + std::to_string(id_) + "/points";
  }
  int64_t Balance() {
    return s_->Do("GET", "/api/v1/customers/" + std::to_string(id_))
        .data()
        .at("balance")
        .to_number<int64_t>();
  }
  // The customer's ledger rows, oldest first.
  std::vector<customer::schema::Balance> Ledger() {
    std::vector<customer::schema::Balance> rows;
    auto err = dbx::Query(s_->db, util::Background())
                   .Model(customer::schema::Balance::Describe())
                   .Where("customer_id=?", {id_})
                   .Order("id")
                   .Find(&rows);
    EXPECT_FALSE(err) << err.Message();
    return rows;
  }

  modtest::Server* s_ = nullptr;
  // The customer made by the last NewCustomer call. Balance() and Ledger() read this one, so
  // NewCustomer has to run before them.
  uint64_t id_ = 0;
};

// Each case starts with a fresh customer and an empty ledger, posts one change, and then checks
// both sides: a success moves the balance and adds exactly one row, a refusal leaves both as they
// were.
TEST_P(PointsTest, MovesBalanceAndLedgerTogetherOrRefuses) {
  struct Case {
    std::string name;
    int64_t start;
    std::string body;
    int status;
    std::string detail;  // of a refusal
    int64_t balance;     // afterwards
  };
  // The cases sit on the limits. Taking 10 from 10 ends at 0, which is allowed, and taking 11 is
  // not. A body without change counts as a change of 0. The reason of 1025 bytes is one over the
  // maximum. The last case has no detail, so only its status is compared.
  const std::vector<Case> cases = {
      {"give", 10, R"({"change":150,"reason":"开户赠送"})", 200, "", 160},
      {"take", 10, R"({"change":-10,"reason":"扣减"})", 200, "", 0},
      {"below zero", 10, R"({"change":-11,"reason":"扣减"})", 400,
       "The balance of 10 points cannot go below 0 (change -11)", 10},
      {"zero", 10, R"({"change":0,"reason":"无"})", 400, "The change of points must not be 0", 10},
      {"no change", 10, R"({"reason":"无"})", 400, "The change of points must not be 0", 10},
      {"overflow", 10, R"({"change":9223372036854775807})", 400, "The change of points is out of range", 10},
      {"long reason", 10, R"({"change":1,"reason":")" + std::string(1025, 'x') + R"("})", 400,
       "The reason is longer than 1024 bytes", 10},
      {"not a number", 10, R"({"change":"5"})", 400, "", 10},
  };
  // The changes are posted as root so that the creator of the ledger row is known and can be
  // compared below.
  const std::string root = s_->RootToken();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = NewCustomer(c.start);
    auto a = s_->DoAs(root, "POST", path, c.body);
    ASSERT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(Balance(), c.balance);
    auto ledger = Ledger();
    if (c.status != 200) {
      if (!c.detail.empty()) {
        EXPECT_EQ(a.detail(), c.detail);
      }
      EXPECT_TRUE(ledger.empty()) << "a refusal writes nothing";
      continue;
    }
    ASSERT_EQ(ledger.size(), 1u);
    const auto& row = ledger[0];
    EXPECT_EQ(row.before, c.start);
    EXPECT_EQ(row.after, c.balance);
    // The expected change follows from the two balances: 160 - 10 = 150 for the gift and 0 - 10 =
    // -10 for the deduction.
    EXPECT_EQ(row.change, c.balance - c.start);
    EXPECT_EQ(row.typer, "console");
    EXPECT_EQ(row.creator_id, auth::RootUserID()) << "the caller is the operator";
    // The answer is the ledger row.
    EXPECT_EQ(a.data().at("id").to_number<uint64_t>(), row.id);
    EXPECT_EQ(a.data().at("after").to_number<int64_t>(), c.balance);
    EXPECT_EQ(a.data().at("reason"), row.reason.c_str());
  }
  // A change of 1 passes the input checks, so the answer comes from the search for the customer,
  // which finds none.
  EXPECT_EQ(s_->Do("POST", "/api/v1/customers/999999999/points", R"({"change":1})").detail(),
            "Customer not found");
  EXPECT_EQ(s_->Do("POST", "/api/v1/customers/999999999/points", R"({"change":1})").status, 404);
}

// Runs the requests at once.
void AtOnce(int n, const std::function<void(int)>& request) {
  std::vector<std::thread> threads;
  // Counts the threads that have started. Each one spins until all n are there, so that the
  // requests overlap; without this the first could be finished before the last thread exists.
  std::atomic<int> ready{0};
  // The index is captured by value because the loop goes on changing i while the threads run; the
  // rest is captured by reference.
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < n) std::this_thread::yield();
      request(i);
    });
  // The threads use ready and request by reference, so all of them must have ended before this
  // function returns.
  for (auto& t : threads) t.join();
}

TEST_P(PointsTest, ConcurrentChangesAddUpExactly) {
  // Gifts and deductions at once: every one lands, and the ledger is one unbroken chain.
  std::string path = NewCustomer(1000);
  // The twelve deductions take 60 points in all, so 1000 covers them in whatever order the calls
  // arrive and none may be refused.
  constexpr int kCalls = 24;
  // Each thread writes only the element of its own index, so the vector needs no lock.
  std::vector<int> status(kCalls);
  AtOnce(kCalls, [&](int i) {
    status[i] = s_->Do("POST", path, i % 2 ? R"({"change":-5})" : R"({"change":3})").status;
  });
  EXPECT_EQ(std::count(status.begin(), status.end(), 200), kCalls);
  // Even indexes give 3 and odd ones take 5, twelve calls each: 1000 + 36 - 60 = 976.
  EXPECT_EQ(Balance(), 1000 + 12 * 3 - 12 * 5);
  auto ledger = Ledger();
  ASSERT_EQ(ledger.size(), static_cast<size_t>(kCalls));
  // Walks the ledger from the starting balance: each row must begin where the one before it ended.
  // Order by id is the order of the changes, because a row is inserted while its customer is still
  // locked. Two changes that read the same balance would break the chain.
  int64_t at = 1000;
  for (const auto& row : ledger) {
    EXPECT_EQ(row.before, at) << "row " << row.id;
    EXPECT_EQ(row.after, row.before + row.change) << "row " << row.id;
    at = row.after;
  }
  EXPECT_EQ(at, Balance());

  // Deductions racing for too few points: exactly as many pass as the balance covers.
  path = NewCustomer(10);
  // Reuses the first eight elements of status. Those behind them still hold results of the first
  // round, which is why the counts below stop at begin() + 8.
  AtOnce(8, [&](int i) { status[i] = s_->Do("POST", path, R"({"change":-3})").status; });
  // The balance goes 10, 7, 4, 1, and a fourth deduction would make it -2, so three calls pass and
  // the other five are refused.
  EXPECT_EQ(std::count(status.begin(), status.begin() + 8, 200), 3);
  EXPECT_EQ(std::count(status.begin(), status.begin() + 8, 400), 5);
  EXPECT_EQ(Balance(), 1);
  EXPECT_EQ(Ledger().size(), 3u);
}

// Runs every PointsTest once per engine; a TEST_P has no runs without such parameters.
INSTANTIATE_TEST_SUITE_P(Engines, PointsTest, ::testing::ValuesIn(dbtest::Engines()));

}  // namespace

namespace {

// Orders written before units were recorded were single exchanges: migrating their
// table gives each a quantity of 1, which the product's limit then counts.
TEST(ProductOrderDal, MigratedOrdersHoldOneUnitEach) {
  for (const auto& engine : dbtest::Engines()) {
    SCOPED_TRACE(engine);
    modtest::Server* s = nullptr;
    QUENDO_MODULE_SERVER(engine, s);
    // A copy of today's description under another table name, so that the test can create, migrate
    // and drop the table without touching the real orders.
    static const record::Schema legacy = [] {
      record::Schema schema = ProductOrder::Describe();
      schema.table = "legacy_product_order";
      return schema;
    }();
    const std::string table = s->db->Quote(s->db->TableName(legacy.table));
    auto q = dbx::Query(s->db, util::Background());
    // Each engine spells a self-numbering key in its own way; a name other than sqlite3 and mysql
    // gets the PostgreSQL form.
    const std::string id = engine == "sqlite3" ? "integer PRIMARY KEY"
                           : engine == "mysql" ? "bigint unsigned AUTO_INCREMENT PRIMARY KEY"
                                               : "bigserial PRIMARY KEY";
    // An earlier run that stopped at a failed assertion never reached the drop at the end, so its
    // table may still be there.
    ASSERT_FALSE(q.Exec("DROP TABLE IF EXISTS " + table));
    // The old table has only id and customer_id, which leaves quantity for the migration to add.
    ASSERT_FALSE(q.Exec("CREATE TABLE " + table + " (" + s->db->Quote("id") + " " + id + ", " +
                        s->db->Quote("customer_id") + " bigint NOT NULL)"));
    // The order must be in the table before the migration runs: this insert names no quantity, so
    // the value read later can only come from the migration.
    ASSERT_FALSE(q.Exec("INSERT INTO " + table + " (" + s->db->Quote("customer_id") + ") VALUES (?)",
                        {uint64_t{4}}));
    auto err = dbx::AutoMigrate(util::Background(), s->db, {&legacy});
    ASSERT_FALSE(err) << err.Message();
    // Customer 4 has this one order, so the sum is its quantity; a migration that filled in 0
    // would give 0 here.
    auto units = dbx::Query(s->db, util::Background())
                     .Model(legacy)
                     .Where("customer_id=?", {uint64_t{4}})
                     .Sum("quantity");
    ASSERT_TRUE(units.ok()) << units.err().Message();
    EXPECT_EQ(*units, 1);
    ASSERT_FALSE(q.Exec("DROP TABLE " + table));
  }
}

}  // namespace
