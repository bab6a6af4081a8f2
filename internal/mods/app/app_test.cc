// The mini program end to end through its routes, on every engine: sign-in, the code
// flow read from standard output, phone binding and the wrong-code limit; the home
// lists, details, the exchange with its ordered refusals, sign-up and answers with
// theirs; the caller's records, check-in, and what concurrent writers leave behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <regex>
#include <thread>

#include "internal/mods/activity/module.h"
#include "internal/mods/app/module.h"
#include "internal/mods/common/module.h"
#include "internal/mods/customer/module.h"
#include "internal/mods/product/module.h"
#include "internal/mods/testing/server.h"
#include "pkg/cachex/cachex.h"
#include "pkg/messenger/messenger.h"
#include "pkg/messenger/testing/fake_platform.h"

namespace app_test {

using activity::schema::Activity;
using activity::schema::ActivityDetail;
using activity::schema::QeustionDetail;
using activity::schema::Questionnaire;
using activity::schema::QuestionnaireTable;
using customer::schema::Balance;
using customer::schema::Customer;
using customer::schema::ProductOrder;
using product::schema::Product;

using Clock = std::chrono::system_clock;
// A fixed 24 hours, good enough for opening windows and deadlines. The check-in test needs
// calendar days and works out local midnight instead.
constexpr auto kDay = std::chrono::hours(24);

// A signed-in customer as the tests need it: the id for looking at rows, the token for requests,
// and the sign for signing in a second time. Some tests fill only id and token.
struct Caller {
  uint64_t id = 0;
  std::string token;
  std::string sign;
};

// The mini program's routes over a customer service of the test's own settings, beside
// the module server's (same database, cache and token authority).
class OwnRoutes {
 public:
  // Takes the app service from the running server but builds a new customer service from opts, so
  // sign-in and code settings can differ per test. The App gets no database here, so its lists are
  // not kept.
  OwnRoutes(modtest::Server* s, customer::biz::AppOptions opts) {
    auto app = std::dynamic_pointer_cast<app::App>(s->mods->App);
    customers_ = std::make_shared<customer::biz::Customer>(dbx::Trans(s->db),
                                                           std::make_shared<customer::dal::Customer>(s->db),
                                                           s->cache, s->auth, std::move(opts));
    api_ = std::make_shared<app::api::App>(app->AppBIZ, customers_);
    // The same prefix as on the module server, so tests use the same paths with either one.
    auto v1 = router_.Group("/api/").Group("v1");
    api_->Register(v1);
  }
  // The request as it comes from the client address remote ("ip:port").
  modtest::Answer Do(const std::string& method, const std::string& target, const std::string& body = "",
                     const std::string& remote = "127.0.0.1:40000") {
    http::Request req;
    req.method = method;
    // Target and path are set to the same text, so a query string would end up in the path. The
    // requests sent through here have none.
    req.target = req.path = target;
    req.body = body;
    req.remote_addr = remote;
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    http::Response res;
    router_.ServeHTTP(req, res);
    modtest::Answer a{res.status, std::string(res.Body()), {}};
    boost::system::error_code ec;
    a.json = boost::json::parse(a.body, ec);
    // A body that is not JSON becomes a null value instead of an exception, so the test can still
    // check the status and the text.
    if (ec) a.json = nullptr;
    return a;
  }

 private:
  std::shared_ptr<customer::biz::Customer> customers_;
  std::shared_ptr<app::api::App> api_;
  // Declared last and so destroyed first: its handlers hold a raw pointer to the App in api_.
  http::Router router_;
};

// Each test runs once per engine name. SetUp obtains the server s_ for that engine, empties the
// tables and adds one category; the helpers below then make callers and records through s_, either
// by request or straight in the database.
class AppTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    QUENDO_MODULE_SERVER(GetParam(), s_);
    // Cleared before each test rather than after, so rows left by a failed test cannot disturb the
    // next. Checks such as "exactly one customer" rely on it. Categories are not in the list;
    // tests refer to their own by category_.
    for (const auto* schema :
         {&Balance::Describe(), &ProductOrder::Describe(), &Product::Describe(), &Customer::Describe(),
          &Activity::Describe(), &ActivityDetail::Describe(), &Questionnaire::Describe(),
          &QeustionDetail::Describe(), &common::schema::Banner::Describe(),
          &common::schema::Notice::Describe(), &common::schema::ReceptionCenter::Describe(),
          &common::schema::SignIn::Describe()})
      s_->Clear(*schema);
    product::schema::ProductCategory cat;
    cat.name = "体检";
    auto err = resource::Dal<product::schema::ProductCategory>(s_->db).Create(ctx_, &cat);
    ASSERT_FALSE(err) << err.Message();
    category_ = cat.id;
  }

  // Signs a new customer in through the mini program and gives the balance.
  Caller NewCaller(int64_t balance = 0) {
    // Static, so signs keep counting up across tests and engines in one process and no two callers
    // share one.
    static std::atomic<int> n{0};
    std::string sign = "wx-" + s_->prefix + std::to_string(++n);
    // This server takes the sign itself as the customer's identifier, which is why the row can be
    // found by the same sign below. The answer gives the token but the id is read from the table.
    auto a = s_->Do("POST", "/api/v1/apps/login", R"({"wxSign":")" + sign + R"("})");
    EXPECT_EQ(a.status, 200) << a.body;
    Caller c;
    c.sign = sign;
    c.token = std::string(a.data().at("access_token").as_string());
    auto found = customer::dal::Customer(s_->db).GetByWxSign(ctx_, sign);
    EXPECT_TRUE(found.ok() && *found);
    if (found.ok() && *found) c.id = (*found)->id;
    SetBalance(c.id, balance);
    return c;
  }
  // Writes the column directly and so leaves no ledger row. Tests can then count ledger rows from
  // zero for a caller who already has points.
  void SetBalance(uint64_t id, int64_t balance) {
    auto err = Q(Customer::Describe()).Where("id=?", {id}).Update({{"balance", balance}});
    EXPECT_FALSE(err) << err.Message();
  }
  dbx::Query Q(const record::Schema& schema) { return dbx::Query(s_->db, ctx_).Model(schema); }

  // Reports a failed read and gives null. Callers here mostly dereference the result at once, so
  // use it for rows that must exist.
  template <typename R>
  std::shared_ptr<R> Get(uint64_t id) {
    auto r = resource::Dal<R>(s_->db).Get(ctx_, id);
    EXPECT_TRUE(r.ok()) << r.err().Message();
    return r.ok() ? *r : nullptr;
  }
  // Sorted by id, so rows come in the order they were created; the ledger checks that follow a
  // balance from row to row depend on this. An empty cond reads the whole table.
  template <typename R>
  std::vector<std::shared_ptr<R>> All(const std::string& cond = "", std::vector<dbx::Value> args = {}) {
    std::vector<std::shared_ptr<R>> out;
    auto q = Q(R::Describe());
    if (!cond.empty()) q.Where(cond, std::move(args));
    auto err = q.Order("id").Find(&out);
    EXPECT_FALSE(err) << err.Message();
    return out;
  }
  // Works on a copy, so the caller's record does not receive the new id. The check-in tests use
  // this to create two rows from the same object.
  template <typename R>
  uint64_t Create(R r) {
    auto err = resource::Dal<R>(s_->db).Create(ctx_, &r);
    EXPECT_FALSE(err) << err.Message();
    return r.id;
  }

  // An enabled product of area 0: price 100, stock 10, at most 10 exchanges each.
  uint64_t NewProduct(const std::function<void(Product&)>& change = {}) {
    Product p;
    p.category_id = category_;
    p.name = "体检套餐";
    p.price = 100;
    p.stock = 10;
    p.max_num = 10;
    p.status = "enabled";
    // Runs after the defaults are set, so a case can overrule any of them; an empty function
    // leaves the product as described.
    if (change) change(p);
    return Create(p);
  }
  // An enabled activity of area 0 open for sign-up for a day: 5 places, 30 points.
  uint64_t NewActivity(const std::function<void(Activity&)>& change = {}) {
    Activity a;
    a.title = "开放日";
    // The times are in the order sign-up ends (day 1), start (day 2), end (day 3), so a test of
    // the deadline can move end_signup_at alone.
    a.start_at = Clock::now() + 2 * kDay;
    a.end_at = Clock::now() + 3 * kDay;
    a.end_signup_at = Clock::now() + kDay;
    a.max_signup_num = 5;
    a.point = 30;
    a.status = "enabled";
    if (change) change(a);
    return Create(a);
  }
  // An enabled questionnaire of area 0, open now, worth 20 points: a required "姓名" and
  // an optional "建议".
  uint64_t NewQuestionnaire(const std::function<void(Questionnaire&)>& change = {}) {
    Questionnaire q;
    q.title = "满意度";
    // Now lies a day inside both ends of the window, so slow tests cannot drift out of it.
    q.start_at = Clock::now() - kDay;
    q.end_at = Clock::now() + kDay;
    q.point = 20;
    q.status = "enabled";
    // Filled by position: label, typer, required, options. Neither question has choices, hence
    // nullopt.
    q.content = std::vector<QuestionnaireTable>{{"姓名", "text", true, std::nullopt},
                                                {"建议", "text", false, std::nullopt}};
    if (change) change(q);
    return Create(q);
  }

  // The token alone says who is asking; the id and sign in the Caller are not sent.
  modtest::Answer As(const Caller& c, const std::string& method, const std::string& target,
                     const std::string& body = "") {
    return s_->DoAs(c.token, method, target, body);
  }

  modtest::Server* s_ = nullptr;
  // For the tests' own database and cache access; requests do not go through it.
  util::Context ctx_;
  uint64_t category_ = 0;
};

