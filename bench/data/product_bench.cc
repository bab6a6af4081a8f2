// The product list page (count, page of 10, the page's categories by one IN query, row
// mapping) through the data layer against the same three statements on raw libsqlite3
// prepared statements, over 10 000 products in 100 categories; unfiltered and filtered
// by status and area. The data layer runs counting every total and with the totals
// cache.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "bench/common/cpu_capture.h"
#include "bench/data/product_seed.h"
#include "pkg/datetime/datetime.h"

namespace {

using product::schema::Product;
using product::schema::ProductCategory;

// Compares the data layer's product list with hand-written SQLite statements that build the same
// records. Setup opens one seeded file twice, as g_counting and g_cached, which differ in how long
// a list total may be reused. Both data-layer benchmarks share the DataLayer loop, and BM_Raw
// covers the four combinations of filter and count on its own connection. Benchmark arguments
// become part of the names, and main uses those names to pair each data-layer result with the raw
// run that does the matching work.
std::filesystem::path g_dir;
std::shared_ptr<dbx::DB> g_counting, g_cached;
constexpr int kRows = 10000;

std::string DBPath() { return (g_dir / "bench.db").string(); }

void Setup() {
  g_dir = std::filesystem::temp_directory_path() / ("quendo-product-bench-" + std::to_string(getpid()));
  // An age of 0 makes this handle count on every query; the 60 seconds below let the other reuse a
  // total. The second open is tried only if the first succeeded.
  if (!bench::OpenSeededProducts(DBPath(), kRows, &g_counting, nullptr, std::chrono::seconds(0)) ||
      !bench::OpenSeededProducts(DBPath(), kRows, &g_cached, nullptr, std::chrono::seconds(60)))
    exit(1);
}

resource::QueryParam<Product> Params(bool filtered) {
  resource::QueryParam<Product> p;
  p.pagination = true;
  p.current = 1;
  p.page_size = 10;
  if (filtered) {
    // These two values must match the ones bind_filter binds in BM_Raw, or the filtered runs
    // select different rows.
    p.where.status = "enabled";
    p.where.area_id = 3;
    // The filter needs the fields listed in given as well as the values in where. They are matched
    // by JSON name, hence areaId and not area_id, and given holds pointers into the schema's
    // fields, which must outlive p.
    for (const auto& f : resource::FilterSchema<Product>().fields)
      if (f.o.json == "status" || f.o.json == "areaId") p.given.push_back(&f);
  }
  return p;
}

void DataLayer(benchmark::State& state, const std::shared_ptr<dbx::DB>& db) {
  util::Context ctx;
  product::dal::Product dal(db);
  auto p = Params(state.range(0) != 0);
  dbx::QueryOptions o;
  o.order_fields = {{"created_at", "DESC"}};
  for (auto _ : state) {
    auto r = dal.Query(ctx, p, o);
    // The ok check comes first because data exists only on success. Fewer than ten rows counts as
    // an error, so the filter must match at least ten products.
    if (!r.ok() || r->data.size() != 10) state.SkipWithError("no page");
    benchmark::DoNotOptimize(r);
  }
}
void BM_DataLayerCounting(benchmark::State& state) { DataLayer(state, g_counting); }
void BM_DataLayerCached(benchmark::State& state) { DataLayer(state, g_cached); }
BENCHMARK(BM_DataLayerCounting)->Arg(0)->Arg(1);
BENCHMARK(BM_DataLayerCached)->Arg(0)->Arg(1);

// Turns a NULL column into an empty string, so callers can assign the result to a std::string. The
// pointer lasts only until the statement is next stepped or reset, so it has to be copied before
// then.
const char* Text(sqlite3_stmt* s, int i) {
  auto t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return t ? t : "";
}
record::Time TimeAt(sqlite3_stmt* s, int i) {
  record::Time t{};
  (void)datetime::ParseCivil(Text(s, i), &t);
  return t;
}
// Reads columns 0 to 5, so both the product and the category SELECT must begin with these six in
// this order; their own columns start at 6.
void Base(sqlite3_stmt* s, dbx::BaseModel* m) {
  m->id = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
  m->created_at = TimeAt(s, 1);
  m->updated_at = TimeAt(s, 2);
  m->deleted_at = static_cast<uint64_t>(sqlite3_column_int64(s, 3));
  m->created_id = static_cast<uint64_t>(sqlite3_column_int64(s, 4));
  m->deleted_id = static_cast<uint64_t>(sqlite3_column_int64(s, 5));
}

// The same statements by hand, prepared once, rows copied into the same records; with
// the count, or without it (what a list costs once its total is cached).
void BM_Raw(benchmark::State& state) {
  // The first argument turns the filter on and the second the count, so BM_Raw/1/0 is the filtered
  // page without a count.
  bool filtered = state.range(0) != 0, counted = state.range(1) != 0;
  sqlite3* db = nullptr;
  sqlite3_open_v2(DBPath().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::string where = filtered
                          ? " WHERE (\"status\"=?) AND (\"area_id\"=?) AND \"product\".\"deleted_at\" = 0"
                          : " WHERE \"product\".\"deleted_at\" = 0";
  sqlite3_stmt *count = nullptr, *page = nullptr;
  sqlite3_prepare_v2(db, ("SELECT count(*) FROM \"product\"" + where).c_str(), -1, &count, nullptr);
  sqlite3_prepare_v2(
      db,
      ("SELECT id,created_at,updated_at,deleted_at,created_id,deleted_id,category_id,typer,name,"
       "price,stock,max_num,cover,business_imgs,details,instructions,policy,is_hot,area_id,status,"
       "expire_at FROM \"product\"" +
       where + " ORDER BY created_at DESC LIMIT ? OFFSET ?")
          .c_str(),
      -1, &page, nullptr);
  std::map<size_t, sqlite3_stmt*> by_count;  // the category query per number of ids
  // The number of placeholders is fixed when a statement is prepared, so each distinct n gets its
  // own: n = 3 gives IN (?,?,?). st refers to the map entry, null at first, so preparing fills the
  // cache and later pages with as many ids reuse it.
  auto categories = [&](size_t n) {
    auto& st = by_count[n];
    if (!st) {
      std::string in;
      for (size_t i = 0; i < n; ++i) in += i ? ",?" : "?";
      sqlite3_prepare_v2(
          db,
          ("SELECT id,created_at,updated_at,deleted_at,created_id,deleted_id,parent_id,name,introduce,"
           "icon,status FROM \"product_category\" WHERE (\"id\" IN (" +
           in + ")) AND \"product_category\".\"deleted_at\" = 0")
              .c_str(),
          -1, &st, nullptr);
    }
    return st;
  };
  // Returns the first parameter index after the filter: 1 without it, 3 with it. LIMIT and OFFSET
  // thus land on 1 and 2, or on 3 and 4. SQLITE_STATIC avoids a copy and is valid because the
  // literal outlives the statement.
  auto bind_filter = [&](sqlite3_stmt* s) {
    if (!filtered) return 1;
    sqlite3_bind_text(s, 1, "enabled", -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, 3);
    return 3;
  };
  for (auto _ : state) {
    // Starts at 1 so that the page is still read when the count is left out.
    int64_t total = 1;
    if (counted) {
      bind_filter(count);
      if (sqlite3_step(count) == SQLITE_ROW) total = sqlite3_column_int64(count, 0);
      sqlite3_reset(count);
    }
    std::vector<std::shared_ptr<Product>> out;
    if (total > 0) {
      int next = bind_filter(page);
      sqlite3_bind_int(page, next, 10);
      sqlite3_bind_int(page, next + 1, 0);
      while (sqlite3_step(page) == SQLITE_ROW) {
        auto p = std::make_shared<Product>();
        Base(page, p.get());
        p->category_id = static_cast<uint64_t>(sqlite3_column_int64(page, 6));
        p->typer = Text(page, 7);
        p->name = Text(page, 8);
        p->price = sqlite3_column_int64(page, 9);
        p->stock = sqlite3_column_int64(page, 10);
        p->max_num = sqlite3_column_int64(page, 11);
        p->cover = Text(page, 12);
        // NULL leaves business_imgs unset, while an empty JSON array gives an empty list, because
        // emplace runs before the loop.
        if (sqlite3_column_type(page, 13) != SQLITE_NULL) {
          auto v = boost::json::parse(Text(page, 13));
          auto& l = p->business_imgs.emplace();
          for (const auto& e : v.as_array()) l.emplace_back(e.as_string());
        }
        p->details = Text(page, 14);
        p->instructions = Text(page, 15);
        p->policy = Text(page, 16);
        p->is_hot = sqlite3_column_int64(page, 17) != 0;
        p->area_id = static_cast<uint64_t>(sqlite3_column_int64(page, 18));
        p->status = Text(page, 19);
        if (sqlite3_column_type(page, 20) != SQLITE_NULL) p->expire_at = TimeAt(page, 20);
        out.push_back(std::move(p));
      }
      sqlite3_reset(page);
      // Collects distinct ids, so categories 7, 7, 9 give two ids and the two-placeholder
      // statement. A linear search is enough for at most ten products.
      std::vector<uint64_t> ids;
      for (const auto& p : out)
        if (std::find(ids.begin(), ids.end(), p->category_id) == ids.end()) ids.push_back(p->category_id);
      sqlite3_stmt* cats = categories(ids.size());
      for (size_t i = 0; i < ids.size(); ++i) sqlite3_bind_int64(cats, static_cast<int>(i + 1), ids[i]);
      std::unordered_map<uint64_t, ProductCategory> found;
      while (sqlite3_step(cats) == SQLITE_ROW) {
        ProductCategory c;
        Base(cats, &c);
        c.parent_id = static_cast<uint64_t>(sqlite3_column_int64(cats, 6));
        c.name = Text(cats, 7);
        c.introduce = Text(cats, 8);
        c.icon = Text(cats, 9);
        c.status = Text(cats, 10);
        found.emplace(c.id, std::move(c));
      }
      sqlite3_reset(cats);
      // The category is copied, not moved, since several products on the page may share it. A
      // product whose category was not found keeps its category unset.
      for (auto& p : out)
        if (auto it = found.find(p->category_id); it != found.end()) p->category = it->second;
    }
    if (out.size() != 10) state.SkipWithError("no page");
    benchmark::DoNotOptimize(out);
  }
  sqlite3_finalize(count);
  sqlite3_finalize(page);
  // Finalizes the category statements that were prepared along the way, one per distinct id count.
  for (auto& [n, st] : by_count) sqlite3_finalize(st);
  sqlite3_close_v2(db);
}
BENCHMARK(BM_Raw)->Args({0, 1})->Args({1, 1})->Args({0, 0})->Args({1, 0});

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup();
  bench::CpuCapture rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto& us = rep.us;
  struct Pair {
    const char *what, *data_layer, *raw, *raw_label;
  };
  // Counting runs are set against raw runs with the count, cached runs against those without it.
  // The strings must equal the registered names with their arguments.
  for (const Pair& p : {Pair{"unfiltered", "BM_DataLayerCounting/0", "BM_Raw/0/1", "count+page+categories"},
                        Pair{"unfiltered", "BM_DataLayerCached/0", "BM_Raw/0/0", "page+categories"},
                        Pair{"filtered", "BM_DataLayerCounting/1", "BM_Raw/1/1", "count+page+categories"},
                        Pair{"filtered", "BM_DataLayerCached/1", "BM_Raw/1/0", "page+categories"}}) {
    // Checked with count because operator[] would insert a zero for a benchmark that was filtered
    // out. Adding 3 to the name skips its BM_ prefix in the output.
    if (us.count(p.data_layer) && us.count(p.raw))
      printf("%s, %s: data layer %.1f us, raw %s %.1f us, ratio %.2fx\n", p.what, p.data_layer + 3,
             us[p.data_layer], p.raw_label, us[p.raw], us[p.data_layer] / us[p.raw]);
  }
  // For product_load.sh: the raw statements per request, with and without the count.
  for (const auto& [raw, key] : std::map<std::string, std::string>{{"BM_Raw/0/1", "unfiltered"},
                                                                   {"BM_Raw/1/1", "filtered"},
                                                                   {"BM_Raw/0/0", "unfiltered_nocount"},
                                                                   {"BM_Raw/1/0", "filtered_nocount"}})
    if (us.count(raw)) printf("raw_product_%s_us=%.2f\n", key.c_str(), us[raw]);
  // Both handles are released before the directory holding their database file is removed.
  g_counting.reset();
  g_cached.reset();
  std::filesystem::remove_all(g_dir);
  return 0;
}
