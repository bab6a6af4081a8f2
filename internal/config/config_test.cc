#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace config {
namespace {

namespace fs = std::filesystem;

// A throw-away work directory holding the given files (path relative to it → content).
class WorkDir {
 public:
  explicit WorkDir(const std::map<std::string, std::string>& files) {
    std::string tmpl = (fs::temp_directory_path() / "quendo-config-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    for (const auto& [rel, content] : files) {
      fs::path p = fs::path(dir_) / rel;
      fs::create_directories(p.parent_path());
      std::ofstream(p) << content;
    }
  }
  WorkDir(const WorkDir&) = delete;
  ~WorkDir() { fs::remove_all(dir_); }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

struct LoadCase {
  std::string name;
  std::map<std::string, std::string> files;
  std::vector<std::string> names;
  std::function<void(const Config&)> check;  // on success
  std::string error;                         // expected message; "$" stands for the work dir
};

std::string Expand(std::string s, const std::string& dir) {
  for (size_t p; (p = s.find('$')) != std::string::npos;) s.replace(p, 1, dir);
  return s;
}

TEST(Load, Cases) {
  const std::vector<LoadCase> cases = {
      {"directory applies a.toml then b.json",
       {{"dev/a.toml", "[General]\nAppName = \"from-a\"\n[General.HTTP]\nAddr = \":1\"\n"},
        {"dev/b.json", R"({"General":{"HTTP":{"Addr":":2"}}})"}},
       {"dev"},
       [](const Config& c) {
         EXPECT_EQ(c.General.AppName, "from-a");
         EXPECT_EQ(c.General.HTTP.Addr, ":2");
         EXPECT_EQ(c.General.HTTP.ShutdownTimeout, 10);  // untouched default
       }},
      {"names are applied in the order given",
       {{"dev/a.toml", "[General.HTTP]\nAddr = \":1\"\nCertFile = \"dev.pem\"\n"},
        {"prod/a.toml", "[General.HTTP]\nAddr = \":2\"\n"}},
       {"dev", "prod"},
       [](const Config& c) {
         EXPECT_EQ(c.General.HTTP.Addr, ":2");
         EXPECT_EQ(c.General.HTTP.CertFile, "dev.pem");
       }},
      {"reverse order",
       {{"dev/a.toml", "[General.HTTP]\nAddr = \":1\"\n"},
        {"prod/a.toml", "[General.HTTP]\nAddr = \":2\"\n"}},
       {"prod", "dev"},
       [](const Config& c) { EXPECT_EQ(c.General.HTTP.Addr, ":1"); }},
      {"a name is not trimmed",
       {{"dev/a.toml", ""}, {"prod/a.toml", ""}},
       {"dev", " prod"},
       nullptr,
       "failed to get config file  prod: stat $/ prod: no such file or directory"},
      {"missing name",
       {},
       {"dev"},
       nullptr,
       "failed to get config file dev: stat $/dev: no such file or directory"},
      {"other extensions are skipped",
       {{"dev/notes.txt", "this is { not config"},
        {"dev/README", "nor this"},
        {"dev/a.toml", "[General]\nAppName = \"x\"\n"}},
       {"dev"},
       [](const Config& c) { EXPECT_EQ(c.General.AppName, "x"); }},
      {"nested directories in lexical order",
       {{"dev/b.toml", "[General]\nAppName = \"b\"\n"},
        {"dev/a/z.toml", "[General]\nAppName = \"a/z\"\nVersion = \"a/z\"\n"},
        {"dev/c/y.json", R"({"General":{"Version":"c/y"}})"}},
       {"dev"},
       [](const Config& c) {
         EXPECT_EQ(c.General.AppName, "b");
         EXPECT_EQ(c.General.Version, "c/y");
       }},
      // A machine's own files (a person's address, a generated key) win over the
      // committed ones, whatever their names sort as.
      {"local files last, in lexical order among themselves",
       {{"dev/local.toml", "[General.HTTP]\nAddr = \"127.0.0.1:9000\"\n"},
        {"dev/local-secret.toml",
         "[Middleware.Auth]\nSigningKey = \"generated\"\n[General]\nAppName = \"gen\"\n"},
        {"dev/middleware.toml", "[Middleware.Auth]\nSigningKey = \"committed\"\n"},
        {"dev/server.toml", "[General]\nAppName = \"committed\"\n[General.HTTP]\nAddr = \":8040\"\n"},
        {"dev/local.json", R"({"General":{"AppName":"from-local-json"}})"},
        {"dev/sub/zz.toml", "[General]\nVersion = \"sub\"\n"},
        {"dev/localdir/a.toml", "[General]\nVersion = \"localdir\"\n"},
        {"dev/zz-local.toml", "[General.Root]\nUsername = \"not-local\"\n"},
        {"dev/zzz.toml", "[General.Root]\nUsername = \"last-committed\"\n"}},
       {"dev"},
       [](const Config& c) {
         EXPECT_EQ(c.General.HTTP.Addr, "127.0.0.1:9000");
         EXPECT_EQ(c.Middleware.Auth.SigningKey, "generated");
         EXPECT_EQ(c.General.AppName, "from-local-json");  // local.json sorts after local-secret.toml
         EXPECT_EQ(c.General.Version, "localdir");
         EXPECT_EQ(c.General.Root.Username, "last-committed");  // "local" must begin the name
       }},
      {"local files of a later name still lose to the name after",
       {{"dev/local.toml", "[General.HTTP]\nAddr = \":1\"\n"},
        {"prod/a.toml", "[General.HTTP]\nAddr = \":2\"\n"}},
       {"dev", "prod"},
       [](const Config& c) { EXPECT_EQ(c.General.HTTP.Addr, ":2"); }},
      {"a single file by name",
       {{"dev/a.toml", "[General]\nAppName = \"one\"\n"}, {"dev/b.toml", "[General]\nAppName = \"two\"\n"}},
       {"dev/a.toml"},
       [](const Config& c) { EXPECT_EQ(c.General.AppName, "one"); }},
      {"an absolute name stays below the work directory",
       {{"dev/a.toml", "[General]\nAppName = \"abs\"\n"}},
       {"/dev"},
       [](const Config& c) { EXPECT_EQ(c.General.AppName, "abs"); }},
      {"keys match without regard to case",
       {{"dev/a.json", R"({"general":{"http":{"ADDR":":9"}},"STORAGE":{"db":{"maxOpenConns":7}}})"},
        {"dev/b.toml",
         "[general.root]\nusername = \"boss\"\n[[logger.hooks]]\nenable = true\n[logger.hooks.options]\nDSN "
         "= \"x\"\n"}},
       {"dev"},
       [](const Config& c) {
         EXPECT_EQ(c.General.HTTP.Addr, ":9");
         EXPECT_EQ(c.Storage.DB.MaxOpenConns, 7);
         EXPECT_EQ(c.General.Root.Username, "boss");
         ASSERT_EQ(c.Logger.Hooks.size(), 1u);
         EXPECT_TRUE(c.Logger.Hooks[0].Enable);
         EXPECT_EQ(c.Logger.Hooks[0].Options.at("DSN"), "x");  // map keys keep their case
       }},
      {"lists are replaced whole",
       {{"dev/a.toml",
         "[Middleware.CORS]\nAllowOrigins = [\"a\", \"b\"]\n"
         "[[Logger.Hooks]]\nType = \"db\"\n[[Logger.Hooks]]\nType = \"other\"\nMaxBuffer = 5\n"},
        {"dev/b.toml", "[Middleware.CORS]\nAllowOrigins = [\"c\"]\n[[Logger.Hooks]]\nLevel = \"warn\"\n"}},
       {"dev"},
       [](const Config& c) {
         EXPECT_EQ(c.Middleware.CORS.AllowOrigins, Strings{"c"});
         ASSERT_EQ(c.Logger.Hooks.size(), 1u);
         EXPECT_EQ(c.Logger.Hooks[0].Level, "warn");
         EXPECT_EQ(c.Logger.Hooks[0].Type, "");  // a fresh record, nothing left from a.toml
         EXPECT_EQ(c.Logger.Hooks[0].MaxBuffer, 0);
       }},
      {"maps are merged",
       {{"dev/a.json",
         R"({"Logger":{"Hooks":[{"Options":{"DSN":"d","DBType":"sqlite3"},"options":{"DBType":"mysql","MaxOpenConns":"3"}}]}})"}},
       {"dev"},
       [](const Config& c) {
         ASSERT_EQ(c.Logger.Hooks.size(), 1u);
         EXPECT_EQ(c.Logger.Hooks[0].Options,
                   (StringMap{{"DSN", "d"}, {"DBType", "mysql"}, {"MaxOpenConns", "3"}}));
       }},
      {"zero from a file is kept",
       {{"dev/a.toml", "[Storage.DB]\nMaxOpenConns = 0\nAutoMigrate = true\n"}},
       {"dev"},
       [](const Config& c) {
         EXPECT_EQ(c.Storage.DB.MaxOpenConns, 0);
         EXPECT_TRUE(c.Storage.DB.AutoMigrate);
         EXPECT_EQ(c.Storage.DB.MaxIdleConns, 50);
       }},
      {"shared cache and auth store sections",
       {{"dev/a.toml",
         "[Storage.Cache]\nType = \"redis\"\n[Storage.Cache.Redis]\nAddr = \"h:1\"\nDB = 2\n"
         "[Middleware.Auth.Store.Disk]\nPath = \"d/a\"\n"
         "[Storage.DB]\nResolver = [{DBType = \"mysql\", Sources = [\"s\"], Replicas = [\"r1\", "
         "\"r2\"]}]\n"}},
       {"dev"},
       [](const Config& c) {
         EXPECT_EQ(c.Storage.Cache.Type, "redis");
         EXPECT_EQ(c.Storage.Cache.Redis.Addr, "h:1");
         EXPECT_EQ(c.Storage.Cache.Redis.DB, 2);
         EXPECT_EQ(c.Storage.Cache.Disk.Path, "data/cache");
         EXPECT_EQ(c.Middleware.Auth.Store.Disk.Path, "d/a");
         EXPECT_EQ(c.Middleware.Auth.Store.Type, "memory");
         ASSERT_EQ(c.Storage.DB.Resolver.size(), 1u);
         EXPECT_EQ(c.Storage.DB.Resolver[0].DBType, "mysql");
         EXPECT_EQ(c.Storage.DB.Resolver[0].Replicas, (Strings{"r1", "r2"}));
       }},
      {"unknown keys are ignored",
       {{"dev/a.json", R"({"Nope":1,"General":{"Nope":[1],"AppName":"k"}})"}},
       {"dev"},
       [](const Config& c) { EXPECT_EQ(c.General.AppName, "k"); }},
      {"number where hook options expect text",
       {{"dev/a.toml", "[[Logger.Hooks]]\nType = \"db\"\n[Logger.Hooks.Options]\nMaxOpenConns = 10\n"}},
       {"dev"},
       nullptr,
       "failed to unmarshal config $/dev/a.toml: Logger.Hooks[0].Options.MaxOpenConns: expected text, "
       "got integer"},
      {"text where an integer is expected",
       {{"dev/a.json", R"({"Storage":{"DB":{"MaxOpenConns":"10"}}})"}},
       {"dev"},
       nullptr,
       "failed to unmarshal config $/dev/a.json: Storage.DB.MaxOpenConns: expected integer, got text"},
      {"section that is not a table",
       {{"dev/a.json", R"({"General":{"HTTP":5}})"}},
       {"dev"},
       nullptr,
       "failed to unmarshal config $/dev/a.json: General.HTTP: expected table, got integer"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WorkDir wd(tc.files);
    Config cfg;
    errors::Err err = Load(cfg, wd.path(), tc.names);
    if (tc.error.empty()) {
      ASSERT_FALSE(err) << err.Message();
      tc.check(cfg);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), Expand(tc.error, wd.path()));
    }
  }
}

TEST(Load, SyntaxErrorsNameTheFile) {
  WorkDir wd({{"dev/a.json", "{\"General\": "},
              {"prod/a.toml", "[General\nAppName = 1\n"},
              {"test/a.toml", "[General\xce\xbc]\nAppName = \"x\"\n"}});  // non-ASCII where ']' belongs
  for (const std::string name : {"dev", "prod", "test"}) {
    Config cfg;
    errors::Err err = Load(cfg, wd.path(), {name});
    ASSERT_TRUE(err) << name;
    std::string want = "failed to unmarshal config " + wd.path() + "/" + name + "/a.";
    EXPECT_EQ(err.Message().rfind(want, 0), 0u) << err.Message();
  }
}

TEST(Load, UnreadableFile) {
  // A link whose target is gone is met by the walk but cannot be read.
  WorkDir wd(std::map<std::string, std::string>{{"dev/b.toml", "[General]\n"}});
  fs::create_symlink(wd.path() + "/gone.toml", wd.path() + "/dev/a.toml");
  Config cfg;
  errors::Err err = Load(cfg, wd.path(), {"dev"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to read config file " + wd.path() + "/dev/a.toml: open " + wd.path() +
                               "/dev/a.toml: no such file or directory");
}

TEST(String, FormatAndMasks) {
  Config c;
  c.Middleware.Auth.SigningKey = "sign-secret";
  c.Middleware.Auth.OldSigningKey = "old-secret";
  c.General.Root.Password = "root-secret";
  c.General.DefaultLoginPwd = "login-secret";
  c.Util.Prometheus.BasicPassword = "prom-secret";
  c.Storage.Cache.Redis.Password = "cache-secret";
  c.Middleware.Auth.Store.Redis.Password = "auth-secret";
  c.Middleware.RateLimiter.Store.Redis.Password = "limit-secret";
  c.Util.Captcha.Redis.Password = "captcha-secret";
  c.Storage.DB.DSN = "quendo:dsn-secret@tcp(db:3306)/quendo?charset=utf8mb4";
  c.Storage.DB.Resolver.push_back(
      {"postgres",
       {"host=src password=source-secret dbname=q"},
       {"postgres://u:replica-secret@replica/q", "host=r2 password='replica2-secret'"},
       {"t"}});
  c.Logger.Hooks.push_back(
      HookConfig{.Type = "db", .Options = {{"DSN", "u:hook-secret@tcp(h)/d"}, {"DBType", "mysql"}}});

  const std::string masked = c.String(true);
  for (const char* secret : {"sign-secret", "old-secret", "root-secret", "login-secret", "prom-secret",
                             "cache-secret", "auth-secret", "limit-secret", "captcha-secret", "dsn-secret",
                             "hook-secret", "source-secret", "replica-secret", "replica2-secret"}) {
    EXPECT_EQ(masked.find(secret), std::string::npos) << secret;
    EXPECT_NE(c.String(false).find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(masked.find("\"DBType\": \"mysql\""), std::string::npos);
  // A DSN keeps what locates the database; only its password is masked.
  EXPECT_NE(masked.find("\"DSN\": \"quendo:******@tcp(db:3306)/quendo?charset=utf8mb4\""), std::string::npos)
      << masked;
  EXPECT_NE(masked.find("\"host=src password=****** dbname=q\""), std::string::npos) << masked;
  EXPECT_NE(masked.find("\"postgres://u:******@replica/q\""), std::string::npos);
  EXPECT_NE(masked.find("\"DSN\": \"u:******@tcp(h)/d\""), std::string::npos);
  EXPECT_NE(masked.find("\"SigningKey\": \"******\""), std::string::npos);

  const std::string plain = Config().String(false);
  EXPECT_EQ(plain.rfind("{\n  \"Logger\": {\n    \"Debug\": false,\n    \"Level\": \"\",\n", 0), 0u) << plain;
  EXPECT_NE(plain.find("\n    \"Hooks\": []\n  },\n  \"General\": {\n    \"AppName\": \"quendo\","),
            std::string::npos);
  EXPECT_NE(
      plain.find(
          "\"Cache\": {\n      \"Type\": \"memory\",\n      \"Delimiter\": \":\",\n"
          "      \"Memory\": {\n        \"CleanupInterval\": 60,\n        \"MaxEntries\": 1000000\n      },"),
      std::string::npos);
  EXPECT_NE(plain.find("\"Threads\": 0,\n      \"TrustedProxies\": []"), std::string::npos);
  EXPECT_NE(plain.find("\"DefaultLoginPwd\": \"b04e7d19a2c35f8e6d0b94a7c1e3f258\""), std::string::npos);
  EXPECT_TRUE(plain.ends_with(
      "\n  \"FileConfig\": {\n    \"UploadDir\": \"\",\n    \"StaticPrefix\": \"\",\n"
      "    \"AllowedExts\": [\n      \".png\",\n      \".jpg\",\n      \".jpeg\",\n      \".gif\",\n"
      "      \".webp\",\n      \".bmp\",\n      \".ico\",\n      \".pdf\"\n    ]\n  }\n}"))
      << plain;
  // Keys in field order: the seven sections.
  size_t last = 0;
  for (const char* section : {"\n  \"Logger\"", "\n  \"General\"", "\n  \"Storage\"", "\n  \"Middleware\"",
                              "\n  \"Util\"", "\n  \"Dictionary\"", "\n  \"FileConfig\""}) {
    size_t at = plain.find(section);
    ASSERT_NE(at, std::string::npos) << section;
    EXPECT_GT(at, last) << section;
    last = at;
  }
}

TEST(String, RoundTrip) {
  // What String prints loads back to the same record.
  Config c;
  c.General.HTTP.TrustedProxies = {"127.0.0.1"};
  c.Storage.DB.Resolver.push_back({"mysql", {"a"}, {"b"}, {"t1", "t2"}});
  c.Logger.Hooks.push_back(HookConfig{.Enable = true, .Extra = {{"k", "<v>"}}});
  c.Storage.DB.MaxOpenConns = 0;
  WorkDir wd({{"c.json", c.String(false)}});
  Config back;
  ASSERT_FALSE(Load(back, wd.path(), {"c.json"}));
  EXPECT_EQ(back.String(false), c.String(false));
}

TEST(Print, Markers) {
  Config c;
  c.Storage.DB.DSN = "u:secret-dsn@tcp(db)/q";
  testing::internal::CaptureStdout();
  c.Print();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "// ----------------------- Load configurations start ------------------------\n" +
                     c.String(true) +
                     "\n// ----------------------- Load configurations end --------------------------\n");
  EXPECT_EQ(out.find("secret-dsn"), std::string::npos);

  c.General.DisablePrintConfig = true;
  testing::internal::CaptureStdout();
  c.Print();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(PreLoad, Cases) {
  struct Case {
    std::string name;
    std::function<void(Config&)> setup;
    std::function<void(const Config&)> check;
  };
  auto shared = [](Config& c) { c.Storage.Cache.Redis = RedisConfig{"cache:6379", "user", "pw", 3}; };
  const std::vector<Case> cases = {
      {"auth store takes the shared connection but keeps its own DB",
       [&](Config& c) {
         shared(c);
         c.Middleware.Auth.Store.Type = "redis";
         c.Middleware.Auth.Store.Redis.DB = 5;
       },
       [](const Config& c) {
         const auto& r = c.Middleware.Auth.Store.Redis;
         EXPECT_EQ(r.Addr, "cache:6379");
         EXPECT_EQ(r.Username, "user");
         EXPECT_EQ(r.Password, "pw");
         EXPECT_EQ(r.DB, 5);
       }},
      {"captcha and rate limiter filled; own DB untouched",
       [&](Config& c) {
         shared(c);
         c.Util.Captcha.CacheType = "redis";
         c.Middleware.RateLimiter.Store.Type = "redis";
       },
       [](const Config& c) {
         EXPECT_EQ(c.Util.Captcha.Redis.Addr, "cache:6379");
         EXPECT_EQ(c.Util.Captcha.Redis.Password, "pw");
         EXPECT_EQ(c.Util.Captcha.Redis.DB, 0);
         EXPECT_EQ(c.Middleware.RateLimiter.Store.Redis.Username, "user");
         EXPECT_EQ(c.Middleware.RateLimiter.Store.Redis.DB, 0);
         EXPECT_EQ(c.Middleware.Auth.Store.Redis.Addr, "");  // memory store
       }},
      {"own address wins",
       [&](Config& c) {
         shared(c);
         c.Middleware.Auth.Store.Type = "redis";
         c.Middleware.Auth.Store.Redis.Addr = "own:1";
       },
       [](const Config& c) {
         EXPECT_EQ(c.Middleware.Auth.Store.Redis.Addr, "own:1");
         EXPECT_EQ(c.Middleware.Auth.Store.Redis.Password, "");
       }},
      {"type must be exactly redis",
       [&](Config& c) {
         shared(c);
         c.Middleware.Auth.Store.Type = "Redis";
       },
       [](const Config& c) { EXPECT_EQ(c.Middleware.Auth.Store.Redis.Addr, ""); }},
      {"nothing without a shared address",
       [](Config& c) {
         c.Storage.Cache.Redis.Password = "pw";
         c.Middleware.Auth.Store.Type = "redis";
       },
       [](const Config& c) { EXPECT_EQ(c.Middleware.Auth.Store.Redis.Password, ""); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c;
    tc.setup(c);
    c.PreLoad();
    tc.check(c);
  }
}

TEST(MustLoad, OnlyOnce) {
  WorkDir wd(
      {{"a.toml", "[General]\nAppName = \"first\"\n"}, {"b.toml", "[General]\nAppName = \"second\"\n"}});
  ASSERT_FALSE(MustLoad(wd.path(), {"a.toml"}));
  EXPECT_FALSE(MustLoad(wd.path(), {"b.toml"}));
  EXPECT_EQ(C().General.AppName, "first");
}

}  // namespace
}  // namespace config

namespace config {
namespace {

// The messenger settings: the secret is masked in the print, and nothing is trusted or
// exchanged until an operator says so.
TEST(String, MessengerSettings) {
  Config c;
  EXPECT_EQ(c.Util.Messenger.SessionURL, "https://api.weixin.qq.com/sns/jscode2session");
  EXPECT_EQ(c.Util.Messenger.Timeout, 5);
  EXPECT_TRUE(c.Util.Messenger.AppID.empty());
  EXPECT_FALSE(c.Util.Messenger.TrustClientSign);
  EXPECT_EQ(c.Util.SMS.PerAddressPerHour, 20);
  c.Util.Messenger.AppID = "wx-app-id";
  c.Util.Messenger.AppSecret = "messenger-secret";
  EXPECT_EQ(c.String(true).find("messenger-secret"), std::string::npos);
  EXPECT_NE(c.String(true).find("wx-app-id"), std::string::npos);
  EXPECT_NE(c.String(false).find("messenger-secret"), std::string::npos);
}

TEST(Load, DevConfiguration) {
  const char* src = std::getenv("QUENDO_SOURCE_DIR");
  if (!src) GTEST_SKIP() << "QUENDO_SOURCE_DIR not set";
  Config c;
  errors::Err err = Load(c, std::string(src) + "/configs", {"dev"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(c.Storage.DB.Type, "sqlite3");
  EXPECT_TRUE(c.Storage.DB.AutoMigrate);
  // Development listens on this machine only (a local file may say otherwise).
  if (!std::filesystem::exists(std::string(src) + "/configs/dev/local.toml")) {
    EXPECT_EQ(c.General.HTTP.Addr, "127.0.0.1:8040");
  }
  for (const char* p : {"/api/v1/captcha/", "/api/v1/login", "/api/v1/apps/login", "/api/v1/apps/sms/"}) {
    EXPECT_NE(std::find(c.Middleware.Auth.SkippedPathPrefixes.begin(),
                        c.Middleware.Auth.SkippedPathPrefixes.end(), p),
              c.Middleware.Auth.SkippedPathPrefixes.end())
        << p;
  }
  // Development signs customers in by the identifier they send.
  EXPECT_TRUE(c.Util.Messenger.TrustClientSign);
  // The binding path needs the customer's token.
  for (const auto& p : c.Middleware.Auth.SkippedPathPrefixes) {
    EXPECT_NE(std::string_view("/api/v1/apps/bind").rfind(p, 0), 0u) << p;
    EXPECT_NE(std::string_view("/api/v1/loggers").rfind(p, 0), 0u) << p;
  }
  // A caller without a token holds no roles: the sign-in paths pass the policy step too.
  const auto& policy = c.Middleware.Policy.SkippedPathPrefixes;
  for (const char* p : {"/api/v1/captcha/", "/api/v1/login", "/api/v1/current/", "/api/v1/apps/"}) {
    EXPECT_NE(std::find(policy.begin(), policy.end(), p), policy.end()) << p;
  }
  for (const auto& p : policy) {
    for (std::string_view guarded : {"/api/v1/loggers", "/api/v1/users", "/api/v1/roles", "/api/v1/menus"})
      EXPECT_NE(guarded.rfind(p, 0), 0u) << p << " lets " << guarded << " pass the policy step";
  }
}

}  // namespace
}  // namespace config
