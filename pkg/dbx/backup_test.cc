/*
 * Runs BackupSQLite on real files in a temporary directory, once beside a thread that keeps
 * inserting and once for each way a copy can be refused or fail. The first test brackets the copy
 * between counts of acknowledged inserts, then reopens it as a database and compares its rows with
 * those counts. The second checks the error text and that neither a temporary file nor a changed
 * destination remains.
 */
#include "pkg/dbx/backup.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/dbx/dbx.h"
#include "pkg/dbx/engine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "quendo-backup-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Returns null after recording the failure; callers assert on the pointer before using it.
std::shared_ptr<dbx::DB> OpenSQLite(const fs::path& file) {
  dbx::Options o;
  o.type = "sqlite3";
  o.dsn = file.string();
  auto db = dbx::New(o);
  EXPECT_TRUE(db.ok()) << db.err().Message();
  return db.ok() ? *db : nullptr;
}

// One integer (or text) answer of a statement.
std::string One(const std::shared_ptr<dbx::DB>& db, const std::string& sql) {
  std::string out;
  // The callback overwrites out on each row, so the last row wins, and a statement without rows
  // gives an empty text.
  auto err = dbx::Query(db, util::Background()).Raw(sql, {}, [&](dbx::Rows& rows) {
    out = rows.Text(0);
    return errors::Err();
  });
  EXPECT_FALSE(err) << sql << ": " << err.Message();
  return out;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A copy taken while a writer keeps inserting: it opens as a database again, passes the
// integrity check, holds every insert acknowledged before the copy began and is one
// snapshot (the rows are a gap-free prefix of the inserts); the writer is never held up.
TEST(Backup, CopyUnderWriteLoadHoldsEveryAcknowledgedWrite) {
  TempDir dir;
  const fs::path live = dir.path() / "live.db", copy = dir.path() / "copy.db";
  auto db = OpenSQLite(live);
  ASSERT_TRUE(db);
  const std::string pad(400, 'p');
  ASSERT_FALSE(dbx::Query(db, util::Background()).Exec("CREATE TABLE w (n INTEGER PRIMARY KEY, pad TEXT)"));
  // Enough rows for many steps of the copy, so writes land between its steps.
  constexpr int kSeed = 20000;
  ASSERT_FALSE(dbx::Trans(db).Exec(util::Background(), [&](const util::Context& ctx) {
    for (int n = 1; n <= kSeed; ++n) {
      if (auto err = dbx::GetDB(ctx, db).Exec("INSERT INTO w (n, pad) VALUES (?, ?)", {int64_t{n}, pad}))
        return err;
    }
    return errors::Err();
  }));

  // Set to n only after the insert of n succeeded. As the writer inserts in order and stops at its
  // first error, acked = n means that rows 1 to n are all in the database.
  std::atomic<int64_t> acked{kSeed};
  std::atomic<bool> stop{false};
  std::string writer_error;
  std::thread writer([&] {
    for (int64_t n = kSeed + 1; !stop; ++n) {
      if (auto err =
              dbx::Query(db, util::Background()).Exec("INSERT INTO w (n, pad) VALUES (?, ?)", {n, pad})) {
        writer_error = err.Message();
        return;
      }
      acked = n;
    }
  });
  auto wait_past = [&](int64_t n) {
    // The deadline turns a stalled writer into a failed check instead of a test that hangs.
    for (auto until = std::chrono::steady_clock::now() + 60s; acked <= n && writer_error.empty();) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return writer_error.empty();
  };
  ASSERT_TRUE(wait_past(kSeed + 20)) << writer_error;

  // Read before the copy starts, so it is a lower bound for the rows the copy must hold.
  const int64_t before = acked;
  dbx::BackupStats stats;
  auto err = dbx::BackupSQLite(live.string(), copy.string(), &stats);
  const int64_t after = acked;
  // Twenty more inserts after the copy show that the writer was not left blocked by it.
  const bool kept_writing = wait_past(after + 20);
  // The writer is joined before the assertions that follow, because ASSERT returns from the test
  // and destroying a joinable std::thread ends the process.
  stop = true;
  writer.join();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(kept_writing) << writer_error;
  // A step copies 1024 pages, so more than 2048 pages takes at least three steps.
  EXPECT_GT(stats.pages, 2048) << "copied in several steps";

  // This has to come before the copy is opened below, since opening it as a live database may
  // create these files again.
  for (const char* left : {"-journal", "-wal", "-shm"})
    EXPECT_FALSE(fs::exists(copy.string() + left)) << left;
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".copy.db.")) << "temporary left: " << e.path();

  // Restore: the copy opened the way the server opens its database.
  auto restored = OpenSQLite(copy);
  ASSERT_TRUE(restored);
  EXPECT_EQ(One(restored, "PRAGMA integrity_check"), "ok");
  const int64_t rows = std::stoll(One(restored, "SELECT count(*) FROM w"));
  EXPECT_GE(rows, before) << "every write acknowledged before the copy began";
  // The writer has ended, so acked is now the final count of successful inserts and an upper bound
  // for any snapshot.
  EXPECT_LE(rows, acked.load());
  // The keys are distinct and start at 1, so the highest equals the count only when none is
  // missing: without row 20030, a copy reaching 20050 would count 20049.
  EXPECT_EQ(One(restored, "SELECT max(n) FROM w"), std::to_string(rows)) << "one snapshot, no gaps";
  EXPECT_EQ(One(restored, "SELECT count(*) FROM w WHERE length(pad) <> 400"), "0");
}

