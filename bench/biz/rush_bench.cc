// The promotion rush on PostgreSQL and MariaDB: CUSTOMERS concurrent customers (64),
// each with points for UNITS units (5), exchanging one unit at a time of one product
// with stock STOCK (10 000) until the stock is gone. Each client walks through fresh
// customers, so that there are always CUSTOMERS of them at once. Measured twice per
// engine, side by side: through the app service, and as the same transaction written
// directly on libpq / the MariaDB client with the same locks and one statement per step
// (the floor): the customer's row locked, the product's read unlocked, the order, the
// balance and the ledger row written, and the stock taken last by one conditional
// statement (both rows locked from the start when it does not match, or throughout
// with LOCK_ALL=1, the floor of the earlier exchange). Prints exchanges/s, p50 and p99
// per attempt, and checks at the end that nothing was oversold and the ledger is exact.
//
//   biz_rush_bench [postgres|mysql ...]   (env: QUENDO_TEST_PG_DSN, QUENDO_TEST_MYSQL_DSN,
//                                          STOCK, CUSTOMERS, UNITS, LOCK_ALL)
#include <libpq-fe.h>
#include <mysql.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/mods/app/module.h"
#include "internal/mods/customer/module.h"
#include "internal/mods/mods.h"
#include "internal/mods/product/module.h"
#include "pkg/dbx/engine.h"
#include "pkg/dbx/testing/dbtest.h"

namespace {

using Clock = std::chrono::steady_clock;

// An unset or empty variable gives def. Anything else goes through atoll, so text that does not
// start with a number counts as 0.
int64_t EnvInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : def;
}
const int64_t kStock = EnvInt("STOCK", 10000);
// SeedRun divides by kClients and kUnits, so neither may be 0.
const int kClients = static_cast<int>(EnvInt("CUSTOMERS", 64));
const int64_t kUnits = EnvInt("UNITS", 5);
const bool kLockAll = EnvInt("LOCK_ALL", 0) != 0;
// Each customer starts with kUnits * kPrice points, 5 * 10 = 50 by default, which pays for exactly
// five exchanges.
constexpr int64_t kPrice = 10;

// Ends the whole process, also when a client thread calls it. Being noreturn, it can close a
// branch or a function that would otherwise owe a value, as at the end of FromErr.
[[noreturn]] void Die(const std::string& what) {
  fprintf(stderr, "rush: %s\n", what.c_str());
  exit(1);
}

// What one attempt came to (kRetry: the product changed under it, inside the floor only).
enum class Outcome { kExchanged, kNoPoints, kNoStock, kRetry };

// The seeded product and customers, per run.
struct Seed {
  uint64_t product = 0;
  std::vector<uint64_t> customers;  // client i takes i, i + kClients, ...
};

// Creates the tables through the modules' own migrations, then writes one category, one product
// and all customers in a single transaction. Both the service and the floor run on rows seeded
// here.
Seed SeedRun(const std::shared_ptr<dbx::DB>& db, mods::Mods& m) {
  util::Context ctx;
  for (auto* mod : {&m.Customer, &m.Product})
    if (auto err = (*mod)->AutoMigrate(ctx)) Die("migrate: " + err.Message());
  Seed s;
  dbx::Trans trans(db);
  auto err = trans.Exec(ctx, [&](const util::Context& tc) -> errors::Err {
    product::schema::ProductCategory cat;
    cat.name = "体检";
    if (auto e = resource::Dal<product::schema::ProductCategory>(db).Create(tc, &cat)) return e;
    product::schema::Product p;
    p.category_id = cat.id;
    p.typer = "product";
    p.name = "限时抢兑体检套餐";
    p.price = kPrice;
    p.stock = kStock;
    // The most units one customer may hold. It has to be at least kUnits, or the floor dies with
    // "limit reached" before a customer's points run out.
    p.max_num = 1000;
    p.cover = "https://cdn.example.com/products/1/cover.png";
    p.details = "<p>产品详情：到店出示兑换码即可享受本权益。</p>";
    // The floor treats a product that is not "enabled", or that has an expiry set, as a broken
    // setup and dies, so expire_at is left alone.
    p.status = "enabled";
    if (auto e = product::dal::Product(db).Create(tc, &p)) return e;
    s.product = p.id;
    // Enough customers to take the whole stock, and one more round.
    const int64_t n = (kStock / kUnits / kClients + 2) * kClients;
    customer::dal::Customer dal(db);
    // By default n is (10000 / 5 / 64 + 2) * 64 = 33 * 64 = 2112 customers, with points for 10560
    // units. The added rounds make up for what the integer divisions drop.
    for (int64_t i = 0; i < n; ++i) {
      customer::schema::Customer c;
      c.name = "抢兑客户";
      c.wx_sign = "wx-rush-" + std::to_string(i);
      c.mentor_id = "m-1";
      // Check takes the same product as the start of every customer's ledger chain, so the two
      // must change together.
      c.balance = kUnits * kPrice;
      c.status = "enabled";
      if (auto e = dal.Create(tc, &c)) return e;
      s.customers.push_back(c.id);
    }
    return {};
  });
  if (err) Die("seed: " + err.Message());
  return s;
}

