// Products: the pattern, plus the foreign key to their category, the category attached
// to each listed product with one query per page, the JSON-text image list and the
// nullable end of the exchange period, and the composite indexes of the filtered list.
#include "internal/mods/product/dal/product.h"

#include <sqlite3.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "internal/mods/testing/conformance.h"
#include "pkg/dbx/engine.h"
#include "pkg/logging/core.h"

namespace {

namespace bj = boost::json;
using product::schema::Product;
using product::schema::ProductCategory;

// The category of the suite's rows: a fixed id, so that the bodies can name it.
constexpr uint64_t kCategoryID = 990001;

std::string EnsureCategory(modtest::Server& s, const modtest::ResourceCase& rc) {
  auto ctx = util::Background();
  auto n = dbx::Query(s.db, ctx)
               .Model(ProductCategory::Describe())
               .Unscoped()
               .Where("id=?", {kCategoryID})
               .Count();
  EXPECT_TRUE(n.ok()) << n.err().Message();
  if (n.ok() && *n == 0) {
    ProductCategory c;
    c.id = kCategoryID;
    c.name = "suite";
    auto err = resource::Dal<ProductCategory>(s.db).Create(ctx, &c);
    EXPECT_FALSE(err) << err.Message();
  }
  return rc.body;
}

}  // namespace

QUENDO_RESOURCE_CONFORMANCE(
    Product, {.prefix = "products",
              .schema = &product::schema::Product::Describe(),
              .not_found = "Product not found",
              .body = R"({"categoryId":990001,"name":"体检套餐","type":"product","price":300,)"
                      R"("stock":20,"cover":"https://x/c.png","businessImgs":["https://x/2.png",)"
                      R"("https://x/1.png"],"isHot":true,"maxNum":2,"details":"<p>d</p>",)"
                      R"("areaId":5,"expireAt":"2030-01-02T03:04:05.678+08:00",)"
                      R"("instructions":"到店出示","policy":"不退","status":"enabled"})",
              .update_body = R"({"categoryId":990001})",
              .prepare = &EnsureCategory});

