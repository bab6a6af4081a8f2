// The API document and the route table agree: every module route is documented and
// every documented operation is served, apart from the named exceptions.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/mods/testing/server.h"
#include "pkg/apidoc/apidoc.h"

namespace {

TEST(ApiDocument, MatchesTheRouteTable) {
  modtest::Server* s = nullptr;
  QUENDO_MODULE_SERVER("sqlite3", s);
  // Documented but not served.
  const std::set<std::pair<std::string, std::string>> unserved{{"GET", "/api/v1/apps/banner"}};

  std::set<std::pair<std::string, std::string>> routes, documented;
  for (const auto& r : s->router.Routes())
    if (r.second.starts_with("/api/v1/")) routes.insert(r);
  for (const auto& e : apidoc::Default().Entries()) documented.insert({e.method, e.path});
  ASSERT_FALSE(routes.empty());

  for (const auto& r : routes)
    EXPECT_TRUE(documented.count(r)) << r.first << " " << r.second << " is not documented";
  for (const auto& d : documented) {
    if (!unserved.count(d)) {
      EXPECT_TRUE(routes.count(d)) << d.first << " " << d.second << " is documented, not served";
    }
  }
}

// Every operation under a route group carries the group's tag in the document.
TEST(ApiDocument, TagsPerGroup) {
  modtest::Server* s = nullptr;
  QUENDO_MODULE_SERVER("sqlite3", s);
  const std::map<std::string, std::string> tags{
      {"commons", "CommonAPI"},
      {"upload", "UploadAPI"},
      {"banners", "首页轮播图模块"},
      {"notices", "公告模块"},
      {"companies", "项目模块"},
      {"areas", "区域模块"},
      {"reception_center", "楼盘模块"},
      {"activities", "活动模块"},
      {"questionnaires", "问卷模块"},
      {"activity-details", "ActivityDetailAPI"},
      {"qeustion-details", "QeustionDetailAPI"},
  };
  std::map<std::string, int> seen;
  for (const auto& e : apidoc::Default().Entries()) {
    std::string group = e.path.substr(std::string("/api/v1/").size());
    group = group.substr(0, group.find('/'));
    auto it = tags.find(group);
    if (it == tags.end()) continue;
    ++seen[group];
    EXPECT_EQ(e.tag, it->second) << e.method << " " << e.path;
    EXPECT_FALSE(e.op.summary.empty()) << e.method << " " << e.path;
  }
  for (const auto& [group, tag] : tags) EXPECT_GT(seen[group], 0) << group << " has no documented route";
  EXPECT_EQ(seen["reception_center"], 8);  // the pattern's six, export, the code image
  EXPECT_EQ(seen["upload"], 1);
}

}  // namespace