// ---- the floor: the same transaction on the engines' own clients

class RawPG {
 public:
  // One connection with all its statements prepared up front, so an attempt pays only for
  // executing them. A libpq connection must not be used by two threads at once, hence one RawPG
  // per client.
  RawPG(const std::string& dsn, const std::string& prefix) {
    c_ = PQconnectdb(dsn.c_str());
    if (PQstatus(c_) != CONNECTION_OK) Die(std::string("libpq: ") + PQerrorMessage(c_));
    // Table names cannot be bound as parameters, so they are spliced into the SQL, quoted and with
    // the run's prefix.
    auto t = [&](const char* name) { return "\"" + prefix + name + "\""; };
    // The row lock makes attempts by one customer queue up, which is what allows the balance to be
    // written later as a plain computed value.
    Prepare("customer", "SELECT balance, mentor_id FROM " + t("customer") +
                            " WHERE deleted_at = 0 AND id = $1 LIMIT 1 FOR UPDATE");
    // Check, Units and WriteOrderAndLedger pick these columns by position: 0 stock, 1 status, 2
    // expire_at, 3 price, 4 max_num, 5 name. Reordering the list means changing them too.
    const std::string product = "SELECT stock, status, expire_at, price, max_num, name FROM " + t("product") +
                                " WHERE deleted_at = 0 AND id = $1 LIMIT 1";
    Prepare("product", product);
    Prepare("product_locked", product + " FOR UPDATE");
    // SUM over no rows is NULL; COALESCE turns a customer's first exchange into 0 units held.
    Prepare("units", "SELECT COALESCE(SUM(quantity), 0) FROM " + t("product_order") +
                         " WHERE deleted_at = 0 AND customer_id = $1 AND product_id = $2");
    Prepare("order",
            "INSERT INTO " + t("product_order") +
                " (created_at, updated_at, deleted_at, created_id, deleted_id, customer_id, product_id,"
                " mentor_id, status, quantity) VALUES (now(), now(), 0, 0, 0, $1, $2, $3, 'UNCHECK', 1)");
    // Sets an absolute stock, which is right only while the product's row has stayed locked since
    // it was read, as in Locked.
    Prepare("stock", "UPDATE " + t("product") + " SET stock = $1, updated_at = now() WHERE id = $2");
    // Takes one unit only if the product still has stock and still matches what the attempt read;
    // otherwise it updates no row. now() is fixed at the start of the transaction, so after a wait
    // it can lie behind the stored updated_at; the CASE then adds a microsecond to keep the stamp
    // moving forward.
    Prepare(
        "take",
        "UPDATE " + t("product") +
            " SET stock = stock - 1, updated_at = CASE WHEN updated_at < now() THEN now()"
            " ELSE updated_at + interval '1 microsecond' END"
            " WHERE id = $1 AND deleted_at = 0 AND stock >= 1 AND status = 'enabled' AND expire_at IS NULL"
            " AND price = $2 AND max_num >= $3 AND name = $4");
    Prepare("balance", "UPDATE " + t("customer") + " SET balance = $1, updated_at = now() WHERE id = $2");
    Prepare("ledger",
            "INSERT INTO " + t("balance") +
                " (created_at, updated_at, deleted_at, created_id, deleted_id, customer_id, \"before\","
                " \"after\", \"change\", reason, typer, operator_id, creator_id)"
                " VALUES (now(), now(), 0, 0, 0, $1, $2, $3, $4, $5, '', $6, '')");
  }
  ~RawPG() { PQfinish(c_); }

