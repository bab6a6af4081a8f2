/*
 * Turns HTTP requests of the mini program into calls on the two business objects and writes their
 * results back as JSON. Register binds paths to member functions through On, which wraps each in
 * util::Handle; a handler unwraps every fallible step with Must, so a failure skips the rest and
 * becomes the answer. Handlers that work for a signed-in customer take the id from the request
 * context before they parse anything else. Home lists and product details pass through
 * dbx::Answers stores shared by all customers, while answers holding a customer's own records are
 * built afresh for each request.
 */
#include "internal/mods/app/api/app.h"

#include <fmt/core.h>

namespace app::api {

using util::Must;

namespace {
// A missing or malformed id fails in Must, so callers never go on with the initial 0.
uint64_t PathID(http::Ctx& c) {
  uint64_t id = 0;
  Must(util::GetQueryID(c, &id));
  return id;
}
// Area 0 does not mean the same to every list: the banner and notice queries then drop the area
// filter, while products, activities and questionnaires still match area_id = 0 exactly.
uint64_t AreaOf(http::Ctx& c) {
  schema::HomeQuery q;
  Must(util::ParseQuery(c, &q));
  return q.area_id;
}
dbx::PaginationParam PageOf(http::Ctx& c) {
  dbx::PaginationParam p;
  Must(util::ParseQuery(c, &p));
  return p;
}

// A home list of the area asked for, for a signed-in customer, kept in cache.
template <typename Query>
void AreaList(http::Ctx& c, const biz::App& app, dbx::Answers* cache, Query query) {
  // Checked outside Kept, so that an answer already in the cache is not given to a caller without
  // a sign-in. The id itself is dropped because the list does not depend on the customer.
  Must(app.GetLoginUid(c.ctx));
  const uint64_t area = AreaOf(c);
  // The area alone is enough as a key because each list has a store of its own: area 7 is "7" for
  // both banners and notices without a clash. A query that came to depend on anything else would
  // need that in the key too.
  resource::Kept(c, cache, std::to_string(area), [&] {
    auto list = Must((app.*query)(c.ctx, area));
    util::ResPage(c, &list, nullptr);
  });
}

// The record of the path's id with the signed-in customer's own record under it.
template <typename Query>
void WithMine(http::Ctx& c, const biz::App& app, Query query) {
  // Taken in a statement of its own, so a missing sign-in is reported before a bad path id. The
  // answer depends on uid, which is why it must not go through a store keyed by id alone.
  const uint64_t uid = Must(app.GetLoginUid(c.ctx));
  util::ResSuccess(c, Must((app.*query)(c.ctx, uid, PathID(c))));
}

// Builds a store tied to the named tables. Every table an answer is read from has to be listed, or
// a write to the one left out would not renew the kept answers.
std::unique_ptr<dbx::Answers> KeptFor(const std::shared_ptr<dbx::DB>& db,
                                      std::initializer_list<const record::Schema*> tables) {
  std::vector<std::string_view> names;
  for (const auto* t : tables) names.push_back(t->table);
  return std::make_unique<dbx::Answers>(db, names);
}
}  // namespace

App::App(std::shared_ptr<biz::App> app, std::shared_ptr<customer::biz::Customer> customers,
         std::shared_ptr<dbx::DB> db)
    : app_(std::move(app)), customers_(std::move(customers)) {
  // Without a database the five stores stay null, and the handlers pass that null on to
  // resource::Kept.
  if (!db) return;
  banners_ = KeptFor(db, {&common::schema::Banner::Describe()});
  notices_ = KeptFor(db, {&common::schema::Notice::Describe()});
  // Both the product list and the details load the products' categories, so a change to a category
  // must renew these answers as well.
  products_ =
      KeptFor(db, {&product::schema::Product::Describe(), &product::schema::ProductCategory::Describe()});
  activities_ = KeptFor(db, {&activity::schema::Activity::Describe()});
  questionnaires_ = KeptFor(db, {&activity::schema::Questionnaire::Describe()});
}

void App::Login(http::Ctx& c) const {
  // Tested before the body is parsed, so an unconfigured server gives the same 503 whatever the
  // client sent.
  if (!customers_->SignInConfigured()) {
    // Said as it is: the envelope would hide the detail of a 5xx answer, and why is
    // logged once at start, not at every request.
    static const std::string body =
        "{\"success\":false,\"error\":" +
        errors::As(errors::ServiceUnavailable("Mini-program sign-in is not configured"))->JSON() + "}";
    util::ResJSON(c, 503, body);
    return;
  }
  customer::schema::CustomerLoginForm form;
  Must(util::ParseJSON(c, &form));
  util::ResSuccess(c, Must(customers_->Login(c.ctx, form)));
}

void App::SendSms(http::Ctx& c) const {
  // The client's address goes along with the phone number; no signed-in customer is asked for, as
  // the code can be requested before sign-in.
  Must(customers_->SendSms(c.ctx, c.Param("phone"), c.ClientIP()));
  util::ResOK(c);
}

void App::BindPhone(http::Ctx& c) const {
  customer::schema::CustomerBindPhoneForm form;
  Must(util::ParseJSON(c, &form));
  util::ResSuccess(c, Must(customers_->BindPhone(c.ctx, form)));
}

void App::Banners(http::Ctx& c) const { AreaList(c, *app_, banners_.get(), &biz::App::QueryBannerList); }

void App::Notices(http::Ctx& c) const { AreaList(c, *app_, notices_.get(), &biz::App::QueryNoticeList); }

void App::Products(http::Ctx& c) const {
  Must(app_->GetLoginUid(c.ctx));
  schema::HomeProductQuery q;
  Must(util::ParseQuery(c, &q));
  // This store holds lists and details together, and the prefix keeps their keys apart: the hot
  // products of area 7 are "list:1:7", all products of area 7 "list:0:7", and product 7 itself
  // "id:7".
  resource::Kept(c, products_.get(), fmt::format("list:{}:{}", q.hot ? 1 : 0, q.area_id), [&] {
    auto list = Must(app_->QueryHomeProductList(c.ctx, q.hot, q.area_id));
    util::ResPage(c, &list, nullptr);
  });
}

void App::ProductDetails(http::Ctx& c) const {
  Must(app_->GetLoginUid(c.ctx));
  // Read before Kept because the id is part of the key.
  const uint64_t id = PathID(c);
  resource::Kept(c, products_.get(), fmt::format("id:{}", id),
                 [&] { util::ResSuccess(c, Must(app_->QueryProductDetails(c.ctx, id))); });
}

void App::Exchange(http::Ctx& c) const {
  uint64_t uid = Must(app_->GetLoginUid(c.ctx));
  schema::ExchangeForm form;
  // An empty body is accepted and leaves the form at its defaults, but a body that is present must
  // parse. ExchangeProduct refuses a quantity below 1.
  if (!c.req.body.empty()) Must(util::ParseJSON(c, &form));
  // A refusal such as too little stock or too few points comes back as an error, so the OK below
  // is reached only once the exchange is committed.
  Must(app_->ExchangeProduct(c.ctx, uid, PathID(c), form.quantity));
  util::ResOK(c);
}

void App::Activities(http::Ctx& c) const {
  AreaList(c, *app_, activities_.get(), &biz::App::QueryHomeActivityList);
}

void App::ActivityDetails(http::Ctx& c) const { WithMine(c, *app_, &biz::App::QueryActivityDetails); }

void App::Signup(http::Ctx& c) const {
  uint64_t uid = Must(app_->GetLoginUid(c.ctx));
  // A second sign-up for the same activity is refused, not answered OK, so a client that repeats
  // the request sees an error.
  Must(app_->SignUpForActivity(c.ctx, uid, PathID(c)));
  util::ResOK(c);
}

void App::Questionnaires(http::Ctx& c) const {
  AreaList(c, *app_, questionnaires_.get(), &biz::App::QueryHomeQuestionsList);
}

void App::QuestionnaireDetails(http::Ctx& c) const { WithMine(c, *app_, &biz::App::QueryQuestionsDetails); }

void App::Answer(http::Ctx& c) const {
  uint64_t uid = Must(app_->GetLoginUid(c.ctx));
  schema::AnswerForm form;
  Must(util::ParseJSON(c, &form));
  // The answers must match the stored questions in number, order and label; only the answer texts
  // are taken from the form, the rest is copied from the questionnaire.
  Must(app_->AnswerQuestionnaire(c.ctx, uid, PathID(c), form.content));
  util::ResOK(c);
}

void App::Me(http::Ctx& c) const {
  uint64_t uid = Must(app_->GetLoginUid(c.ctx));
  util::ResSuccess(c, Must(app_->QueryCustomer(c.ctx, uid)));
}

void App::MyOrders(http::Ctx& c) const {
  uint64_t uid = Must(app_->GetLoginUid(c.ctx));
  // QueryOrders turns paging on whatever the request says, so a customer's whole history is not
  // returned through this route.
  auto r = Must(app_->QueryOrders(c.ctx, uid, PageOf(c)));
  // The pointer refers into r, which must stay alive until the answer is written; null stands for
  // no page result.
  util::ResPage(c, &r.data, r.page_result ? &*r.page_result : nullptr);
}

void App::MyBalances(http::Ctx& c) const {
  uint64_t uid = Must(app_->GetLoginUid(c.ctx));
  auto r = Must(app_->QueryBalances(c.ctx, uid, PageOf(c)));
  util::ResPage(c, &r.data, r.page_result ? &*r.page_result : nullptr);
}

void App::CheckIn(http::Ctx& c) const {
  uint64_t uid = Must(app_->GetLoginUid(c.ctx));
  schema::CheckInForm form;
  Must(util::ParseJSON(c, &form));
  // A repeat at the same centre on the same local day also succeeds but writes nothing, so OK does
  // not tell whether a new visit was recorded.
  Must(app_->CheckIn(c.ctx, uid, form.reception_center_id));
  util::ResOK(c);
}

namespace {
// A route's handler: the member function fn of app, its failures answered by util::Handle.
http::Handler On(const App* app, void (App::*fn)(http::Ctx&) const) {
  // The handler holds a bare pointer, so the App must outlive the router it is registered on.
  return util::Handle([app, fn](http::Ctx& c) { (app->*fn)(c); });
}

// The home lists and details, the points exchange, sign-up and answers.
void RegisterHome(const App* app, apidoc::Group& g) {
  using apidoc::Shape;
  const auto& home = schema::HomeQuery::Describe();
  g.GET("banners", On(app, &App::Banners),
        {.summary = "首页轮播图", .query = &home, .answer = Shape::List(common::schema::Banner::Describe())});
  g.GET("notices", On(app, &App::Notices),
        {.summary = "首页公告", .query = &home, .answer = Shape::List(common::schema::Notice::Describe())});
  g.GET("products", On(app, &App::Products),
        {.summary = "首页权益产品",
         .query = &schema::HomeProductQuery::Describe(),
         .answer = Shape::List(product::schema::Product::Describe())});
  g.GET("products/:id", On(app, &App::ProductDetails),
        {.summary = "权益产品详情",
         .answer = Shape::Record(product::schema::Product::Describe()),
         .integer_id = true});
  g.POST("products/:id/exchange", On(app, &App::Exchange),
         {.summary = "积分兑换权益产品",
          .body = Shape::Record(schema::ExchangeForm::Describe()),
          .integer_id = true});
  g.GET(
      "activities", On(app, &App::Activities),
      {.summary = "首页活动", .query = &home, .answer = Shape::List(activity::schema::Activity::Describe())});
  // Described as a plain object because the answer joins two records, the activity and the
  // customer's sign-up, and no single schema covers both.
  g.GET("activities/:id", On(app, &App::ActivityDetails),
        {.summary = "活动详情及我的报名", .answer = Shape::Object(), .integer_id = true});
  g.POST("activities/:id/signup", On(app, &App::Signup), {.summary = "报名活动", .integer_id = true});
  g.GET("questionnaires", On(app, &App::Questionnaires),
        {.summary = "首页问卷",
         .query = &home,
         .answer = Shape::List(activity::schema::Questionnaire::Describe())});
  g.GET("questionnaires/:id", On(app, &App::QuestionnaireDetails),
        {.summary = "问卷详情及我的答卷", .answer = Shape::Object(), .integer_id = true});
  g.POST(
      "questionnaires/:id/answers", On(app, &App::Answer),
      {.summary = "提交问卷答案", .body = Shape::Record(schema::AnswerForm::Describe()), .integer_id = true});
}
}  // namespace

void App::Register(http::RouterGroup& v1) const {
  using apidoc::Shape;
  const auto& page = dbx::PaginationParam::Describe();
  apidoc::Group g(v1, "apps", "APP端");
  // Only this route and sms/:phone are marked open; a route whose handler calls GetLoginUid has no
  // use for the mark.
  g.POST("login", On(this, &App::Login),
         {.summary = "小程序登陆",
          .body = Shape::Record(customer::schema::CustomerLoginForm::Describe()),
          .answer = Shape::Record(customer::schema::CustomerLoginToken::Describe()),
          .open = true});
  g.GET("sms/:phone", On(this, &App::SendSms), {.summary = "发送验证码", .open = true});
  g.POST("bind", On(this, &App::BindPhone),
         {.summary = "小程序绑定手机号",
          .body = Shape::Record(customer::schema::CustomerBindPhoneForm::Describe()),
          .answer = Shape::Bool()});
  // Takes no handler, unlike the other entries; the list itself is answered under "banners".
  g.DocumentOnly("GET", "banner", {.summary = "首页banner"});
  RegisterHome(this, g);
  g.GET("me", On(this, &App::Me),
        {.summary = "我的信息", .answer = Shape::Record(customer::schema::Customer::Describe())});
  g.GET("me/orders", On(this, &App::MyOrders),
        {.summary = "我的兑换订单",
         .query = &page,
         .answer = Shape::Page(customer::schema::ProductOrder::Describe())});
  g.GET("me/balances", On(this, &App::MyBalances),
        {.summary = "我的积分明细",
         .query = &page,
         .answer = Shape::Page(customer::schema::Balance::Describe())});
  g.POST("check-in", On(this, &App::CheckIn),
         {.summary = "扫码签到", .body = Shape::Record(schema::CheckInForm::Describe())});
}

}  // namespace app::api
