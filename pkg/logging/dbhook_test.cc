#include "pkg/logging/dbhook.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>

#include "internal/config/config.h"
#include "pkg/dbx/dbx.h"

namespace logging {
namespace {

namespace fs = std::filesystem;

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
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      engine_ = {"sqlite3", (dir_ / "log.db").string()};
    } else {
      const char* dsn = getenv("QUENDO_TEST_PG_DSN");
      if (!dsn || !*dsn) {
        const char* ci = getenv("CI");
        if (ci && std::string(ci) == "true") FAIL() << "QUENDO_TEST_PG_DSN unset";
        GTEST_SKIP() << "QUENDO_TEST_PG_DSN unset";
      }
      engine_ = {"postgres", dsn};
    }
    // A table of this run's own.
    prefix_ = "hook" + std::to_string(getpid()) + "_";
    config::C().Storage.DB.TablePrefix = prefix_;
    config::C().General.AppName = "quendo-test";
  }
  void TearDown() override {
    if (engine_.type.empty()) return;
    std::shared_ptr<dbx::DB> db;
    if (!dbx::New(DBConfig(), &db)) {
      (void)dbx::Query(db, util::Background()).Exec("DROP TABLE IF EXISTS " + db->Quote(prefix_ + "logger"));
      db->Close();
    }
    config::C().Storage.DB.TablePrefix.clear();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  config::DBConfig DBConfig() const {
    config::DBConfig dc;
    dc.Type = engine_.type;
    dc.DSN = engine_.dsn;
    dc.TablePrefix = prefix_;
    return dc;
  }
  config::HookConfig HookConfig() const {
    config::HookConfig hc;
    hc.Enable = true;
    hc.Level = "info";
    hc.Type = "db";
    hc.MaxBuffer = 100;
    hc.MaxThread = 2;
    hc.Options = {{"DBType", engine_.type}, {"DSN", engine_.dsn}, {"MaxOpenConns", "4"}, {"Debug", "false"}};
    hc.Extra = {{"env", "test"}};
    return hc;
  }
  std::vector<schema::Logger> Rows() {
    std::shared_ptr<dbx::DB> db;
    EXPECT_FALSE(dbx::New(DBConfig(), &db));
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
  config::LoggerConfig cfg;
  cfg.File.Enable = true;  // keep the test's output quiet
  cfg.File.Path = (fs::temp_directory_path() / ("quendo-dbhook-" + std::to_string(getpid()) + ".log")).string();
  cfg.Hooks.push_back(HookConfig());
  auto old = L();
  CleanupFunc cleanup;
  ASSERT_FALSE(InitWithConfig(util::Background(), cfg, NewDBHookFromConfig, &cleanup));

  auto ctx = util::NewUserID(util::NewTag(util::NewTraceID(util::Background(), "T-1"), "request"), "u1");
  Context(ctx)->Debug("below the hook level");
  Context(ctx)->Info("hello", {String("k", "v"), Int("n", 7)});
  Context(util::NewStack(ctx, "frame 0\nframe 1"))->Error("failed");
  std::string long_msg(1500, 'm');
  testing::internal::CaptureStdout();
  Context(ctx)->Info(long_msg);
  cleanup();
  std::string out = testing::internal::GetCapturedStdout();
  L()->Info("after shutdown");
  SetGlobal(old);
  fs::remove(cfg.File.Path);

  auto rows = Rows();
  // PostgreSQL enforces the message size: that entry is reported and lost.
  if (engine_.type == "postgres") {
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
  EXPECT_EQ(data["appname"].as_string(), "quendo-test");
  EXPECT_EQ(data["env"].as_string(), "test");
  for (auto key : {"ts", "caller", "msg", "level", "trace_id", "user_id", "tag", "stack"})
    EXPECT_FALSE(data.contains(key)) << key;
  auto age = std::chrono::system_clock::now() - info->created_at;
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));

  auto err = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.message == "failed"; });
  ASSERT_NE(err, rows.end());
  EXPECT_EQ(err->level, "error");
  EXPECT_EQ(err->stack, "frame 0\nframe 1");
  EXPECT_TRUE(boost::json::parse(err->data).as_object().contains("stacktrace"));
  for (const auto& r : rows) EXPECT_NE(r.message, "after shutdown");
}

TEST_P(DBHookTest, OtherTypesGiveNoHookAndBadDatabasesFail) {
  auto hc = HookConfig();
  hc.Type = "file";
  std::shared_ptr<Hook> hook;
  EXPECT_FALSE(NewDBHookFromConfig(util::Background(), hc, &hook));
  EXPECT_FALSE(hook);
  hc = HookConfig();
  hc.Options["DBType"] = "oracle";
  EXPECT_TRUE(NewDBHookFromConfig(util::Background(), hc, &hook));
}

INSTANTIATE_TEST_SUITE_P(Engines, DBHookTest, testing::Values("sqlite3", "postgres"));

}  // namespace
}  // namespace logging