  // The customer's row locked, the product's read as committed and its stock taken by
  // the last statement while the product is as read; otherwise again, both locked.
  Outcome Exchange(uint64_t customer, uint64_t product, bool lock_all) {
    if (lock_all) return Locked(customer, product);
    Ok(PQexec(c_, "BEGIN"), PGRES_COMMAND_OK);
    const std::string cid = std::to_string(customer), pid = std::to_string(product);
    PGresult* c = Run("customer", {cid});
    // Read without a lock, so the stock seen here may be gone by the time of "take". It serves for
    // an early refusal and for the values "take" compares.
    PGresult* p = Run("product", {pid});
    Outcome out = Check(c, p);
    if (out == Outcome::kExchanged) {
      // The count including this unit; with 4 held it is 5, and "take" requires max_num to be at
      // least that.
      const int64_t units = Units(cid, pid, p) + 1;
      // These writes touch the customer's own rows and come before "take", so the product row that
      // all clients compete for is locked by it only until the COMMIT that follows.
      WriteOrderAndLedger(cid, pid, c, p);
      PGresult* took = Run("take", {pid, PQgetvalue(p, 0, 3), std::to_string(units), PQgetvalue(p, 0, 5)});
      // PQcmdTuples gives the affected row count as text. Anything but "1" means the product no
      // longer matched, and the order, balance and ledger row just written must be rolled back.
      if (std::string_view(PQcmdTuples(took)) != "1") out = Outcome::kRetry;
      PQclear(took);
    }
    PQclear(c);
    PQclear(p);
    // A refusal has written nothing but still needs the ROLLBACK, which releases the customer's
    // row lock.
    Ok(PQexec(c_, out == Outcome::kExchanged ? "COMMIT" : "ROLLBACK"), PGRES_COMMAND_OK);
    // The second try starts after the rollback, in a transaction of its own. Locked cannot return
    // kRetry, so the caller never sees it, and Rush times both tries as one attempt.
    return out == Outcome::kRetry ? Locked(customer, product) : out;
  }

  // Both rows locked from the start, the stock written as read.
  Outcome Locked(uint64_t customer, uint64_t product) {
    Ok(PQexec(c_, "BEGIN"), PGRES_COMMAND_OK);
    const std::string cid = std::to_string(customer), pid = std::to_string(product);
    PGresult* c = Run("customer", {cid});
    // The customer is locked before the product, the same order as in Exchange, so the two paths
    // cannot deadlock by taking these rows crosswise.
    PGresult* p = Run("product_locked", {pid});
    Outcome out = Check(c, p);
    if (out == Outcome::kExchanged) {
      // Called for its limit check alone; the count is not needed when the stock is written as
      // read.
      Units(cid, pid, p);
      WriteOrderAndLedger(cid, pid, c, p);
      // With the row locked since the read nobody else can have changed it: a stock read as 37 is
      // written as 36.
      PQclear(Run("stock", {std::to_string(std::atoll(PQgetvalue(p, 0, 0)) - 1), pid}));
    }
    PQclear(c);
    PQclear(p);
    Ok(PQexec(c_, out == Outcome::kExchanged ? "COMMIT" : "ROLLBACK"), PGRES_COMMAND_OK);
    return out;
  }

