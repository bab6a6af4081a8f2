// What the module's tests share: the module test server per engine (and cache kind),
// fresh tables, a work directory with the policy model, and requests as root or as a
// signed-in user through the authentication and policy steps.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "internal/mods/rbac/module.h"
#include "internal/mods/testing/server.h"
#include "pkg/cachex/cachex.h"
#include "pkg/dbx/testing/dbtest.h"

namespace rbactest {

// MD5 texts, as the console sends passwords.
inline const std::string kRootPwd = "21232f297a57a5a743894a0e4a801fc3";   // "admin"
inline const std::string kPwd = "e10adc3949ba59abbe56e057f20f883e";       // "123456"
inline const std::string kOtherPwd = "fcea920f7412b5da7be0cf42b8c93759";  // "1234567"

// The member order matters, as the lists below fill this by position; {e} leaves the cache at
// "memory".
struct Param {
  std::string engine;
  std::string cache = "memory";
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Param;
// without it, failures would show the value as raw bytes.
inline void PrintTo(const Param& p, std::ostream* os) { *os << p.engine << "/" << p.cache; }

// One entry per database engine, for tests where the kind of cache makes no difference.
inline std::vector<Param> Engines() {
  std::vector<Param> out;
  for (const auto& e : dbtest::Engines()) out.push_back({e});
  return out;
}
// Every engine with the cache and token store in memory, and again in Redis.
inline std::vector<Param> EnginesAndCaches() {
  std::vector<Param> out;
  for (const auto& e : dbtest::Engines()) out.push_back({e, "memory"});
  for (const auto& e : dbtest::Engines()) out.push_back({e, "redis"});
  return out;
}
// Joins with an underscore because GoogleTest allows only letters, digits and underscores in these
// names; the slash used by PrintTo would be refused.
inline std::string ParamName(const ::testing::TestParamInfo<Param>& i) {
  return i.param.engine + "_" + i.param.cache;
}

// Gives each test empty tables, changed settings and a work directory of its own. The helpers go
// through the HTTP routes, so they cover the same steps as a real request, and they rely on SetUp
// having filled s_, rbac_ and root_.
class RBACTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    QUENDO_MODULE_SERVER_WITH(GetParam().engine, GetParam().cache, s_);
    rbac_ = std::dynamic_pointer_cast<rbac::RBAC>(s_->mods->RBAC);
    ASSERT_TRUE(rbac_);
    for (const auto* schema : {&rbac::schema::Menu::Describe(), &rbac::schema::MenuResource::Describe(),
                               &rbac::schema::Role::Describe(), &rbac::schema::RoleMenu::Describe(),
                               &rbac::schema::User::Describe(), &rbac::schema::UserRole::Describe()}) {
      s_->Clear(*schema);
    }
    // Copied before the first change below, because Settings() refers to the live object and
    // TearDown writes this copy back.
    saved_ = *rbac_->Conf;
    rbac::Settings& set = Settings();
    set.login.captcha.disable = true;
    set.login.root.password = kRootPwd;
    set.login.root.username = "admin";
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string
    // and must end with them.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quendo-rbac-XXXXXX").string();
    work_ = ::mkdtemp(tmpl.data());
    const char* src = std::getenv("QUENDO_SOURCE_DIR");
    ASSERT_TRUE(src) << "QUENDO_SOURCE_DIR is not set";
    std::filesystem::copy_file(std::filesystem::path(src) / "configs" / "rbac_model.conf",
                               work_ / "rbac_model.conf");
    // Both paths lead into the work directory, so a generated policy never lands in the source
    // tree or in another test's way.
    set.policy.model_file = (work_ / "rbac_model.conf").string();
    set.policy.policy_file = PolicyFile().string();
    root_ = s_->RootToken();
  }
  // GoogleTest runs this even when an assertion stopped SetUp halfway, hence the checks on what
  // was already set.
  void TearDown() override {
    if (rbac_) *rbac_->Conf = saved_;
    if (!work_.empty()) {
      // With an error code, a removal that fails is ignored instead of throwing out of TearDown.
      std::error_code ec;
      std::filesystem::remove_all(work_, ec);
    }
  }

  modtest::Answer Root(const std::string& method, const std::string& target, const std::string& body = "") {
    return s_->DoAs(root_, method, target, body);
  }
  modtest::Answer As(const std::string& token, const std::string& method, const std::string& target,
                     const std::string& body = "") {
    return s_->DoAs(token, method, target, body);
  }
  // Gives an empty text when the key is missing or its value is no string; v itself must be an
  // object.
  static std::string Str(const boost::json::value& v, std::string_view key) {
    const auto* f = v.as_object().if_contains(key);
    return f && f->is_string() ? std::string(f->as_string()) : std::string();
  }
  static std::string ErrorID(const modtest::Answer& a) {
    // A reply that is not a JSON object, or has no error member, gives an empty id.
    const auto* e = a.json.is_object() ? a.json.as_object().if_contains("error") : nullptr;
    return e ? Str(*e, "id") : std::string();
  }

