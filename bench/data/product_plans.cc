// What each engine plans for the product list's statements over 10 000 products in 100
// categories: the page unfiltered and filtered by status and area, their counts, and
// the category lookup. The engines are those of the test services (environment as for
// the tests); the tables get a fresh prefix and are dropped afterwards.
//   product_plans [engine ...]   (default: sqlite3 mysql postgres)
#include <cstdio>
#include <string>
#include <vector>

#include "bench/data/product_seed.h"
#include "pkg/dbx/engine.h"
#include "pkg/dbx/testing/dbtest.h"

namespace {

using product::schema::Product;
using product::schema::ProductCategory;
constexpr int64_t kRareArea = 99;  // 20 products; the other areas hold 1 000 each

bool Seed(const std::shared_ptr<dbx::DB>& db, int rows) {
  // The seed opens its own SQLite file; the other engines are seeded here the same way.
  util::Context ctx;
  dbx::Trans trans(db);
  if (auto err = dbx::AutoMigrate(ctx, db, {&Product::Describe(), &ProductCategory::Describe()})) {
    fprintf(stderr, "migrate: %s\n", err.Message().c_str());
    return false;
  }
  resource::Dal<ProductCategory> categories(db);
  product::dal::Product products(db);
  auto err = trans.Exec(ctx, [&](const util::Context& c) -> errors::Err {
    std::vector<uint64_t> ids;
    for (int i = 0; i < bench::kProductCategories; ++i) {
      ProductCategory k;
      k.name = "权益分类-" + std::to_string(i);
      if (auto e = categories.Create(c, &k)) return e;
      ids.push_back(k.id);
    }
    for (int i = 0; i < rows; ++i) {
      Product p;
      p.category_id = ids[i % bench::kProductCategories];
      p.name = "权益产品-" + std::to_string(i);
      p.cover = "https://cdn.example.com/products/" + std::to_string(i) + "/cover.png";
      p.is_hot = i % 5 == 0;
      p.area_id = 1 + i % bench::kProductAreas;
      p.status = i % 7 == 3 ? "disabled" : "enabled";
      if (auto e = products.Create(c, &p)) return e;
    }
    // A rare area: the planner weighs walking the newest rows against the area's index.
    for (int i = 0; i < 20; ++i) {
      Product p;
      p.category_id = ids[i];
      p.area_id = kRareArea;
      p.status = "enabled";
      if (auto e = products.Create(c, &p)) return e;
    }
    return {};
  });
  if (err) fprintf(stderr, "seed: %s\n", err.Message().c_str());
  return !err;
}

void Explain(const std::shared_ptr<dbx::DB>& db, const std::string& title, const std::string& sql,
             std::vector<dbx::Value> args) {
  std::string prefix = db->engine() == dbx::Engine::kSQLite ? "EXPLAIN QUERY PLAN " : "EXPLAIN ";
  printf("  %s\n", title.c_str());
  auto err = dbx::Query(db, util::Background()).Raw(prefix + sql, std::move(args), [](dbx::Rows& r) {
    std::string line;
    for (int i = 0; i < r.Count(); ++i) {
      if (r.Null(i)) continue;
      if (!line.empty()) line += " | ";
      line += std::string(r.Name(i)) + "=" + std::string(r.Text(i));
    }
    printf("    %s\n", line.c_str());
    return errors::Err();
  });
  if (err) printf("    failed: %s\n", err.Message().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> engines(argv + 1, argv + argc);
  if (engines.empty()) engines = dbtest::Engines();
  for (const auto& engine : engines) {
    std::string prefix = dbtest::RandomPrefix(), why;
    std::shared_ptr<dbx::DB> db;
    if (!dbtest::Open(engine, prefix, &db, &why)) {
      printf("%s: skipped (%s)\n", engine.c_str(), why.c_str());
      continue;
    }
    printf("%s:\n", engine.c_str());
    if (Seed(db, 10000)) {
      auto q = [&](std::string_view id) { return db->Quote(id); };
      std::string product = q(db->TableName("product")), category = q(db->TableName("product_category"));
      std::string live = product + "." + q("deleted_at") + " = 0";
      // As the data layer writes it: on MySQL a text filter also compares the bytes.
      bool my = engine == "mysql";
      std::string status = q("status") + "=?";
      if (my) status += " AND CAST(" + q("status") + " AS BINARY)=CAST(? AS BINARY)";
      std::string filter = "(" + status + ") AND (" + q("area_id") + "=?) AND " + live;
      auto args = [&](int64_t area, std::vector<dbx::Value> more) {
        std::vector<dbx::Value> a = {std::string("enabled")};
        if (my) a.emplace_back(std::string("enabled"));
        a.emplace_back(area);
        a.insert(a.end(), more.begin(), more.end());
        return a;
      };
      std::string page = " ORDER BY created_at DESC LIMIT ?";
      // Statistics as a live database has them.
      for (const auto& t : {product, category}) {
        if (engine == "mysql") (void)dbx::Query(db, util::Background()).Exec("ANALYZE TABLE " + t);
        if (engine == "postgres") (void)dbx::Query(db, util::Background()).Exec("ANALYZE " + t);
      }
      Explain(db, "count", "SELECT count(*) FROM " + product + " WHERE " + live, {});
      Explain(db, "page", "SELECT * FROM " + product + " WHERE " + live + page, {int64_t{10}});
      Explain(db, "count, status and area", "SELECT count(*) FROM " + product + " WHERE " + filter,
              args(3, {}));
      Explain(db, "page, status and area", "SELECT * FROM " + product + " WHERE " + filter + page,
              args(3, {int64_t{10}}));
      Explain(db, "page, status and a rare area", "SELECT * FROM " + product + " WHERE " + filter + page,
              args(kRareArea, {int64_t{10}}));
      Explain(db, "categories of a page",
              "SELECT * FROM " + category + " WHERE (" + q("id") + " IN (?,?,?,?)) AND " + category + "." +
                  q("deleted_at") + " = 0",
              {int64_t{1}, int64_t{2}, int64_t{3}, int64_t{3}});
    }
    dbtest::DropPrefixed(db, prefix);
  }
  return 0;
}
