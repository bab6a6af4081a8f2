// The points exchange on SQLite with 8 customers exchanging one product at once: the app
// service (customer and product rows read in the write transaction, the order counted,
// the order, product, customer and ledger written) against the same eight statements
// on raw libsqlite3 prepared statements, serialised the same way. Compare the process
// CPU per exchange of the two.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "internal/mods/app/module.h"
#include "internal/mods/customer/module.h"
#include "internal/mods/mods.h"
#include "internal/mods/product/module.h"
#include "pkg/datetime/datetime.h"

namespace {

// Serves as both the number of seeded customer rows and the thread count of the two benchmarks, so
// each thread exchanges for a customer of its own while all of them compete for the one product
// row.
constexpr int kCustomers = 8;

// Setup fills these globals on the main thread before any benchmark thread starts; after that the
// benchmarks only read them, and main releases them once the run is over.
std::filesystem::path g_dir;
std::shared_ptr<dbx::DB> g_db;
std::shared_ptr<mods::Mods> g_mods;
uint64_t g_product = 0;
uint64_t g_customer[kCustomers];

std::string DBPath() { return (g_dir / "bench.db").string(); }

void Die(const char* what, const errors::Err& err) {
  fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
  exit(1);
}

// Builds the database through the modules' own data layer, in dependency order: tables, category,
// product, customers. The product needs cat.id, which Create has filled in by then. The process id
// in the directory name keeps runs going on at the same time apart.
void Setup() {
  g_dir = std::filesystem::temp_directory_path() / ("quendo-exchange-bench-" + std::to_string(getpid()));
  dbx::Options cfg;
  cfg.dsn = DBPath();
  cfg.prepare_stmt = true;
  auto opened = dbx::New(cfg);
  if (!opened.ok()) Die("open", opened.err());
  g_db = std::move(opened).value();
  util::Context ctx;
  g_mods = mods::NewMods({.db = g_db, .trans = dbx::Trans(g_db)});
  // The tables have to exist before the first Create, and also before RawConn prepares its
  // statements, since SQLite refuses to prepare against a missing table.
  for (auto* m : {&g_mods->Customer, &g_mods->Product})
    if (auto err = (*m)->AutoMigrate(ctx)) Die("migrate", err);
  product::schema::ProductCategory cat;
  cat.name = "体检";
  if (auto err = resource::Dal<product::schema::ProductCategory>(g_db).Create(ctx, &cat))
    Die("category", err);
  product::schema::Product p;
  p.category_id = cat.id;
  p.typer = "product";
  p.name = "体检套餐";
  p.price = 1;
  // With price 1 and quantity 1, each exchange uses up one unit, one point and one order of the
  // limit. Stock, limit and balance all start at 2^50, about 1.1e15, so no iteration count the
  // library picks will run out of them.
  p.stock = int64_t{1} << 50;
  p.max_num = int64_t{1} << 50;
  p.cover = "https://cdn.example.com/products/1/cover.png";
  p.details = "<p>产品详情：到店出示兑换码即可享受本权益。</p>";
  p.status = "enabled";
  if (auto err = product::dal::Product(g_db).Create(ctx, &p)) Die("product", err);
  g_product = p.id;
  for (auto& id : g_customer) {
    customer::schema::Customer c;
    c.name = "张三";
    // The loop variable is a reference into g_customer, so the pointer difference is its index,
    // giving wx-bench-0 to wx-bench-7.
    c.wx_sign = "wx-bench-" + std::to_string(&id - g_customer);
    c.mentor_id = "m-1";
    c.balance = int64_t{1} << 50;
    c.status = "enabled";
    if (auto err = customer::dal::Customer(g_db).Create(ctx, &c)) Die("customer", err);
    id = c.id;
  }
}

void BM_AppService(benchmark::State& state) {
  auto* app = dynamic_cast<app::App*>(g_mods->App.get());
  const uint64_t customer = g_customer[state.thread_index() % kCustomers];
  util::Context ctx;
  for (auto _ : state) {
    if (auto err = app->AppBIZ->ExchangeProduct(ctx, customer, g_product, 1)) {
      state.SkipWithError(err.Message().c_str());
      // SkipWithError only marks the run as failed; the loop has to be left by hand.
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// Process CPU time counts every thread of the process, so work the service hands to other threads
// is charged too. Real time makes the rate follow the wall clock, which includes waiting for the
// writer's turn.
BENCHMARK(BM_AppService)->Threads(kCustomers)->MeasureProcessCPUTime()->UseRealTime();

// ---- raw SQL

std::mutex g_write;  // the server serialises SQLite writers the same way

sqlite3_stmt* Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  // The persistent flag tells SQLite that the statement will be kept and reused many times.
  if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    fprintf(stderr, "prepare %s: %s\n", sql.c_str(), sqlite3_errmsg(db));
    exit(1);
  }
  return s;
}

// A live row read whole, and the statement that writes it back whole (every column but
// id and created_at), as the data layer does.
struct WholeRow {
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* update = nullptr;
  std::vector<int> update_param;  // per select column: its parameter in update (0: none)
  // Derives the update from the columns the select really returns, so it follows the migrated
  // table. For columns id, created_at, updated_at, name the parameters become 0, 0, 1, 2, and the
  // id in the WHERE clause is parameter 3.
  WholeRow(sqlite3* db, const std::string& table) {
    select = Prepare(db, "SELECT * FROM \"" + table + "\" WHERE deleted_at=0 AND id=? LIMIT 1");
    std::string sql = "UPDATE \"" + table + "\" SET ";
    int n = 0;
    for (int i = 0; i < sqlite3_column_count(select); ++i) {
      std::string col = sqlite3_column_name(select, i);
      if (col == "id" || col == "created_at") {
        // Zero can mean "not written" because SQLite numbers parameters from 1.
        update_param.push_back(0);
        continue;
      }
      sql += (n ? "," : "") + ("\"" + col + "\"=?");
      update_param.push_back(++n);
    }
    sql += " WHERE id=?";
    update = Prepare(db, sql);
  }
  // Finds a column's index by name, or -1. RawExchange uses the result directly as an index, so
  // the name must be a column of the table.
  int Column(const char* name) const {
    for (int i = 0; i < sqlite3_column_count(select); ++i)
      if (std::string_view(sqlite3_column_name(select, i)) == name) return i;
    return -1;
  }
};

struct RawConn {
  sqlite3* db = nullptr;
  std::unique_ptr<WholeRow> customer, product;
  sqlite3_stmt *begin, *commit, *count, *insert_order, *insert_balance;
  RawConn() {
    // NOMUTEX turns off SQLite's own locking of the connection, so a RawConn must stay with one
    // thread; BM_RawSQL creates one per thread.
    sqlite3_open_v2(DBPath().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // WAL mode is stored in the file, but the other three settings belong to the connection and
    // have to be repeated for each one.
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=10000; PRAGMA "
                 "foreign_keys=ON;",
                 nullptr, nullptr, nullptr);
    customer = std::make_unique<WholeRow>(db, "customer");
    product = std::make_unique<WholeRow>(db, "product");
    // IMMEDIATE takes the write lock before the reads, so the rows read cannot be changed by
    // another writer before they are written back.
    begin = Prepare(db, "BEGIN IMMEDIATE");
    commit = Prepare(db, "COMMIT");
    count = Prepare(
        db, "SELECT count(*) FROM \"product_order\" WHERE deleted_at=0 AND customer_id=? AND product_id=?");
    insert_order =
        Prepare(db,
                "INSERT INTO \"product_order\" (created_at,updated_at,deleted_at,created_id,deleted_id,"
                "customer_id,product_id,mentor_id,status) VALUES (?,?,0,0,0,?,?,?,'UNCHECK')");
    insert_balance =
        Prepare(db,
                "INSERT INTO \"balance\" (created_at,updated_at,deleted_at,created_id,deleted_id,"
                "customer_id,\"before\",\"after\",\"change\",reason,typer,operator_id,creator_id) "
                "VALUES (?,?,0,0,0,?,?,?,?,?,'',?,'')");
  }
};

// Runs a statement that returns no rows and resets it at once for its next use. The result is
// saved before the reset, and a returned row would count as failure.
bool Done(sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  return rc == SQLITE_DONE;
}

bool RawExchange(RawConn& c, uint64_t customer_id, uint64_t product_id) {
  std::lock_guard lock(g_write);
  if (!Done(c.begin)) return false;
  const std::string now = datetime::FormatDB(std::chrono::system_clock::now());
  auto* cs = c.customer->select;
  auto* ps = c.product->select;
  sqlite3_bind_int64(cs, 1, static_cast<sqlite3_int64>(customer_id));
  sqlite3_bind_int64(ps, 1, static_cast<sqlite3_int64>(product_id));
  // Both selects stay on their row until the end of the function, because the writes below copy
  // column values straight out of them.
  bool ok = sqlite3_step(cs) == SQLITE_ROW && sqlite3_step(ps) == SQLITE_ROW;
  const int bal = c.customer->Column("balance"), mentor = c.customer->Column("mentor_id");
  const int stock = c.product->Column("stock"), price = c.product->Column("price"),
            max_num = c.product->Column("max_num"), name = c.product->Column("name");
  int64_t balance = ok ? sqlite3_column_int64(cs, bal) : 0;
  int64_t cost = ok ? sqlite3_column_int64(ps, price) : 0;
  ok = ok && sqlite3_column_int64(ps, stock) >= 1 && balance >= cost;
  if (ok) {
    sqlite3_bind_int64(c.count, 1, static_cast<sqlite3_int64>(customer_id));
    sqlite3_bind_int64(c.count, 2, static_cast<sqlite3_int64>(product_id));
    ok = sqlite3_step(c.count) == SQLITE_ROW &&
         sqlite3_column_int64(c.count, 0) < sqlite3_column_int64(ps, max_num);
    sqlite3_reset(c.count);
  }
  if (ok) {
    auto* o = c.insert_order;
    // SQLITE_TRANSIENT makes SQLite copy the text, as the binding outlives this local string.
    sqlite3_bind_text(o, 1, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(o, 2, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(o, 3, static_cast<sqlite3_int64>(customer_id));
    sqlite3_bind_int64(o, 4, static_cast<sqlite3_int64>(product_id));
    sqlite3_bind_value(o, 5, sqlite3_column_value(cs, mentor));
    ok = Done(o);
  }
  // Both rows back whole: the product one unit down, the customer the cost down.
  for (auto [row, col, value] :
       {std::tuple{c.product.get(), stock, int64_t{sqlite3_column_int64(ps, stock) - 1}},
        std::tuple{c.customer.get(), bal, balance - cost}}) {
    if (!ok) break;
    auto* u = row->update;
    // Binds the row as it was read; the new value and updated_at are bound afterwards to replace
    // the old ones, so this loop must come first.
    for (int i = 0; i < sqlite3_column_count(row->select); ++i)
      if (int p = row->update_param[i]) sqlite3_bind_value(u, p, sqlite3_column_value(row->select, i));
    sqlite3_bind_int64(u, row->update_param[col], value);
    sqlite3_bind_text(u, row->update_param[row->Column("updated_at")], now.data(),
                      static_cast<int>(now.size()), SQLITE_TRANSIENT);
    // The id is the last parameter of the update, so the parameter count is its number.
    sqlite3_bind_int64(u, sqlite3_bind_parameter_count(u),
                       sqlite3_column_int64(row->select, row->Column("id")));
    ok = Done(u);
  }
  if (ok) {
    auto* b = c.insert_balance;
    std::string reason = "用户通过小程序兑换商品-";
    reason += reinterpret_cast<const char*>(sqlite3_column_text(ps, name));
    sqlite3_bind_text(b, 1, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(b, 2, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(b, 3, static_cast<sqlite3_int64>(customer_id));
    sqlite3_bind_int64(b, 4, balance);
    sqlite3_bind_int64(b, 5, balance - cost);
    sqlite3_bind_int64(b, 6, -cost);
    sqlite3_bind_text(b, 7, reason.data(), static_cast<int>(reason.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(b, 8, static_cast<sqlite3_int64>(product_id));
    ok = Done(b);
  }
  // Nothing reads the rows any more, and resetting the selects before COMMIT or ROLLBACK keeps
  // them from holding a read open past the transaction.
  sqlite3_reset(cs);
  sqlite3_reset(ps);
  if (ok) return Done(c.commit);
  sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

void BM_RawSQL(benchmark::State& state) {
  // Opening the connection and preparing the statements happen before the timed loop begins.
  RawConn conn;
  const uint64_t customer = g_customer[state.thread_index() % kCustomers];
  for (auto _ : state) {
    if (!RawExchange(conn, customer, g_product)) {
      state.SkipWithError("raw exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSQL)->Threads(kCustomers)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Setup();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The modules let go of the database before it is closed, and the directory is removed only
  // after that.
  g_mods.reset();
  g_db->Close();
  std::filesystem::remove_all(g_dir);
  return 0;
}
