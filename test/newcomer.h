// The product as a newcomer uses it, against running servers: root signs in through the
// image captcha, makes a role from the seeded console menus and a user holding it; the
// user signs in and creates an area, a product and an activity; a customer signs in
// through the mini program, binds a phone with the texted code, is given points through
// the console, exchanges the product and signs up for the activity; the console then
// sees the order, the ledger rows and the sign-up.
//
// The servers run with the captcha codes printed (Util.Captcha.Print), the stdout SMS
// sender and configs/menu.json seeded; the scenario reads codes back from the servers'
// standard output, so it works through a balancer in front of several instances too.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e.h"

namespace newcomer {

using e2e::kPwd;
using e2e::kRootPwd;

struct Site {
  int port = 0;                         // where every request goes
  std::function<std::string()> output;  // what the servers have printed so far
  std::string tag;                      // keeps names of this run apart
  std::chrono::seconds follow{60};      // bound for policy changes to arrive
};

// The rest of a printed line that starts with head, polled until it appears.
inline std::string Printed(const Site& site, const std::string& head) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    const std::string out = site.output();
    if (auto at = out.rfind(head); at != std::string::npos) {
      auto end = out.find('\n', at);
      if (end != std::string::npos) return out.substr(at + head.size(), end - at - head.size());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

inline e2e::Answer Call(const Site& site, std::string_view method, const std::string& target,
                        const std::string& body = {}, const std::string& token = {}) {
  return e2e::Call(site.port, method, target, body, token);
}

inline uint64_t Id(const e2e::Answer& a) { return e2e::IdOf(a.data()); }

// Signs a console user in as the console does: a captcha identifier, its image, then
// the form with the digits read off the image (here: off the printed line).
inline std::string SignIn(const Site& site, const std::string& user, const std::string& pwd) {
  auto cap = Call(site, "GET", "/api/v1/captcha/id");
  EXPECT_EQ(cap.status, 200) << cap.body;
  const std::string id = e2e::Str(cap.data(), "captcha_id");
  auto image = Call(site, "GET", "/api/v1/captcha/image?id=" + id);
  EXPECT_EQ(image.status, 200) << image.body;
  const std::string digits = Printed(site, "captcha " + id + " ");
  EXPECT_FALSE(digits.empty()) << "no captcha line for " << id;
  auto login = Call(site, "POST", "/api/v1/login",
                    R"({"username":")" + user + R"(","password":")" + pwd + R"(","captcha_id":")" + id +
                        R"(","captcha_code":")" + digits + R"("})");
  EXPECT_EQ(login.status, 200) << login.body;
  return e2e::Str(login.data(), "access_token");
}

// The ids of the seeded console pages (below the top-level groups) whose codes are in
// pages, with all their buttons.
inline void CollectPages(const boost::json::value& menus, const std::set<std::string>& pages, bool take,
                         std::vector<std::string>* ids, int depth = 0) {
  if (!menus.is_array()) return;
  for (const auto& m : menus.as_array()) {
    const bool mine = take || (depth > 0 && pages.count(e2e::Str(m, "code")) > 0);
    if (mine) ids->push_back(e2e::Str(m, "id"));
    if (const auto* children = m.as_object().if_contains("children"))
      CollectPages(*children, pages, mine, ids, depth + 1);
  }
}

// Polls until the call answers 200 (a new grant reaches every instance within the
// policy's reload interval), or the bound passes; gives the last answer.
inline e2e::Answer Granted(const Site& site, std::string_view method, const std::string& target,
                           const std::string& body, const std::string& token) {
  auto until = std::chrono::steady_clock::now() + site.follow;
  e2e::Answer a;
  do {
    a = Call(site, method, target, body, token);
    if (a.status != 403) return a;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < until);
  return a;
}

inline size_t Total(const e2e::Answer& page) {
  const auto* t = page.json.is_object() ? page.json.as_object().if_contains("total") : nullptr;
  return t && t->is_int64() ? static_cast<size_t>(t->as_int64()) : 0;
}