 private:
  // Decides from the two rows alone. Stock is tested before points, so a customer with no points
  // left facing a sold-out product reports kNoStock, which is what ends the run.
  static Outcome Check(PGresult* c, PGresult* p) {
    if (PQntuples(c) != 1 || PQntuples(p) != 1) Die("raw: rows missing");
    const int64_t balance = std::atoll(PQgetvalue(c, 0, 0));
    if (std::atoll(PQgetvalue(p, 0, 0)) < 1) return Outcome::kNoStock;
    // libpq returns an empty string for NULL, so the missing expiry has to be tested with
    // PQgetisnull.
    if (std::string_view(PQgetvalue(p, 0, 1)) != "enabled" || !PQgetisnull(p, 0, 2))
      Die("raw: product not offered");
    if (balance < std::atoll(PQgetvalue(p, 0, 3))) return Outcome::kNoPoints;
    return Outcome::kExchanged;
  }
  // Returns the units held before this exchange and dies if one more would pass max_num. The
  // customer's lock keeps another exchange by the same customer from changing the sum meanwhile.
  int64_t Units(const std::string& cid, const std::string& pid, PGresult* p) {
    PGresult* n = Run("units", {cid, pid});
    const int64_t held = std::atoll(PQgetvalue(n, 0, 0));
    PQclear(n);
    if (held + 1 > std::atoll(PQgetvalue(p, 0, 4))) Die("raw: limit reached");
    return held;
  }
  // Relies on the customer's row being locked since c was read. With balance 50 and price 10 the
  // customer gets 40, and the ledger row says before 50, after 40, change -10.
  void WriteOrderAndLedger(const std::string& cid, const std::string& pid, PGresult* c, PGresult* p) {
    const int64_t balance = std::atoll(PQgetvalue(c, 0, 0)), price = std::atoll(PQgetvalue(p, 0, 3));
    PQclear(Run("order", {cid, pid, PQgetvalue(c, 0, 1)}));
    PQclear(Run("balance", {std::to_string(balance - price), cid}));
    PQclear(
        Run("ledger", {cid, std::to_string(balance), std::to_string(balance - price), std::to_string(-price),
                       std::string("用户通过小程序兑换商品-") + PQgetvalue(p, 0, 5), pid}));
  }
  void Prepare(const char* name, const std::string& sql) {
    Ok(PQprepare(c_, name, sql.c_str(), 0, nullptr), PGRES_COMMAND_OK);
  }
  // Takes ownership of r and clears it, so callers must not use it afterwards. A null result is
  // caught as well, since PQresultStatus reports it as a fatal error.
  void Ok(PGresult* r, ExecStatusType want) {
    if (PQresultStatus(r) != want) Die(std::string("libpq: ") + PQresultErrorMessage(r));
    PQclear(r);
  }
  // The caller owns the returned result and must PQclear it. Arguments go as text; the pointers in
  // v refer to the strings in args, which outlive the call.
  PGresult* Run(const char* name, const std::vector<std::string>& args) {
    std::vector<const char*> v;
    for (const auto& a : args) v.push_back(a.c_str());
    PGresult* r = PQexecPrepared(c_, name, static_cast<int>(v.size()), v.data(), nullptr, nullptr, 0);
    auto st = PQresultStatus(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK)
      Die(std::string("libpq: ") + PQresultErrorMessage(r));
    return r;
  }
  PGconn* c_ = nullptr;
};

