// Module tests: every module over a real database per engine, served in process through
// the router, with one request helper.
#pragma once

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/mods/mods.h"
#include "pkg/dbx/testing/dbtest.h"
#include "pkg/http/router.h"

namespace modtest {

struct Answer {
  int status = 0;
  std::string body;
  boost::json::value json;  // null when the body is not JSON
  http::HeaderList headers;

  const boost::json::value& data() const { return json.at("data"); }
  std::string detail() const;                       // the error detail, or ""
  std::string header(std::string_view name) const;  // the first such header, or ""
};

// One database per engine and test process: every module's tables migrated once under
// a random prefix (dropped at exit), every route registered.
class Server {
 public:
  // The engine's server, or null with the reason when its service is missing. The
  // cache and the token store are in memory, or in Redis (QUENDO_TEST_REDIS_ADDR, keys
  // of this test process only) for cache_type "redis".
  static Server* For(const std::string& engine, std::string* why, const std::string& cache_type = "memory");

  Answer Do(const std::string& method, const std::string& target, const std::string& body = "",
            const http::HeaderList& headers = {});
  // The same routes behind the authentication and policy steps (the skip lists of
  // configs/dev), as a client with the bearer token sees them ("" sends none).
  Answer DoAs(const std::string& token, const std::string& method, const std::string& target,
              const std::string& body = "");
  // A token of the root account (auth::RootUserID()), which passes the policy step.
  std::string RootToken();
  // Removes every row of the record's table (through the data layer).
  void Clear(const record::Schema& schema);

  const std::string engine;
  const std::string prefix;
  std::shared_ptr<dbx::DB> db;
  std::string cache_type = "memory";
  std::shared_ptr<cachex::Cacher> cache;
  std::shared_ptr<jwtx::Auther> auth;  // signing with kTestSigningKey
  std::shared_ptr<mods::Mods> mods;
  http::Router router;
  http::Router secured;  // router's routes behind the authentication and policy steps

  Server(std::string engine, std::string prefix) : engine(std::move(engine)), prefix(std::move(prefix)) {}
};

// One request through router, answered in process (a JSON body is sent as JSON).
Answer Serve(http::Router& router, const std::string& method, const std::string& target,
             const std::string& body = "", const http::HeaderList& headers = {});

inline constexpr std::string_view kTestSigningKey = "module-test-signing-key";

// Parses RFC 3339 text with the binding parser; false when it is no time.
bool ParseTime(const std::string& text, record::Time* out);

}  // namespace modtest

// In SetUp or a test body: the engine's server into ptr, or skip (fail in CI).
#define QUENDO_MODULE_SERVER(engine, ptr) QUENDO_MODULE_SERVER_WITH(engine, "memory", ptr)
// The same with the cache and token store of cache_type ("memory" or "redis").
#define QUENDO_MODULE_SERVER_WITH(engine, cache_type, ptr)         \
  do {                                                             \
    std::string why_;                                              \
    (ptr) = ::modtest::Server::For((engine), &why_, (cache_type)); \
    if (!(ptr)) {                                                  \
      if (::dbtest::InCI()) FAIL() << why_;                        \
      GTEST_SKIP() << why_;                                        \
    }                                                              \
  } while (0)
