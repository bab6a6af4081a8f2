// The plain settings records of the request steps: the configuration holds them as its
// own sections, so they carry no handler types.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/redisx/address.h"

namespace middleware {

using Strings = std::vector<std::string>;

// ---- panic recovery
struct RecoveryConfig {
  int64_t Skip = 3;    // stack frames left out of the report
  bool Debug = false;  // add the request lines (Authorization masked) to the report
};

// ---- CORS
struct CORSConfig {
  bool Enable = false;
  bool AllowAllOrigins = false;
  Strings AllowOrigins;
  Strings AllowMethods;
  Strings AllowHeaders;
  bool AllowCredentials = false;
  Strings ExposeHeaders;
  int64_t MaxAge = 0;  // seconds; 0 sends no Access-Control-Max-Age
  bool AllowWildcard = false;
  bool AllowBrowserExtensions = false;
  bool AllowWebSockets = false;
  bool AllowFiles = false;
};

// ---- trace identifier
struct TraceConfig {
  Strings AllowedPathPrefixes;
  Strings SkippedPathPrefixes;
  std::string RequestHeaderKey = "X-Request-Id";
  std::string ResponseTraceKey = "X-Trace-Id";
};

// ---- request log
struct LoggerConfig {
  Strings AllowedPathPrefixes;
  Strings SkippedPathPrefixes;
  int64_t MaxOutputRequestBodyLen = 4096;
  int64_t MaxOutputResponseBodyLen = 1024;
};

// ---- body buffering
struct CopyBodyConfig {
  Strings AllowedPathPrefixes;
  Strings SkippedPathPrefixes;
  int64_t MaxContentLen = 33554432;
};

// ---- authentication (the token's own settings belong to the token authority)
struct AuthSettings {
  Strings SkippedPathPrefixes;  // served without a token
};

// ---- rate limiting
struct RateLimiterConfig {
  bool Enable = false;
  Strings AllowedPathPrefixes;
  Strings SkippedPathPrefixes;
  int64_t Period = 0;  // seconds for one token to come back
  int64_t MaxRequestsPerIP = 0;
  int64_t MaxRequestsPerUser = 0;
  struct {
    std::string Type;  // "redis", otherwise memory
    struct {
      int64_t Expiration = 3600;     // seconds an idle bucket is kept
      int64_t CleanupInterval = 60;  // seconds between sweeps
    } Memory;
    redisx::Address Redis;
  } Store;
};

// ---- policy enforcement
struct PolicySettings {
  bool Disable = false;
  Strings SkippedPathPrefixes;
};

}  // namespace middleware
