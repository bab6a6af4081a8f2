// Who may hand on which rights, on every engine: a console user with the user, role and
// menu write routes assigns only the roles they hold, attaches only the menus their roles
// grant and adds only the resources their roles grant; root is never limited. Every
// request goes through the authentication and policy steps with the caller's token.
#include <functional>

#include "internal/mods/rbac/test_fixture.h"

namespace {

using rbactest::kOtherPwd;
using rbactest::kPwd;
using rbactest::RBACTest;

// What a caller should get: 200, a 403 with the text of the rule, or nothing (0: the
// request makes no sense for that caller).
struct Want {
  // Zero is not an HTTP status, so the loop can take it as the sign to send nothing for that
  // caller.
  int status = 0;
  std::string detail;
};
const Want kOK{200, ""};
const Want kSkip{0, ""};
// The refusals share status 403 and differ only in their text, which is compared whole. The text
// tells which rule answered, so new wording in a service needs the same change here.
const Want kAssign{403, "Cannot assign a role you do not hold"};
const Want kSelf{403, "Cannot change your own roles or status"};
const Want kManageUser{403, "Cannot manage a user with roles you do not hold"};
const Want kAttach{403, "Cannot attach a menu your roles do not grant"};
const Want kHeldRole{403, "Cannot edit a role you hold"};
const Want kManageRole{403, "Cannot manage a role with menus your roles do not grant"};
const Want kResource{403, "Cannot grant a resource your roles do not grant"};

// The roles are those the account really has: the rows on one's own account send them back, and
// the end of the test checks their number.
struct Caller {
  std::string name, token, id;
  std::vector<std::string> roles;
};

// One request, and where root reads what a refusal must leave as it was.
struct Request {
  // The probe is a GET target: the record's own address when it exists already, or a list filtered
  // by its unique name when the request would create it.
  std::string method, target, body, probe;
};

// The helpers come in two layers: the first writes JSON bodies, the second makes fresh records and
// returns the request on them. Because the records are fresh, what one caller changes or deletes
// is not what the next one works on.
class GrantTest : public RBACTest {
 protected:
  // All stems share one counter: "t" then "role" give "t1" and "role2". A row runs up to three
  // times, so fixed names would collide.
  std::string Unique(const std::string& stem) { return stem + std::to_string(++n_); }

