/*
 * Exercises the database layer end to end on SQLite, MySQL and PostgreSQL. The parameterised
 * fixture opens a handle with a random table prefix and migrates one item table; its tests then
 * write and read through queries built on that table, and some open a second handle on the same
 * tables with other pool, cache or totals settings. The server engines take their connection
 * strings from the environment: without one the cases are skipped, or fail when CI is "true". The
 * remaining tests need no fixture: they check names, connection strings, read/write splitting,
 * kept answers and SQLite concurrency, and those that need a database file make their own
 * temporary directory.
 */
#include "pkg/dbx/dbx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <boost/json.hpp>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "pkg/dbx/answers.h"
#include "pkg/dbx/dsn.h"
#include "pkg/dbx/engine.h"
#include "pkg/dbx/page.h"
#include "pkg/logging/core.h"
#include "pkg/logging/logging.h"

namespace {

using dbx::BaseModel;

// A nested record kept in a column as JSON text.
struct Note {
  std::string text;
  int64_t n = 0;
  // The schema is a function-local static: it is built on the first call, thread-safely, and
  // references to it stay valid until the program exits.
  static const record::Schema& Describe() {
    static const record::Schema s =
        record::Of<Note>("Note").Keys(record::KeyStyle::kCamel).Add("Text", &Note::text).Add("N", &Note::n);
    return s;
  }
};

// The one table most tests share. Its columns are those of BaseModel followed by one of each kind
// under test: indexed text, an integer with a default, a reserved word, and two JSON columns.
struct Item : BaseModel {
  std::string name;
  int64_t seq = 0;
  std::string before;  // a reserved word on some engines
  // Unset and empty are different values here: an unset list is written as null, an empty one as
  // []. The round-trip tests depend on the two staying apart.
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<Note>> notes;
  static const record::Schema& Describe() {
    static const record::Schema s = record::Of<Item>("Item", "item")
                                        .Base<BaseModel>(BaseModel::Describe())
                                        .Add("Name", &Item::name, {.json = "name", .size = 64, .flags = record::kNotNull | record::kIndex})
                                        .Add("Seq", &Item::seq, {.json = "seq", .flags = record::kIndex, .default_value = "0"})
                                        .Add("Before", &Item::before, {.json = "before", .size = 20})
                                        .Add("Tags", &Item::tags, {.json = "tags", .comment = "标签"})
                                        .Add("Notes", &Item::notes, {.json = "notes"});
    return s;
  }
};
using Items = std::vector<std::shared_ptr<Item>>;

// Ten characters: an "r", eight hex digits and "_", so a draw of 0x1a2b gives "r00001a2b_". It
// serves as table prefix and as directory suffix, which keeps runs sharing a server or a temp
// directory out of each other's way.
std::string RandomTag() {
  std::random_device rd;
  return fmt::format("r{:08x}_", rd());
}

// An unset variable and one set to nothing both come back empty, so callers need only test
// empty().
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct Engine {
  std::string type, dsn;
};

// The handle New opens, or null with the failure reported.
std::shared_ptr<dbx::DB> Open(const dbx::Options& o) {
  // EXPECT rather than ASSERT, because ASSERT returns from the function without a value and so
  // compiles only in void functions. Callers check for null themselves.
  auto db = dbx::New(o);
  EXPECT_TRUE(db.ok()) << db.err().Message();
  return db.ok() ? *db : nullptr;
}

// The count of q, or -1 with the failure reported.
int64_t CountOf(const dbx::Query& q) {
  // A count is never negative, so -1 cannot be mistaken for a real result and makes the caller's
  // comparison fail as well.
  auto n = q.Count();
  EXPECT_TRUE(n.ok()) << n.err().Message();
  return n.ok() ? *n : -1;
}

// A new fixture object is made for each test and engine, so every test starts with its own prefix
// and an empty item table.
class DBTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // On the server engines all tests work in one database; the prefix is what separates their
    // tables, and Reopen keeps it to reach the same ones.
    cfg_.table_prefix = RandomTag();
    cfg_.max_open_conns = 16;
    cfg_.max_idle_conns = 8;
    // Statement caching is on for the whole fixture, and handles from Reopen inherit it. The cache
    // tests would count nothing without it.
    cfg_.prepare_stmt = true;
    if (GetParam() == "sqlite3") {
      dir_ = std::filesystem::temp_directory_path() / ("quendo-dbx-" + RandomTag());
      cfg_.type = "sqlite3";
      // Neither dir_ nor "sub" exists yet, so opening the database also has to create the
      // directories.
      cfg_.dsn = (dir_ / "sub" / "test.db").string();
    } else {
      const char* var = GetParam() == "mysql" ? "QUENDO_TEST_MYSQL_DSN" : "QUENDO_TEST_PG_DSN";
      cfg_.type = GetParam();
      cfg_.dsn = Env(var);
      if (cfg_.dsn.empty()) {
        // A CI job that lost its connection string fails here instead of passing with everything
        // skipped. Both this and the skip below return from SetUp with db_ still null, and
        // TearDown runs all the same.
        if (Env("CI") == "true") FAIL() << var << " is not set";
        GTEST_SKIP() << var << " is not set";
      }
    }
    db_ = Open(cfg_);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use db_ without
    // checking it.
    ASSERT_TRUE(db_) << "open";
    auto err = dbx::AutoMigrate(ctx_, db_, {&Item::Describe()});
    ASSERT_FALSE(err) << err.Message();
  }
  void TearDown() override {
    // On a server the table would outlive the test, so it is dropped by its full name. SQLite's
    // goes with its directory. The null check covers a skipped or failed SetUp.
    if (db_ && GetParam() != "sqlite3") {
      EXPECT_FALSE(dbx::Query(db_, ctx_).Exec("DROP TABLE " + db_->Quote(db_->TableName("item"))));
    }
    // The handle is released before the directory is removed, so that the file is not deleted
    // while this handle still has it open.
    db_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Gives a new query on each call. Where, Order and the like add to the query they are called on,
  // so reusing one would carry the earlier conditions along.
  dbx::Query Items_() { return dbx::GetDB(ctx_, db_).Model(Item::Describe()); }
  // Another handle on the same database and tables, with changed settings.
  std::shared_ptr<dbx::DB> Reopen(const std::function<void(dbx::Options&)>& change) {
    // Works on a copy, so cfg_ keeps the settings of db_. The new handle has its own pool,
    // statement cache and totals: what it does is not noted by db_, nor the other way round.
    dbx::Options o = cfg_;
    change(o);
    return Open(o);
  }
  // Statements this session has prepared on the server (-1 where the engine has no
  // server): with a pool of one connection, that connection's own.
  int64_t ServerPrepared(const std::shared_ptr<dbx::DB>& db) {
    std::string sql;
    // The two servers answer different questions. MySQL's counter grows with each prepare of the
    // session and does not fall when a statement is closed; PostgreSQL's view lists the statements
    // held at this moment.
    if (GetParam() == "mysql")
      sql =
          "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE "
          "VARIABLE_NAME='COM_STMT_PREPARE'";
    else if (GetParam() == "postgres")
      sql = "SELECT count(*) FROM pg_prepared_statements";
    else
      return -1;
    // Stays -1 if the query yields no row, the same value as for an engine without a server.
    int64_t n = -1;
    EXPECT_FALSE(dbx::Query(db, ctx_).Raw(sql, {}, [&](dbx::Rows& r) {
      n = r.Int(0);
      return errors::Err();
    }));
    return n;
  }
  // Asks whichever connection the pool hands out, so the number is only meaningful on a handle
  // limited to one connection.
  size_t CachedStatements(const std::shared_ptr<dbx::DB>& db) {
    size_t n = 0;
    EXPECT_FALSE(db->WithConn(ctx_, "", false, [&](dbx::Conn& c) {
      n = c.CachedStatements();
      return errors::Err();
    }));
    return n;
  }
  // Inserts item1 to item<n> with seq 1 to n, through db_ and not through a reopened handle. A
  // failed ASSERT in here ends only Seed; the calling test goes on.
  void Seed(int n) {
    for (int i = 1; i <= n; ++i) {
      Item it;
      it.name = fmt::format("item{}", i);
      it.seq = i;
      auto err = Items_().Create(&it, Item::Describe());
      ASSERT_FALSE(err) << err.Message();
      // Create has put the key assigned by the database into the record.
      ASSERT_GT(it.id, 0u);
    }
  }

  // Kept after SetUp because Reopen starts from it.
  dbx::Options cfg_;
  // Set for SQLite only; left empty elsewhere, which is how TearDown knows there is nothing to
  // remove.
  std::filesystem::path dir_;
  std::shared_ptr<dbx::DB> db_;
  // Carries no transaction, so queries made with it run outside one and take a pooled connection
  // for each statement.
  util::Context ctx_;
};

