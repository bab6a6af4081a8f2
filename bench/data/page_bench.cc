// The list page of areas through the data layer (count + page + row mapping) against
// the same two statements on raw libsqlite3 prepared statements, over 10 000 rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "bench/common/cpu_capture.h"
#include "internal/mods/common/schema/area.h"
#include "pkg/datetime/datetime.h"
#include "pkg/resource/resource.h"

namespace {

// Measures three ways of reading the first page of ten areas from one temporary SQLite file. Setup
// fills the file once through the data layer and leaves the directory, the database handle and the
// Dal in these globals, so it has to run before any benchmark does. The data-layer benchmark goes
// through g_dal, while the two raw ones open their own connection to the same file by its path. At
// the end main looks up the captured CPU times by benchmark name, prints the figures and deletes
// the directory.
std::filesystem::path g_dir;
std::shared_ptr<dbx::DB> g_db;
std::shared_ptr<resource::Dal<common::schema::Area>> g_dal;
constexpr int kRows = 10000;

void Setup() {
  // The process id in the name keeps two runs at the same time from sharing, and at the end
  // deleting, one directory.
  g_dir = std::filesystem::temp_directory_path() / ("quendo-page-bench-" + std::to_string(getpid()));
  dbx::Options cfg;
  cfg.dsn = (g_dir / "bench.db").string();
  cfg.prepare_stmt = true;
  auto opened = dbx::New(cfg);
  if (!opened.ok()) {
    fprintf(stderr, "open: %s\n", opened.err().Message().c_str());
    exit(1);
  }
  g_db = std::move(opened).value();
  util::Context ctx;
  if (auto err = dbx::AutoMigrate(ctx, g_db, {&common::schema::Area::Describe()})) {
    fprintf(stderr, "migrate: %s\n", err.Message().c_str());
    exit(1);
  }
  g_dal = std::make_shared<resource::Dal<common::schema::Area>>(g_db);
  dbx::Trans trans(g_db);
  // One transaction covers all the inserts, so SQLite does not have to commit 10000 times. The
  // rows are created with c, the context Exec passes in, not the outer ctx, and the first failing
  // Create ends the loop and is returned as the error.
  auto err = trans.Exec(ctx, [&](const util::Context& c) -> errors::Err {
    for (int i = 0; i < kRows; ++i) {
      common::schema::Area a;
      a.name = "area-" + std::to_string(i);
      a.status = "enabled";
      if (auto e = g_dal->Create(c, &a)) return e;
    }
    return {};
  });
  if (err) {
    fprintf(stderr, "seed: %s\n", err.Message().c_str());
    exit(1);
  }
}

// Page 1 of size 10, newest first, has to stay equal to the LIMIT 10 OFFSET 0 and ORDER BY of the
// raw statements, or the ratio compares different work.
void BM_DataLayerPage(benchmark::State& state) {
  util::Context ctx;
  resource::QueryParam<common::schema::Area> p;
  p.pagination = true;
  p.current = 1;
  p.page_size = 10;
  dbx::QueryOptions o;
  o.order_fields = {{"created_at", "DESC"}};
  for (auto _ : state) {
    auto r = g_dal->Query(ctx, p, o);
    if (!r.ok()) state.SkipWithError(r.err().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DataLayerPage);

// The same pair by hand: two statements prepared once, rows copied into records.
void BM_RawSQLitePage(benchmark::State& state) {
  // Opening and preparing happen before the state loop, so only stepping, binding and copying are
  // timed.
  sqlite3* db = nullptr;
  sqlite3_open_v2((g_dir / "bench.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_stmt *count = nullptr, *page = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM \"area\" WHERE \"area\".\"deleted_at\" = 0", -1, &count,
                     nullptr);
  sqlite3_prepare_v2(
      db,
      "SELECT id,created_at,updated_at,deleted_at,created_id,deleted_id,name,status FROM \"area\" "
      "WHERE \"area\".\"deleted_at\" = 0 ORDER BY created_at DESC LIMIT ? OFFSET ?",
      -1, &page, nullptr);
  for (auto _ : state) {
    int64_t total = 0;
    if (sqlite3_step(count) == SQLITE_ROW) total = sqlite3_column_int64(count, 0);
    // A stepped statement must be reset before it runs again; the prepared plan is kept.
    sqlite3_reset(count);
    std::vector<std::shared_ptr<common::schema::Area>> out;
    if (total > 0) {
      // Parameters count from 1, whereas the result columns below count from 0 in the order of the
      // SELECT list.
      sqlite3_bind_int(page, 1, 10);
      sqlite3_bind_int(page, 2, 0);
      while (sqlite3_step(page) == SQLITE_ROW) {
        auto a = std::make_shared<common::schema::Area>();
        a->id = static_cast<uint64_t>(sqlite3_column_int64(page, 0));
        (void)datetime::ParseCivil(reinterpret_cast<const char*>(sqlite3_column_text(page, 1)),
                                   &a->created_at);
        (void)datetime::ParseCivil(reinterpret_cast<const char*>(sqlite3_column_text(page, 2)),
                                   &a->updated_at);
        a->deleted_at = static_cast<uint64_t>(sqlite3_column_int64(page, 3));
        a->created_id = static_cast<uint64_t>(sqlite3_column_int64(page, 4));
        a->deleted_id = static_cast<uint64_t>(sqlite3_column_int64(page, 5));
        // The text pointer is valid only until the next step or reset, so it is copied into the
        // string here. It must not be null, which holds for the seeded rows because Setup gives
        // each a name and a status.
        a->name = reinterpret_cast<const char*>(sqlite3_column_text(page, 6));
        a->status = reinterpret_cast<const char*>(sqlite3_column_text(page, 7));
        out.push_back(std::move(a));
      }
      sqlite3_reset(page);
    }
    benchmark::DoNotOptimize(out);
  }
  // Statements are finalized before the connection, since close_v2 would otherwise keep it alive
  // until the last one is gone.
  sqlite3_finalize(count);
  sqlite3_finalize(page);
  sqlite3_close_v2(db);
}
BENCHMARK(BM_RawSQLitePage);

// The page statement alone, as a list costs while its cached total holds.
void BM_RawSQLitePageOnly(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((g_dir / "bench.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_stmt* page = nullptr;
  sqlite3_prepare_v2(
      db,
      "SELECT id,created_at,updated_at,deleted_at,created_id,deleted_id,name,status FROM \"area\" "
      "WHERE \"area\".\"deleted_at\" = 0 ORDER BY created_at DESC LIMIT ? OFFSET ?",
      -1, &page, nullptr);
  for (auto _ : state) {
    // Binding, mapping and column order repeat BM_RawSQLitePage, so the difference between the two
    // results is the cost of the count; a change to one loop belongs in the other.
    std::vector<std::shared_ptr<common::schema::Area>> out;
    sqlite3_bind_int(page, 1, 10);
    sqlite3_bind_int(page, 2, 0);
    while (sqlite3_step(page) == SQLITE_ROW) {
      auto a = std::make_shared<common::schema::Area>();
      a->id = static_cast<uint64_t>(sqlite3_column_int64(page, 0));
      (void)datetime::ParseCivil(reinterpret_cast<const char*>(sqlite3_column_text(page, 1)), &a->created_at);
      (void)datetime::ParseCivil(reinterpret_cast<const char*>(sqlite3_column_text(page, 2)), &a->updated_at);
      a->deleted_at = static_cast<uint64_t>(sqlite3_column_int64(page, 3));
      a->created_id = static_cast<uint64_t>(sqlite3_column_int64(page, 4));
      a->deleted_id = static_cast<uint64_t>(sqlite3_column_int64(page, 5));
      a->name = reinterpret_cast<const char*>(sqlite3_column_text(page, 6));
      a->status = reinterpret_cast<const char*>(sqlite3_column_text(page, 7));
      out.push_back(std::move(a));
    }
    sqlite3_reset(page);
    benchmark::DoNotOptimize(out);
  }
  sqlite3_finalize(page);
  sqlite3_close_v2(db);
}
BENCHMARK(BM_RawSQLitePageOnly);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Runs after Initialize has taken the benchmark flags out of argv, and outside any timing.
  Setup();
  bench::CpuCapture rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto d = rep.us.find("BM_DataLayerPage"), r = rep.us.find("BM_RawSQLitePage");
  // A filter on the command line can leave a benchmark out, so both names are looked up first, and
  // a zero divisor is excluded. With 130 us against 100 us the line shows 1.30x.
  if (d != rep.us.end() && r != rep.us.end() && r->second > 0)
    printf("count+page: data layer %.1f us, raw %.1f us, ratio %.2fx (target <= 1.3x)\n", d->second,
           r->second, d->second / r->second);
  if (r != rep.us.end()) printf("raw_pair_us=%.2f\n", r->second);
  if (auto p = rep.us.find("BM_RawSQLitePageOnly"); p != rep.us.end())
    printf("raw_page_us=%.2f\n", p->second);
  g_db.reset();
  std::filesystem::remove_all(g_dir);
  return 0;
}