namespace {

uint64_t IdOf(const modtest::Answer& a) {
  EXPECT_EQ(a.status, 200) << a.body;
  return a.status == 200 ? a.data().at("id").to_number<uint64_t>() : 0;
}

uint64_t NewCategory(modtest::Server* s, const std::string& name) {
  return IdOf(s->Do("POST", "/api/v1/product-categories", R"({"name":")" + name + R"("})"));
}

uint64_t NewProduct(modtest::Server* s, uint64_t category, const std::string& more = "") {
  return IdOf(s->Do("POST", "/api/v1/products",
                    R"({"categoryId":)" + std::to_string(category) + (more.empty() ? "" : "," + more) + "}"));
}

std::string ProductPath(uint64_t id) { return "/api/v1/products/" + std::to_string(id); }

int64_t Total(const modtest::Answer& a) {
  const auto* t = a.json.as_object().if_contains("total");
  return t ? t->to_number<int64_t>() : 0;
}

// Every engine enforces the key (SQLite with foreign_keys on): a product must name a
// category row, 0 included, on create and on update.
TEST(ProductCategoryKey, RefusesProductsWithoutCategory) {
  for (const auto& engine : dbtest::Engines()) {
    SCOPED_TRACE(engine);
    modtest::Server* s = nullptr;
    QUENDO_MODULE_SERVER(engine, s);
    s->Clear(Product::Describe());
    uint64_t cat = NewCategory(s, "c");
    uint64_t id = NewProduct(s, cat, R"("name":"kept")");
    const std::string missing = std::to_string(cat + 1000000);
    struct Case {
      std::string method, path, body;
    };
    const std::vector<Case> cases = {
        {"POST", "/api/v1/products", R"({"name":"x"})"},
        {"POST", "/api/v1/products", R"({"categoryId":0})"},
        {"POST", "/api/v1/products", R"({"categoryId":)" + missing + "}"},
        {"PUT", ProductPath(id), R"({"name":"changed","categoryId":)" + missing + "}"},
        {"PUT", ProductPath(id), R"({"name":"changed"})"},
    };
    for (const auto& c : cases) {
      auto a = s->Do(c.method, c.path, c.body);
      EXPECT_EQ(a.status, 500) << c.method << " " << c.body << ": " << a.body;
    }
    auto list = s->Do("GET", "/api/v1/products");
    EXPECT_EQ(Total(list), 1) << list.body;
    auto kept = s->Do("GET", ProductPath(id)).data();
    EXPECT_EQ(kept.at("name"), "kept");
    EXPECT_EQ(kept.at("categoryId").to_number<uint64_t>(), cat);
  }
}

// The list attaches each product's live category; get, create and update answer the
// empty one, and a deleted category leaves its products with the empty one too.
TEST(ProductCategoryKey, ListCarriesLiveCategories) {
  for (const auto& engine : dbtest::Engines()) {
    SCOPED_TRACE(engine);
    modtest::Server* s = nullptr;
    QUENDO_MODULE_SERVER(engine, s);
    s->Clear(Product::Describe());
    uint64_t live = NewCategory(s, "live"), gone = NewCategory(s, "gone");
    auto created = s->Do("POST", "/api/v1/products", R"({"categoryId":)" + std::to_string(live) + "}");
    uint64_t p_live = IdOf(created);
    uint64_t p_gone = NewProduct(s, gone);
    ASSERT_EQ(s->Do("DELETE", "/api/v1/product-categories/" + std::to_string(gone)).status, 200);

    auto empty = [](const bj::value& product) {
      const auto& c = product.at("Category");
      return c.at("id") == 0 && c.at("name") == "";
    };
    EXPECT_TRUE(empty(created.data())) << "create answers the empty category";
    EXPECT_TRUE(empty(s->Do("GET", ProductPath(p_live)).data())) << "get answers the empty category";

    auto list = s->Do("GET", "/api/v1/products");
    ASSERT_EQ(list.data().as_array().size(), 2u) << list.body;
    for (const auto& p : list.data().as_array()) {
      uint64_t id = p.at("id").to_number<uint64_t>();
      if (id == p_live) {
        EXPECT_EQ(p.at("Category").at("id").to_number<uint64_t>(), live);
        EXPECT_EQ(p.at("Category").at("name"), "live");
        EXPECT_EQ(p.at("categoryId").to_number<uint64_t>(), live);
      } else {
        EXPECT_EQ(id, p_gone);
        EXPECT_TRUE(empty(p)) << "a deleted category is not attached";
        EXPECT_EQ(p.at("categoryId").to_number<uint64_t>(), gone) << "the product keeps the id";
      }
    }
    // The foreign key is no list filter of the generic suite.
    auto narrowed = s->Do("GET", "/api/v1/products?categoryId=" + std::to_string(live));
    ASSERT_EQ(Total(narrowed), 1) << narrowed.body;
    EXPECT_EQ(narrowed.data().at(0).at("id").to_number<uint64_t>(), p_live);
    EXPECT_EQ(s->Do("GET", "/api/v1/products?categoryId=x").status, 400);
  }
}

// businessImgs: absent or null is NULL in the table and null in JSON; [] stays [];
// the order of the list is kept. expireAt is a nullable time. An update that leaves
// them out stores NULL.
TEST(ProductColumns, ImageListAndExpiryRoundTrip) {
  struct Case {
    std::string fields;  // what the create body adds to the category
    std::string imgs;    // businessImgs as read back, serialized
    bool null_in_table;
    std::string expire;  // expireAt as read back ("null" or a time)
  };
  const std::vector<Case> cases = {
      {"", "null", true, "null"},
      {R"("businessImgs":null,"expireAt":null)", "null", true, "null"},
      {R"("businessImgs":[])", "[]", false, "null"},
      {R"("businessImgs":["b","a","c"],"expireAt":"2030-01-02T03:04:05Z")", R"(["b","a","c"])", false,
       "2030-01-02T03:04:05Z"},
  };
  for (const auto& engine : dbtest::Engines()) {
    SCOPED_TRACE(engine);
    modtest::Server* s = nullptr;
    QUENDO_MODULE_SERVER(engine, s);
    s->Clear(Product::Describe());
    uint64_t cat = NewCategory(s, "c");
    auto null_imgs = [&](uint64_t id) {
      auto n = dbx::Query(s->db, util::Background())
                   .Model(Product::Describe())
                   .Where("id=?", {id})
                   .Where(s->db->Quote("business_imgs") + " IS NULL")
                   .Count();
      EXPECT_TRUE(n.ok()) << n.err().Message();
      return n.ok() && *n == 1;
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.fields);
      uint64_t id = NewProduct(s, cat, c.fields);
      auto got = s->Do("GET", ProductPath(id)).data();
      EXPECT_EQ(bj::serialize(got.at("businessImgs")), c.imgs);
      EXPECT_EQ(null_imgs(id), c.null_in_table);
      if (c.expire == "null") {
        EXPECT_TRUE(got.at("expireAt").is_null());
      } else {
        record::Time want, have;
        ASSERT_TRUE(modtest::ParseTime(c.expire, &want));
        ASSERT_TRUE(modtest::ParseTime(std::string(got.at("expireAt").as_string()), &have));
        EXPECT_EQ(have, want);
      }
      ASSERT_EQ(s->Do("PUT", ProductPath(id), R"({"categoryId":)" + std::to_string(cat) + "}").status, 200);
      auto after = s->Do("GET", ProductPath(id)).data();
      EXPECT_TRUE(after.at("businessImgs").is_null());
      EXPECT_TRUE(after.at("expireAt").is_null());
      EXPECT_TRUE(null_imgs(id));
    }
    for (const char* bad : {R"({"expireAt":"2030-01-02"})", R"({"price":1.5})", R"({"businessImgs":"a"})"}) {
      auto a = s->Do("POST", "/api/v1/products", bad);
      EXPECT_EQ(a.status, 400) << bad << ": " << a.body;
      EXPECT_TRUE(a.detail().starts_with("Failed to parse json: ")) << a.detail();
    }
  }
}