TEST_P(DBTest, NestedRecordsAreJSONColumns) {
  Item with, without, empty;
  with.name = "with";
  // Quotes, a non-ASCII character and a negative number: the values that would suffer first from
  // wrong escaping or number handling in the JSON text.
  with.notes = std::vector<Note>{{"a \"quoted\" 名", 1}, {"b", -2}};
  without.name = "without";
  empty.name = "empty";
  empty.notes = std::vector<Note>{};
  // Iterates over pointers so that Create fills in the ids of the originals, which the reads below
  // look up.
  for (Item* it : {&with, &without, &empty}) ASSERT_FALSE(Items_().Create(it, Item::Describe()));
  for (Item* it : {&with, &without, &empty}) {
    Item got;
    bool found = false;
    ASSERT_FALSE(Items_().Where("id=?", {it->id}).First(&got, &found));
    ASSERT_TRUE(found);
    // Tells null from an empty list: "without" must come back unset, "empty" set with no elements.
    ASSERT_EQ(got.notes.has_value(), it->notes.has_value()) << it->name;
    if (!it->notes) continue;
    ASSERT_EQ(got.notes->size(), it->notes->size()) << it->name;
    for (size_t i = 0; i < got.notes->size(); ++i) {
      EXPECT_EQ((*got.notes)[i].text, (*it->notes)[i].text);
      EXPECT_EQ((*got.notes)[i].n, (*it->notes)[i].n);
    }
  }
}

TEST_P(DBTest, CreateGetRoundTrip) {
  Item it;
  it.name = "alpha";
  it.before = "b";
  it.tags = std::vector<std::string>{"x", "y\"z"};
  ASSERT_FALSE(Items_().Create(&it, Item::Describe()));
  Item none;
  none.name = "beta";
  ASSERT_FALSE(Items_().Create(&none, Item::Describe()));
  Item empty;
  empty.name = "gamma";
  empty.tags = std::vector<std::string>{};
  ASSERT_FALSE(Items_().Create(&empty, Item::Describe()));

  Item got;
  bool found = false;
  ASSERT_FALSE(Items_().Where("id=?", {it.id}).First(&got, &found));
  ASSERT_TRUE(found);
  EXPECT_EQ(got.name, "alpha");
  EXPECT_EQ(got.before, "b");
  // Holds only because the record got its stamp at the precision the engine keeps. A finer stamp
  // in memory would differ from the one read back.
  EXPECT_EQ(got.created_at, it.created_at);
  EXPECT_EQ(got.tags, it.tags);

  std::string out;
  json::Writer w(out);
  Item n2;
  ASSERT_FALSE(Items_().Where("id=?", {none.id}).First(&n2, &found));
  record::Write(w, n2);
  // An unset list is written as an explicit null; the key is not left out.
  EXPECT_NE(out.find("\"tags\":null"), std::string::npos) << out;
  out.clear();
  Item e2;
  ASSERT_FALSE(Items_().Where("id=?", {empty.id}).First(&e2, &found));
  json::Writer w2(out);
  record::Write(w2, e2);
  EXPECT_NE(out.find("\"tags\":[]"), std::string::npos) << out;
  // Position 1 is directly after the opening brace, so id is the first key: the base columns come
  // before the record's own.
  EXPECT_EQ(out.find("\"id\""), 1u) << out;
}

TEST_P(DBTest, Paging) {
  Seed(25);
  dbx::QueryOptions o;
  // A fixed order is what makes the first seq of each page predictable.
  o.order_fields = {{"seq", "ASC"}};
  // Each case is a page, its size, the rows expected and the seq of the first one. With 25 rows,
  // page 3 of 10 skips 20 and returns 5, starting at 21. Pages 0 and -1 act as page 1, size 0
  // returns all rows, and page 4 would skip 30, past the end, so it is empty while the total is
  // still 25.
  struct Case {
    int current, page_size;
    size_t want_len;
    int64_t first_seq;
  } cases[] = {{3, 10, 5, 21}, {2, 10, 10, 11}, {0, 10, 10, 1}, {-1, 10, 10, 1}, {1, 0, 25, 1}, {4, 10, 0, 0}};
  for (const auto& c : cases) {
    dbx::PaginationParam p{.pagination = true, .current = c.current, .page_size = c.page_size};
    Items out;
    std::optional<dbx::PaginationResult> res;
    auto err = dbx::WrapPageQuery(Items_(), p, o, &out, &res);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->total, 25) << c.current << "/" << c.page_size;
    // The result repeats the page number as it was asked for, so 0 and -1 are not turned into 1
    // here.
    EXPECT_EQ(res->current, c.current);
    ASSERT_EQ(out.size(), c.want_len) << c.current << "/" << c.page_size;
    if (c.want_len) {
      EXPECT_EQ(out[0]->seq, c.first_seq);
    }
  }
  // Only the count.
  dbx::PaginationParam cnt{.only_count = true};
  Items out;
  std::optional<dbx::PaginationResult> res;
  ASSERT_FALSE(dbx::WrapPageQuery(Items_(), cnt, o, &out, &res));
  EXPECT_EQ(res->total, 25);
  EXPECT_TRUE(out.empty());
  // Unpaged: at most PageSize rows, no result.
  dbx::PaginationParam unpaged{.page_size = 7};
  ASSERT_FALSE(dbx::WrapPageQuery(Items_(), unpaged, o, &out, &res));
  // res still held the total of the count-only call above, so this also shows that an unpaged
  // query clears it.
  EXPECT_FALSE(res);
  EXPECT_EQ(out.size(), 7u);
}