std::string Id(uint64_t id) { return std::to_string(id); }

// Keeps the order of the list, so comparing the result also checks the sorting. The key lets order
// and ledger lists be compared by productId or operatorId.
std::vector<uint64_t> Ids(const boost::json::value& list, const char* key = "id") {
  std::vector<uint64_t> out;
  for (const auto& v : list.as_array()) out.push_back(v.at(key).to_number<uint64_t>());
  return out;
}

// ---- sign-in, code, binding

TEST_P(AppTest, SignInCreatesTheCustomerOnceAndAnswersTheBoundPhone) {
  ::testing::internal::CaptureStderr();
  // Standard error is captured around this one request because the log is under test too: it must
  // report the sign-in without showing the sign.
  auto first = s_->Do("POST", "/api/v1/apps/login", R"({"wxSign":"wx-once"})");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Login success"), std::string::npos) << log;
  EXPECT_EQ(log.find("wx-once"), std::string::npos) << "the sign stays out of the log: " << log;
  ASSERT_EQ(first.status, 200) << first.body;
  // A customer without a phone gets an empty string here, not a missing field.
  EXPECT_EQ(first.data().at("phone"), "");
  EXPECT_EQ(first.data().at("token_type"), "Bearer");
  ASSERT_EQ(All<Customer>().size(), 1u);
  uint64_t id = All<Customer>()[0]->id;
  // The phone is put straight into the row, so the second sign-in can only know it by reading the
  // existing customer.
  auto err = Q(Customer::Describe()).Where("id=?", {id}).Update({{"phone", std::string("13800000000")}});
  ASSERT_FALSE(err) << err.Message();

  auto second = s_->Do("POST", "/api/v1/apps/login", R"({"wxSign":"wx-once"})");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.data().at("phone"), "13800000000");
  EXPECT_EQ(All<Customer>().size(), 1u);
  Caller c{id, std::string(second.data().at("access_token").as_string())};
  EXPECT_EQ(As(c, "GET", "/api/v1/apps/me").data().at("id").to_number<uint64_t>(), id);

  // A missing sign, an empty sign and a body that is not JSON are refused alike. The check
  // compares only the start of the detail, since the rest varies.
  for (const char* body : {"{}", R"({"wxSign":""})", "not json"}) {
    auto a = s_->Do("POST", "/api/v1/apps/login", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.detail().rfind("Failed to parse json: ", 0), 0u) << a.body;
  }
}

// The code travels only to the sender (standard output here), never in the answer.
std::string RequestCode(modtest::Server* s, const std::string& phone, modtest::Answer* answer) {
  ::testing::internal::CaptureStdout();
  *answer = s->Do("GET", "/api/v1/apps/sms/" + phone);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::smatch m;
  // Looks for the complete line with this phone and six digits. Without a match the result is "",
  // which the tests read as "no code was sent".
  if (!std::regex_search(out, m, std::regex("向手机号 " + phone + " 发送验证码: ([0-9]{6})\n"))) return "";
  return m[1];
}

// Joins the JSON by hand without escaping, so the arguments must not contain quotes or
// backslashes.
std::string BindBody(const std::string& phone, const std::string& code, const std::string& avatar = "a.png") {
  return R"({"phone":")" + phone + R"(","code":")" + code + R"(","avatar":")" + avatar + R"("})";
}

TEST_P(AppTest, CodeGoesToTheSenderOnlyAndBindsThePhone) {
  Caller c = NewCaller();
  // Waiting time and wrong guesses are kept per phone, so each test makes its own from a prefix
  // and the caller's id: id 12 gives "13912". The modulo keeps the id part to eight digits at
  // most.
  const std::string phone = "139" + Id(c.id % 100000000);
  modtest::Answer a;
  std::string code = RequestCode(s_, phone, &a);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"success":true})");
  ASSERT_EQ(code.size(), 6u) << "no code line on standard output";

  // Asked again within the waiting time. The refusal must leave the first code alone, since the
  // cases below still bind with it.
  std::string again = RequestCode(s_, phone, &a);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.detail(), "验证码不能重复获取 等待90秒");
  EXPECT_EQ(again, "") << "no second code is sent";

  // Certain to differ from the real code, even if that happens to be 000000.
  std::string wrong = code == "000000" ? "000001" : "000000";
  // The rows run in order against one code. Only one of them guesses wrong for this phone, well
  // below the limit of five, so the later rows can still succeed. An empty detail means the text
  // is not checked.
  struct Case {
    std::string body;
    int status;
    std::string detail;
  } cases[] = {
      {BindBody("other" + phone, code), 404, "验证码过期！"},
      {BindBody(phone, wrong), 404, "验证码失败！"},
      {BindBody(phone, code, ""), 400, ""},
      {BindBody(phone, code, "first.png"), 200, ""},
      {BindBody(phone, code, "second.png"), 200, ""},  // the code stays valid for its time
  };
  for (const auto& k : cases) {
    auto r = As(c, "POST", "/api/v1/apps/bind", k.body);
    EXPECT_EQ(r.status, k.status) << k.body << " " << r.body;
    if (!k.detail.empty()) {
      EXPECT_EQ(r.detail(), k.detail) << k.body;
    }
    if (k.status == 200) {
      EXPECT_EQ(r.body, R"({"success":true,"data":true})");
    }
  }
  auto me = As(c, "GET", "/api/v1/apps/me").data();
  EXPECT_EQ(me.at("phone"), phone.c_str());
  // Both bindings succeeded, and the later avatar has replaced the earlier one.
  EXPECT_EQ(me.at("avatar"), "second.png");

  // Binding needs a customer's token.
  EXPECT_EQ(s_->DoAs("", "POST", "/api/v1/apps/bind", BindBody(phone, code)).status, 401);
  ::testing::internal::CaptureStdout();
  // A console token is valid but carries no customer, so the failure is a 500 and not a 401. The
  // reason appears on standard output, which is why it is captured.
  auto root = s_->DoAs(s_->RootToken(), "POST", "/api/v1/apps/bind", BindBody(phone, code));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(root.status, 500);
  EXPECT_NE(out.find("转换错误: "), std::string::npos) << out;

  // A customer whose record is gone gets false.
  ASSERT_FALSE(Q(Customer::Describe()).Where("id=?", {c.id}).Delete());
  // The row was removed directly in the database, not through the console's DELETE route, so the
  // token is still accepted and the binding itself finds nobody to change.
  EXPECT_EQ(As(c, "POST", "/api/v1/apps/bind", BindBody(phone, code)).body,
            R"({"success":true,"data":false})");
}

TEST_P(AppTest, FiveWrongCodesDropTheCodeUntilItsTimeIsUp) {
  Caller c = NewCaller();
  const std::string phone = "137" + Id(c.id % 100000000);
  modtest::Answer a;
  std::string code = RequestCode(s_, phone, &a);
  ASSERT_EQ(code.size(), 6u);
  std::string wrong = code == "000000" ? "000001" : "000000";
  // The fifth guess is still answered as merely wrong. What changes is the next request, where
  // even the right code is reported as expired.
  for (int i = 1; i <= 5; ++i) {
    auto r = As(c, "POST", "/api/v1/apps/bind", BindBody(phone, wrong));
    EXPECT_EQ(r.detail(), "验证码失败！") << "guess " << i;
  }
  EXPECT_EQ(As(c, "POST", "/api/v1/apps/bind", BindBody(phone, code)).detail(), "验证码过期！")
      << "the right code no longer binds";
  // No new code (and five new guesses) while the dropped one would still be live.
  EXPECT_EQ(RequestCode(s_, phone, &a), "");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.detail(), "验证码不能重复获取 等待90秒");

  // Once its time is up (its mark expires), a new code starts a new count.
  ASSERT_FALSE(s_->cache->Delete(ctx_, customer::biz::kSmsIssuedNS, phone));
  std::string fresh = RequestCode(s_, phone, &a);
  EXPECT_EQ(a.status, 200);
  ASSERT_EQ(fresh.size(), 6u);
  // Four wrong guesses are one short of the limit, so the right code still binds. Had the five old
  // guesses been carried over, it would already be refused.
  for (int i = 0; i < 4; ++i)
    As(c, "POST", "/api/v1/apps/bind", BindBody(phone, fresh == "000000" ? "000001" : "000000"));
  EXPECT_EQ(As(c, "POST", "/api/v1/apps/bind", BindBody(phone, fresh)).status, 200);
}