  // Creates through the routes as root; each returns the new id.
  std::string NewMenu(const std::string& code, const std::string& parent_id = "",
                      const std::string& resources = "[]", const std::string& status = "enabled",
                      int64_t sequence = 0) {
    // The body is joined as plain text without escaping, so code and the ids must hold no quotes
    // or backslashes. resources is inserted as it stands and must be a JSON array.
    auto a = Root("POST", "/api/v1/menus",
                  R"({"code":")" + code + R"(","name":")" + code + R"(","type":"page","status":")" + status +
                      R"(","sequence":)" + std::to_string(sequence) + R"(,"parent_id":")" + parent_id +
                      R"(","resources":)" + resources + "}");
    // EXPECT is used because ASSERT cannot appear in a function that returns a value; on failure
    // the caller gets an empty id.
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? Str(a.data(), "id") : "";
  }
  std::string NewRole(const std::string& code, const std::vector<std::string>& menu_ids,
                      const std::string& status = "enabled") {
    std::string menus = "[";
    // The text starts as "[", so a size above 1 means an entry is already there and a comma is
    // due: m1 and m2 give [{"menu_id":"m1"},{"menu_id":"m2"}].
    for (const auto& m : menu_ids) menus += (menus.size() > 1 ? "," : "") + (R"({"menu_id":")" + m + R"("})");
    menus += "]";
    auto a = Root("POST", "/api/v1/roles",
                  R"({"code":")" + code + R"(","name":")" + code + R"(","status":")" + status +
                      R"(","menus":)" + menus + "}");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? Str(a.data(), "id") : "";
  }
  // No ids give "[]", which passes the required rule on a user's roles where null would not.
  static std::string RolesJSON(const std::vector<std::string>& role_ids) {
    std::string roles = "[";
    for (const auto& r : role_ids) roles += (roles.size() > 1 ? "," : "") + (R"({"role_id":")" + r + R"("})");
    return roles + "]";
  }
  std::string NewUser(const std::string& username, const std::string& password,
                      const std::vector<std::string>& role_ids = {},
                      const std::string& status = "activated") {
    // An empty password leaves the key out altogether, which is how a test asks for a user made
    // without one.
    std::string pwd = password.empty() ? "" : R"("password":")" + password + R"(",)";
    auto a = Root("POST", "/api/v1/users",
                  R"({"username":")" + username + R"(","name":")" + username + R"(",)" + pwd +
                      R"("status":")" + status + R"(","roles":)" + RolesJSON(role_ids) + "}");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? Str(a.data(), "id") : "";
  }
  // Sent without a token. The captcha defaults merely fill the form's fields, since SetUp turns
  // the captcha check off; a test of captchas passes its own.
  modtest::Answer Login(const std::string& username, const std::string& password,
                        const std::string& captcha_id = "x", const std::string& code = "0000") {
    return s_->DoAs("", "POST", "/api/v1/login",
                    R"({"username":")" + username + R"(","password":")" + password + R"(","captcha_id":")" +
                        captcha_id + R"(","captcha_code":")" + code + R"("})");
  }
  // The access token of a successful sign-in.
  std::string SignIn(const std::string& username, const std::string& password) {
    auto a = Login(username, password);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? Str(a.data(), "access_token") : "";
  }
  // The module's settings, as its services read them; put back after the test.
  rbac::Settings& Settings() { return *rbac_->Conf; }
  // Builds and publishes the policy now.
  void Rebuild() {
    // The assertion below leaves this helper but not the calling test, which runs on with the
    // failure recorded.
    auto began = rbac_->PolicyLoader->Rebuild(util::Background());
    ASSERT_TRUE(began.ok()) << began.err().Message();
  }
  // Meaningful once SetUp has made the work directory; SetUp gives this same path to the policy
  // settings.
  std::filesystem::path PolicyFile() const { return work_ / "gen_rbac_policy.csv"; }

  // Not deleted here: the fixture borrows the server.
  modtest::Server* s_ = nullptr;
  rbac::Settings saved_;
  std::shared_ptr<rbac::RBAC> rbac_;
  std::filesystem::path work_;
  std::string root_;
};

}  // namespace rbactest