TEST_P(DBTest, EmptyCountLeavesListUntouched) {
  dbx::PaginationParam p{.pagination = true, .current = 1, .page_size = 10};
  Items out;
  // Starts at -1 so that the 0 below must have been written by the call.
  int64_t total = -1;
  ASSERT_FALSE(dbx::FindPage(Items_(), p, {}, &out, &total));
  EXPECT_EQ(total, 0);
  EXPECT_TRUE(out.empty());
}

TEST_P(DBTest, SoftDeleteIsInvisible) {
  Seed(3);
  Items all;
  ASSERT_FALSE(Items_().Order("seq ASC").Find(&all));
  ASSERT_EQ(all.size(), 3u);
  // The middle row, item2, so that a live row remains on either side.
  uint64_t id = all[1]->id;
  int64_t affected = 0;
  ASSERT_FALSE(Items_().Where("id=?", {id}).Delete(&affected));
  EXPECT_EQ(affected, 1);

  int64_t n = 0;
  n = CountOf(Items_());
  EXPECT_EQ(n, 2);
  // Starts true, as found does below: only a call that really writes false can pass.
  bool exists = true;
  ASSERT_FALSE(dbx::Exists(Items_().Where("id=?", {id}), &exists));
  EXPECT_FALSE(exists);
  Item got;
  bool found = true;
  ASSERT_FALSE(Items_().Where("id=?", {id}).First(&got, &found));
  EXPECT_FALSE(found);
  // A copy from before the deletion, as a caller would hold who read the row earlier. Its own
  // deleted_at is still 0.
  Item upd = *all[1];
  upd.name = "changed";
  // No condition is given, so the record's key selects the row; the soft-delete condition still
  // applies and nothing matches. That is reported as 0 rows affected, not as an error.
  ASSERT_FALSE(Items_().Save(&upd, Item::Describe(), &affected));
  EXPECT_EQ(affected, 0);
  // Deleting again matches nothing either, so the first deletion time is not overwritten.
  ASSERT_FALSE(Items_().Where("id=?", {id}).Delete(&affected));
  EXPECT_EQ(affected, 0);
  // The row is still there, marked with the deletion time.
  Item raw;
  ASSERT_FALSE(Items_().Unscoped().Where("id=?", {id}).First(&raw, &found));
  ASSERT_TRUE(found);
  EXPECT_EQ(raw.name, "item2");
  // Far above 1, so a plain flag in the column would not pass: the marker has to be a time in Unix
  // seconds.
  EXPECT_GT(raw.deleted_at, 1600000000u);
}

TEST_P(DBTest, SaveWritesEveryColumnButCreatedAt) {
  Seed(1);
  Item it;
  bool found;
  ASSERT_FALSE(Items_().First(&it, &found));
  auto created = it.created_at;
  // Empty text and 0 are values like others and must reach the row; they do not mean "leave
  // unchanged".
  it.name = "";
  it.seq = 0;
  // Cleared in memory only. The stored creation time has to survive, which the comparison with
  // created below checks.
  it.created_at = {};
  ASSERT_FALSE(Items_().Save(&it, Item::Describe()));
  Item got;
  ASSERT_FALSE(Items_().Where("id=?", {it.id}).First(&got, &found));
  EXPECT_EQ(got.name, "");
  EXPECT_EQ(got.seq, 0);
  EXPECT_EQ(got.created_at, created);
  EXPECT_GE(got.updated_at, created);
}

// Two writers holding copies of one row, each writing only its own column, keep both
// values; every write moves updated_at past the stored one, even when that lies ahead
// of the clock (a stepped-back clock, or two writes within the engine's precision).
TEST_P(DBTest, SaveColumnsWritesOnlyThoseAndAlwaysMovesUpdatedAt) {
  Seed(3);
  Item a;
  bool found = false;
  ASSERT_FALSE(Items_().First(&a, &found));
  // Copied before the first write, so b keeps seq 1 while the row goes to 70. Had b's write
  // covered every column, it would put the 1 back.
  Item b = a;
  a.seq = 70;
  // Changed in the record but not named in the call, so it must not reach the row.
  a.name = "not written";
  ASSERT_FALSE(Items_().SaveColumns(&a, Item::Describe(), {"seq"}));
  b.name = "renamed";
  ASSERT_FALSE(Items_().SaveColumns(&b, Item::Describe(), {"name", "before"}));
  Item got;
  ASSERT_FALSE(Items_().Where("id=?", {a.id}).First(&got, &found));
  EXPECT_EQ(got.seq, 70);
  EXPECT_EQ(got.name, "renamed");

  // Puts the stored stamp an hour ahead of the clock. With the clock at 12:00 and 13:00 stored,
  // taking the current time would move the stamp backwards; the write has to give 13:00 plus one
  // step of the engine's precision.
  const record::Time ahead = db_->Now() + std::chrono::hours(1);
  ASSERT_FALSE(Items_().Where("id=?", {a.id}).Update({{"updated_at", ahead}}));
  for (int i = 0; i < 3; ++i) {
    Item stored;
    ASSERT_FALSE(Items_().Where("id=?", {a.id}).First(&stored, &found));
    const record::Time before = stored.updated_at;
    // The first round goes through SaveColumns, the other two through Save, as both promise the
    // same about updated_at. From the second round on, the stored stamp is one such a write
    // produced.
    ASSERT_FALSE(i == 0 ? Items_().SaveColumns(&stored, Item::Describe(), {"seq"})
                        : Items_().Save(&stored, Item::Describe()));
    Item after;
    ASSERT_FALSE(Items_().Where("id=?", {a.id}).First(&after, &found));
    EXPECT_GT(after.updated_at, before) << i;
    EXPECT_EQ(after.updated_at, stored.updated_at) << "the record holds what was written";
  }

  b.name = "unknown column";
  // One unknown column rejects the whole call, so the valid name beside it is not written either.
  auto err = Items_().SaveColumns(&b, Item::Describe(), {"name", "no_such"});
  EXPECT_TRUE(err);
  ASSERT_FALSE(Items_().Where("id=?", {a.id}).First(&got, &found));
  EXPECT_EQ(got.name, "renamed") << "nothing written";

  auto sum = Items_().Sum("seq");
  ASSERT_TRUE(sum.ok()) << sum.err().Message();
  // The first row's seq is 70 since the write above; the other two still have 2 and 3.
  EXPECT_EQ(*sum, 70 + 2 + 3);
  // SQL's SUM over no rows is NULL, which Sum has to turn into 0.
  sum = Items_().Where("seq>?", {int64_t{1000}}).Sum("seq");
  ASSERT_TRUE(sum.ok()) << sum.err().Message();
  EXPECT_EQ(*sum, 0) << "no rows sum to 0";
}