TEST_P(AppTest, CodeRequestsAreBoundedPerPhoneTextAndClientAddress) {
  static std::atomic<int> n{0};
  // The steps of 100 leave room to append digits: the first run gives "1351000100", ten
  // characters. Filled up with 22 sevens it is exactly 32 bytes long and accepted; one more is
  // refused with 400.
  const std::string base = "135" + std::to_string(1000000 + ++n * 100);
  modtest::Answer a;
  // The phone text: 32 bytes at most.
  const std::string longest = base + std::string(32 - base.size(), '7');
  EXPECT_EQ(RequestCode(s_, longest + "7", &a), "");
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(RequestCode(s_, longest, &a).size(), 6u);
  EXPECT_EQ(a.status, 200) << a.body;

  // Per client address and hour, counted in the shared cache: two instances over one
  // Redis share one count.
  modtest::Server* redis = nullptr;
  // The two instances must count in one place, so this part asks for a server whose cache is
  // Redis.
  QUENDO_MODULE_SERVER_WITH(GetParam(), "redis", redis);
  // Each OwnRoutes has a customer service of its own, so a count held inside the service would let
  // each instance allow three requests.
  OwnRoutes first(redis, {.sms_per_address_per_hour = 3});
  OwnRoutes second(redis, {.sms_per_address_per_hour = 3});
  // The last number of the address changes with each run of this test in the process, so the
  // engines do not use up one another's hourly count.
  const std::string addr = "198.51.100." + std::to_string(n) + ":" + std::to_string(::getpid() % 60000);
  // Three requests pass, spread over both instances; the fourth and fifth are refused whichever
  // instance gets them. The last row comes from another address and passes, so the limit is not a
  // global one.
  const struct {
    OwnRoutes* via;
    std::string remote;
    int status;
  } cases[] = {
      {&first, addr, 200},  {&second, addr, 200}, {&first, addr, 200},
      {&second, addr, 429}, {&first, addr, 429},  {&first, "203.0.113.9:1", 200},
  };
  int i = 0;
  for (const auto& tc : cases) {
    // A new phone for each request keeps the waiting time per phone out of play; only the address
    // can cause a refusal.
    const std::string phone = base + std::to_string(++i);
    ::testing::internal::CaptureStdout();
    auto r = tc.via->Do("GET", "/api/v1/apps/sms/" + phone, "", tc.remote);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, tc.status) << i << " " << r.body;
    // A code must be sent exactly when the request is accepted. This catches a refusal that comes
    // only after the code has gone out.
    EXPECT_EQ(out.find(phone) != std::string::npos, tc.status == 200) << i << " " << out;
  }
}

// Sign-in by the platform's word for a one-time code: the customer is made once per
// platform identifier, and every failure writes nothing and leaks neither the secret,
// the code nor the session key.
TEST_P(AppTest, SignInTakesTheCustomerFromTheMessengerPlatform) {
  // Answers the code exchange locally. The text of a code selects the reply: "ok-p1.a" and
  // "ok-p1.b" are two codes of one person, "p1", whose identifier is "o-p1".
  messenger::testing::FakePlatform fake;
  messenger::Options o;
  o.app_id = "wx-app";
  o.app_secret = "app-secret-value";
  o.session_url = fake.URL();
  // Kept short so that the "slow" case ends quickly in its 502.
  o.timeout = std::chrono::milliseconds(500);
  OwnRoutes routes(s_, {.messenger = std::make_shared<messenger::Client>(o)});
  // The session key that belongs to p1, known here only so that answers and log can be searched
  // for it.
  const std::string key = messenger::testing::FakePlatform::SessionKey("p1");

  ::testing::internal::CaptureStderr();
  auto first = routes.Do("POST", "/api/v1/apps/login", R"({"wxSign":"ok-p1.a"})");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(first.status, 200) << first.body;
  auto customers = All<Customer>();
  ASSERT_EQ(customers.size(), 1u);
  // The row holds the platform's identifier, not the code the client sent.
  EXPECT_EQ(customers[0]->wx_sign, "o-p1");
  Caller c{customers[0]->id, std::string(first.data().at("access_token").as_string())};
  EXPECT_EQ(As(c, "GET", "/api/v1/apps/me").data().at("id").to_number<uint64_t>(), c.id);
  auto again = routes.Do("POST", "/api/v1/apps/login", R"({"wxSign":"ok-p1.b"})");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(All<Customer>().size(), 1u) << "the same person is the same customer";

  // The sign of the client is no longer believed: it would be that customer's identifier.
  OwnRoutes down(s_, {.messenger = std::make_shared<messenger::Client>(
                          messenger::Options{.app_id = "wx-app",
                                             .app_secret = "app-secret-value",
                                             .session_url = "http://127.0.0.1:1/sns/jscode2session",
                                             .timeout = std::chrono::milliseconds(500)})});
  // The table separates two kinds of failure. A code that gives no customer is a 401 with a plain
  // reason; a platform that is slow, unreachable or answers badly is a 502 whose detail stays
  // general. The log is where the failed exchange is reported.
  const struct {
    OwnRoutes* via;
    std::string code;
    int status;
    std::string detail;
  } cases[] = {
      {&routes, "ok-p1.a", 401, "Invalid sign-in code"},  // used
      {&routes, "o-p1", 401, "Invalid sign-in code"},     // the identifier itself
      {&routes, "refused", 401, "Invalid sign-in code"}, {&routes, "noopenid", 401, "Invalid sign-in code"},
      {&routes, "slow", 502, "Internal Server Error"},   {&routes, "garbage", 502, "Internal Server Error"},
      {&routes, "e500", 502, "Internal Server Error"},   {&routes, "huge", 502, "Internal Server Error"},
      {&down, "ok-p2", 502, "Internal Server Error"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.code);
    ::testing::internal::CaptureStderr();
    auto a = tc.via->Do("POST", "/api/v1/apps/login", R"({"wxSign":")" + tc.code + R"("})");
    // Collected over all the cases, so the search at the end covers what each of them logged.
    log += ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.status, tc.status) << a.body;
    EXPECT_EQ(a.detail(), tc.detail);
    if (tc.status == 502) {
      EXPECT_NE(a.body.find(R"("id":"bad_gateway")"), std::string::npos) << a.body;
    }
    // The code counts as a secret as well: even a refused one must not be echoed in the answer.
    for (const std::string& secret : {tc.code, o.app_secret, key})
      EXPECT_EQ(a.body.find(secret), std::string::npos);
    EXPECT_EQ(All<Customer>().size(), 1u) << "nothing written";
  }
  EXPECT_NE(log.find("Sign-in code exchange failed"), std::string::npos) << log;
  // "ok-p1" is the common start of p1's codes, so finding it would reveal an echoed code whatever
  // its ending.
  for (const std::string& secret : {o.app_secret, key, std::string("ok-p1")}) {
    EXPECT_EQ(first.body.find(secret), std::string::npos);
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
}

TEST_P(AppTest, SignInWithoutAppIDOrTrustIsNotConfigured) {
  // With no options set the service reports sign-in as not configured, and Login stops there. The
  // body is well formed, so the 503 cannot come from parsing, and no customer row may appear.
  OwnRoutes routes(s_, {});
  auto a = routes.Do("POST", "/api/v1/apps/login", R"({"wxSign":"wx-someone"})");
  EXPECT_EQ(a.status, 503) << a.body;
  EXPECT_EQ(a.detail(), "Mini-program sign-in is not configured");
  EXPECT_TRUE(All<Customer>().empty());
}

