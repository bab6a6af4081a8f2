/*
 * Runs the database hook end to end on SQLite, MySQL and PostgreSQL. The main case installs a
 * global logger with the hook, logs through contexts, runs the cleanup and only then reads the
 * table back over a connection of its own, so it compares what was really stored. A second case
 * calls the hook factory directly for a foreign type and an unknown database. Tables and paths
 * carry the process id, so parallel runs on one server stay apart.
 */
#include "pkg/logging/dbhook.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>

#include "pkg/dbx/dbx.h"

namespace logging {
namespace {

namespace fs = std::filesystem;

// An empty type means that SetUp stopped before it had a database, which TearDown relies on.
struct Engine {
  std::string type;
  std::string dsn;
};

class DBHookTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string& kind = GetParam();
    if (kind == "sqlite3") {
      dir_ = fs::temp_directory_path() / ("quendo-dbhook-" + std::to_string(getpid()));
      // A directory left by an earlier process with the same id would bring its old rows along.
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      engine_ = {"sqlite3", (dir_ / "log.db").string()};
    } else {
      const char* var = kind == "mysql" ? "QUENDO_TEST_MYSQL_DSN" : "QUENDO_TEST_PG_DSN";
      const char* dsn = getenv(var);
      // A missing DSN skips the engine on a developer's machine but fails when CI is "true", so
      // that the server engines cannot drop out of CI unnoticed. Both macros return from SetUp,
      // leaving engine_ and prefix_ empty.
      if (!dsn || !*dsn) {
        const char* ci = getenv("CI");
        if (ci && std::string(ci) == "true") FAIL() << var << " unset";
        GTEST_SKIP() << var << " unset";
      }
      engine_ = {kind, dsn};
    }
    // A table of this run's own.
    prefix_ = "hook" + std::to_string(getpid()) + "_";
  }
  void TearDown() override {
    // TearDown also runs after a skip or failure in SetUp, when there is nothing to drop.
    if (engine_.type.empty()) return;
    if (auto db = dbx::New(DBConfig()); db.ok()) {
      (void)dbx::Query(*db, util::Background())
          .Exec("DROP TABLE IF EXISTS " + (*db)->Quote(prefix_ + "logger"));
      (*db)->Close();
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  dbx::Options DBConfig() const {
    dbx::Options o;
    o.type = engine_.type;
    o.dsn = engine_.dsn;
    o.table_prefix = prefix_;
    return o;
  }
  logging::HookConfig HookConfig() const {
    logging::HookConfig hc;
    hc.Enable = true;
    hc.Level = "info";
    hc.Type = "db";
    hc.MaxBuffer = 100;
    hc.MaxThread = 2;
    // Hook options are texts, numbers and booleans included; the factory converts them.
    hc.Options = {{"DBType", engine_.type}, {"DSN", engine_.dsn}, {"MaxOpenConns", "4"}, {"Debug", "false"}};
    hc.Extra = {{"env", "test"}};
    return hc;
  }
  HookFactory Factory() const { return NewDBHookFactory("quendo-test", prefix_); }
  // Opens its own connection because the hook has closed its database by the time this is called.
  // An Err that tests false means success.
  std::vector<schema::Logger> Rows() {
    auto opened = dbx::New(DBConfig());
    EXPECT_TRUE(opened.ok()) << opened.err().Message();
    if (!opened.ok()) return {};
    std::shared_ptr<dbx::DB> db = *opened;
    std::vector<schema::Logger> rows;
    EXPECT_FALSE(dbx::Query(db, util::Background()).Model(schema::Logger::Describe()).Order("created_at").Find(&rows));
    db->Close();
    return rows;
  }

  fs::path dir_;
  Engine engine_;
  std::string prefix_;
};

TEST_P(DBHookTest, StoresEntriesAsRows) {
  LoggerConfig cfg;
  cfg.File.Enable = true;  // keep the test's output quiet
  cfg.File.Path =
      (fs::temp_directory_path() / ("quendo-dbhook-" + std::to_string(getpid()) + ".log")).string();
  cfg.Hooks.push_back(HookConfig());
  auto old = L();
  CleanupFunc cleanup;
  ASSERT_FALSE(InitWithConfig(util::Background(), cfg, Factory(), &cleanup));

  auto ctx = util::NewUserID(util::NewTag(util::NewTraceID(util::Background(), "T-1"), "request"), "u1");
  Context(ctx)->Debug("below the hook level");
  Context(ctx)->Info("hello", {String("k", "v"), Int("n", 7)});
  Context(util::NewStack(ctx, "frame 0\nframe 1"))->Error("failed");
  std::string long_msg(1500, 'm');
  testing::internal::CaptureStdout();
  Context(ctx)->Info(long_msg);
  // Flushing joins the writer threads, so their failure messages are printed before the capture
  // ends and the rows are in place before Rows() reads them.
  cleanup();
  std::string out = testing::internal::GetCapturedStdout();
  // The closed hook drops this entry while the file output still takes it, so the log file is
  // removed only after this call.
  L()->Info("after shutdown");
  SetGlobal(old);
  fs::remove(cfg.File.Path);

  auto rows = Rows();
  // PostgreSQL and MySQL (strict mode) enforce the message size: that entry is reported
  // and lost.
  if (engine_.type != "sqlite3") {
    EXPECT_NE(out.find("Failed to write entry:"), std::string::npos) << out;
    ASSERT_EQ(rows.size(), 2u);
  } else {
    ASSERT_EQ(rows.size(), 3u);
  }
  auto info = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.message == "hello"; });
  ASSERT_NE(info, rows.end());
  EXPECT_EQ(info->id.size(), 20u);
  EXPECT_EQ(info->level, "info");
  EXPECT_EQ(info->trace_id, "T-1");
  EXPECT_EQ(info->user_id, "u1");
  EXPECT_EQ(info->tag, "request");
  EXPECT_EQ(info->stack, "");
  auto data = boost::json::parse(info->data).as_object();
  EXPECT_EQ(data["k"].as_string(), "v");
  EXPECT_EQ(data["n"].as_int64(), 7);
  // appname is the factory's app_name; env comes from the Extra of the hook record.
  EXPECT_EQ(data["appname"].as_string(), "quendo-test");
  EXPECT_EQ(data["env"].as_string(), "test");
  for (auto key : {"ts", "caller", "msg", "level", "trace_id", "user_id", "tag", "stack"})
    EXPECT_FALSE(data.contains(key)) << key;
  // Five minutes allow for a slow run, yet a time zone shift or a wrong time unit would fall
  // outside.
  auto age = std::chrono::system_clock::now() - info->created_at;
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));

  auto err = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.message == "failed"; });
  ASSERT_NE(err, rows.end());
  EXPECT_EQ(err->level, "error");
  EXPECT_EQ(err->stack, "frame 0\nframe 1");
  // The stack set on the context fills the column, while the trace captured by the logger at error
  // level stays in data as "stacktrace".
  EXPECT_TRUE(boost::json::parse(err->data).as_object().contains("stacktrace"));
  for (const auto& r : rows) EXPECT_NE(r.message, "after shutdown");
}

// For a foreign type, success with an empty pointer means "no hook here"; an unknown DBType must
// be an error instead, which stops the start.
TEST_P(DBHookTest, OtherTypesGiveNoHookAndBadDatabasesFail) {
  auto hc = HookConfig();
  hc.Type = "file";
  std::shared_ptr<Hook> hook;
  EXPECT_FALSE(Factory()(util::Background(), hc, &hook));
  EXPECT_FALSE(hook);
  hc = HookConfig();
  hc.Options["DBType"] = "oracle";
  EXPECT_TRUE(Factory()(util::Background(), hc, &hook));
}

INSTANTIATE_TEST_SUITE_P(Engines, DBHookTest, testing::Values("sqlite3", "mysql", "postgres"));

}  // namespace
}  // namespace logging