// A database whose index is damaged: SQLite reads it, the integrity check does not pass.
void WriteDamaged(const fs::path& file) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE t(a TEXT); CREATE INDEX i ON t(a);"
                         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<2000)"
                         " INSERT INTO t SELECT printf('row %08d', x) FROM c;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed before the file is edited, so that no connection still holds its pages.
  sqlite3_close(db);
  // Page 3 is the index's root; its cell pointers now point outside the cell area.
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  // Pages count from 1, so with 4096-byte pages the third starts at 8192. The 12 bytes skipped are
  // the header of an interior b-tree page; 2000 rows are enough to make the root one. The 16 bytes
  // written replace eight two-byte cell pointers with 0x0707, or 1799.
  f.seekp(2 * 4096 + 12);
  f.write(std::string(16, '\x07').data(), 16);
}

TEST(Backup, RefusedOrFailedCopiesLeaveNothingBehind) {
  TempDir dir;
  const fs::path live = dir.path() / "live.db", damaged = dir.path() / "damaged.db";
  {
    auto db = OpenSQLite(live);
    ASSERT_TRUE(db);
    ASSERT_FALSE(dbx::Query(db, util::Background()).Exec("CREATE TABLE t (a INTEGER)"));
  }
  WriteDamaged(damaged);
  const fs::path old_copy = dir.path() / "old.db";
  // The temporary stream closes at the end of the statement, so the text is in the file before any
  // backup runs.
  std::ofstream(old_copy) << "the previous copy";

  // want is a prefix, because the integrity error goes on with SQLite's own list of problems. The
  // file: row shows that scheme and query are stripped before the two files are compared. The
  // damaged row gets furthest: the pages copy without error and only the check refuses them, so a
  // finished temporary file has to be removed.
  struct Case {
    std::string dsn, dest, want;
  } cases[] = {
      {(dir.path() / "missing.db").string(), (dir.path() / "c1.db").string(),
       "no database at " + (dir.path() / "missing.db").string() + ": nothing to back up"},
      {live.string(), live.string(),
       live.string() + " is the database itself; name another file for the copy"},
      {"file:" + live.string() + "?mode=rw", live.string(),
       live.string() + " is the database itself; name another file for the copy"},
      {":memory:", (dir.path() / "c2.db").string(), "no database file to back up in :memory:"},
      {live.string(), (dir.path() / "no" / "c3.db").string(),
       "create a file in " + (dir.path() / "no").string() + ": No such file or directory"},
      {damaged.string(), old_copy.string(), "integrity check of the copy " + old_copy.string() + " failed: "},
  };
  for (const auto& c : cases) {
    auto err = dbx::BackupSQLite(c.dsn, c.dest);
    ASSERT_TRUE(err) << c.dsn << " -> " << c.dest;
    EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
  }
  EXPECT_FALSE(fs::exists(dir.path() / "missing.db")) << "never created";
  EXPECT_EQ(ReadAll(old_copy), "the previous copy") << "a failed copy replaces nothing";
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    // Names starting with live.db are allowed because SQLite may keep -wal and -shm files beside
    // it. Temporary copies begin with a dot, so one left over fails here, as would a c1.db or
    // c2.db.
    EXPECT_TRUE(name.starts_with("live.db") || name == "damaged.db" || name == "old.db") << name << " left";
  }
}

}  // namespace