// A customer disabled in the console is refused at the next request and at sign-in,
// and let back in once enabled again.
TEST_P(AppTest, DisabledCustomerIsRefusedFromTheNextRequestOn) {
  Caller c = NewCaller(500);
  ASSERT_EQ(As(c, "GET", "/api/v1/apps/me").status, 200);
  const uint64_t product = NewProduct();
  const std::string path = "/api/v1/customers/" + Id(c.id);
  // Sends the console's form with the caller's own sign, so that later sign-ins still find this
  // customer; only the status is meant to matter.
  auto put = [&](const char* status) {
    auto r = s_->Do("PUT", path, R"({"name":"x","wxSign":")" + c.sign + R"(","status":")" + status + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
  };
  put("disabled");
  // One read and one write. With 500 points and a price of 100 the exchange would otherwise
  // succeed, so the empty order table shows that the refusal comes before anything is written.
  for (const auto& [method, target] : {std::pair<std::string, std::string>{"GET", "/api/v1/apps/me"},
                                       {"POST", "/api/v1/apps/products/" + Id(product) + "/exchange"}}) {
    auto r = As(c, method, target);
    EXPECT_EQ(r.status, 401) << target << " " << r.body;
  }
  EXPECT_TRUE(All<ProductOrder>().empty());
  auto login = s_->Do("POST", "/api/v1/apps/login", R"({"wxSign":")" + c.sign + R"("})");
  EXPECT_EQ(login.status, 403) << login.body;
  EXPECT_EQ(login.detail(), "Customer is disabled");

  put("enabled");
  // The same token as before works again without a new sign-in, so the refusal follows the
  // customer's current status and does not use up the token.
  EXPECT_EQ(As(c, "GET", "/api/v1/apps/me").status, 200);
  EXPECT_EQ(s_->Do("POST", "/api/v1/apps/login", R"({"wxSign":")" + c.sign + R"("})").status, 200);

  // A deleted customer's token stops working too.
  ASSERT_EQ(s_->Do("DELETE", path).status, 200);
  EXPECT_EQ(As(c, "GET", "/api/v1/apps/me").status, 401);
}

// ---- exchange

TEST_P(AppTest, ExchangeChecksInOrderAndWritesOrderStockBalanceAndLedger) {
  const auto past = Clock::now() - kDay;
  // The rows fix the order of the checks by breaking more than one rule at a time. The first has
  // quantity 0 and no product, and must complain about the quantity; the third is both sold out
  // and disabled, and must complain about the stock.
  struct Case {
    std::string name;
    std::function<void(Product&)> product;  // null: no such product
    int64_t balance;
    std::string body;
    int status;
    std::string detail;
  } cases[] = {
      {"quantity 0", {}, 1000, R"({"quantity":0})", 400, "兑换数量至少为1"},
      {"no product", nullptr, 1000, "", 404, "商品未找到"},
      {"stock before status", [](Product& p) { p.stock = 0, p.status = "disabled"; }, 1000, "", 400,
       "商品库存不足"},
      {"stock below quantity", [](Product& p) { p.stock = 1; }, 1000, R"({"quantity":2})", 400,
       "商品库存不足"},
      {"disabled", [](Product& p) { p.status = "disabled"; }, 1000, "", 400, "商品状态不可用"},
      {"status exact", [](Product& p) { p.status = "Enabled"; }, 1000, "", 400, "商品状态不可用"},
      {"expired", [&](Product& p) { p.expire_at = past; }, 1000, "", 400, "商品已过期"},
      {"balance below cost", [](Product&) {}, 99, "", 400, "积分不足"},
      {"balance below quantity times price", [](Product&) {}, 199, R"({"quantity":2})", 400, "积分不足"},
      {"max 0", [](Product& p) { p.max_num = 0; }, 1000, "", 400, "兑换数量已达到上限"},
      {"quantity above max", [](Product& p) { p.max_num = 2; }, 1000, R"({"quantity":3})", 400,
       "兑换数量已达到上限"},
      {"balance equal to cost", [](Product&) {}, 100, "", 200, ""},
      {"no end of period", [](Product& p) { p.expire_at.reset(); }, 300, R"({"quantity":3})", 200, ""},
      {"quantity equal to max", [](Product& p) { p.max_num = 3; }, 300, R"({"quantity":3})", 200, ""},
      {"quantity left out", [](Product& p) { p.expire_at = Clock::now() + kDay; }, 100, "{}", 200, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Caller c = NewCaller(k.balance);
    // An empty function means no product is made, and 999999 is an id no row is expected to have.
    uint64_t pid = k.product ? NewProduct(k.product) : 999999;
    auto r = As(c, "POST", "/api/v1/apps/products/" + Id(pid) + "/exchange", k.body);
    EXPECT_EQ(r.status, k.status) << r.body;
    auto orders = All<ProductOrder>("customer_id=?", {c.id});
    auto ledger = All<Balance>("customer_id=?", {c.id});
    if (k.status != 200) {
      EXPECT_EQ(r.detail(), k.detail);
      EXPECT_TRUE(orders.empty() && ledger.empty()) << "a refusal writes nothing";
      EXPECT_EQ(Get<Customer>(c.id)->balance, k.balance);
      continue;
    }
    // The accepted cases order either three units or, with no quantity given, one, so looking for
    // a 3 in the body is enough.
    int64_t qty = k.body.find("3") != std::string::npos ? 3 : 1;
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0]->product_id, pid);
    EXPECT_EQ(orders[0]->status, "UNCHECK");
    EXPECT_EQ(orders[0]->quantity, qty);
    EXPECT_EQ(Get<Product>(pid)->stock, 10 - qty);
    // With a balance of 300 and three units at 100, the customer ends at 0, the stock at 7, and
    // the single ledger row reads 300, 0 and -300.
    EXPECT_EQ(Get<Customer>(c.id)->balance, k.balance - 100 * qty);
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0]->before, k.balance);
    EXPECT_EQ(ledger[0]->after, k.balance - 100 * qty);
    EXPECT_EQ(ledger[0]->change, -100 * qty);
    EXPECT_EQ(ledger[0]->reason, "用户通过小程序兑换商品-体检套餐");
    // For an exchange this column holds the product's id; the concurrency tests select ledger rows
    // by it.
    EXPECT_EQ(ledger[0]->operator_id, pid);
  }
}

// The limit counts units of live orders, and the order says how many it holds.
TEST_P(AppTest, ExchangeLimitCountsUnitsOfLiveOrders) {
  Caller c = NewCaller(10000);
  uint64_t pid = NewProduct([](Product& p) { p.max_num = 3; });
  const std::string path = "/api/v1/apps/products/" + Id(pid) + "/exchange";
  auto units = [](int n) { return R"({"quantity":)" + std::to_string(n) + "}"; };
  struct Step {
    int quantity;
    // With a limit of 3: two units pass (2 held), two more would make 4 and are refused, one
    // passes (3 held), and another one is refused. Counting orders instead of units would let the
    // second step through.
    int status;
  } steps[] = {{2, 200}, {2, 400}, {1, 200}, {1, 400}};
  for (const auto& k : steps) {
    auto r = As(c, "POST", path, units(k.quantity));
    EXPECT_EQ(r.status, k.status) << k.quantity << ": " << r.body;
    if (k.status == 400) {
      EXPECT_EQ(r.detail(), "兑换数量已达到上限");
    }
  }
  auto mine = As(c, "GET", "/api/v1/apps/me/orders");
  ASSERT_EQ(mine.status, 200) << mine.body;
  ASSERT_EQ(mine.data().as_array().size(), 2u);
  // The newest order comes first, so the one-unit order is ahead of the two-unit order made before
  // it.
  EXPECT_EQ(mine.data().at(0).at("quantity"), 1);
  EXPECT_EQ(mine.data().at(1).at("quantity"), 2);

  auto orders = All<ProductOrder>("customer_id=?", {c.id});
  ASSERT_EQ(orders.size(), 2u);
  // Removes the older order, the one of two units, which leaves one held. Three more would make 4
  // and fail; two more make exactly 3 and pass.
  ASSERT_EQ(s_->Do("DELETE", "/api/v1/product-orders/" + Id(orders[0]->id)).status, 200);
  EXPECT_EQ(As(c, "POST", path, units(3)).status, 400) << "one unit is still held";
  EXPECT_EQ(As(c, "POST", path, units(2)).status, 200) << "a deleted order frees its units";

  // Removed directly, so the token still passes and the exchange itself has to notice that the
  // customer is missing.
  ASSERT_FALSE(Q(Customer::Describe()).Where("id=?", {c.id}).Delete());
  auto gone = As(c, "POST", path);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.detail(), "用户未找到");
}

