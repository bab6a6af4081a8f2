// The process-wide configuration record. Filled once at start-up, read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/logging/options.h"
#include "pkg/middleware/options.h"

namespace config {

using Strings = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;

// The logger's section is the logger's own settings record.
using HookConfig = logging::HookConfig;
using LoggerConfig = logging::LoggerConfig;

using RedisConfig = redisx::Address;

// A cache section: Storage.Cache and Middleware.Auth.Store share this shape.
struct CacheConfig {
  std::string Type = "memory";
  std::string Delimiter = ":";
  struct {
    int64_t CleanupInterval = 60;
    // Entries at most (default 1000000); when full, those that expire soonest (then the
    // oldest) make room. 0: no bound.
    int64_t MaxEntries = 1000000;
  } Memory;
  struct {
    std::string Path;
  } Disk;
  RedisConfig Redis;
};

struct ResolverConfig {
  std::string DBType;
  Strings Sources;
  Strings Replicas;
  Strings Tables;
};

struct DBConfig {
  bool Debug = false;
  std::string Type = "sqlite3";
  std::string DSN = "data/quendo.db";
  int64_t MaxLifetime = 86400;
  int64_t MaxIdleTime = 3600;
  int64_t MaxOpenConns = 100;
  int64_t MaxIdleConns = 50;
  // Seconds a query waits for a connection while all MaxOpenConns are in use; then it
  // fails (an internal error). 0 waits without a limit.
  int64_t AcquireTimeout = 30;
  // Seconds a counted list total may be served from the totals cache at most (it is
  // dropped at once when its table is written through quendo). 0 counts every time.
  int64_t TotalsMaxAge = 60;
  std::string TablePrefix;
  bool AutoMigrate = false;
  bool PrepareStmt = false;
  std::vector<ResolverConfig> Resolver;
  // Seconds a replica may fall behind its source; beyond (or when it is down) reads go
  // to a source until it has caught up.
  int64_t MaxReplicaLag = 5;
};

// Middleware.Auth: the step's skipped paths and the token authority's settings.
struct AuthConfig : middleware::AuthSettings {
  bool Disable = false;
  std::string SigningMethod = "HS512";
  std::string SigningKey = "XnEsT0S@";
  std::string OldSigningKey;
  int64_t Expired = 86400;
  CacheConfig Store{.Disk = {"data/auth"}};
};

// Middleware.Policy: the step's settings and those of the policy loader.
struct PolicyConfig : middleware::PolicySettings {
  int64_t LoadThread = 2;
  int64_t AutoLoadInterval = 3;
  std::string ModelFile = "rbac_model.conf";
  std::string GenPolicyFile = "gen_rbac_policy.csv";
};

struct Config {
  LoggerConfig Logger;

  struct {
    std::string AppName = "quendo";
    std::string Version = "v1.0.0";
    bool Debug = false;
    std::string PprofAddr;
    bool DisableSwagger = false;
    bool DisablePrintConfig = false;
    std::string DefaultLoginPwd = "b04e7d19a2c35f8e6d0b94a7c1e3f258";
    std::string WorkDir;
    std::string MenuFile;
    bool DenyOperateMenu = false;
    // Rows one list export (GET /api/v1/<resource>/export) writes at most.
    int64_t ExportMaxRows = 100000;
    struct {
      std::string Addr = ":8040";
      int64_t ShutdownTimeout = 10;
      int64_t ReadTimeout = 60;
      int64_t WriteTimeout = 60;
      int64_t IdleTimeout = 10;
      std::string CertFile;
      std::string KeyFile;
      // Number of I/O threads serving requests; 0 means one per core.
      int64_t Threads = 0;
      // Peers whose forwarding headers (X-Forwarded-For, X-Real-IP) are believed.
      Strings TrustedProxies;
      // Open connections at most (default 10000); a connection beyond is answered 503
      // and closed. 0: no cap.
      int64_t MaxConns = 10000;
      // Bytes of request bodies that all requests being read or handled may hold
      // together (default 268435456, 256 MiB); a request that would pass it is answered
      // 503. Keep it at or above Middleware.CopyBody.MaxContentLen. 0: no budget.
      int64_t BodyBudget = 268435456;
      // Seconds within which a request body must arrive whole once its header is in
      // (default 10); a body still arriving then is answered 408 and its connection
      // closed. 0: only ReadTimeout applies.
      int64_t BodyTimeout = 10;
    } HTTP;
    struct {
      std::string ID = "root";
      std::string Username = "admin";
      std::string Password;
      std::string Name = "Admin";
    } Root;
  } General;