// The MySQL-protocol counterpart of RawPG, with the same steps and lock order but with SQL text
// built for each statement instead of prepared ones.
class RawMySQL {
 public:
  RawMySQL(const std::string& dsn, const std::string& prefix) : prefix_(prefix) {
    auto parsed = dbx::ParseMySQLDSN(dsn);
    if (!parsed.ok()) Die(parsed.err().Message());
    const dbx::MySQLDSN& d = *parsed;
    m_ = mysql_init(nullptr);
    // Must be set before connecting. The ledger's reason is Chinese text, and
    // mysql_real_escape_string follows the connection's character set.
    mysql_options(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // Splits at the last colon, "host:3306" into "host" and 3306. The address must carry a port,
    // since stoul throws on text without digits.
    auto colon = d.addr.rfind(':');
    std::string host = d.addr.substr(0, colon);
    unsigned port = static_cast<unsigned>(std::stoul(d.addr.substr(colon + 1)));
    if (!mysql_real_connect(m_, host.c_str(), d.user.c_str(), d.password.c_str(), d.dbname.c_str(), port,
                            nullptr, 0))
      Die(std::string("mysql: ") + mysql_error(m_));
    Exec("SET time_zone = '+00:00'");
  }
  ~RawMySQL() { mysql_close(m_); }

  // Values are this program's own integers; the one text is the product's name, escaped.
  // The same two ways as RawPG::Exchange.
  Outcome Exchange(uint64_t customer, uint64_t product, bool lock_all) {
    const std::string cid = std::to_string(customer), pid = std::to_string(product);
    Exec("BEGIN");
    auto c = Row("SELECT balance, mentor_id FROM " + T("customer") + " WHERE deleted_at = 0 AND id = " + cid +
                 " LIMIT 1 FOR UPDATE");
    // The expiry is fetched as a 0 or 1 test because Row turns NULL into an empty string. The
    // other columns keep RawPG's positions.
    auto p = Row("SELECT stock, status, expire_at IS NULL, price, max_num, name FROM " + T("product") +
                 " WHERE deleted_at = 0 AND id = " + pid + " LIMIT 1" + (lock_all ? " FOR UPDATE" : ""));
    const int64_t balance = std::atoll(c[0].c_str());
    const int64_t stock = std::atoll(p[0].c_str()), price = std::atoll(p[3].c_str());
    Outcome out = Outcome::kExchanged;
    if (stock < 1)
      out = Outcome::kNoStock;
    else if (p[1] != "enabled" || p[2] != "1")
      Die("raw: product not offered");
    else if (balance < price)
      out = Outcome::kNoPoints;
    if (out == Outcome::kExchanged) {
      auto n = Row("SELECT COALESCE(SUM(quantity), 0) FROM " + T("product_order") +
                   " WHERE deleted_at = 0 AND customer_id = " + cid + " AND product_id = " + pid);
      const int64_t units = std::atoll(n[0].c_str()) + 1;
      if (units > std::atoll(p[4].c_str())) Die("raw: limit reached");
      Exec("INSERT INTO " + T("product_order") +
           " (created_at, updated_at, deleted_at, created_id, deleted_id, customer_id, product_id, "
           "mentor_id, status, quantity)"
           " VALUES (NOW(3), NOW(3), 0, 0, 0, " +
           cid + ", " + pid + ", '" + Escape(c[1]) + "', 'UNCHECK', 1)");
      Exec("UPDATE " + T("customer") + " SET balance = " + std::to_string(balance - price) +
           ", updated_at = NOW(3) WHERE id = " + cid);
      Exec("INSERT INTO " + T("balance") +
           " (created_at, updated_at, deleted_at, created_id, deleted_id, customer_id, `before`, `after`, "
           "`change`,"
           " reason, typer, operator_id, creator_id) VALUES (NOW(3), NOW(3), 0, 0, 0, " +
           cid + ", " + std::to_string(balance) + ", " + std::to_string(balance - price) + ", " +
           std::to_string(-price) + ", '" + Escape("用户通过小程序兑换商品-" + p[5]) + "', '', " + pid +
           ", '')");
      if (lock_all) {
        // The absolute value is right because p was read FOR UPDATE on this path.
        Exec("UPDATE " + T("product") + " SET stock = " + std::to_string(stock - 1) +
             ", updated_at = NOW(3) WHERE id = " + pid);
      } else {
        // Counterpart of RawPG's "take". The BINARY casts compare status and name byte by byte,
        // where a collation could call different texts equal. NOW(3) counts milliseconds, so the
        // forward step is 1000 microseconds.
        Exec("UPDATE " + T("product") +
             " SET stock = stock - 1, updated_at = CASE WHEN updated_at < NOW(3) THEN NOW(3)"
             " ELSE updated_at + INTERVAL 1000 MICROSECOND END WHERE id = " +
             pid + " AND deleted_at = 0 AND stock >= 1 AND CAST(status AS BINARY) = 'enabled'" +
             " AND expire_at IS NULL AND price = " + p[3] + " AND max_num >= " + std::to_string(units) +
             " AND CAST(name AS BINARY) = CAST('" + Escape(p[5]) + "' AS BINARY)");
        // The server counts changed rows here, not merely matched ones; a match always lowers the
        // stock, so success gives exactly 1.
        if (mysql_affected_rows(m_) != 1) out = Outcome::kRetry;
      }
    }
    Exec(out == Outcome::kExchanged ? "COMMIT" : "ROLLBACK");
    // Recurses at most once: with lock_all true nothing sets kRetry. The ROLLBACK above has to
    // come first, so that the second try starts clean.
    return out == Outcome::kRetry ? Exchange(customer, product, true) : out;
  }

 private:
  std::string T(const char* name) const { return "`" + prefix_ + name + "`"; }
  std::string Escape(const std::string& s) {
    // Escaping can double every byte and adds a terminator, hence 2n + 1. For the three bytes a'b
    // the buffer is 7 long and is then cut to the 4 written.
    std::string out(s.size() * 2 + 1, '\0');
    out.resize(mysql_real_escape_string(m_, out.data(), s.data(), s.size()));
    return out;
  }
  void Exec(const std::string& sql) {
    if (mysql_real_query(m_, sql.data(), sql.size())) Die(std::string("mysql: ") + mysql_error(m_));
  }
  // Returns the first row as strings, NULL as "", and dies if there is none. The values are copied
  // because the row's memory goes with mysql_free_result, and the stored result is read in full so
  // the connection is free for the next statement.
  std::vector<std::string> Row(const std::string& sql) {
    Exec(sql);
    MYSQL_RES* r = mysql_store_result(m_);
    if (!r) Die(std::string("mysql: ") + mysql_error(m_));
    MYSQL_ROW row = mysql_fetch_row(r);
    if (!row) Die("raw: rows missing");
    std::vector<std::string> out;
    for (unsigned i = 0; i < mysql_num_fields(r); ++i) out.emplace_back(row[i] ? row[i] : "");
    mysql_free_result(r);
    return out;
  }
  MYSQL* m_ = nullptr;
  std::string prefix_;
};

// ---- the run

struct Figures {
  // attempts also counts the refused ones, so it is higher than exchanged, and the percentiles
  // cover both kinds.
  int64_t exchanged = 0, attempts = 0;
  double seconds = 0, p50_ms = 0, p99_ms = 0;
  // This process's CPU per exchange (the service's or the client library's), and the
  // part of it outside the kernel (the kernel's part is mostly the sockets').
  double client_cpu_us = 0, client_user_us = 0;
};

// This process's CPU seconds so far: all, and in user space.
std::pair<double, double> ProcessCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {secs(u.ru_utime) + secs(u.ru_stime), secs(u.ru_utime)};
}