  // Method and path go in without JSON escaping, so they must hold no quotes or backslashes.
  static std::string Res(const std::string& method, const std::string& path) {
    return R"({"method":")" + method + R"(","path":")" + path + R"("})";
  }
  static std::string MenusJSON(const std::vector<std::string>& menu_ids) {
    std::string out = "[";
    // The size is 1 while only "[" is there, so the comma starts with the second entry: x and y
    // give [{"menu_id":"x"},{"menu_id":"y"}], and no ids give [].
    for (const auto& m : menu_ids) out += (out.size() > 1 ? "," : "") + (R"({"menu_id":")" + m + R"("})");
    return out + "]";
  }
  // The extra text is pasted in before "status", so it must be whole JSON members ending in a
  // comma, such as "email":"x",. The username also serves as the name.
  static std::string UserBody(const std::string& username, const std::vector<std::string>& roles,
                              const std::string& status = "activated", const std::string& extra = "") {
    return R"({"username":")" + username + R"(","name":")" + username + R"(",)" + extra + R"("status":")" +
           status + R"(","roles":)" + RolesJSON(roles) + "}";
  }
  static std::string RoleBody(const std::string& code, const std::vector<std::string>& menus,
                              const std::string& status = "enabled") {
    return R"({"code":")" + code + R"(","name":")" + code + R"(","status":")" + status + R"(","menus":)" +
           MenusJSON(menus) + "}";
  }
  // The resources must be a complete JSON array, "[]" for none; an empty parent_id puts the menu
  // at the top level.
  static std::string MenuBody(const std::string& code, const std::string& resources,
                              const std::string& parent_id = "", const std::string& status = "enabled") {
    return R"({"code":")" + code + R"(","name":")" + code + R"(","type":"page","status":")" + status +
           R"(","parent_id":")" + parent_id + R"(","resources":)" + resources + "}";
  }

  // A fresh user with the roles; returns the request's target for it.
  Request UserRequest(const std::vector<std::string>& roles, const std::string& method,
                      const std::string& suffix, std::function<std::string(const std::string&)> body) {
    // The name is handed to body so that an update form can keep the user's own username. An empty
    // function means an empty request body, as the DELETE and PATCH rows need.
    std::string name = Unique("t");
    std::string id = NewUser(name, kPwd, roles);
    return {method, "/api/v1/users/" + id + suffix, body ? body(name) : "", "/api/v1/users/" + id};
  }
  Request NewUserRequest(const std::vector<std::string>& roles) {
    std::string name = Unique("new");
    // There is no id before the request, so the probe looks the user up by the unique username;
    // after a refusal the list must read as it did before.
    return {"POST", "/api/v1/users", UserBody(name, roles), "/api/v1/users?username=" + name};
  }
  Request NewRoleRequest(const std::vector<std::string>& menus) {
    // RoleBody sends the code as the name too, which is why a probe by name finds the role.
    std::string code = Unique("role");
    return {"POST", "/api/v1/roles", RoleBody(code, menus), "/api/v1/roles?name=" + code};
  }
  // A fresh role with menus; the request gives it the form's menus, enabled.
  Request RoleUpdate(const std::vector<std::string>& menus, const std::vector<std::string>& form_menus,
                     const std::string& old_status = "enabled") {
    std::string code = Unique("role");
    // Neither alice nor bob holds this new role, so the rule on held roles stays out of play and
    // the menus alone decide.
    std::string id = NewRole(code, menus, old_status);
    return {"PUT", "/api/v1/roles/" + id, RoleBody(code, form_menus), "/api/v1/roles/" + id};
  }
  Request RoleDelete(const std::vector<std::string>& menus) {
    std::string id = NewRole(Unique("role"), menus);
    return {"DELETE", "/api/v1/roles/" + id, "", "/api/v1/roles/" + id};
  }
  Request NewMenuRequest(const std::string& resources) {
    std::string code = Unique("menu");
    return {"POST", "/api/v1/menus", MenuBody(code, resources), "/api/v1/menus?name=" + code};
  }
  // A fresh top-level menu; the request sets its resources, parent and status.
  Request MenuUpdate(const std::string& resources, const std::string& form_resources,
                     const std::string& parent_id = "", const std::string& status = "enabled",
                     const std::string& old_status = "enabled") {
    std::string code = Unique("menu");
    // The menu starts with the old resources and status, so a row can tell resources that are
    // added from ones that were there already, and enabling from leaving enabled.
    std::string id = NewMenu(code, "", resources, old_status);
    return {"PUT", "/api/v1/menus/" + id, MenuBody(code, form_resources, parent_id, status),
            "/api/v1/menus/" + id};
  }

  // GoogleTest makes a new fixture object for each test instance, so the count starts again for
  // each engine.
  int n_ = 0;
};