// A console form read before an exchange holds the old balance and stock: written back
// with its version, it is refused and the points stay spent.
TEST_P(AppTest, ConsoleEditReadBeforeAnExchangeIsRefused) {
  Caller c = NewCaller(1000);
  uint64_t pid = NewProduct();
  const std::string customer = "/api/v1/customers/" + Id(c.id), product = "/api/v1/products/" + Id(pid);
  // Both pages have to be read before the exchange, so that their ETags name a version that is out
  // of date when they are sent back.
  auto customer_page = s_->Do("GET", customer), product_page = s_->Do("GET", product);
  ASSERT_EQ(customer_page.status, 200);
  ASSERT_EQ(product_page.status, 200);
  ASSERT_EQ(As(c, "POST", "/api/v1/apps/products/" + Id(pid) + "/exchange").status, 200);

  struct Case {
    std::string path;
    const modtest::Answer& page;
  } cases[] = {{customer, customer_page}, {product, product_page}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    // Sends back exactly what was read, with its ETag in If-Match. Nothing in the form was edited,
    // so the 412 can only come from the exchange having changed the row.
    auto r =
        s_->Do("PUT", k.path, boost::json::serialize(k.page.data()), {{"If-Match", k.page.header("ETag")}});
    EXPECT_EQ(r.status, 412) << r.body;
    EXPECT_EQ(r.detail(), "Record has changed");
  }
  // Accepting the old forms would have put these back to 1000 points and 10 units.
  EXPECT_EQ(Get<Customer>(c.id)->balance, 900);
  EXPECT_EQ(Get<Product>(pid)->stock, 9);
}

// ---- home lists and details

TEST_P(AppTest, HomeListsFilterByAreaStatusAndHotAndKeepTheirLimits) {
  Caller c = NewCaller();
  std::vector<uint64_t> banner(5);
  // Sequences 10..50 in areas 5, 5, 6, 6, 5.
  const uint64_t areas[] = {5, 5, 6, 6, 5};
  for (int i = 0; i < 5; ++i) {
    common::schema::Banner b;
    b.name = "b" + Id(i);
    b.sequence = 10 * (i + 1);
    b.area_id = areas[i];
    banner[i] = Create(b);
  }
  std::vector<uint64_t> notice(8);
  // Eight notices, more than the list gives, so the expected result also shows the cut: the six
  // with the highest sequence.
  for (int i = 0; i < 8; ++i) {
    common::schema::Notice n;
    n.title = "n" + Id(i);
    n.sequence = i;
    notice[i] = Create(n);
  }
  uint64_t p0 = NewProduct();
  uint64_t p0hot = NewProduct([](Product& p) { p.is_hot = true; });
  // Hot but disabled, so it would show up in the hot list if that list forgot to check the status.
  NewProduct([](Product& p) { p.status = "disabled", p.is_hot = true; });
  uint64_t p5 = NewProduct([](Product& p) { p.area_id = 5; });
  uint64_t a0 = NewActivity();
  NewActivity([](Activity& a) { a.status = "disabled"; });
  uint64_t a5 = NewActivity([](Activity& a) { a.area_id = 5; });
  uint64_t q0 = NewQuestionnaire();
  NewQuestionnaire([](Questionnaire& q) { q.status = "disabled"; });

  // Ids are listed in the order expected in the answer. Area 0 means two things: for banners it is
  // no filter, giving sequences 50, 40 and 30 from areas 5 and 6, while for products and
  // activities it is an area of its own, so p5 and a5 are missing there.
  struct Case {
    std::string target;
    std::vector<uint64_t> ids;
  } cases[] = {
      {"banners", {banner[4], banner[3], banner[2]}},
      {"banners?areaId=0", {banner[4], banner[3], banner[2]}},
      {"banners?areaId=5", {banner[4], banner[1], banner[0]}},
      {"banners?areaId=7", {}},
      {"notices", {notice[7], notice[6], notice[5], notice[4], notice[3], notice[2]}},
      {"products", {p0hot, p0}},
      {"products?areaId=0&hot=true", {p0hot}},
      {"products?areaId=5", {p5}},
      {"activities", {a0}},
      {"activities?areaId=5", {a5}},
      {"questionnaires?areaId=0", {q0}},
      {"questionnaires?areaId=5", {}},
  };
  for (const auto& k : cases) {
    auto a = As(c, "GET", "/api/v1/apps/" + k.target);
    ASSERT_EQ(a.status, 200) << k.target << " " << a.body;
    EXPECT_EQ(Ids(a.data()), k.ids) << k.target;
  }
  auto products = As(c, "GET", "/api/v1/apps/products").data();
  EXPECT_EQ(products.at(0).at("Category").at("name"), "体检") << "products come with their category";
  // A bad area is refused, not treated as if none had been given.
  EXPECT_EQ(As(c, "GET", "/api/v1/apps/banners?areaId=x").status, 400);
}

TEST_P(AppTest, DetailsAnswerLiveEnabledRecordsWithTheCallersOwn) {
  Caller c = NewCaller(1000);
  uint64_t p = NewProduct();
  uint64_t p_off = NewProduct([](Product& x) { x.status = "disabled"; });
  // Enabled and then deleted, so only the deletion can hide it.
  uint64_t p_gone = NewProduct();
  ASSERT_FALSE(Q(Product::Describe()).Where("id=?", {p_gone}).Delete());
  uint64_t a = NewActivity();
  uint64_t a_off = NewActivity([](Activity& x) { x.status = "disabled"; });
  uint64_t q = NewQuestionnaire();
  uint64_t q_off = NewQuestionnaire([](Questionnaire& x) { x.status = "disabled"; });

  // Disabled, deleted and unknown ids give the same 404 and text, so a caller cannot tell a hidden
  // record from one that does not exist.
  struct Case {
    std::string target;
    std::string detail;
  } missing[] = {
      {"products/" + Id(p_off), "Product not found"},
      {"products/" + Id(p_gone), "Product not found"},
      {"products/999999", "Product not found"},
      {"activities/" + Id(a_off), "Activity not found"},
      {"activities/999999", "Activity not found"},
      {"questionnaires/" + Id(q_off), "Questionnaire not found"},
      {"questionnaires/999999", "Questionnaire not found"},
  };
  for (const auto& k : missing) {
    auto r = As(c, "GET", "/api/v1/apps/" + k.target);
    EXPECT_EQ(r.status, 404) << k.target;
    EXPECT_EQ(r.detail(), k.detail) << k.target;
  }

  auto prod = As(c, "GET", "/api/v1/apps/products/" + Id(p));
  ASSERT_EQ(prod.status, 200) << prod.body;
  EXPECT_EQ(prod.data().at("Category").at("name"), "体检");

  auto before = As(c, "GET", "/api/v1/apps/activities/" + Id(a)).data();
  EXPECT_EQ(before.at("activity").at("id").to_number<uint64_t>(), a);
  // The signup field is there from the start and is null until the caller signs up.
  EXPECT_TRUE(before.at("signup").is_null());
  ASSERT_EQ(As(c, "POST", "/api/v1/apps/activities/" + Id(a) + "/signup").status, 200);
  auto after = As(c, "GET", "/api/v1/apps/activities/" + Id(a)).data();
  EXPECT_EQ(after.at("signup").at("customerId").to_number<uint64_t>(), c.id);
  EXPECT_EQ(after.at("signup").at("status"), "SIGNED");
  // The activity's own counter has gone up in the same answer that now shows the caller's sign-up.
  EXPECT_EQ(after.at("activity").at("signupNum"), 1);

  auto qd = As(c, "GET", "/api/v1/apps/questionnaires/" + Id(q)).data();
  EXPECT_TRUE(qd.at("answer").is_null());
  // The second answer is empty, which is accepted because "建议" is not required.
  ASSERT_EQ(As(c, "POST", "/api/v1/apps/questionnaires/" + Id(q) + "/answers",
               R"({"content":[{"label":"姓名","answer":"张三"},{"label":"建议","answer":""}]})")
                .status,
            200);
  auto answered = As(c, "GET", "/api/v1/apps/questionnaires/" + Id(q)).data();
  EXPECT_EQ(answered.at("answer").at("status"), "SUBMITTED");
  EXPECT_EQ(answered.at("answer").at("content").at(0).at("answer"), "张三");
  EXPECT_EQ(answered.at("answer").at("content").at(0).at("required"), true) << "copied from the question";
}

// ---- sign-up and answers