TEST_P(DBTest, NestedTransRollsBackTheWhole) {
  dbx::Trans trans(db_);
  // Kept in a variable so that errors::Is can look for this very error in what the outer call
  // returns.
  auto want = errors::New("inner failed");
  auto err = trans.Exec(ctx_, [&](const util::Context& outer) {
    Item a;
    a.name = "outer";
    if (auto e = dbx::GetDB(outer, db_).Model(Item::Describe()).Create(&a, Item::Describe())) return e;
    return trans.Exec(outer, [&](const util::Context& inner) -> errors::Err {
      // The inner Exec has joined: both contexts carry the same transaction, so there is no
      // separate inner one to roll back on its own.
      EXPECT_EQ(util::FromTrans(inner), util::FromTrans(outer));
      Item b;
      b.name = "inner";
      if (auto e = dbx::GetDB(inner, db_).Model(Item::Describe()).Create(&b, Item::Describe())) return e;
      // The outer function passes this error on, and that is what rolls back the transaction with
      // both rows in it.
      return want;
    });
  });
  EXPECT_TRUE(errors::Is(err, want));
  int64_t n = -1;
  n = CountOf(Items_());
  EXPECT_EQ(n, 0);

  // An exception rolls back too, and the connection is usable afterwards.
  EXPECT_THROW(trans.Exec(ctx_,
                          [&](const util::Context& c) -> errors::Err {
                            Item a;
                            a.name = "thrown";
                            EXPECT_FALSE(dbx::GetDB(c, db_).Model(Item::Describe()).Create(&a, Item::Describe()));
                            // Thrown after an insert that succeeded, so there is something to
                            // undo.
                            throw std::runtime_error("boom");
                          }),
               std::runtime_error);
  // Shows the row gone, and also that a query still works after the exception.
  n = CountOf(Items_());
  EXPECT_EQ(n, 0);
  // Committed work stays.
  ASSERT_FALSE(trans.Exec(ctx_, [&](const util::Context& c) {
    Item a;
    a.name = "kept";
    return dbx::GetDB(c, db_).Model(Item::Describe()).Create(&a, Item::Describe());
  }));
  n = CountOf(Items_());
  EXPECT_EQ(n, 1);
}

TEST_P(DBTest, RowLockInTransaction) {
  Seed(1);
  dbx::Trans trans(db_);
  ASSERT_FALSE(trans.Exec(ctx_, [&](const util::Context& c) {
    Item it;
    bool found = false;
    // The lock is asked for through the context, and GetDB puts it on the query. SQLite has no FOR
    // UPDATE, so passing there means that the request does not end up as such a clause.
    auto e = dbx::GetDB(util::NewRowLock(c), db_).Model(Item::Describe()).First(&it, &found);
    EXPECT_TRUE(found);
    return e;
  }));
}

// A statement that returns rows may run through Exec: its rows are read and dropped,
// and the connection stays usable.
TEST_P(DBTest, ExecOfAStatementThatReturnsRows) {
  Seed(2);
  auto q = dbx::Query(db_, ctx_);
  for (int round = 0; round < 2; ++round) {  // the second time from the statement cache
    auto err = q.Exec("SELECT " + db_->Quote("name") + " FROM " + db_->Quote(db_->TableName("item")));
    ASSERT_FALSE(err) << err.Message();
  }
  int64_t n = 0;
  n = CountOf(Items_());
  EXPECT_EQ(n, 2);
}

// Every page of a list is one statement: limit and offset are bound, so paging through
// a list prepares nothing new on the connection or on the server.
TEST_P(DBTest, PagingReusesOneStatement) {
  Seed(40);
  // With a single connection, the pages, the cache size and the server's figures all concern the
  // same session.
  auto db = Reopen([](dbx::Options& o) { o.max_open_conns = 1; });
  auto items = [&] { return dbx::GetDB(ctx_, db).Model(Item::Describe()); };
  dbx::QueryOptions o;
  o.order_fields = {{"seq", "ASC"}};
  auto page = [&](int current) {
    Items out;
    int64_t total = 0;
    // One row per page makes the page number equal to the seq expected: page 3 has limit 1 and
    // offset 2, and returns seq 3.
    dbx::PaginationParam p{.pagination = true, .current = current, .page_size = 1};
    EXPECT_FALSE(dbx::FindPage(items(), p, o, &out, &total));
    EXPECT_EQ(total, 40);
    return out.empty() ? int64_t{-1} : out[0]->seq;
  };
  EXPECT_EQ(page(1), 1);  // the first page has no offset: a statement of its own
  EXPECT_EQ(page(2), 2);
  ServerPrepared(db);  // the query of the count itself, prepared once
  // Baseline taken after both forms, with and without an offset, have run once. From here on only
  // bound values change.
  int64_t before = ServerPrepared(db);
  size_t cached = CachedStatements(db);
  for (int current = 3; current <= 40; ++current) ASSERT_EQ(page(current), current);
  EXPECT_EQ(CachedStatements(db), cached);
  // Negative on SQLite, which has no server to ask; there the size of the cache is the only
  // evidence.
  if (before >= 0) {
    EXPECT_EQ(ServerPrepared(db), before) << GetParam();
  }
}

// A kept statement runs again as if fresh however its last run ended: rows read only in
// part, or a failure on the server.
TEST_P(DBTest, KeptStatementRunsAgainAfterAnyEnd) {
  Seed(3);
  auto db = Reopen([](dbx::Options& o) { o.max_open_conns = 1; });
  const std::string names = "SELECT " + db->Quote("name") + " FROM " + db->Quote(db->TableName("item")) +
                            " WHERE " + db->Quote("seq") + " > ? ORDER BY " + db->Quote("seq");
  // Returns the names of items with seq above after. A positive stop_at makes the callback return
  // an error at that row, which ends the run with rows still unread. With 0 it never stops, since
  // out already holds at least one name when the two are compared.
  auto read = [&](int64_t after, int stop_at) {
    std::vector<std::string> out;
    auto err = dbx::Query(db, ctx_).Raw(names, {after}, [&](dbx::Rows& r) {
      out.emplace_back(r.Text(0));
      return static_cast<int>(out.size()) == stop_at ? errors::New("enough") : errors::Err();
    });
    EXPECT_EQ(static_cast<bool>(err), stop_at > 0);
    return out;
  };
  // Sets the key itself: 1 collides with a seeded row and fails on the server, 100 is free. Both
  // calls have the same statement text.
  auto create = [&](uint64_t id) {
    Item it;
    it.id = id;
    it.name = "kept";
    it.seq = 4;
    return dbx::GetDB(ctx_, db).Model(Item::Describe()).Create(&it, Item::Describe());
  };
  const size_t cached = CachedStatements(db);
  EXPECT_EQ(read(0, 1), std::vector<std::string>{"item1"});
  // The statement cut short after item1 runs again with another argument and gives its full
  // result: nothing is left over from the first run.
  EXPECT_EQ(read(1, 0), (std::vector<std::string>{"item2", "item3"}));
  EXPECT_TRUE(create(1));  // the key is taken
  auto err = create(100);
  EXPECT_FALSE(err) << err.Message();
  // Above seq 2 there are now item3 with 3 and the row just created with 4.
  EXPECT_EQ(read(2, 0), (std::vector<std::string>{"item3", "kept"}));
  // Five runs but two texts, the select and the insert, so two entries more than before. Neither
  // the early stop nor the failed insert added a second one.
  EXPECT_EQ(CachedStatements(db), cached + 2);
}