inline void Scenario(const Site& site) {
  // Root signs in; the seeded menus are there.
  const std::string root = SignIn(site, "admin", kRootPwd);
  ASSERT_FALSE(root.empty());
  auto menus = Call(site, "GET", "/api/v1/menus?result_type=tree", "", root);
  ASSERT_EQ(menus.status, 200) << menus.body;
  std::vector<std::string> menu_ids;
  CollectPages(
      menus.data(),
      {"area", "product", "product-category", "activity", "activity-detail", "product-order", "balance"},
      false, &menu_ids);
  ASSERT_GE(menu_ids.size(), 7u * 5) << menus.body;

  // A role of those pages and a user holding it.
  std::string role_menus;
  for (const auto& id : menu_ids)
    role_menus += (role_menus.empty() ? "" : ",") + (R"({"menu_id":")" + id + R"("})");
  auto role = Call(
      site, "POST", "/api/v1/roles",
      R"({"code":"ops-)" + site.tag + R"(","name":"运营","status":"enabled","menus":[)" + role_menus + "]}",
      root);
  ASSERT_EQ(role.status, 200) << role.body;
  const std::string& pwd = kPwd;
  const std::string username = "ops-" + site.tag;
  auto user =
      Call(site, "POST", "/api/v1/users",
           R"({"username":")" + username + R"(","name":"小王","password":")" + pwd +
               R"(","status":"activated","roles":[{"role_id":")" + e2e::Str(role.data(), "id") + R"("}]})",
           root);
  ASSERT_EQ(user.status, 200) << user.body;

  // The user signs in and sets up an area, a product and an activity.
  const std::string staff = SignIn(site, username, pwd);
  ASSERT_FALSE(staff.empty());
  auto area = Granted(site, "POST", "/api/v1/areas",
                      R"({"name":"成都-)" + site.tag + R"(","status":"enabled"})", staff);
  ASSERT_EQ(area.status, 200) << area.body;
  const std::string area_id = std::to_string(Id(area));
  auto category =
      Granted(site, "POST", "/api/v1/product-categories", R"({"name":"体检","status":"enabled"})", staff);
  ASSERT_EQ(category.status, 200) << category.body;
  auto product = Granted(site, "POST", "/api/v1/products",
                         R"({"categoryId":)" + std::to_string(Id(category)) +
                             R"(,"name":"体检套餐","price":40,"stock":3,"maxNum":2,"isHot":true,"areaId":)" +
                             area_id + R"(,"status":"enabled"})",
                         staff);
  ASSERT_EQ(product.status, 200) << product.body;
  const std::string product_id = std::to_string(Id(product));
  auto activity = Granted(
      site, "POST", "/api/v1/activities",
      R"({"title":"开放日","startAt":"2099-01-02T10:00:00+08:00","endAt":"2099-01-02T18:00:00+08:00",)"
      R"("endSignupAt":"2099-01-01T00:00:00+08:00","maxSignupNum":10,"point":25,"areaId":)" +
          area_id + R"(,"status":"enabled"})",
      staff);
  ASSERT_EQ(activity.status, 200) << activity.body;
  const std::string activity_id = std::to_string(Id(activity));
  // Pages the role was not granted stay closed.
  EXPECT_EQ(Call(site, "GET", "/api/v1/users", "", staff).status, 403);

  // A customer signs in through the mini program and binds a phone with the texted code.
  auto app = Call(site, "POST", "/api/v1/apps/login", R"({"wxSign":"wx-)" + site.tag + R"("})");
  ASSERT_EQ(app.status, 200) << app.body;
  const std::string customer = e2e::Str(app.data(), "access_token");
  const std::string phone = "139" + std::to_string(1000000 + std::hash<std::string>{}(site.tag) % 9000000);
  auto sms = Call(site, "GET", "/api/v1/apps/sms/" + phone, "", customer);
  ASSERT_EQ(sms.status, 200) << sms.body;
  EXPECT_EQ(sms.body, R"({"success":true})");
  const std::string code = Printed(site, "向手机号 " + phone + " 发送验证码: ");
  ASSERT_EQ(code.size(), 6u);
  auto bind = Call(site, "POST", "/api/v1/apps/bind",
                   R"({"phone":")" + phone + R"(","code":")" + code + R"(","avatar":"a.png"})", customer);
  ASSERT_EQ(bind.status, 200) << bind.body;
  auto me = Call(site, "GET", "/api/v1/apps/me", "", customer);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(e2e::Str(me.data(), "phone"), phone);
  const std::string customer_id = std::to_string(Id(me));

  // The console gives 150 points: the balance on the customer, and its ledger row.
  boost::json::object record = me.data().as_object();
  record["balance"] = 150;
  ASSERT_EQ(
      Call(site, "PUT", "/api/v1/customers/" + customer_id, boost::json::serialize(record), root).status,
      200);
  auto credit = Granted(site, "POST", "/api/v1/balances",
                        R"({"customerId":)" + customer_id +
                            R"(,"before":0,"after":150,"change":150,"reason":"开户赠送","type":"console"})",
                        staff);
  ASSERT_EQ(credit.status, 200) << credit.body;

  // The customer finds the product in the area, exchanges two, and signs up.
  auto products = Call(site, "GET", "/api/v1/apps/products?areaId=" + area_id, "", customer);
  ASSERT_EQ(products.status, 200) << products.body;
  ASSERT_TRUE(products.data().is_array() && products.data().as_array().size() == 1) << products.body;
  auto exchange =
      Call(site, "POST", "/api/v1/apps/products/" + product_id + "/exchange", R"({"quantity":2})", customer);
  ASSERT_EQ(exchange.status, 200) << exchange.body;
  auto details = Call(site, "GET", "/api/v1/apps/activities/" + activity_id, "", customer);
  ASSERT_EQ(details.status, 200) << details.body;
  EXPECT_TRUE(details.data().as_object().at("signup").is_null());
  auto signup = Call(site, "POST", "/api/v1/apps/activities/" + activity_id + "/signup", "", customer);
  ASSERT_EQ(signup.status, 200) << signup.body;
  // 150 - 2 x 40 - 25 = 45 points left, enough for one more unit and in stock, but the
  // customer's limit of two units is reached.
  me = Call(site, "GET", "/api/v1/apps/me", "", customer);
  EXPECT_EQ(me.data().as_object().at("balance").to_number<int64_t>(), 45) << me.body;
  auto again = Call(site, "POST", "/api/v1/apps/products/" + product_id + "/exchange", "{}", customer);
  EXPECT_EQ(again.status, 400) << again.body;

  // The console sees the order, the ledger rows and the sign-up.
  auto orders = Granted(site, "GET", "/api/v1/product-orders?customerId=" + customer_id, "", staff);
  ASSERT_EQ(orders.status, 200) << orders.body;
  EXPECT_EQ(Total(orders), 1u) << orders.body;
  auto ledger = Granted(site, "GET", "/api/v1/balances?customerId=" + customer_id, "", staff);
  ASSERT_EQ(ledger.status, 200) << ledger.body;
  // Newest first: the sign-up, the exchange, the console's gift.
  std::vector<int64_t> changes;
  for (const auto& row : ledger.data().as_array())
    changes.push_back(row.as_object().at("change").to_number<int64_t>());
  EXPECT_EQ(changes, (std::vector<int64_t>{-25, -80, 150})) << ledger.body;
  auto signups = Granted(site, "GET", "/api/v1/activity-details?activityId=" + activity_id, "", staff);
  ASSERT_EQ(signups.status, 200) << signups.body;
  EXPECT_EQ(Total(signups), 1u) << signups.body;
}