TEST_P(AppTest, SignUpRefusalsAndWhatASignUpWrites) {
  // An empty detail marks a sign-up that must succeed. The "full" row sets only the signup_num
  // column and makes no sign-up rows, so it shows that the places are judged by that counter.
  struct Case {
    std::string name;
    std::function<void(Activity&)> change;
    int64_t balance;
    bool signed_before;
    std::string detail;
  } cases[] = {
      {"disabled", [](Activity& a) { a.status = "disabled"; }, 100, false, "活动未开放报名"},
      {"deadline passed", [](Activity& a) { a.end_signup_at = Clock::now() - kDay; }, 100, false,
       "活动报名已截止"},
      {"full", [](Activity& a) { a.signup_num = 5; }, 100, false, "活动报名人数已满"},
      {"already signed", {}, 100, true, "您已报名该活动"},
      {"balance below point", {}, 29, false, "积分不足"},
      {"balance equal to point", {}, 30, false, ""},
      {"free activity, no balance", [](Activity& a) { a.point = 0; }, 0, false, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Caller c = NewCaller(k.balance);
    uint64_t a = NewActivity(k.change);
    // Created directly, so signup_num stays 0 and nothing was paid. The refusal can only come from
    // finding this row.
    if (k.signed_before) {
      ActivityDetail d;
      d.activity_id = a;
      d.customer_id = c.id;
      d.status = "SIGNED";
      Create(d);
    }
    // Read before the request, as the starting point for the unchanged counter of a refusal and
    // for the price of an accepted sign-up.
    auto before = *Get<Activity>(a);
    auto r = As(c, "POST", "/api/v1/apps/activities/" + Id(a) + "/signup");
    auto ledger = All<Balance>("customer_id=?", {c.id});
    if (!k.detail.empty()) {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.detail(), k.detail);
      EXPECT_EQ(Get<Activity>(a)->signup_num, before.signup_num);
      EXPECT_TRUE(ledger.empty());
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    auto signups = All<ActivityDetail>("customer_id=?", {c.id});
    ASSERT_EQ(signups.size(), 1u);
    EXPECT_EQ(signups[0]->status, "SIGNED");
    EXPECT_EQ(Get<Activity>(a)->signup_num, 1);
    // At exactly 30 points the balance goes to 0, and in the free case it stays at 0 without a
    // ledger row.
    EXPECT_EQ(Get<Customer>(c.id)->balance, k.balance - before.point);
    if (before.point == 0) {
      EXPECT_TRUE(ledger.empty()) << "nothing moved, nothing to record";
      continue;
    }
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0]->change, -30);
    EXPECT_EQ(ledger[0]->reason, "用户通过小程序报名活动-开放日");
  }
  Caller c = NewCaller(100);
  // An unknown activity is a 404, while a disabled one in the table above is a 400 with its own
  // reason.
  auto r = As(c, "POST", "/api/v1/apps/activities/999999/signup");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.detail(), "Activity not found");
}

TEST_P(AppTest, AnswersMustFollowTheQuestionsAndCreditThePoints) {
  const std::string good = R"({"content":[{"label":"姓名","answer":"张三"},{"label":"建议","answer":""}]})";
  // Rows with a change alter the questionnaire and keep a good body; the others keep the
  // questionnaire and vary the answers or the caller's history. Labels are matched by position, so
  // the right labels in the wrong order are refused, and a single space does not answer a required
  // question.
  struct Case {
    std::string name;
    std::function<void(Questionnaire&)> change;
    std::string body;
    bool answered_before;
    std::string detail;
  } cases[] = {
      {"disabled", [](Questionnaire& q) { q.status = "disabled"; }, good, false, "问卷未开放"},
      {"not started",
       [](Questionnaire& q) { q.start_at = Clock::now() + kDay, q.end_at = Clock::now() + 2 * kDay; }, good,
       false, "问卷尚未开始"},
      {"ended", [](Questionnaire& q) { q.end_at = Clock::now() - std::chrono::minutes(1); }, good, false,
       "问卷已结束"},
      {"already answered", {}, good, true, "您已填写过该问卷"},
      {"fewer answers", {}, R"({"content":[{"label":"姓名","answer":"张三"}]})", false, "问卷答案与题目不符"},
      {"more answers",
       {},
       R"({"content":[{"label":"姓名","answer":"a"},{"label":"建议","answer":""},{"label":"x","answer":""}]})",
       false,
       "问卷答案与题目不符"},
      {"out of order",
       {},
       R"({"content":[{"label":"建议","answer":"a"},{"label":"姓名","answer":"b"}]})",
       false,
       "问卷答案与题目不符"},
      {"required left blank",
       {},
       R"({"content":[{"label":"姓名","answer":" "},{"label":"建议","answer":"a"}]})",
       false,
       "请回答必答题：姓名"},
      {"accepted", {}, good, false, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Starting at 5 rather than 0 makes before and after differ in the ledger: 5 + 20 = 25.
    Caller c = NewCaller(5);
    uint64_t q = NewQuestionnaire(k.change);
    // A bare row with no content is enough to count as answered, and the refusal must leave it as
    // the only one.
    if (k.answered_before) {
      QeustionDetail d;
      d.question_id = q;
      d.customer_id = c.id;
      Create(d);
    }
    auto r = As(c, "POST", "/api/v1/apps/questionnaires/" + Id(q) + "/answers", k.body);
    auto ledger = All<Balance>("customer_id=?", {c.id});
    if (!k.detail.empty()) {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.detail(), k.detail);
      EXPECT_EQ(All<QeustionDetail>("customer_id=?", {c.id}).size(), k.answered_before ? 1u : 0u);
      EXPECT_TRUE(ledger.empty());
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Get<Customer>(c.id)->balance, 25);
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0]->before, 5);
    EXPECT_EQ(ledger[0]->after, 25);
    EXPECT_EQ(ledger[0]->change, 20);
    EXPECT_EQ(ledger[0]->reason, "用户通过小程序填写问卷-满意度");
  }
}

// ---- the caller's records and check-in

TEST_P(AppTest, MyRecordsAreTheCallersOnlyNewestFirst) {
  Caller c = NewCaller(1000);
  Caller other = NewCaller(1000);
  uint64_t p1 = NewProduct(), p2 = NewProduct();
  // Ordered one after the other, p1 then p2, so newest first means p2, p1. The other customer's
  // order for p1 must not show up in the caller's list or total.
  for (uint64_t p : {p1, p2})
    ASSERT_EQ(As(c, "POST", "/api/v1/apps/products/" + Id(p) + "/exchange").status, 200);
  ASSERT_EQ(As(other, "POST", "/api/v1/apps/products/" + Id(p1) + "/exchange").status, 200);

  auto orders = As(c, "GET", "/api/v1/apps/me/orders");
  ASSERT_EQ(orders.status, 200) << orders.body;
  EXPECT_EQ(Ids(orders.data(), "productId"), (std::vector<uint64_t>{p2, p1}));
  EXPECT_EQ(orders.json.at("total"), 2);
  // Two orders at one per page: page 2 holds the older one, p1.
  auto page = As(c, "GET", "/api/v1/apps/me/orders?current=2&pageSize=1");
  EXPECT_EQ(Ids(page.data(), "productId"), (std::vector<uint64_t>{p1}));
  auto balances = As(c, "GET", "/api/v1/apps/me/balances").data();
  EXPECT_EQ(Ids(balances, "operatorId"), (std::vector<uint64_t>{p2, p1}));
  // The newest ledger row comes first and shows the balance after both purchases: 1000 - 100 - 100
  // = 800.
  EXPECT_EQ(balances.at(0).at("after"), 800);
  EXPECT_EQ(As(c, "GET", "/api/v1/apps/me").data().at("balance"), 800);
}

// Every new route wants a customer's token: none is 401, a console token is no customer.
TEST_P(AppTest, RoutesNeedACustomersToken) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "banners"},
      {"GET", "notices"},
      {"GET", "products"},
      {"GET", "products/1"},
      {"POST", "products/1/exchange"},
      {"GET", "activities"},
      {"GET", "activities/1"},
      {"POST", "activities/1/signup"},
      {"GET", "questionnaires"},
      {"GET", "questionnaires/1"},
      {"POST", "questionnaires/1/answers"},
      {"GET", "me"},
      {"GET", "me/orders"},
      {"GET", "me/balances"},
      {"POST", "check-in"},
  };
  // A valid token of the console, but without a customer behind it: it gets past the token check
  // and fails as a 500 when the customer id is read.
  const std::string root = s_->RootToken();
  // The records with id 1 need not exist and "{}" need not be a good form, because the caller is
  // checked before either is looked at.
  for (const auto& [method, path] : routes) {
    EXPECT_EQ(s_->DoAs("", method, "/api/v1/apps/" + path, "{}").status, 401) << path;
    EXPECT_EQ(s_->DoAs(root, method, "/api/v1/apps/" + path, "{}").status, 500) << path;
  }
}

// ---- concurrency

// Runs n requests at once and gives their statuses.
std::vector<int> AtOnce(int n, const std::function<modtest::Answer(int)>& request) {
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock. The result is read only after all have been joined.
  std::vector<int> status(n);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      // A starting gate: each thread waits until all n are running. Without it the first requests
      // could be finished before the last thread exists, and little would overlap.
      ++ready;
      while (ready < n) std::this_thread::yield();
      status[i] = request(i).status;
    });
  for (auto& t : threads) t.join();
  return status;
}