// A connection keeps at most the configured number of statements, dropping the least
// recently used (on the server too), and a dropped statement is prepared again when
// it comes back.
TEST_P(DBTest, StatementCacheIsBounded) {
  Seed(3);
  auto db = Reopen([](dbx::Options& o) {
    o.max_open_conns = 1;
    o.max_cached_statements = 4;
  });
  auto q = dbx::Query(db, ctx_);
  std::string table = db->Quote(db->TableName("item"));
  // The second round repeats the same ten texts. With four kept and the least recently used
  // dropped, the first round leaves texts 6 to 9; 0 then pushes out 6, and so on, so no text is
  // still there when its turn comes and each must be prepared again.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 10; ++i) {
      int64_t n = -1;
      // Ten distinct texts.
      std::string sql = "SELECT count(*) FROM " + table + " WHERE " + db->Quote("seq") + " > ? AND " +
                        std::to_string(i) + " = " + std::to_string(i);
      ASSERT_FALSE(q.Raw(sql, {int64_t{1}}, [&](dbx::Rows& r) {
        n = r.Int(0);
        return errors::Err();
      }));
      ASSERT_EQ(n, 2) << i;
    }
  }
  EXPECT_EQ(CachedStatements(db), 4u);
  // Only PostgreSQL can tell what is held right now; MySQL's counter would include the statements
  // already dropped.
  if (GetParam() == "postgres") {
    EXPECT_LE(ServerPrepared(db), 4);
  }
  auto none = Reopen([](dbx::Options& o) {
    o.max_open_conns = 1;
    // A bound of 0 keeps nothing even though prepare_stmt is on, and queries have to work without
    // the cache.
    o.max_cached_statements = 0;
  });
  int64_t n = 0;
  n = CountOf(dbx::GetDB(ctx_, none).Model(Item::Describe()));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(CachedStatements(none), 0u);
}

// With every connection in use, a query waits for one at most the acquire timeout and
// then fails; the pool serves again once the connection is back.
TEST_P(DBTest, AcquireWaitsAtMostTheTimeout) {
  auto db = Reopen([](dbx::Options& o) {
    o.max_open_conns = 1;
    o.acquire_timeout = std::chrono::milliseconds(200);
  });
  // held says that the transaction has its connection; release lets it end. Without the first, the
  // waiting query might get the connection before the holder does.
  std::promise<void> held, release;
  auto release_done = release.get_future().share();
  std::thread holder([&] {
    EXPECT_FALSE(dbx::Trans(db).Exec(ctx_, [&](const util::Context&) {
      held.set_value();
      release_done.wait();
      return errors::Err();
    }));
  });
  held.get_future().wait();
  auto waiting = std::async(std::launch::async,
                            [&] { return dbx::GetDB(ctx_, db).Model(Item::Describe()).Count().err(); });
  // An upper limit for the test itself: if the acquire timeout did not work, this reports it
  // instead of hanging.
  bool done = waiting.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Release and join come before the ASSERT. Returning early with the thread still joinable would
  // end the program, and the future from std::async would block in its destructor.
  release.set_value();
  holder.join();
  ASSERT_TRUE(done) << "the wait for a connection has no end";
  auto err = waiting.get();
  ASSERT_TRUE(err);
  // The message carries the configured timeout and the number of open connections, which is the
  // pool's limit of 1.
  EXPECT_EQ(err.Message(), "sql: timed out after 200ms waiting for a database connection (1 open)");
  int64_t n = -1;
  n = CountOf(dbx::GetDB(ctx_, db).Model(Item::Describe()));
  // Nothing was seeded, so 0 is the true count; the point is that the returned connection serves a
  // query again.
  EXPECT_EQ(n, 0);
}

// A pooled connection that the server closed while it sat idle (here its session is
// ended from another connection, as a restart of the server ends all of them) is not
// handed out again: the next query gets a new connection and succeeds.
TEST_P(DBTest, ConnectionClosedWhileIdleIsNotReused) {
  if (GetParam() == "sqlite3") GTEST_SKIP() << "no server";
  const bool mysql = GetParam() == "mysql";
  auto db = Reopen([](dbx::Options& o) {
    // One connection, which is also kept when idle: the session whose id is read first is then the
    // one that the next query would be given.
    o.max_open_conns = 1;
    o.max_idle_conns = 1;
  });
  auto one = [&](const std::shared_ptr<dbx::DB>& d, const std::string& sql, int64_t* v) {
    return dbx::Query(d, ctx_).Raw(sql, {}, [&](dbx::Rows& r) {
      *v = r.Int(0);
      return errors::Err();
    });
  };
  const std::string session = mysql ? "SELECT CONNECTION_ID()" : "SELECT pg_backend_pid()";
  int64_t first = 0;
  ASSERT_FALSE(one(db, session, &first));
  // Sent through db_, whose pool is separate. The text becomes "KILL 42" or "SELECT
  // pg_terminate_backend(42)"; the second returns a row, which Exec reads and drops.
  ASSERT_FALSE(dbx::Query(db_, ctx_).Exec((mysql ? "KILL " : "SELECT pg_terminate_backend(") +
                                          std::to_string(first) + (mysql ? "" : ")")));
  // Until the session is gone on the server (its end of the stream is then on the way).
  const std::string live = mysql ? "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = "
                                 : "SELECT count(*) FROM pg_stat_activity WHERE pid = ";
  int64_t n = 1;
  // Both servers end a session some time after they accept the request, so this polls for up to
  // 100 times 50 ms, about 5 seconds.
  for (int i = 0; i < 100 && n > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(one(db_, live + std::to_string(first), &n));
  }
  ASSERT_EQ(n, 0) << "the session was not ended";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int64_t second = 0;
  auto err = one(db, session, &second);
  ASSERT_FALSE(err) << err.Message();
  // A different session id proves that a new connection was opened.
  EXPECT_NE(second, first);
}