// Settings of a server for the walk: root's password, captchas printed, a policy that
// follows changes within a second; general and storage are added to the [General] and
// after the [Storage.DB] sections (storage names the database).
inline std::string Settings(const std::string& storage,
                            const std::string& general = "DisableSwagger = true\n",
                            const std::string& log_level = "warn") {
  return "[General]\nDisablePrintConfig = true\nMenuFile = \"menu.json\"\n" + general +
         "[General.Root]\nUsername = \"admin\"\nPassword = \"" + std::string(e2e::kRootPwd) + "\"\n" +
         "[General.HTTP]\nShutdownTimeout = 5\n" + "[Logger]\nLevel = \"" + log_level + "\"\n" + storage +
         "[Middleware.Policy]\nAutoLoadInterval = 1\n" + "[Util.Captcha]\nPrint = true\n";
}

// Starts server with the development pipeline settings (skip lists) and the menu file, and
// walks; a failure carries the server's output.
inline void StartAndWalk(e2e::Instance& server, const std::string& tag) {
  ASSERT_TRUE(server.CopyFromSource("configs/dev/middleware.toml", "test/05-middleware.toml"));
  ASSERT_TRUE(server.CopyFromSource("configs/menu.json", "menu.json"));
  server.Start();
  ASSERT_TRUE(server.WaitHealthy()) << server.Output();
  Site site{.port = server.port(), .output = [&] { return server.Stdout(); }, .tag = tag};
  Scenario(site);
  if (::testing::Test::HasFailure()) ADD_FAILURE() << server.Output();
}

}  // namespace newcomer
