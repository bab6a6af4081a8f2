// The API document and the route table agree: every module route is documented and
// every documented operation is served, apart from the named exceptions.
#include <gtest/gtest.h>

#include <set>

#include "internal/mods/testing/server.h"
#include "pkg/apidoc/apidoc.h"

namespace {

TEST(ApiDocument, MatchesTheRouteTable) {
  modtest::Server* s = nullptr;
  QUENDO_MODULE_SERVER("sqlite3", s);
  // Served but left out of the document; documented but not served.
  const std::set<std::pair<std::string, std::string>> undocumented{{"POST", "/api/v1/upload"}};
  const std::set<std::pair<std::string, std::string>> unserved{{"GET", "/api/v1/apps/banner"}};

  std::set<std::pair<std::string, std::string>> routes, documented;
  for (const auto& r : s->router.Routes())
    if (r.second.starts_with("/api/v1/")) routes.insert(r);
  for (const auto& e : apidoc::Default().Entries()) documented.insert({e.method, e.path});
  ASSERT_FALSE(routes.empty());

  for (const auto& r : routes) {
    if (!undocumented.count(r)) {
      EXPECT_TRUE(documented.count(r)) << r.first << " " << r.second << " is not documented";
    }
  }
  for (const auto& d : documented) {
    if (!unserved.count(d)) {
      EXPECT_TRUE(routes.count(d)) << d.first << " " << d.second << " is documented, not served";
    }
  }
}

}  // namespace