// The test first builds a small set of menus, roles and callers, then sends every row's request as
// root, alice and bob, and compares the answers with the row. The shared roles and menus must keep
// their grants throughout, as all rows rely on them.
TEST_P(GrantTest, NobodyGrantsMoreThanTheyHold) {
  // The write routes of users, roles and menus.
  std::string admin =
      NewMenu("admin", "",
              "[" + Res("POST", "/api/v1/users") + "," + Res("PUT", "/api/v1/users/:id") + "," +
                  Res("DELETE", "/api/v1/users/:id") + "," + Res("PATCH", "/api/v1/users/:id/reset-pwd") +
                  "," + Res("POST", "/api/v1/roles") + "," + Res("PUT", "/api/v1/roles/:id") + "," +
                  Res("DELETE", "/api/v1/roles/:id") + "," + Res("POST", "/api/v1/menus") + "," +
                  Res("PUT", "/api/v1/menus/:id") + "]");
  // menu_a's parent is granted to nobody, yet the policy gives its resources to every
  // role granted menu_a.
  std::string top = NewMenu("top", "", "[" + Res("GET", "/api/v1/areas") + "]");
  // Alice and bob are granted "a" but not "top". They may therefore put the areas resource on a
  // menu, yet may not attach "top" to a role.
  std::string menu_a = NewMenu("a", top, "[" + Res("GET", "/api/v1/customers") + "]");
  // This menu separates the two callers: bob has it through role B, alice does not.
  std::string menu_b = NewMenu("b", "", "[" + Res("GET", "/api/v1/products") + "]");
  // Neither alice nor bob holds the role with this menu, so rows built on it expect both to be
  // refused unless nothing is added.
  std::string secret = NewMenu("secret", "", "[" + Res("GET", "/api/v1/loggers") + "]");
  std::string off_menu = NewMenu("off", "", "[" + Res("GET", "/api/v1/banners") + "]");
  // The admin menu in role A carries the write routes, so alice and bob get past the policy step
  // and the refusals come from the grant rules.
  std::string role_a = NewRole("A", {admin, menu_a});
  std::string role_b = NewRole("B", {menu_b});
  std::string role_s = NewRole("S", {secret});
  std::string role_off = NewRole("OFF", {off_menu}, "disabled");  // grants nothing
  // Root has no id or roles here, so rows that build a request from the caller's own account must
  // be kSkip for root.
  Caller root{"root", root_, "", {}};
  Caller alice{"alice", "", NewUser("alice", kPwd, {role_a}), {role_a}};
  // Bob also holds the disabled role, which shows that holding a role is not enough: its menu and
  // its resource are still refused to him.
  Caller bob{"bob", "", NewUser("bob", kPwd, {role_a, role_b, role_off}), {role_a, role_b, role_off}};
  // Runs once, after the shared menus, roles and users exist and before alice and bob send
  // requests. The rows change none of the two callers' grants, so they need no further call.
  Rebuild();
  alice.token = SignIn("alice", kPwd);
  bob.token = SignIn("bob", kPwd);
  // Without both tokens the rows would say nothing about grants, so the test stops here.
  ASSERT_FALSE(alice.token.empty() || bob.token.empty());

  // The customers resource is granted through role A to both callers; the loggers one belongs only
  // to the secret menu, which neither is granted.
  const std::string customers = "[" + Res("GET", "/api/v1/customers") + "]";
  const std::string loggers = "[" + Res("GET", "/api/v1/loggers") + "]";
  // Takes the list by value, so the caller's own roles stay as they are for later rows.
  auto with = [](std::vector<std::string> roles, const std::string& more) {
    roles.push_back(more);
    return roles;
  };

  // Each row holds a function rather than a finished request, because it runs once per caller and
  // must make new records each time. The lambdas refer to the locals above, so the rows must not
  // outlive this test body.
  struct Row {
    std::string name;
    std::function<Request(const Caller&)> make;
    Want root, alice, bob;
  } rows[] = {
      // Users: assign only held roles, manage only users whose roles one holds.
      {"create a user with a held role", [&](const Caller&) { return NewUserRequest({role_a}); }, kOK, kOK,
       kOK},
      {"create a user with roles A and B",
       [&](const Caller&) {
         // One role that is not held is enough for a refusal: alice has A but not B, bob has both.
         return NewUserRequest({role_a, role_b});
       },
       kOK, kAssign, kOK},
      {"create a user with a role nobody holds", [&](const Caller&) { return NewUserRequest({role_s}); }, kOK,
       kAssign, kAssign},
      {"create a user without roles", [&](const Caller&) { return NewUserRequest({}); }, kOK, kOK, kOK},
      {"give a user within one's roles role B",
       [&](const Caller&) {
         // The target has only role A, which alice may manage, so her refusal comes from the role
         // being added.
         return UserRequest({role_a}, "PUT", "", [&](const std::string& n) {
           return UserBody(n, {role_a, role_b});
         });
       },
       kOK, kAssign, kOK},
      {"set the password of a user holding more",
       [&](const Caller&) {
         // The form also names role S, which neither caller holds, yet the expected text is the
         // one about managing: the target's present roles are judged before the form's.
         return UserRequest({role_a, role_s}, "PUT", "", [&](const std::string& n) {
           return UserBody(n, {role_a, role_s}, "activated", R"("password":")" + kOtherPwd + R"(",)");
         });
       },
       kOK, kManageUser, kManageUser},
      {"take role B from a user holding A and B",
       [&](const Caller&) {
         // The form alone would pass for alice, since it names only A. She is refused for role B,
         // which the target has before the change.
         return UserRequest({role_a, role_b}, "PUT", "",
                            [&](const std::string& n) { return UserBody(n, {role_a}); });
       },
       kOK, kManageUser, kOK},
      {"freeze a user within one's roles",
       [&](const Caller&) {
         // The roles go back unchanged, so only the status differs.
         return UserRequest({role_a}, "PUT", "",
                            [&](const std::string& n) { return UserBody(n, {role_a}, "freezed"); });
       },
       kOK, kOK, kOK},
      {"freeze a user holding a role nobody holds",
       [&](const Caller&) {
         return UserRequest({role_s}, "PUT", "",
                            [&](const std::string& n) { return UserBody(n, {role_s}, "freezed"); });
       },
       kOK, kManageUser, kManageUser},
      {"delete a user within one's roles",
       [&](const Caller&) { return UserRequest({role_a}, "DELETE", "", {}); }, kOK, kOK, kOK},
      {"delete a user holding role B", [&](const Caller&) { return UserRequest({role_b}, "DELETE", "", {}); },
       kOK, kManageUser, kOK},
      {"reset the password of a user without roles",
       [&](const Caller&) { return UserRequest({}, "PATCH", "/reset-pwd", {}); }, kOK, kOK, kOK},
      {"reset the password of a user holding more",
       [&](const Caller&) { return UserRequest({role_s}, "PATCH", "/reset-pwd", {}); }, kOK, kManageUser,
       kManageUser},
      // One's own account: other fields yes, roles and status no.
      {"give oneself another role",
       [&](const Caller& c) {
         // Role S is not held either, so the text shows that the rule on one's own account answers
         // before the one on assigning.
         return Request{"PUT", "/api/v1/users/" + c.id, UserBody(c.name, with(c.roles, role_s)),
                        "/api/v1/users/" + c.id};
       },
       kSkip, kSelf, kSelf},
      {"drop one of one's own roles",
       [&](const Caller& c) {
         // Leaves out role A, the first in both lists: alice sends no roles, bob sends B and OFF.
         // The list must not be empty, another reason why root is skipped.
         return Request{"PUT", "/api/v1/users/" + c.id,
                        UserBody(c.name, std::vector<std::string>(c.roles.begin() + 1, c.roles.end())),
                        "/api/v1/users/" + c.id};
       },
       kSkip, kSelf, kSelf},
      {"freeze oneself",
       [&](const Caller& c) {
         // The roles are sent as they are, so the status alone causes the refusal.
         return Request{"PUT", "/api/v1/users/" + c.id, UserBody(c.name, c.roles, "freezed"),
                        "/api/v1/users/" + c.id};
       },
       kSkip, kSelf, kSelf},
      {"delete oneself",
       [&](const Caller& c) {
         // Later rows still use these accounts, so this refusal also keeps the rest of the test
         // meaningful.
         return Request{"DELETE", "/api/v1/users/" + c.id, "", "/api/v1/users/" + c.id};
       },
       kSkip, kSelf, kSelf},
      {"edit one's own e-mail",
       [&](const Caller& c) {
         // Roles and status repeat what is stored, including bob's disabled role, and so do not
         // count as a change. This request does alter the callers' accounts, but not their rights.
         return Request{"PUT", "/api/v1/users/" + c.id,
                        UserBody(c.name, c.roles, "activated", R"("email":")" + c.name + R"(@example.com",)"),
                        "/api/v1/users/" + c.id};
       },
       kSkip, kOK, kOK},

      // Roles: attach only granted menus; keep off roles one holds or that grant more.
      {"create a role with a granted menu", [&](const Caller&) { return NewRoleRequest({menu_a}); }, kOK, kOK,
       kOK},
      {"create a role with the granted menu's parent", [&](const Caller&) { return NewRoleRequest({top}); },
       kOK, kAttach, kAttach},
      {"create a role with role B's menu", [&](const Caller&) { return NewRoleRequest({menu_b}); }, kOK,
       kAttach, kOK},
      {"create a role with a disabled role's menu", [&](const Caller&) { return NewRoleRequest({off_menu}); },
       kOK, kAttach, kAttach},
      {"create a role with a menu nobody holds", [&](const Caller&) { return NewRoleRequest({secret}); }, kOK,
       kAttach, kAttach},
      {"attach role B's menu to another role",
       [&](const Caller&) {
         // Both callers may manage a role that has only menu_a; alice fails on menu_b, which the
         // form adds.
         return RoleUpdate({menu_a}, {menu_a, menu_b});
       },
       kOK, kAttach, kOK},
      {"enable a role granting more",
       [&](const Caller&) { return RoleUpdate({secret}, {secret}, "disabled"); }, kOK, kManageRole,
       kManageRole},
      {"strip a role granting more",
       [&](const Caller&) {
         // The form keeps only menu_a, which both are granted. They are refused for the secret
         // menu that the role has before the change.
         return RoleUpdate({secret, menu_a}, {menu_a});
       },
       kOK, kManageRole, kManageRole},
      {"edit role A",
       [&](const Caller&) {
         // Root's request succeeds, so it sends role A's real menus: fewer would take rights from
         // alice and bob for the remaining rows.
         return Request{"PUT", "/api/v1/roles/" + role_a, RoleBody("A", {admin, menu_a}),
                        "/api/v1/roles/" + role_a};
       },
       kOK, kHeldRole, kHeldRole},
      {"edit role B",
       [&](const Caller&) {
         // The two refusals differ: alice does not hold B and lacks its menu, while bob is granted
         // the menu but holds the role itself.
         return Request{"PUT", "/api/v1/roles/" + role_b, RoleBody("B", {menu_b}), "/api/v1/roles/" + role_b};
       },
       kOK, kManageRole, kHeldRole},
      {"delete a role within one's grants", [&](const Caller&) { return RoleDelete({menu_a}); }, kOK, kOK,
       kOK},
      {"delete a role granting more", [&](const Caller&) { return RoleDelete({secret}); }, kOK, kManageRole,
       kManageRole},
      {"delete role A",
       [&](const Caller&) {
         // Root is skipped because its request would succeed and remove the role that alice and
         // bob depend on.
         return Request{"DELETE", "/api/v1/roles/" + role_a, "", "/api/v1/roles/" + role_a};
       },
       kSkip, kHeldRole, kHeldRole},

      // Menus: add only resources one's roles grant, compared as stored.
      {"create a menu without resources", [&](const Caller&) { return NewMenuRequest("[]"); }, kOK, kOK, kOK},
      {"create a menu with a granted resource", [&](const Caller&) { return NewMenuRequest(customers); }, kOK,
       kOK, kOK},
      {"create a menu with the resource of a granted menu's parent",
       [&](const Caller&) { return NewMenuRequest("[" + Res("GET", "/api/v1/areas") + "]"); }, kOK, kOK, kOK},
      {"create a menu with role B's resource",
       [&](const Caller&) { return NewMenuRequest("[" + Res("GET", "/api/v1/products") + "]"); }, kOK,
       kResource, kOK},
      {"create a menu with a resource nobody holds", [&](const Caller&) { return NewMenuRequest(loggers); },
       kOK, kResource, kResource},
      {"create a menu with a disabled role's resource",
       [&](const Caller&) { return NewMenuRequest("[" + Res("GET", "/api/v1/banners") + "]"); }, kOK,
       kResource, kResource},
      {"create a menu with a pattern",
       [&](const Caller&) { return NewMenuRequest("[" + Res("GET", "/api/v1/:x") + "]"); }, kOK, kResource,
       kResource},
      {"create a menu with a held resource's item route",
       [&](const Caller&) { return NewMenuRequest("[" + Res("GET", "/api/v1/customers/:id") + "]"); }, kOK,
       kResource, kResource},
      {"add a resource nobody holds to a menu", [&](const Caller&) { return MenuUpdate("[]", loggers); }, kOK,
       kResource, kResource},
      {"rename a menu keeping resources nobody holds",
       [&](const Caller&) { return MenuUpdate(loggers, loggers); }, kOK, kOK, kOK},
      {"move a menu under one with resources nobody holds",
       [&](const Caller&) { return MenuUpdate("[]", "[]", secret); }, kOK, kResource, kResource},
      {"move a menu under a granted one", [&](const Caller&) { return MenuUpdate("[]", "[]", menu_a); }, kOK,
       kOK, kOK},
      {"enable a menu with resources nobody holds",
       [&](const Caller&) { return MenuUpdate(loggers, loggers, "", "enabled", "disabled"); }, kOK, kResource,
       kResource},
      {"enable a menu with granted resources",
       [&](const Caller&) { return MenuUpdate(customers, customers, "", "enabled", "disabled"); }, kOK, kOK,
       kOK},
  };

  // Rows run in order against the same database, with root first in each, so a row on a shared
  // record must leave it as the next caller expects.
  for (const auto& row : rows) {
    // The pairs refer to the callers instead of copying them; the expected answers are copied.
    for (const auto& [caller, want] :
         {std::pair<const Caller&, Want>{root, row.root}, std::pair<const Caller&, Want>{alice, row.alice},
          std::pair<const Caller&, Want>{bob, row.bob}}) {
      // Comes before make, so a skipped row creates nothing and never uses root's empty id.
      if (want.status == 0) continue;
      SCOPED_TRACE(row.name + " as " + caller.name);
      // Making the request also stores the records it needs, so this has to come before the probe
      // is read; otherwise the setup itself would look like a change.
      Request r = row.make(caller);
      auto before = Root("GET", r.probe);
      auto a = As(caller.token, r.method, r.target, r.body);
      // A mismatch is recorded and the loop goes on, so one run reports every failing row with its
      // caller.
      EXPECT_EQ(a.status, want.status) << a.body;
      if (want.status != 200) {
        EXPECT_EQ(a.detail(), want.detail);
        // Root reads the probe again and the whole body must match: a record added, removed or
        // edited despite the 403 shows here. Accepted requests are checked by status only.
        EXPECT_EQ(Root("GET", r.probe).body, before.body) << "a refusal changed nothing";
      }
    }
  }
  // Still the same callers with the same rights.
  for (const auto* c : {&alice, &bob}) {
    // The tokens from the start must still work, and the role counts must still be 1 for alice and
    // 3 for bob, his disabled role included.
    auto me = As(c->token, "GET", "/api/v1/current/user");
    ASSERT_EQ(me.status, 200) << c->name << " " << me.body;
    EXPECT_EQ(me.data().as_object().at("roles").as_array().size(), c->roles.size()) << c->name;
  }
}

// Runs the whole table once for each engine in the list, so every engine must give the same
// answers.
INSTANTIATE_TEST_SUITE_P(Engines, GrantTest, ::testing::ValuesIn(rbactest::Engines()), rbactest::ParamName);

}  // namespace