int Count(const std::vector<int>& v, int x) { return static_cast<int>(std::count(v.begin(), v.end(), x)); }

TEST_P(AppTest, ConcurrentExchangesNeitherOversellNorOverspend) {
  // 20 customers, one product with 5 units.
  uint64_t pid = NewProduct([](Product& p) { p.stock = 5; });
  std::vector<Caller> callers;
  // The callers sign in one by one beforehand, so the only thing that races is the exchange. Each
  // has plenty of points, which leaves the stock as the limit.
  for (int i = 0; i < 20; ++i) callers.push_back(NewCaller(1000));
  auto status = AtOnce(
      20, [&](int i) { return As(callers[i], "POST", "/api/v1/apps/products/" + Id(pid) + "/exchange"); });
  EXPECT_EQ(Count(status, 200), 5);
  // Counts 400 exactly, not just "failed", so a loser that ended in a server error would fail the
  // test.
  EXPECT_EQ(Count(status, 400), 15);
  EXPECT_EQ(All<ProductOrder>("product_id=?", {pid}).size(), 5u);
  EXPECT_EQ(Get<Product>(pid)->stock, 0);
  int64_t spent = 0;
  for (const auto& c : callers) spent += 1000 - Get<Customer>(c.id)->balance;
  // Five units at 100 points. Anything more would mean that a refused customer had paid as well.
  EXPECT_EQ(spent, 500);
  auto ledger = All<Balance>("operator_id=?", {pid});
  ASSERT_EQ(ledger.size(), 5u);
  for (const auto& row : ledger) EXPECT_EQ(row->before - row->after, 100);

  // One customer who can afford 3 of a plentiful product.
  Caller one = NewCaller(300);
  // Stock and limit are far above 20 requests, so only the 300 points can stop them: 300 / 100
  // gives three exchanges.
  uint64_t plenty = NewProduct([](Product& p) { p.stock = 100, p.max_num = 100; });
  status =
      AtOnce(20, [&](int) { return As(one, "POST", "/api/v1/apps/products/" + Id(plenty) + "/exchange"); });
  EXPECT_EQ(Count(status, 200), 3);
  EXPECT_EQ(All<ProductOrder>("customer_id=?", {one.id}).size(), 3u);
  EXPECT_EQ(Get<Customer>(one.id)->balance, 0);
  EXPECT_EQ(Get<Product>(plenty)->stock, 97);
  auto rows = All<Balance>("customer_id=?", {one.id});
  ASSERT_EQ(rows.size(), 3u);
  // Rows in order of creation must start at 300, 200 and 100. Two exchanges working from the same
  // old balance would show the same number twice.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i]->before, 300 - 100 * static_cast<int64_t>(i));
}

// Many at once for the last unit: the stock is taken by one, and every other is told
// it is gone, with its order and ledger row undone.
TEST_P(AppTest, TheLastUnitGoesToOneOfManyAtOnce) {
  uint64_t pid = NewProduct([](Product& p) { p.stock = 1; });
  constexpr int kCallers = 12;
  std::vector<Caller> callers;
  for (int i = 0; i < kCallers; ++i) callers.push_back(NewCaller(1000));
  // One slot per caller, written only by that caller's thread.
  std::vector<std::string> details(kCallers);
  auto status = AtOnce(kCallers, [&](int i) {
    auto a = As(callers[i], "POST", "/api/v1/apps/products/" + Id(pid) + "/exchange");
    if (a.status != 200) details[i] = a.detail();
    return a;
  });
  EXPECT_EQ(Count(status, 200), 1);
  EXPECT_EQ(Count(status, 400), kCallers - 1);
  // Each caller could pay ten times over and wants a single unit, so the stock is the only
  // acceptable reason for a refusal.
  for (const auto& d : details) EXPECT_TRUE(d.empty() || d == "商品库存不足") << d;
  EXPECT_EQ(Get<Product>(pid)->stock, 0);
  EXPECT_EQ(All<ProductOrder>("product_id=?", {pid}).size(), 1u);
  EXPECT_EQ(All<Balance>("operator_id=?", {pid}).size(), 1u);
  int64_t spent = 0;
  // Adds up what all the callers paid; 100 means the losers' points were left alone or given back.
  for (const auto& c : callers) spent += 1000 - Get<Customer>(c.id)->balance;
  EXPECT_EQ(spent, 100);
}

// A console change that holds the product's row while an exchange is under way: the
// exchange goes as the product is when its stock is taken, never as it was read.
TEST_P(AppTest, ExchangeFollowsAProductChangedUnderIt) {
  // Each row is one change to the product made while the exchange is running. The cost is what the
  // customer must have paid in the end, 0 for a refusal.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, dbx::Value>> change;
    int status;
    std::string detail;
    int64_t cost;
    std::string reason;
  } cases[] = {
      {"price raised", {{"price", int64_t{200}}}, 200, "", 200, "用户通过小程序兑换商品-体检套餐"},
      {"renamed by a trailing space",
       {{"name", std::string("体检套餐 ")}},
       200,
       "",
       100,
       "用户通过小程序兑换商品-体检套餐 "},
      {"sold out", {{"stock", int64_t{0}}}, 400, "商品库存不足", 0, ""},
      {"disabled", {{"status", std::string("disabled")}}, 400, "商品状态不可用", 0, ""},
      {"expired", {{"expire_at", Clock::now() - kDay}}, 400, "商品已过期", 0, ""},
      {"price above the balance", {{"price", int64_t{2000}}}, 400, "积分不足", 0, ""},
      {"limit lowered", {{"max_num", int64_t{0}}}, 400, "兑换数量已达到上限", 0, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Caller c = NewCaller(1000);
    uint64_t pid = NewProduct();
    modtest::Answer answer;
    std::thread exchange;
    // The transaction changes the product first, then starts the exchange, and commits only after
    // the pause. The exchange thus begins while the old values are still the committed ones and
    // finishes after the new ones are.
    auto err = dbx::Trans(s_->db).Exec(ctx_, [&](const util::Context& tc) -> errors::Err {
      RETURN_IF_ERROR(
          dbx::GetDB(tc, s_->db).Model(Product::Describe()).Where("id=?", {pid}).Update(k.change));
      exchange =
          std::thread([&] { answer = As(c, "POST", "/api/v1/apps/products/" + Id(pid) + "/exchange"); });
      // Time for the exchange to read the product as committed and wait for its row
      // (on SQLite it waits for the database instead).
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return {};
    });
    // Joined after Exec has ended, never inside it: the exchange is waiting for this transaction,
    // so a join in the lambda would block both for good. The answer is also complete only from
    // here on.
    exchange.join();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(answer.status, k.status) << answer.body;
    auto ledger = All<Balance>("customer_id=?", {c.id});
    auto orders = All<ProductOrder>("customer_id=?", {c.id});
    // With the price raised from 100 to 200 the customer must end at 800, not 900.
    EXPECT_EQ(Get<Customer>(c.id)->balance, 1000 - k.cost);
    if (k.status != 200) {
      EXPECT_EQ(answer.detail(), k.detail);
      EXPECT_TRUE(orders.empty() && ledger.empty()) << "a refusal writes nothing";
      continue;
    }
    EXPECT_EQ(Get<Product>(pid)->stock, 9);
    EXPECT_EQ(orders.size(), 1u);
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0]->change, -k.cost);
    // For the renamed product the text must include the trailing space. A comparison in the
    // database that ignores blanks at the end would take the two names as equal and let the old
    // one through.
    EXPECT_EQ(ledger[0]->reason, k.reason);
  }
}

TEST_P(AppTest, ConcurrentSignUpsFillThePlacesExactly) {
  uint64_t a = NewActivity();  // 5 places
  std::vector<Caller> callers;
  for (int i = 0; i < 20; ++i) callers.push_back(NewCaller(100));
  auto status = AtOnce(
      20, [&](int i) { return As(callers[i], "POST", "/api/v1/apps/activities/" + Id(a) + "/signup"); });
  EXPECT_EQ(Count(status, 200), 5);
  // The rows and the counter are kept separately, so both are checked: each must say 5, as must
  // the ledger rows.
  EXPECT_EQ(All<ActivityDetail>("activity_id=?", {a}).size(), 5u);
  EXPECT_EQ(Get<Activity>(a)->signup_num, 5);
  EXPECT_EQ(All<Balance>("operator_id=?", {a}).size(), 5u);

  // One customer, 20 times at once: one sign-up.
  uint64_t b = NewActivity([](Activity& x) { x.max_signup_num = 100; });
  Caller one = NewCaller(1000);
  status = AtOnce(20, [&](int) { return As(one, "POST", "/api/v1/apps/activities/" + Id(b) + "/signup"); });
  EXPECT_EQ(Count(status, 200), 1);
  EXPECT_EQ(Get<Activity>(b)->signup_num, 1);
  EXPECT_EQ(Get<Customer>(one.id)->balance, 970);
}