// Names carry the prefix; a table that lacks a column and an index gains both, and
// a second migration changes nothing.
TEST_P(DBTest, MigratesExistingTable) {
  std::string t = db_->TableName("item");
  std::string old = db_->TableName("legacy");
  auto q = dbx::Query(db_, ctx_);
  // The key column has to be written by hand in each engine's own form, since this table is
  // created without AutoMigrate.
  std::string idcol = GetParam() == "sqlite3" ? "integer PRIMARY KEY"
                      : GetParam() == "mysql" ? "bigint unsigned AUTO_INCREMENT PRIMARY KEY"
                                              : "bigserial PRIMARY KEY";
  ASSERT_FALSE(q.Exec("CREATE TABLE " + db_->Quote(old) + " (" + db_->Quote("id") + " " + idcol + ", " +
                      db_->Quote("name") + " varchar(64) NOT NULL)"));
  // Inserted before the migration, to show that adding columns keeps existing rows.
  ASSERT_FALSE(q.Exec("INSERT INTO " + db_->Quote(old) + " (" + db_->Quote("name") + ") VALUES (?)", {std::string("kept")}));

  // Item's schema under another table name, so that the small table above is compared with the
  // full set of columns and indexes.
  static const record::Schema legacy = [] {
    record::Schema s = Item::Describe();
    s.table = "legacy";
    return s;
  }();
  // The first round adds what is missing. The second finds it all in place and must not fail by
  // trying to add it again.
  for (int round = 0; round < 2; ++round) {
    auto err = dbx::AutoMigrate(ctx_, db_, {&legacy});
    ASSERT_FALSE(err) << round << ": " << err.Message();
  }
  std::vector<Item> rows;
  ASSERT_FALSE(dbx::Query(db_, ctx_).Model(legacy).Find(&rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "kept");
  // The old row had no such column. It must get 0 when the column is added, because the query
  // above returns only rows that are not marked deleted.
  EXPECT_EQ(rows[0].deleted_at, 0u);

  // Each engine lists its indexes in its own catalogue. MySQL's has a row per indexed column,
  // hence the DISTINCT.
  std::string idx_sql = GetParam() == "sqlite3" ? "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name=?"
                        : GetParam() == "mysql"
                            ? "SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema=DATABASE() AND table_name=?"
                            : "SELECT indexname FROM pg_indexes WHERE schemaname=current_schema() AND tablename=?";
  std::set<std::string> idx;
  ASSERT_FALSE(q.Raw(idx_sql, {old}, [&](dbx::Rows& r) {
    idx.emplace(r.Text(0));
    return errors::Err();
  }));
  for (const char* col : {"name", "seq", "deleted_at", "created_id", "deleted_id", "deleted_at_created_at"})
    EXPECT_TRUE(idx.count(dbx::IndexName(old, col))) << col;
  // TearDown drops only the item table.
  ASSERT_FALSE(dbx::Query(db_, ctx_).Exec("DROP TABLE " + db_->Quote(old)));
}

// The total of a list page, as the list routes ask for it.
int64_t Total(const dbx::Query& q) {
  dbx::PaginationParam p;
  p.pagination = true;
  p.current = 1;
  // Smaller than the totals expected in most checks, so a total cannot be confused with the number
  // of rows on the page.
  p.page_size = 2;
  std::vector<std::shared_ptr<Item>> rows;
  std::optional<dbx::PaginationResult> result;
  auto err = dbx::WrapPageQuery(q, p, {}, &rows, &result);
  EXPECT_FALSE(err) << err.Message();
  return result ? result->total : -1;
}

// Every write through the data layer refreshes the totals of its table at once; a
// write from outside (another handle, another program) shows once the total ages out.
TEST_P(DBTest, TotalsFollowEveryWrite) {
  // Long enough for a cached total to be served again, short enough for the test to wait until it
  // expires.
  auto db = Reopen([](dbx::Options& o) { o.totals.max_age = std::chrono::milliseconds(300); });
  auto items = [&](const util::Context& c = util::Context()) { return dbx::GetDB(c, db).Model(Item::Describe()); };
  auto named = [&](const std::string& n) { return items().Where("name=?", {n}); };
  // Written through db_, which this handle does not notice. It therefore has to come before the
  // first total is asked for.
  Seed(3);
  EXPECT_EQ(Total(items()), 3);
  EXPECT_EQ(Total(named("item1")), 1) << "conditions and arguments are part of the key";

  Item it;
  it.name = "item1";
  ASSERT_FALSE(items().Create(&it, Item::Describe()));
  EXPECT_EQ(Total(items()), 4) << "create";
  EXPECT_EQ(Total(named("item1")), 2);
  ASSERT_FALSE(items().Where("id=?", {it.id}).Update({{"name", dbx::Value(std::string("other"))}}));
  EXPECT_EQ(Total(named("item1")), 1) << "update";
  ASSERT_FALSE(items().Where("id=?", {it.id}).Delete());
  EXPECT_EQ(Total(items()), 3) << "soft delete";
  // This query was given no table, so the write cannot be tied to one and the totals of all tables
  // are refreshed. Of the three live rows item2 goes, which leaves 2.
  ASSERT_FALSE(dbx::Query(db, ctx_).Exec("DELETE FROM " + db->Quote(db->TableName("item")) + " WHERE name=?",
                                         {std::string("item2")}));
  EXPECT_EQ(Total(items()), 2) << "a raw statement outside any table's query refreshes every total";

  // A transaction counts its own writes and publishes them when it commits.
  dbx::Trans trans(db);
  auto err = trans.Exec(ctx_, [&](const util::Context& c) -> errors::Err {
    Item in_tx;
    in_tx.name = "tx";
    if (auto e = items(c).Create(&in_tx, Item::Describe())) return e;
    // Counted within the transaction, so it includes the row not yet committed: 2 and 1 make 3.
    EXPECT_EQ(Total(items(c)), 3) << "inside the transaction";
    return {};
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Total(items()), 3) << "after commit";
  err = trans.Exec(ctx_, [&](const util::Context& c) -> errors::Err {
    Item gone;
    gone.name = "rolled back";
    if (auto e = items(c).Create(&gone, Item::Describe())) return e;
    // The error rolls the insert back, so the total must stay at 3.
    return errors::New("undo");
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(Total(items()), 3) << "after rollback";

  // A write this handle does not see (another process): served until it ages out.
  Item outside;
  outside.name = "outside";
  ASSERT_FALSE(Items_().Create(&outside, Item::Describe()));
  // Relies on less than 300 ms having passed since the total was stored; the row that db_ wrote is
  // already in the table.
  EXPECT_EQ(Total(items()), 3) << "the cached total, within its age";
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ(Total(items()), 4) << "counted again once aged out";

  // An empty duration is a maximum age of 0.
  auto uncached = Reopen([](dbx::Options& o) { o.totals.max_age = {}; });
  Item another;
  another.name = "outside";
  ASSERT_FALSE(Items_().Create(&another, Item::Describe()));
  EXPECT_EQ(Total(dbx::GetDB(ctx_, uncached).Model(Item::Describe())), 5) << "max age 0 counts every time";
}

TEST(Totals, KeysAreBounded) {
  dbx::Totals totals({.max_age = std::chrono::seconds(60), .max_entries = 3});
  dbx::Stamp s{1, 2};
  // Ten keys against a bound of three, all stored under the same stamp.
  for (int i = 0; i < 10; ++i) totals.Store("k" + std::to_string(i), s, i);
  int64_t n = -1;
  EXPECT_TRUE(totals.Lookup("k9", s, &n));
  EXPECT_EQ(n, 9);
  int kept = 0;
  // Lookup's bool counts as 0 or 1, so this adds up how many keys are still there. The last one
  // stored must be among them, as checked above.
  for (int i = 0; i < 10; ++i) kept += totals.Lookup("k" + std::to_string(i), s, &n);
  EXPECT_LE(kept, 3);
  // The key was found a moment ago; only the stamp differs, and that alone must make the lookup
  // miss.
  EXPECT_FALSE(totals.Lookup("k9", dbx::Stamp{1, 3}, &n)) << "another generation";
}

// Kept answers are bounded by count and by bytes (their keys come from clients), and
// served only under the generations they were made under.
TEST(Answers, BoundedAndTiedToTheirTables) {
  const auto dir = std::filesystem::temp_directory_path() / ("quendo-answers-" + RandomTag());
  dbx::Options o;
  o.type = "sqlite3";
  o.dsn = (dir / "a.db").string();
  auto db = Open(o);
  ASSERT_TRUE(db);
  // At most 3 keys and 100 bytes, tied to the item table. No such table exists in this database,
  // nor is one needed: the test announces the write itself with Wrote.
  dbx::Answers kept(db, {"item"}, 3, 100);
  // Follows the order a caller has to keep: Lookup first, which fills the ticket, then Store with
  // that ticket once the body is ready.
  auto keep = [&](const std::string& key, std::string body) {
    dbx::Answers::Ticket t;
    kept.Lookup(key, &t);
    kept.Store(key, t, std::move(body));
  };
  auto has = [&](const std::string& key) {
    dbx::Answers::Ticket t;
    return kept.Lookup(key, &t) != nullptr;
  };
  keep("a", std::string(40, 'a'));
  keep("b", std::string(40, 'b'));
  EXPECT_TRUE(has("a") && has("b"));
  // Replaces the 40 bytes of "a" with 50, for 90 in all. Counted twice, the key would bring it to
  // 130 and past the bound.
  keep("a", std::string(50, 'a'));
  EXPECT_TRUE(has("a") && has("b")) << "a key stored again counts once: 90 bytes";
  // 90 and 20 make 110, so what was kept is dropped as a whole and "c" starts again alone with 20
  // bytes.
  keep("c", std::string(20, 'c'));
  EXPECT_FALSE(has("a") || has("b")) << "110 bytes would pass the bound";
  EXPECT_TRUE(has("c"));
  // One byte over the bound by itself. It is turned away without clearing the rest, so "c" is
  // still there.
  keep("big", std::string(101, 'x'));
  EXPECT_FALSE(has("big")) << "a body over the bound is never kept";
  EXPECT_TRUE(has("c"));
  // "c", "d" and "e" fill the three places; "f" is the fourth key and leaves only itself.
  keep("d", "d");
  keep("e", "e");
  keep("f", "f");
  EXPECT_FALSE(has("c")) << "a fourth key starts the set afresh";
  EXPECT_TRUE(has("f"));
  db->Wrote("item");
  EXPECT_FALSE(has("f")) << "a write to the table";
  db.reset();
  std::filesystem::remove_all(dir);
}

// The last argument names each case after its engine, as in Engines/DBTest.Paging/mysql, so that
// one engine can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Engines, DBTest, ::testing::Values("sqlite3", "mysql", "postgres"),
                         [](const auto& info) { return info.param; });

TEST(DBOpen, TypeIsCaseInsensitiveAndCreatesTheDirectory) {
  auto dir = std::filesystem::temp_directory_path() / ("quendo-open-" + RandomTag());
  dbx::Options cfg;
  cfg.type = "SQLite3";
  cfg.dsn = (dir / "data" / "quendo.db").string();
  auto db = dbx::New(cfg);
  ASSERT_TRUE(db.ok()) << db.err().Message();
  // The file is there as soon as New returns, because each pool opens one connection at once.
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "quendo.db"));
  // Assigning an empty pointer gives up the handle before its directory is deleted.
  db = std::shared_ptr<dbx::DB>();
  std::filesystem::remove_all(dir);

  cfg.type = "oracle";
  db = dbx::New(cfg);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.err().Message(), "unsupported database type: oracle");
}

