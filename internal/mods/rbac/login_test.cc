// Sign-in, tokens and the current user, with the caches and the token store in memory
// and in Redis, on every engine.
#include <thread>

#include "internal/mods/rbac/biz/user.h"
#include "internal/mods/rbac/test_fixture.h"
#include "pkg/auth/auth.h"
#include "pkg/captcha/captcha.h"

namespace {

using rbactest::kOtherPwd;
using rbactest::kPwd;
using rbactest::kRootPwd;
using rbactest::RBACTest;

// Runs every test below once per combination of engine and cache; the helpers cover waiting for a
// new token time and fetching a captcha with its answer.
class LoginTest : public RBACTest {
 protected:
  static void NextSecond() {
    using namespace std::chrono;
    auto now = system_clock::now();
    // Rounds down to the whole second, then adds one second and 5 ms: at 10.300 it sleeps until
    // 11.005, just past the boundary.
    std::this_thread::sleep_until(floor<seconds>(now) + seconds(1) + milliseconds(5));
  }
  // A captcha issued through the route, with its digits as the store holds them.
  std::pair<std::string, std::string> Captcha() {
    auto a = s_->DoAs("", "GET", "/api/v1/captcha/id");
    EXPECT_EQ(a.status, 200) << a.body;
    std::string id = Str(a.data(), "captcha_id"), digits;
    bool found = false;
    // An error converts to true, so EXPECT_FALSE means that the read itself succeeded; found tells
    // separately whether the id exists. Reading the digits here leaves the captcha usable for the
    // sign-in that follows.
    EXPECT_FALSE(rbac_->CaptchaStore->Get(id, &digits, &found));
    EXPECT_TRUE(found);
    return {id, digits};
  }
};

// The rows fix which check answers first: captcha, then name and password, then status. An unknown
// user and a wrong password must give the same id and detail, so the reply does not tell whether a
// name exists.
TEST_P(LoginTest, SignInErrorsComeInTheirOrder) {
  Settings().login.captcha.disable = false;
  NewUser("alice", kPwd);
  NewUser("frozen", kPwd, {}, "freezed");
  const std::string wrong = "com.invalid.username-or-password";
  struct Case {
    std::string name, username, password;
    bool good_captcha;
    int status;
    std::string id, detail;
  } cases[] = {
      {"captcha before everything", "admin", kRootPwd, false, 400, "com.invalid.captcha",
       "Incorrect captcha code"},
      {"root, wrong password", "admin", kPwd, true, 400, wrong, "Incorrect username or password"},
      {"unknown user", "nobody", kPwd, true, 400, wrong, "Incorrect username or password"},
      {"known user, wrong password", "alice", kOtherPwd, true, 400, wrong, "Incorrect username or password"},
      {"frozen, right password", "frozen", kPwd, true, 400, "bad_request",
       "User status is not activated, please contact the administrator"},
      // Only the password's holder learns that the account is frozen.
      {"frozen, wrong password", "frozen", kOtherPwd, true, 400, wrong, "Incorrect username or password"},
      {"root", "admin", kRootPwd, true, 200, "", ""},
      {"user", " alice ", kPwd, true, 200, "", ""},
  };
  for (const auto& c : cases) {
    auto [id, digits] = Captcha();
    // Putting "x" in front makes the answer differ from the stored digits whatever they are.
    auto a = Login(c.username, c.password, id, c.good_captcha ? digits : "x" + digits);
    EXPECT_EQ(a.status, c.status) << c.name << " " << a.body;
    EXPECT_EQ(ErrorID(a), c.id) << c.name;
    EXPECT_EQ(a.detail(), c.detail) << c.name;
    // Used up by the attempt, whatever its outcome.
    std::string left;
    // Starts as true, so the check below fails unless Get really reports the captcha as missing.
    bool found = true;
    EXPECT_FALSE(rbac_->CaptchaStore->Get(id, &left, &found));
    EXPECT_FALSE(found) << c.name;
  }

  // Without the captcha check the form still needs its fields.
  Settings().login.captcha.disable = true;
  // The body is written by hand to leave the captcha fields out. The detail is compared by its
  // beginning only: rfind with position 0 matches nowhere but at the start.
  auto a = s_->DoAs("", "POST", "/api/v1/login", R"({"username":"alice","password":")" + kPwd + R"("})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.detail().rfind("Failed to parse json: Key: 'LoginForm.CaptchaID'", 0), 0u) << a.detail();
  EXPECT_EQ(Login("alice", kPwd).status, 200);
}

// Follows two tokens of one user to show what belongs to the token and what to the user: signing
// out refuses the token that was presented and drops the user's cache entry, but the second token
// goes on working.
TEST_P(LoginTest, TokensRefreshAndSignOut) {
  std::string id = NewUser("bob", kPwd);
  auto signed_in = Login("bob", kPwd);
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  EXPECT_EQ(Str(signed_in.data(), "token_type"), "Bearer");
  EXPECT_GT(signed_in.data().at("expires_at").as_int64(), 0);
  std::string first = Str(signed_in.data(), "access_token");

  // Sign-in stored the user's roles in the cache.
  std::string cached;
  bool found = false;
  ASSERT_FALSE(s_->cache->Get(util::Background(), auth::kUserCacheNS, id, &cached, &found));
  EXPECT_TRUE(found);
  // A user without roles is cached with an empty list, not null, which keeps a known user with no
  // roles apart from a missing entry.
  EXPECT_EQ(cached, R"({"rids":[]})");

  auto me = As(first, "GET", "/api/v1/current/user");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Str(me.data(), "username"), "bob");
  EXPECT_FALSE(me.data().as_object().contains("password"));

  // A token of the next second differs from this one (same subject, other times).
  NextSecond();
  auto refreshed = As(first, "POST", "/api/v1/current/refresh-token");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  std::string second = Str(refreshed.data(), "access_token");
  EXPECT_EQ(As(second, "GET", "/api/v1/current/user").status, 200);
  EXPECT_EQ(As(first, "GET", "/api/v1/current/user").status, 200) << "the old token stays valid";

  ASSERT_EQ(As(first, "POST", "/api/v1/current/logout").status, 200);
  auto refused = As(first, "GET", "/api/v1/current/user");
  EXPECT_EQ(refused.status, 401);
  // The whole body is compared, so a change to any field or to their order shows up here.
  EXPECT_EQ(
      refused.body,
      R"({"success":false,"error":{"id":"internal_server_error","code":401,"detail":"Invalid token","status":"Internal Server Error"}})");
  // found is still true from the earlier read, so the next check also proves that Get sets it to
  // false on a miss.
  ASSERT_FALSE(s_->cache->Get(util::Background(), auth::kUserCacheNS, id, &cached, &found));
  EXPECT_FALSE(found) << "sign-out forgets the cached roles";
  EXPECT_EQ(As(second, "GET", "/api/v1/current/user").status, 200) << "another token of the user still works";
  EXPECT_EQ(As("", "GET", "/api/v1/current/user").status, 401);
  EXPECT_EQ(As("not-a-token", "GET", "/api/v1/current/user").status, 401);
}

// Both tokens are used successfully first, so the later 401 can only come from the freeze and the
// delete. Neither user signs out: the change to the user alone must be enough to have a token
// refused.
TEST_P(LoginTest, AFrozenOrDeletedUsersNextRequestIsRefused) {
  std::string carol = NewUser("carol", kPwd), dave = NewUser("dave", kPwd);
  std::string carol_token = SignIn("carol", kPwd), dave_token = SignIn("dave", kPwd);
  ASSERT_EQ(As(carol_token, "GET", "/api/v1/current/user").status, 200);
  ASSERT_EQ(As(dave_token, "GET", "/api/v1/current/user").status, 200);

  auto r = Root("PUT", "/api/v1/users/" + carol,
                R"({"username":"carol","name":"carol","status":"freezed","roles":[]})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(Root("DELETE", "/api/v1/users/" + dave).status, 200);
  for (const auto& token : {carol_token, dave_token}) {
    auto a = As(token, "GET", "/api/v1/current/user");
    EXPECT_EQ(a.status, 401) << a.body;
    EXPECT_EQ(a.detail(), "Invalid token");
  }
}

TEST_P(LoginTest, CacheMissReloadsRolesFromTheDatabase) {
  std::string role = NewRole("reader", {});
  std::string id = NewUser("erin", kPwd, {role});
  std::string token = SignIn("erin", kPwd);
  // Stands in for an entry that has expired or been evicted. The token stays good, and the next
  // request has to fill the cache again from the role links.
  ASSERT_FALSE(s_->cache->Delete(util::Background(), auth::kUserCacheNS, id));
  ASSERT_EQ(As(token, "GET", "/api/v1/current/user").status, 200);
  std::string cached;
  bool found = false;
  ASSERT_FALSE(s_->cache->Get(util::Background(), auth::kUserCacheNS, id, &cached, &found));
  EXPECT_TRUE(found);
  // The raw strings are joined around the role's id, giving {"rids":["<id>"]} with exactly one
  // role.
  EXPECT_EQ(cached, R"({"rids":[")" + role + R"("]})");
}

// Covers what users may change about themselves, first the profile and then the password, with one
// token throughout.
TEST_P(LoginTest, CurrentUserProfileAndPassword) {
  std::string role = NewRole("editor", {});
  NewUser("frank", kPwd, {role});
  std::string token = SignIn("frank", kPwd);

  auto me = As(token, "GET", "/api/v1/current/user").data();
  auto roles = me.as_object().at("roles").as_array();
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(Str(roles[0], "role_name"), "editor");

  // Neither username nor status is sent; the checks below show that leaving them out keeps the
  // stored values instead of clearing them.
  auto r = As(token, "PUT", "/api/v1/current/user", R"({"name":"Frank F","phone":"123","email":"f@x.cn"})");
  ASSERT_EQ(r.status, 200) << r.body;
  me = As(token, "GET", "/api/v1/current/user").data();
  EXPECT_EQ(Str(me, "name"), "Frank F");
  EXPECT_EQ(Str(me, "username"), "frank");
  EXPECT_EQ(Str(me, "status"), "activated");

  // The order matters: the first two attempts must leave the password as it was, since the last
  // one gives kPwd as the old password again. The text of 73 bytes is one more than the 72 that
  // bcrypt reads.
  struct Case {
    std::string body;
    int status;
    std::string detail;
  } cases[] = {
      {R"({"old_password":")" + kOtherPwd + R"(","new_password":")" + kOtherPwd + R"("})", 400,
       "Incorrect old password"},
      // bcrypt would cut a longer text: it is refused, not cut.
      {R"({"old_password":")" + kPwd + R"(","new_password":")" + std::string(73, 'a') + R"("})", 500,
       "Internal Server Error"},
      {R"({"old_password":")" + kPwd + R"(","new_password":")" + kOtherPwd + R"("})", 200, ""},
  };
  for (const auto& c : cases) {
    r = As(token, "PUT", "/api/v1/current/password", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.detail(), c.detail);
  }
  // Signing in with both passwords proves that the new hash replaced the old one.
  EXPECT_EQ(Login("frank", kPwd).status, 400);
  EXPECT_EQ(Login("frank", kOtherPwd).status, 200);
  EXPECT_EQ(As(token, "GET", "/api/v1/current/user").status, 200) << "tokens outlive a password change";
}

// Root has a fixed id and name and null roles, where an ordinary user has a list. It can sign in
// and read itself, but refreshing the token, changing the password and editing the profile are
// each refused with their own message.
TEST_P(LoginTest, TheRootAccount) {
  std::string token = SignIn("admin", kRootPwd);
  auto me = As(token, "GET", "/api/v1/current/user");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Str(me.data(), "id"), "root");
  EXPECT_EQ(Str(me.data(), "name"), "Admin");
  EXPECT_EQ(Str(me.data(), "status"), "activated");
  EXPECT_TRUE(me.data().as_object().at("roles").is_null());

  struct Case {
    std::string method, target, body, detail;
  } cases[] = {
      {"POST", "/api/v1/current/refresh-token", "", "Incorrect user"},
      {"PUT", "/api/v1/current/password", R"({"old_password":"a","new_password":"b"})",
       "Root user cannot change password"},
      {"PUT", "/api/v1/current/user", R"({"name":"x"})", "Root user cannot update"},
  };
  for (const auto& c : cases) {
    auto a = As(token, c.method, c.target, c.body);
    EXPECT_EQ(a.status, 400) << c.target;
    EXPECT_EQ(a.detail(), c.detail);
  }

  // With no root password configured nobody signs in as root.
  Settings().login.root.password.clear();
  // The same password signed in at the top of this test, so the refusal comes from the cleared
  // setting.
  EXPECT_EQ(Login("admin", kRootPwd).status, 400);
}

TEST_P(LoginTest, CurrentMenusHoldGrantedMenusWithTheirAncestors) {
  // sys (disabled) > user > add; sys > role; other. The role grants "user" and "other".
  std::string sys = NewMenu("sys", "", "[]", "disabled", 3);
  std::string user = NewMenu("user", sys, "[]", "enabled", 2);
  // "add" lies below a granted menu but is not granted itself; it must stay out, as a grant does
  // not reach down to children.
  NewMenu("add", user);
  std::string role_menu = NewMenu("role", sys, "[]", "enabled", 1);
  std::string other = NewMenu("other", "", "[]", "enabled", 1);
  // Granted below but disabled, to show that a grant alone does not make a menu visible.
  std::string off = NewMenu("off", "", "[]", "disabled");
  std::string role = NewRole("viewer", {user, other, off});
  NewUser("gina", kPwd, {role});
  NewUser("hank", kPwd);

  // Flattens the tree to codes, each parent before its children, so one comparison checks both
  // nesting and sibling order. The walk is a std::function because it calls itself; a menu without
  // children has null there, which must be skipped.
  auto codes = [&](const boost::json::value& list) {
    std::vector<std::string> out;
    std::function<void(const boost::json::value&)> walk = [&](const boost::json::value& l) {
      for (const auto& m : l.as_array()) {
        out.push_back(Str(m, "code"));
        if (!m.as_object().at("children").is_null()) walk(m.as_object().at("children"));
      }
    };
    walk(list);
    return out;
  };
  auto mine = As(SignIn("gina", kPwd), "GET", "/api/v1/current/menus");
  ASSERT_EQ(mine.status, 200) << mine.body;
  // "sys" is neither granted nor enabled and appears only as the parent of "user". It comes before
  // "other" because its sequence is 3 against 1.
  EXPECT_EQ(codes(mine.data()), (std::vector<std::string>{"sys", "user", "other"}));

  auto none = As(SignIn("hank", kPwd), "GET", "/api/v1/current/menus");
  // No roles means an empty array, not null and not an error.
  EXPECT_EQ(none.body, R"({"success":true,"data":[]})");

  auto all = As(SignIn("admin", kRootPwd), "GET", "/api/v1/current/menus");
  // "user", "add" and "role" are enabled but lie under the disabled "sys", and "off" is disabled
  // itself, which leaves "other".
  EXPECT_EQ(codes(all.data()), (std::vector<std::string>{"other"}))
      << "root sees every enabled menu whose ancestors are enabled too";
}

// Checks that viewing a captcha image is repeatable and that new digits are made on an exact
// reload=1 only.
TEST_P(LoginTest, CaptchaImage) {
  auto [id, digits] = Captcha();
  // id is a structured binding, so it is captured by an explicit copy, which C++17 needs. A
  // missing captcha reads as an empty text.
  auto digits_now = [&, id = id] {
    std::string d;
    bool found = false;
    EXPECT_FALSE(rbac_->CaptchaStore->Get(id, &d, &found));
    return found ? d : "";
  };
  auto img = s_->DoAs("", "GET", "/api/v1/captcha/image?id=" + id);
  ASSERT_EQ(img.status, 200);
  // A PNG file starts with one non-text byte followed by the letters "PNG", hence the offset of 1.
  EXPECT_EQ(img.body.substr(1, 3), "PNG");
  EXPECT_EQ(digits_now(), digits) << "showing the image does not use the captcha up";
  EXPECT_EQ(s_->DoAs("", "GET", "/api/v1/captcha/image?id=" + id + "&reload=true").status, 200);
  EXPECT_EQ(digits_now(), digits) << "only reload=1 reloads";
  EXPECT_EQ(s_->DoAs("", "GET", "/api/v1/captcha/image?id=" + id + "&reload=1").status, 200);
  // Only the length is compared: fresh random digits could happen to equal the old ones, and a
  // check for a difference would then fail now and then.
  EXPECT_EQ(digits_now().size(), digits.size());
  // An unknown id must give 404 on both paths, so a reload cannot create a captcha under an id the
  // caller made up.
  for (const std::string q : {"?id=nope", "?id=nope&reload=1"}) {
    auto a = s_->DoAs("", "GET", "/api/v1/captcha/image" + q);
    EXPECT_EQ(a.status, 404) << q;
    EXPECT_EQ(a.detail(), "Captcha id not found");
  }
}

// The TEST_P bodies above run only through this line, once for each value in the list; ParamName
// gives each run a readable name.
INSTANTIATE_TEST_SUITE_P(EnginesAndCaches, LoginTest, ::testing::ValuesIn(rbactest::EnginesAndCaches()),
                         rbactest::ParamName);

}  // namespace