TEST_P(AppTest, CheckInRecordsTheVisitOfTheTokensCustomer) {
  Caller c = NewCaller();
  common::schema::ReceptionCenter rc;
  rc.name = "江南售楼处";
  uint64_t live = Create(rc);
  uint64_t gone = Create(rc);
  ASSERT_FALSE(Q(common::schema::ReceptionCenter::Describe()).Where("id=?", {gone}).Delete());
  // A deleted centre, the id 0 and an unknown id are all answered as not found.
  for (uint64_t id : {gone, uint64_t{0}, uint64_t{999999}}) {
    auto r = As(c, "POST", "/api/v1/apps/check-in", R"({"reception_center_id":)" + Id(id) + "}");
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.detail(), "ReceptionCenter not found");
  }
  // The body also names a customer, 424242, which must have no effect on the visit recorded.
  auto ok = As(c, "POST", "/api/v1/apps/check-in",
               R"({"reception_center_id":)" + Id(live) + R"(,"customer_id":424242})");
  EXPECT_EQ(ok.body, R"({"success":true})");
  auto visits = All<common::schema::SignIn>();
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0]->customer_id, c.id) << "the customer comes from the token";
  EXPECT_EQ(visits[0]->reception_id, live);
}

// One visit a day per customer and centre, in the server's local day: a repeat answers
// success and writes nothing, also when sent many times at once.
TEST_P(AppTest, CheckInCountsOncePerCustomerCentreAndDay) {
  common::schema::ReceptionCenter rc;
  rc.name = "江北售楼处";
  uint64_t first = Create(rc), second = Create(rc);
  auto check_in = [&](const Caller& c, uint64_t centre) {
    return As(c, "POST", "/api/v1/apps/check-in", R"({"reception_center_id":)" + Id(centre) + "}");
  };
  auto visits = [&](const Caller& c, uint64_t centre) {
    return All<common::schema::SignIn>("customer_id=? AND reception_id=?", {c.id, centre}).size();
  };

  Caller c = NewCaller();
  // A visit of yesterday (local time) does not count today.
  std::time_t now = Clock::to_time_t(Clock::now());
  std::tm day{};
  localtime_r(&now, &day);
  // Sets the broken-down local time to the start of today.
  day.tm_hour = day.tm_min = day.tm_sec = 0;
  // Lets mktime find out whether daylight saving applies at midnight, which can differ from now on
  // the day the clocks change.
  day.tm_isdst = -1;
  common::schema::SignIn yesterday;
  yesterday.customer_id = c.id;
  yesterday.reception_id = first;
  // One second before today's midnight, so 23:59:59 yesterday: the latest moment that must not
  // count as today.
  yesterday.created_at = Clock::from_time_t(std::mktime(&day)) - std::chrono::seconds(1);
  Create(yesterday);

  for (int i = 0; i < 3; ++i) EXPECT_EQ(check_in(c, first).body, R"({"success":true})");
  // Yesterday's visit plus one for today, although today's request was sent three times.
  EXPECT_EQ(visits(c, first), 2u);
  EXPECT_EQ(check_in(c, second).body, R"({"success":true})");
  EXPECT_EQ(visits(c, second), 1u) << "another centre counts on its own";

  Caller d = NewCaller();
  auto status = AtOnce(10, [&](int) { return check_in(d, first); });
  // All ten succeed, including the nine that find the visit already recorded or being recorded;
  // only one row may result.
  EXPECT_EQ(Count(status, 200), 10);
  EXPECT_EQ(visits(d, first), 1u);
}

// One customer exchanging, signing up, answering and binding a phone all at once: each
// writer changes only its own columns of the locked rows, so no point is spent or
// credited twice or lost, the ledger chains without gap or repeat, and stock falls by
// exactly the units ordered.
TEST_P(AppTest, ConcurrentWritesOfOneCustomerSpendEachPointOnce) {
  // Large enough that nothing is refused for lack of points or units: three rounds order 117
  // units, which costs 11700 points.
  constexpr int64_t kStart = 100000, kStock = 1000;
  constexpr int kRounds = 3, kExchanges = 20, kBinds = 15, kForms = 5;  // per round
  Caller c = NewCaller(kStart);
  uint64_t pid = NewProduct([](Product& p) { p.stock = kStock, p.max_num = kStock; });
  static std::atomic<int> runs{0};
  // Includes a running number besides the id, so the runs for different engines in one process do
  // not ask for a code for the same phone.
  const std::string phone = "136" + Id(c.id % 100000) + Id(++runs % 1000);
  modtest::Answer a;
  // Requested once for all rounds: binding does not use the code up, so the 45 bindings can share
  // it.
  const std::string code = RequestCode(s_, phone, &a);
  ASSERT_EQ(code.size(), 6u) << a.body;
  const std::string answers =
      R"({"content":[{"label":"姓名","answer":"张三"},{"label":"建议","answer":""}]})";

  // Rounds of everything at once: a lost write shows in one of them.
  for (int round = 0; round < kRounds; ++round) {
    std::vector<uint64_t> activities, questionnaires;
    // New ones for each round, because a customer can sign up for an activity and answer a
    // questionnaire only once.
    for (int i = 0; i < kForms; ++i) activities.push_back(NewActivity());
    for (int i = 0; i < kForms; ++i) questionnaires.push_back(NewQuestionnaire());
    const int n = kExchanges + kBinds + 2 * kForms;
    // The index selects the kind of request: 0 to 19 exchange, 20 to 34 bind, 35 to 39 sign up, 40
    // to 44 answer. Each subtraction below makes i start at 0 for the next kind.
    auto status = AtOnce(n, [&](int i) {
      if (i < kExchanges)
        return As(c, "POST", "/api/v1/apps/products/" + Id(pid) + "/exchange",
                  R"({"quantity":)" + std::to_string(i % 3 + 1) + "}");
      i -= kExchanges;
      if (i < kBinds) return As(c, "POST", "/api/v1/apps/bind", BindBody(phone, code, "b" + Id(i) + ".png"));
      i -= kBinds;
      if (i < kForms) return As(c, "POST", "/api/v1/apps/activities/" + Id(activities[i]) + "/signup");
      return As(c, "POST", "/api/v1/apps/questionnaires/" + Id(questionnaires[i - kForms]) + "/answers",
                answers);
    });
    EXPECT_EQ(Count(status, 200), n) << "round " << round;
  }

  int64_t units = 0;
  for (const auto& o : All<ProductOrder>("customer_id=?", {c.id})) units += o->quantity;
  // Twenty exchanges hold six full runs of 1 + 2 + 3 and then 1 and 2: 36 + 3 = 39 units a round,
  // 117 in all.
  EXPECT_EQ(units, kRounds * 39) << "each round 20 exchanges of 1, 2, 3, 1, ... units";
  EXPECT_EQ(Get<Product>(pid)->stock, kStock - units);
  // A sign-up costs 30 and an answer earns 20, so each pair costs 10: 100000 - 11700 - 3 * 5 * 10
  // = 88150.
  const int64_t want = kStart - 100 * units - kRounds * kForms * (30 - 20);
  auto cust = Get<Customer>(c.id);
  EXPECT_EQ(cust->balance, want);
  EXPECT_EQ(cust->phone, phone);
  // Any of the bindings may have been the last, so only the "b" at the start of the avatar's name
  // is certain.
  EXPECT_EQ(cust->avatar.rfind("b", 0), 0u) << cust->avatar;

  auto ledger = All<Balance>("customer_id=?", {c.id});
  // Three rounds of 20 exchanges, 5 sign-ups and 5 answers make 90 rows. Bindings move no points
  // and add none.
  ASSERT_EQ(ledger.size(), static_cast<size_t>(kRounds * (kExchanges + 2 * kForms)));
  int64_t expect_before = kStart;
  // Follows the balance from row to row: each must begin where the one before ended. A lost update
  // shows as a repeated or skipped value even if the final total happened to be right.
  for (const auto& row : ledger) {
    EXPECT_EQ(row->before, expect_before) << "ledger row " << row->id;
    EXPECT_EQ(row->after, row->before + row->change) << "ledger row " << row->id;
    expect_before = row->after;
  }
  // The end of the chain must equal the expected balance, which the customer's row was compared
  // with above, so ledger and column agree.
  EXPECT_EQ(expect_before, want);
}

// The engine's name becomes the end of each test's name, so it may hold only letters, digits and
// underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Engines, AppTest, ::testing::ValuesIn(dbtest::Engines()),
                         [](const auto& info) { return info.param; });

}  // namespace app_test