TEST(DBNames, IndexNameAndOrder) {
  EXPECT_EQ(dbx::IndexName("area", "name"), "idx_area_name");
  std::string table(60, 't');
  // "idx_", 60 letters and "_column" come to 71 characters, more than 64. The name is cut to 56
  // and followed by 8 hex digits, which makes exactly 64.
  auto n = dbx::IndexName(table, "column");
  EXPECT_EQ(n.size(), 64u);
  EXPECT_EQ(n.substr(0, 56), ("idx_" + table + "_column").substr(0, 56));
  dbx::OrderByParams o{{"created_at", "DESC"}, {"id", "ASC"}};
  EXPECT_EQ(o.ToSQL(), "created_at DESC,id ASC");
  EXPECT_EQ(dbx::OrderByParams{}.ToSQL(), "");
}

TEST(DBNames, MySQLDSN) {
  auto parsed =
      dbx::ParseMySQLDSN("root:p@ss:w@tcp(127.0.0.1:3306)/quendo?charset=utf8mb4&parseTime=True&loc=Local");
  ASSERT_TRUE(parsed.ok());
  const dbx::MySQLDSN& d = *parsed;
  EXPECT_EQ(d.user, "root");
  // The password itself contains "@" and ":". The user ends at the first colon, and the password
  // runs up to the "@" before "tcp(".
  EXPECT_EQ(d.password, "p@ss:w");
  EXPECT_EQ(d.addr, "127.0.0.1:3306");
  EXPECT_EQ(d.dbname, "quendo");
  ASSERT_EQ(d.params.size(), 3u);
  // Parameters keep the order of the text: charset is at 0, parseTime at 1.
  EXPECT_EQ(d.params[1].first, "parseTime");
  EXPECT_FALSE(dbx::ParseMySQLDSN("no-slash").ok());
}