TEST(ProductFilters, IsHotTakesBooleanTexts) {
  struct Case {
    std::string value;
    int status;
    int64_t total;
  };
  const std::vector<Case> cases = {{"true", 200, 1}, {"1", 200, 1}, {"false", 200, 2},
                                   {"0", 200, 2},    {"", 200, 3},  {"yes", 400, 0}};
  for (const auto& engine : dbtest::Engines()) {
    SCOPED_TRACE(engine);
    modtest::Server* s = nullptr;
    QUENDO_MODULE_SERVER(engine, s);
    s->Clear(Product::Describe());
    uint64_t cat = NewCategory(s, "c");
    NewProduct(s, cat, R"("isHot":true)");
    NewProduct(s, cat, R"("isHot":false)");
    NewProduct(s, cat);
    for (const auto& c : cases) {
      auto a = s->Do("GET", "/api/v1/products?isHot=" + c.value);
      EXPECT_EQ(a.status, c.status) << c.value << ": " << a.body;
      if (c.status == 200)
        EXPECT_EQ(Total(a), c.total) << c.value;
      else
        EXPECT_TRUE(a.detail().starts_with("Failed to parse query: ")) << a.detail();
    }
  }
}

// A handle of its own on an engine's test database that logs every statement, over
// tables of its own; Take gives the statements logged since the last call.
class LoggedDB {
 public:
  ~LoggedDB() {
    if (db) dbtest::DropPrefixed(db, prefix_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // False with the reason when the engine's service is not configured.
  bool Open(const std::string& engine, std::string* why) {
    dir_ = std::filesystem::temp_directory_path() / ("quendo-sqllog-" + prefix_);
    std::filesystem::create_directories(dir_);
    auto change = [&](dbx::Options& o) {
      o.debug = true;
      if (engine == "sqlite3") o.dsn = SQLitePath();
    };
    if (!dbtest::Open(engine, prefix_, &db, why, true, change)) return false;
    auto core = std::make_shared<logging::Core>();
    core->file = std::make_shared<logging::RotatingFile>(LogPath(), int64_t{1} << 30, 0);
    ctx = util::NewLogger(util::Background(), std::make_shared<logging::Logger>(core, logging::Fields{}));
    errors::Err err = core->file->Open();
    if (!err) err = dbx::AutoMigrate(ctx, db, {&Product::Describe(), &ProductCategory::Describe()});
    if (err) ADD_FAILURE() << err.Message();  // a fault, not a missing service
    *why = err.Message();
    return !err;
  }

  std::vector<std::string> Take() {
    std::ifstream in(LogPath());
    in.seekg(static_cast<std::streamoff>(read_));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      read_ += line.size() + 1;
      auto v = bj::parse(line).as_object();
      if (v["msg"] == "sql") out.emplace_back(v["sql"].as_string());
    }
    return out;
  }

  std::string Table(std::string_view name) const { return db->Quote(db->TableName(name)); }
  std::string SQLitePath() const { return (dir_ / "test.db").string(); }

  std::shared_ptr<dbx::DB> db;
  util::Context ctx;

 private:
  std::string LogPath() const { return (dir_ / "sql.log").string(); }
  std::string prefix_ = dbtest::RandomPrefix();
  std::filesystem::path dir_;
  size_t read_ = 0;
};

#define QUENDO_OPEN_LOGGED_DB(engine, l)    \
  do {                                      \
    std::string why_;                       \
    if (!(l).Open((engine), &why_)) {       \
      if (::dbtest::InCI()) FAIL() << why_; \
      GTEST_SKIP() << why_;                 \
    }                                       \
  } while (0)

std::vector<std::string> Containing(const std::vector<std::string>& sql, const std::string& what) {
  std::vector<std::string> out;
  for (const auto& s : sql)
    if (s.find(what) != std::string::npos) out.push_back(s);
  return out;
}

resource::QueryParam<Product> Page(int current, int size) {
  resource::QueryParam<Product> p;
  p.pagination = true;
  p.current = current;
  p.page_size = size;
  return p;
}

// One category query per page, whatever the number of products sharing a category; its
// id list holds each distinct id once (padded to a power of two with repeats).
TEST(ProductList, LoadsTheCategoriesOfAPageInOneQuery) {
  for (const auto& engine : dbtest::Engines()) {
    SCOPED_TRACE(engine);
    LoggedDB l;
    QUENDO_OPEN_LOGGED_DB(engine, l);
    resource::Dal<ProductCategory> cats(l.db);
    product::dal::Product products(l.db);
    ProductCategory a, b, c;
    a.name = "A";
    b.name = "B";
    c.name = "C";
    for (auto* x : {&a, &b, &c}) ASSERT_FALSE(cats.Create(l.ctx, x));
    // Oldest first: one product in C, one in B, then ten in A (the newest page).
    std::vector<uint64_t> order = {c.id, b.id};
    order.insert(order.end(), 10, a.id);
    auto t = std::chrono::system_clock::now() - std::chrono::hours(1);
    for (uint64_t cat : order) {
      Product p;
      p.category_id = cat;
      p.created_at = t += std::chrono::seconds(1);
      ASSERT_FALSE(products.Create(l.ctx, &p));
    }
    ASSERT_FALSE(cats.Delete(l.ctx, c.id));
    dbx::QueryOptions newest;
    newest.order_fields = {{"created_at", "DESC"}};

    struct Case {
      int current, size;
      std::string in;                  // the id list of the category query
      std::vector<std::string> names;  // the attached category names, newest first
    };
    const std::vector<Case> cases = {
        {1, 10, "IN (?)", std::vector<std::string>(10, "A")},
        {2, 10, "IN (?,?)", {"B", ""}},
        {1, 12, "IN (?,?,?,?)",
         [] {
           std::vector<std::string> v(10, "A");
           v.push_back("B");
           v.push_back("");
           return v;
         }()},
    };
    l.Take();
    for (const auto& k : cases) {
      SCOPED_TRACE(k.in);
      auto r = products.Query(l.ctx, Page(k.current, k.size), newest);
      ASSERT_TRUE(r.ok()) << r.err().Message();
      std::vector<std::string> names;
      for (const auto& p : r->data) names.push_back(p->category.name);
      EXPECT_EQ(names, k.names);
      auto lookups = Containing(l.Take(), l.Table("product_category"));
      ASSERT_EQ(lookups.size(), 1u);
      EXPECT_NE(lookups[0].find(k.in), std::string::npos) << lookups[0];
    }
  }
}

// The list reads its page from an index that gives the matching live rows in
// created_at order: neither a sort of the matching rows nor a walk through the rows
// of other values. Every equality filter, and the common pair status and areaId, whose
// count reads that index alone.
TEST(ProductList, FilteredPagesAreReadInIndexOrder) {
  LoggedDB l;
  QUENDO_OPEN_LOGGED_DB("sqlite3", l);
  product::dal::Product products(l.db);
  dbx::QueryOptions newest;
  newest.order_fields = {{"created_at", "DESC"}};
  const auto& filters = resource::FilterSchema<Product>().fields;
  std::vector<std::vector<const record::Field*>> sets = {{}};
  for (const auto& f : filters)
    if (f.o.flags & record::kFilter) sets.push_back({&f});
  std::vector<const record::Field*> pair;
  for (const char* key : {"status", "areaId"})
    for (const auto& f : filters)
      if (f.o.json == key) pair.push_back(&f);
  sets.push_back(pair);
  // One row that every filter below matches, so that each list reads a page.
  ProductCategory cat;
  ASSERT_FALSE(resource::Dal<ProductCategory>(l.db).Create(l.ctx, &cat));
  Product row;
  row.category_id = cat.id;
  ASSERT_FALSE(products.Create(l.ctx, &row));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(l.SQLitePath().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto plan_of = [&](const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string plan;
    EXPECT_EQ(sqlite3_prepare_v2(raw, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(raw);
    while (st && sqlite3_step(st) == SQLITE_ROW)
      plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + "\n";
    sqlite3_finalize(st);
    return plan;
  };
  for (const auto& set : sets) {
    auto p = Page(1, 10);
    p.where.category_id = cat.id;
    p.given = set;
    // What the plan must search by: the filter columns then deleted_at, in the index
    // that ends in created_at.
    std::string search = "(";
    for (const auto* f : set) search += record::ColumnName(*f) + "=? AND ";
    search += "deleted_at=?)";
    SCOPED_TRACE(search);
    l.Take();
    ASSERT_TRUE(products.Query(l.ctx, p, newest).ok());
    std::string page, count;
    for (const auto& s : l.Take()) {
      if (s.find("ORDER BY") != std::string::npos) page = s;
      if (s.find("count(*)") != std::string::npos) count = s;
    }
    ASSERT_FALSE(page.empty());
    std::string plan = plan_of(page);
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << page << "\n" << plan;
    EXPECT_NE(plan.find("created_at " + search), std::string::npos) << page << "\n" << plan;
    if (set.size() > 1) {
      ASSERT_FALSE(count.empty());
      plan = plan_of(count);
      EXPECT_NE(plan.find("USING COVERING INDEX idx_" + l.db->TableName("product") +
                          "_status_area_id_created_at " + search),
                std::string::npos)
          << count << "\n"
          << plan;
    }
  }
  sqlite3_close_v2(raw);
}

}  // namespace

namespace {

// Every engine gets the index of the filters used together (MySQL too: neither column
// is a text without a size).
TEST(ProductList, EveryEngineIndexesStatusWithArea) {
  for (const auto& engine : dbtest::Engines()) {
    SCOPED_TRACE(engine);
    LoggedDB l;
    QUENDO_OPEN_LOGGED_DB(engine, l);
    std::string sql =
        engine == "sqlite3" ? "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name=?"
        : engine == "mysql"
            ? "SELECT DISTINCT index_name FROM information_schema.statistics WHERE "
              "table_schema=DATABASE() AND table_name=?"
            : "SELECT indexname FROM pg_indexes WHERE schemaname=current_schema() AND tablename=?";
    std::vector<std::string> names;
    auto err = dbx::Query(l.db, l.ctx).Raw(sql, {l.db->TableName("product")}, [&](dbx::Rows& r) {
      names.emplace_back(r.Text(0));
      return errors::Err();
    });
    ASSERT_FALSE(err) << err.Message();
    std::string want = "idx_" + l.db->TableName("product") + "_status_area_id_created_at";
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
}

}  // namespace