  struct {
    CacheConfig Cache{.Disk = {"data/cache"}};
    DBConfig DB;
  } Storage;

  struct {
    // The steps' own records (Auth and Policy extend theirs). Only Skip of Recovery is
    // a setting (Debug follows General.Debug); the allowed prefixes are the route
    // prefixes, set when the steps are installed.
    middleware::RecoveryConfig Recovery;
    middleware::CORSConfig CORS;
    middleware::TraceConfig Trace;
    middleware::LoggerConfig Logger;
    middleware::CopyBodyConfig CopyBody;
    AuthConfig Auth;
    middleware::RateLimiterConfig RateLimiter;
    PolicyConfig Policy;
    struct {
      std::string Dir;
    } Static;
  } Middleware;

  struct {
    struct {
      int64_t Length = 4;
      int64_t Width = 400;
      int64_t Height = 160;
      // Sign-in skips the captcha check (the form still needs its fields). For scripts
      // and tests only; start-up warns when it is on.
      bool Disable = false;
      // Every captcha issued or reloaded is printed to standard output with its digits,
      // so that a test can sign in through the real check. For tests only; start-up warns.
      bool Print = false;
      // "redis": captchas are held in Redis (below, filled from Storage.Cache.Redis), so
      // that every instance of a cluster checks the others'; anything else: in memory.
      std::string CacheType = "memory";
      struct {
        std::string Addr;
        std::string Username;
        std::string Password;
        int64_t DB = 0;
        std::string KeyPrefix = "captcha:";
      } Redis;
    } Captcha;
    // The mini program's messenger platform. With AppID set, sign-in exchanges the
    // client's one-time code at SessionURL for the customer's identity.
    struct {
      std::string AppID;
      std::string AppSecret;
      std::string SessionURL = "https://api.weixin.qq.com/sns/jscode2session";
      int64_t Timeout = 5;  // seconds, connection and answer together
      // Without AppID: sign-in believes the identifier the client sends. Anyone who
      // learns a customer's identifier becomes that customer, so for development and
      // tests only; start-up warns.
      bool TrustClientSign = false;
    } Messenger;
    struct {
      // Code requests per client address and hour (0: no limit).
      int64_t PerAddressPerHour = 20;
    } SMS;
    // Password hashing (bcrypt) runs on its own small pool of threads, never on the
    // threads that serve requests.
    struct {
      int64_t Threads = 2;
      // Hashing jobs queued beyond the running ones; more are refused at once.
      int64_t MaxWaiting = 1000;
    } Bcrypt;
    struct {
      bool Enable = false;
      // The listener's host ("127.0.0.1" for loopback only); empty: every interface.
      std::string Addr;
      int64_t Port = 9100;
      std::string BasicUsername = "admin";
      std::string BasicPassword = "wvtpe";
      Strings LogApis;
      Strings LogMethods;
      bool DefaultCollect = false;
    } Prometheus;
  } Util;

  struct {
    int64_t UserCacheExp = 4;
  } Dictionary;

  struct {
    std::string UploadDir;
    std::string StaticPrefix;
    // File extensions an upload may have (compared without regard to case); any other,
    // or none, is refused with 400.
    Strings AllowedExts = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".ico", ".pdf"};
  } FileConfig;

  // The record as JSON, keys in field order, indented by two spaces. With masked on,
  // the values of secret keys are replaced by a mask.
  std::string String(bool masked = false) const;
  bool IsDebug() const { return General.Debug; }
  // Storage.DB.TablePrefix followed by name.
  std::string FormatTableName(std::string_view name) const {
    return Storage.DB.TablePrefix + std::string(name);
  }
  // Copies the shared Redis connection into the Redis users that ask for it.
  void PreLoad();
  // Writes the masked record between the two marker lines on standard output.
  void Print() const;
};

// The process-wide record (mutable only during start-up).
Config& C();

// Applies the files and directories named (relative to dir) on top of cfg, in order.
errors::Err Load(Config& cfg, const std::string& dir, const std::vector<std::string>& names);
// Loads into C() once per process; later calls do nothing.
errors::Err MustLoad(const std::string& dir, const std::vector<std::string>& names);

}  // namespace config