// Reads outside transactions go to the replica, writes and transactions to the source.
TEST(DBResolver, ReplicasAndSources) {
  auto dir = std::filesystem::temp_directory_path() / ("quendo-resolver-" + RandomTag());
  auto replica = (dir / "replica.db").string(), source = (dir / "source.db").string();
  util::Context ctx;
  // Two independent files with the same table. Nothing copies rows between them, so a count shows
  // which one was read.
  for (const auto& path : {replica, source}) {
    dbx::Options one;
    one.dsn = path;
    auto db = Open(one);
    ASSERT_TRUE(db);
    ASSERT_FALSE(dbx::AutoMigrate(ctx, db, {&Item::Describe()}));
  }
  dbx::Options cfg;
  // The main database is never migrated. A query sent there by mistake would fail for lack of the
  // table instead of giving a plausible count.
  cfg.dsn = (dir / "main.db").string();
  // With no tables listed, the rule applies to all of them.
  cfg.resolver.push_back({.db_type = "SQLITE3", .sources = {source}, .replicas = {replica}, .tables = {}});
  auto db = Open(cfg);
  ASSERT_TRUE(db);
  auto items = [&](const util::Context& c) { return dbx::GetDB(c, db).Model(Item::Describe()); };
  {
    // Written at the source by someone else: not in the replica.
    dbx::Options one;
    // A separate handle writes straight to the source, so db does not know of the write and goes
    // on reading from the replica.
    one.dsn = source;
    auto other = Open(one);
    ASSERT_TRUE(other);
    Item it;
    it.name = "elsewhere";
    ASSERT_FALSE(dbx::GetDB(ctx, other).Model(Item::Describe()).Create(&it, Item::Describe()));
  }
  int64_t n = -1;
  n = CountOf(items(ctx));
  EXPECT_EQ(n, 0) << "reads come from the replica";
  dbx::Trans trans(db);
  ASSERT_FALSE(trans.Exec(ctx, [&](const util::Context& c) {
    n = CountOf(items(c));
    return errors::Err();
  }));
  EXPECT_EQ(n, 1) << "a transaction reads the source";
  Item it;
  it.name = "written";
  // The insert goes to the source and marks the table as just written through this handle. The
  // next count finds both rows there; the replica would still give 0.
  ASSERT_FALSE(items(ctx).Create(&it, Item::Describe()));
  n = CountOf(items(ctx));
  EXPECT_EQ(n, 2) << "a table just written through this handle is read at the source";
  db.reset();
  std::filesystem::remove_all(dir);
}

// The start-up line that names the resolver's databases shows no password.
TEST(DBResolver, StartLineMasksPasswords) {
  const std::string my = Env("QUENDO_TEST_MYSQL_DSN"), pg = Env("QUENDO_TEST_PG_DSN");
  // Both are needed, since the test expects exactly one line for each server's rule.
  if (my.empty() || pg.empty()) {
    if (Env("CI") == "true") FAIL() << "QUENDO_TEST_MYSQL_DSN or QUENDO_TEST_PG_DSN is not set";
    GTEST_SKIP() << "QUENDO_TEST_MYSQL_DSN or QUENDO_TEST_PG_DSN is not set";
  }
  // Both carry a password that the mask takes out.
  ASSERT_NE(dbx::MaskDSN(my), my) << "no password in the MySQL DSN";
  ASSERT_NE(dbx::MaskDSN(pg), pg) << "no password in the PostgreSQL DSN";

  auto dir = std::filesystem::temp_directory_path() / ("quendo-resolver-log-" + RandomTag());
  std::filesystem::create_directories(dir);
  const auto log_path = dir / "log";
  auto core = std::make_shared<logging::Core>();
  core->min = logging::Level::kDebug;
  core->file = std::make_shared<logging::RotatingFile>(log_path.string(), 1 << 30, 0);
  // The global logger is replaced for the time of the opening only, and the old one is kept to be
  // put back.
  auto old = logging::L();
  logging::SetGlobal(std::make_shared<const logging::Logger>(core, logging::Fields{}));
  dbx::Options cfg;
  cfg.dsn = (dir / "main.db").string();
  // The same database is source and replica, so the expected line can be built from a single
  // masked string.
  cfg.resolver.push_back({.db_type = "mysql", .sources = {my}, .replicas = {my}, .tables = {"t1"}});
  cfg.resolver.push_back({.db_type = "postgres", .sources = {pg}, .replicas = {pg}, .tables = {"t2"}});
  auto db = dbx::New(cfg);
  // Copied out first, because the assignment on the next line replaces the result that holds it.
  const errors::Err err = db.err();
  db = std::shared_ptr<dbx::DB>();
  // Put back before the ASSERT below: an early return would otherwise leave later tests logging to
  // this test's file.
  logging::SetGlobal(old);
  ASSERT_FALSE(err) << err.Message();

  std::ifstream in(log_path);
  std::vector<std::string> lines;
  // The log holds one JSON object per line. Only the message is compared, since other fields may
  // change from run to run.
  for (std::string line; std::getline(in, line);) {
    auto msg = std::string(boost::json::parse(line).as_object().at("msg").as_string());
    if (msg.starts_with("Use resolver")) lines.push_back(msg);
  }
  std::filesystem::remove_all(dir);
  auto line = [](const std::string& tables, const std::string& dsn) {
    return "Use resolver, #tables: [" + tables + "], #replicas: [" + dsn + "], #sources: [" + dsn + "] \n";
  };
  // Compares the whole list, so an additional line, a missing one or another order of the rules
  // fails too.
  EXPECT_EQ(lines, (std::vector<std::string>{line("t1", dbx::MaskDSN(my)), line("t2", dbx::MaskDSN(pg))}));
}

// Concurrent writers on one SQLite file queue instead of failing with "database is locked".
TEST(DBSQLite, ConcurrentCreates) {
  auto dir = std::filesystem::temp_directory_path() / ("quendo-conc-" + RandomTag());
  dbx::Options cfg;
  cfg.dsn = (dir / "c.db").string();
  auto db = Open(cfg);
  ASSERT_TRUE(db);
  util::Context ctx;
  ASSERT_FALSE(dbx::AutoMigrate(ctx, db, {&Item::Describe()}));
  dbx::Trans trans(db);
  std::atomic<int> failures{0};
  std::string first_error;
  // Guards first_error, which the writer threads share; the counter is atomic and needs no lock.
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, because the loop changes it while the threads are already running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto err = trans.Exec(ctx, [&](const util::Context& c) {
          Item it;
          it.name = fmt::format("t{}-{}", t, i);
          return dbx::GetDB(c, db).Model(Item::Describe()).Create(&it, Item::Describe());
        });
        if (err) {
          ++failures;
          std::lock_guard lock(mu);
          if (first_error.empty()) first_error = err.Message();
        }
        // Reads run beside the writers.
        if (i % 50 == 0) {
          // i is 0, 50 and so on up to 450, so each thread makes ten reads among its 500 writes,
          // and a failed read counts as a failure too.
          if (!dbx::GetDB(ctx, db).Model(Item::Describe()).Count().ok()) ++failures;
        }
      }
    });
  }
  // All threads are joined before first_error is read without the lock.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  int64_t n = 0;
  n = CountOf(dbx::GetDB(ctx, db).Model(Item::Describe()));
  // 8 threads with 500 transactions of one row each: a lost write would show here even if no call
  // had reported an error.
  EXPECT_EQ(n, 4000);
  db.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