// Runs kClients clients; attempt(client, customer) makes one attempt.
template <typename Attempt>
Figures Rush(const Seed& seed, Attempt attempt) {
  // Each client appends only to its own vector, and the outer one is sized before any thread
  // starts, so the latencies need no lock.
  std::vector<std::vector<double>> lat(kClients);
  std::atomic<int64_t> exchanged{0};
  std::atomic<bool> sold_out{false};
  auto start = Clock::now();
  const auto [cpu0, user0] = ProcessCPUSeconds();
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // i is captured by value because the loop goes on changing it; everything else is shared by
    // reference and stays alive until the joins below.
    clients.emplace_back([&, i] {
      // With 64 clients, client 0 takes customers 0, 64, 128 and so on, so no two clients ever
      // share a customer.
      for (size_t k = i; k < seed.customers.size() && !sold_out; k += kClients) {
        // Stays with one customer until an attempt is refused. With points for five units that is
        // five exchanges and a sixth attempt that returns kNoPoints.
        for (;;) {
          auto t0 = Clock::now();
          Outcome o = attempt(i, seed.customers[k]);
          lat[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          // The other clients see the flag only before their next customer; until then they go on
          // with the current one until it is refused.
          if (o == Outcome::kNoStock) sold_out = true;
          if (o != Outcome::kExchanged) break;
          ++exchanged;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto [cpu1, user1] = ProcessCPUSeconds();
  // The max avoids dividing by zero when nothing was exchanged.
  f.client_cpu_us = (cpu1 - cpu0) * 1e6 / std::max<int64_t>(1, exchanged);
  f.client_user_us = (user1 - user0) * 1e6 / std::max<int64_t>(1, exchanged);
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  f.attempts = static_cast<int64_t>(all.size());
  f.exchanged = exchanged;
  if (!all.empty()) {
    // Both percentiles index the sorted list directly: for 200 attempts p50 is element 100 and p99
    // is element 198.
    f.p50_ms = all[all.size() / 2];
    f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return f;
}

// Nothing oversold and the ledger exact: the stock went down by exactly the orders, no
// balance below zero, and each customer's ledger rows chain from the starting balance to
// the balance held, one row and one price per order.
std::string Check(const std::shared_ptr<dbx::DB>& db, const Seed& seed, const Figures& f) {
  util::Context ctx;
  auto p = product::dal::Product(db).Get(ctx, seed.product);
  if (!p.ok() || !*p) return "product unreadable";
  std::vector<std::shared_ptr<customer::schema::ProductOrder>> orders;
  std::vector<std::shared_ptr<customer::schema::Customer>> customers;
  std::vector<std::shared_ptr<customer::schema::Balance>> ledger;
  // Whole tables are read without a filter, which works because each run has tables under its own
  // prefix. The ledger is ordered by id so that the chain below can be followed row by row.
  if (dbx::Query(db, ctx).Model(customer::schema::ProductOrder::Describe()).Find(&orders) ||
      dbx::Query(db, ctx).Model(customer::schema::Customer::Describe()).Find(&customers) ||
      dbx::Query(db, ctx).Model(customer::schema::Balance::Describe()).Order("id").Find(&ledger))
    return "rows unreadable";
  if ((*p)->stock < 0) return "stock below zero: " + std::to_string((*p)->stock);
  if (static_cast<int64_t>(orders.size()) != f.exchanged)
    return std::to_string(orders.size()) + " orders for " + std::to_string(f.exchanged) + " exchanges";
  if ((*p)->stock != kStock - f.exchanged)
    return "stock " + std::to_string((*p)->stock) + " after " + std::to_string(f.exchanged) + " exchanges";
  // Stock left over means the customers ran out first, so the run did not measure a complete rush.
  if (f.exchanged != kStock) return "the stock was not sold out: " + std::to_string(f.exchanged);
  std::map<uint64_t, int64_t> n_orders, chain;
  for (const auto& o : orders) ++n_orders[o->customer_id];
  for (const auto& b : ledger) {
    // The first row of a customer starts the chain at 50 by default. Its before must be 50 and its
    // after 40, then the next row must begin at 40.
    auto [it, fresh] = chain.try_emplace(b->customer_id, kUnits * kPrice);
    if (b->before != it->second || b->after != b->before + b->change || b->change != -kPrice)
      return "ledger row " + std::to_string(b->id) + " does not chain";
    it->second = b->after;
  }
  for (const auto& c : customers) {
    // Every order is for one unit, so five orders give 50 - 10 * 5 = 0. Customers without orders
    // count as 0 orders and keep their starting balance.
    const int64_t want = kUnits * kPrice - kPrice * n_orders[c->id];
    const int64_t chained = chain.count(c->id) ? chain[c->id] : kUnits * kPrice;
    if (c->balance < 0 || c->balance != want || chained != want)
      return "customer " + std::to_string(c->id) + " holds " + std::to_string(c->balance) + ", orders say " +
             std::to_string(want) + ", ledger says " + std::to_string(chained);
  }
  return "";
}

// Recognises refusals by the service's message text (stock short, points short). If that wording
// changes, an ordinary refusal ends up in Die and stops the benchmark.
Outcome FromErr(const errors::Err& err) {
  if (!err) return Outcome::kExchanged;
  const std::string m = err.Message();
  if (m.find("商品库存不足") != std::string::npos) return Outcome::kNoStock;
  if (m.find("积分不足") != std::string::npos) return Outcome::kNoPoints;
  Die("exchange: " + m);
}

// One run on engine: "app" or "raw". Prints a line and returns its figures.
Figures RunOnce(const std::string& engine, const std::string& how) {
  const std::string prefix = dbtest::RandomPrefix();
  std::shared_ptr<dbx::DB> db;
  std::string why;
  if (!dbtest::Open(engine, prefix, &db, &why, true, [](dbx::Options& o) {
        // One connection for each client and four to spare, 68 by default, with the idle limit at
        // the same figure.
        o.max_open_conns = kClients + 4;
        o.max_idle_conns = kClients + 4;
      }))
    Die(why);
  auto m = mods::NewMods({.db = db, .trans = dbx::Trans(db)});
  Seed seed = SeedRun(db, *m);
  Figures f;
  if (how == "app") {
    auto* a = dynamic_cast<app::App*>(m->App.get());
    // The client's number is not needed here, since the service works on the shared db, while the
    // floor picks a connection by it.
    f = Rush(seed, [&](int, uint64_t customer) {
      return FromErr(a->AppBIZ->ExchangeProduct(util::Context(), customer, seed.product, 1));
    });
  } else {
    // The floor connects on its own, so this DSN must lead to the same database in which SeedRun
    // created the prefixed tables.
    const std::string dsn = std::getenv(engine == "mysql" ? "QUENDO_TEST_MYSQL_DSN" : "QUENDO_TEST_PG_DSN");
    if (engine == "postgres") {
      std::vector<std::unique_ptr<RawPG>> conns;
      // All connections are opened and prepared before Rush starts its clock, so the figures leave
      // out connecting.
      for (int i = 0; i < kClients; ++i) conns.push_back(std::make_unique<RawPG>(dsn, prefix));
      f = Rush(seed, [&](int i, uint64_t customer) {
        return conns[i]->Exchange(customer, seed.product, kLockAll);
      });
    } else {
      std::vector<std::unique_ptr<RawMySQL>> conns;
      for (int i = 0; i < kClients; ++i) conns.push_back(std::make_unique<RawMySQL>(dsn, prefix));
      f = Rush(seed, [&](int i, uint64_t customer) {
        return conns[i]->Exchange(customer, seed.product, kLockAll);
      });
    }
  }
  std::string bad = Check(db, seed, f);
  printf(
      "%-9s %-4s %7lld exchanges in %6.2f s: %8.1f exchanges/s  p50 %7.2f ms  p99 %7.2f ms  client CPU %5.0f "
      "us (user %4.0f)  %s\n",
      engine.c_str(), how.c_str(), static_cast<long long>(f.exchanged), f.seconds, f.exchanged / f.seconds,
      f.p50_ms, f.p99_ms, f.client_cpu_us, f.client_user_us,
      bad.empty() ? "0 oversold, ledger exact" : ("CHECK FAILED: " + bad).c_str());
  // The same result again as key=value pairs, for scripts to pick up.
  printf("rush_%s_%s eps=%.1f p99_ms=%.2f check=%s\n", engine.c_str(), how.c_str(), f.exchanged / f.seconds,
         f.p99_ms, bad.empty() ? "ok" : "failed");
  fflush(stdout);
  // The modules were built on db, so they go first; the tables are dropped while db is still open.
  m.reset();
  dbtest::DropPrefixed(db, prefix);
  db->Close();
  // Exits only after the tables are dropped and db is closed, so a failed check still cleans up.
  if (!bad.empty()) exit(1);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> engines;
  for (int i = 1; i < argc; ++i) engines.emplace_back(argv[i]);
  if (engines.empty()) engines = {"postgres", "mysql"};
  printf("%d customers at once, points for %lld units each, one product with stock %lld\n", kClients,
         static_cast<long long>(kUnits), static_cast<long long>(kStock));
  for (const auto& e : engines) {
    // The floor first, then the service, in turn, so that a change in the machine's
    // other load hits both alike.
    Figures raw = RunOnce(e, "raw");
    Figures app = RunOnce(e, "app");
    // With 2000 exchanges/s raw and 1500 through the service this prints 0.75. The target is for
    // the reader: missing it does not change the exit status.
    printf("%-9s app / raw exchanges per second: %.2f (target >= 0.7)\n", e.c_str(),
           (app.exchanged / app.seconds) / (raw.exchanged / raw.seconds));
  }
  return 0;
}
