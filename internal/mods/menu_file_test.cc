// The console's menu file grants every console route: each route that the access steps
// check (outside the authentication and policy skip lists of configs/dev) is carried, as
// its method and path pattern, by some menu of configs/menu.json; every resource in the
// file is a route that exists; and once seeded, a role granted one page with its buttons
// may call exactly that page's routes.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/mods/rbac/module.h"
#include "internal/mods/testing/server.h"
#include "pkg/apidoc/apidoc.h"

namespace {

using Route = std::pair<std::string, std::string>;  // method, path pattern

// A missing or malformed file fails the test here, yet an empty array is returned so that callers
// can still iterate.
boost::json::value ReadMenuFile() {
  std::ifstream in(QUENDO_CONFIGS_DIR "/menu.json");
  EXPECT_TRUE(in) << "configs/menu.json is missing";
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  auto doc = boost::json::parse(text.str(), ec);
  EXPECT_FALSE(ec) << ec.message();
  return ec ? boost::json::array() : doc;
}

// Walks the menu tree depth first, adding each route to out and each dotted code path to codes.
// Under "content", the item "banner" is recorded as "content.banner", so a code may recur under
// different parents but not twice under one. A route listed by several menus is kept once, and an
// item may lack resources or children.
void Collect(const boost::json::value& items, std::set<Route>* out, std::set<std::string>* codes,
             const std::string& parent) {
  for (const auto& item : items.as_array()) {
    const auto& m = item.as_object();
    std::string code = parent + std::string(m.at("code").as_string());
    EXPECT_TRUE(codes->insert(code).second) << "code path " << code << " twice";
    if (const auto* rs = m.if_contains("resources"))
      for (const auto& r : rs->as_array())
        out->insert({std::string(r.at("method").as_string()), std::string(r.at("path").as_string())});
    if (const auto* ch = m.if_contains("children")) Collect(*ch, out, codes, code + ".");
  }
}

// Compares the file with the router in both directions: checked routes need a menu, and menu
// resources need a route.
TEST(MenuFile, GrantsEveryCheckedConsoleRoute) {
  modtest::Server* s = nullptr;
  QUENDO_MODULE_SERVER("sqlite3", s);
  std::set<Route> granted;
  std::set<std::string> codes;
  Collect(ReadMenuFile(), &granted, &codes, "");

  // The skip lists of configs/dev/middleware.toml.
  const std::vector<std::string> skipped = {"/api/v1/captcha/", "/api/v1/login", "/api/v1/current/",
                                            "/api/v1/apps/"};
  // The tags only make the failure message easier to place.
  std::map<Route, std::string> tag;
  for (const auto& e : apidoc::Default().Entries()) tag[{e.method, e.path}] = e.tag;
  std::set<Route> routes;
  for (const auto& r : s->router.Routes()) {
    if (!r.second.starts_with("/api/v1/")) continue;
    // Recorded before the skip test, so a menu may also name a route that the access steps skip.
    routes.insert(r);
    bool skip = false;
    for (const auto& p : skipped) skip = skip || r.second.starts_with(p);
    if (!skip) {
      EXPECT_TRUE(granted.count(r)) << "no menu grants " << tag[r] << "\t" << r.first << "\t" << r.second;
    }
  }
  for (const auto& g : granted) EXPECT_TRUE(routes.count(g)) << g.first << " " << g.second << " is no route";
}

// The menu of the code path (top-level code first), or null.
std::shared_ptr<rbac::schema::Menu> ByCodePath(const std::vector<std::shared_ptr<rbac::schema::Menu>>& menus,
                                               const std::vector<std::string>& path) {
  // Top-level menus have an empty parent_id, so the search starts from there. For content, banner
  // it first finds content with no parent, then the banner whose parent_id is content's id; the
  // code alone could match a menu elsewhere in the tree.
  std::string parent;
  std::shared_ptr<rbac::schema::Menu> found;
  for (const auto& code : path) {
    // Cleared at each step, or a missing child would leave its parent as the answer.
    found = nullptr;
    for (const auto& m : menus)
      if (m->code == code && m->parent_id == parent) found = m;
    if (!found) return nullptr;
    parent = found->id;
  }
  return found;
}

// Any id stands for ":id": the policy step answers before any handler looks.
std::string Concrete(const std::string& pattern) {
  std::string out = pattern;
  // Ends because the replacement holds no ":id" itself: /api/v1/customers/:id/points becomes
  // /api/v1/customers/1/points.
  for (auto at = out.find(":id"); at != std::string::npos; at = out.find(":id")) out.replace(at, 3, "1");
  return out;
}

// Seeds the menus, gives one role the banner page, signs in as its user and then calls every route
// in the file to see which are refused.
TEST(MenuFile, SeededPageGrantsExactlyItsRoutes) {
  modtest::Server* s = nullptr;
  QUENDO_MODULE_SERVER("sqlite3", s);
  auto rbac = std::dynamic_pointer_cast<rbac::RBAC>(s->mods->RBAC);
  ASSERT_TRUE(rbac);
  // The module's settings, put back when the test ends.
  struct Restore {
    // Holds a copy of the settings taken before the changes below. The destructor also runs when
    // an ASSERT leaves the test early.
    rbac::RBAC& m;
    rbac::Settings saved;
    ~Restore() { *m.Conf = saved; }
  } restore{*rbac, *rbac->Conf};
  // Emptied first, so that the counts below come from this seeding alone.
  for (const auto* schema : {&rbac::schema::Menu::Describe(), &rbac::schema::MenuResource::Describe(),
                             &rbac::schema::Role::Describe(), &rbac::schema::RoleMenu::Describe(),
                             &rbac::schema::User::Describe(), &rbac::schema::UserRole::Describe()})
    s->Clear(*schema);
  // Lets the sign-in below pass with made-up captcha fields.
  rbac->Conf->login.captcha.disable = true;
  std::string tmpl = (std::filesystem::temp_directory_path() / "quendo-menu-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, hence the writable buffer.
  std::filesystem::path work = ::mkdtemp(tmpl.data());
  std::filesystem::copy_file(QUENDO_CONFIGS_DIR "/rbac_model.conf", work / "rbac_model.conf");
  rbac->Conf->policy.model_file = (work / "rbac_model.conf").string();
  // Placed in the temporary directory, so the generated policy stays out of the configs directory.
  rbac->Conf->policy.policy_file = (work / "gen_rbac_policy.csv").string();

  util::Context ctx;
  const std::string file = QUENDO_CONFIGS_DIR "/menu.json";
  ASSERT_FALSE(rbac->MenuSeeder->InitFromFile(ctx, file));
  std::vector<std::shared_ptr<rbac::schema::Menu>> menus;
  ASSERT_FALSE(dbx::Query(s->db, ctx).Model(rbac::schema::Menu::Describe()).Find(&menus));
  auto resources = dbx::Query(s->db, ctx).Model(rbac::schema::MenuResource::Describe()).Count();
  ASSERT_TRUE(resources.ok()) << resources.err().Message();
  // Seeding again (every start does) adds nothing.
  ASSERT_FALSE(rbac->MenuSeeder->InitFromFile(ctx, file));
  auto menus_again = dbx::Query(s->db, ctx).Model(rbac::schema::Menu::Describe()).Count();
  auto resources_again = dbx::Query(s->db, ctx).Model(rbac::schema::MenuResource::Describe()).Count();
  ASSERT_TRUE(menus_again.ok() && resources_again.ok());
  EXPECT_EQ(*menus_again, static_cast<int64_t>(menus.size()));
  EXPECT_EQ(*resources_again, *resources);

  // A role with the banner page and its buttons, held by one user.
  auto page = ByCodePath(menus, {"content", "banner"});
  ASSERT_TRUE(page);
  // The grant is a JSON array built as text: the page opens it, and each button adds an element
  // with a leading comma, giving [{"menu_id":"P"},{"menu_id":"B"}] for page P and one button B.
  std::string grant = R"([{"menu_id":")" + page->id + R"("})";
  std::set<Route> allowed;
  const boost::json::value doc = ReadMenuFile();
  // The expected routes are read from the file rather than the seeded tables, so a resource lost
  // in seeding would show up as a refusal. Only the buttons' resources are collected, which relies
  // on the page item listing none of its own. Every top-level section needs a children key, since
  // at() throws without it.
  for (const auto& section : doc.as_array())
    for (const auto& p : section.at("children").as_array())
      if (section.at("code") == "content" && p.at("code") == "banner")
        for (const auto& button : p.at("children").as_array()) {
          auto b = ByCodePath(menus, {"content", "banner", std::string(button.at("code").as_string())});
          ASSERT_TRUE(b);
          grant += R"(,{"menu_id":")" + b->id + R"("})";
          for (const auto& r : button.at("resources").as_array())
            allowed.insert({std::string(r.at("method").as_string()), std::string(r.at("path").as_string())});
        }
  grant += "]";
  const std::string root = s->RootToken();
  auto role =
      s->DoAs(root, "POST", "/api/v1/roles",
              R"({"code":"banner-editor","name":"轮播图编辑","status":"enabled","menus":)" + grant + "}");
  ASSERT_EQ(role.status, 200) << role.body;
  std::string role_id(role.data().at("id").as_string());
  auto user =
      s->DoAs(root, "POST", "/api/v1/users",
              R"({"username":"banner-editor","name":"b","password":"e10adc3949ba59abbe56e057f20f883e",)"
              R"("status":"activated","roles":[{"role_id":")" +
                  role_id + R"("}]})");
  ASSERT_EQ(user.status, 200) << user.body;
  auto signin = s->DoAs("", "POST", "/api/v1/login",
                        R"({"username":"banner-editor","password":"e10adc3949ba59abbe56e057f20f883e",)"
                        R"("captcha_id":"x","captcha_code":"0"})");
  ASSERT_EQ(signin.status, 200) << signin.body;
  std::string token(signin.data().at("access_token").as_string());
  // Has to follow the creation of the role and user, so that the rebuilt policy can include them,
  // and precede the calls below.
  ASSERT_TRUE(rbac->PolicyLoader->Rebuild(ctx).ok());

  std::set<Route> all;
  std::set<std::string> codes;
  Collect(doc, &all, &codes, "");
  // With nothing allowed, the loop would test refusals only.
  ASSERT_FALSE(allowed.empty());
  for (const auto& [method, path] : all) {
    // The allowed calls reach real handlers with id 1 and an empty object, so they may well answer
    // 400 or 404. Only 403 tells that the policy refused the call, which is why the check is for
    // that status and not for success.
    auto a = s->DoAs(token, method, Concrete(path), "{}");
    if (allowed.count({method, path})) {
      EXPECT_NE(a.status, 403) << method << " " << path << " belongs to the page";
    } else {
      EXPECT_EQ(a.status, 403) << method << " " << path << " is another page's";
    }
  }
  std::error_code ec;
  // The error_code overload reports a failed removal instead of throwing, so leftovers do not fail
  // the test.
  std::filesystem::remove_all(work, ec);
}

}  // namespace
