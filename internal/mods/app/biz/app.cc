#include "internal/mods/app/biz/app.h"

#include <fmt/core.h>

#include <chrono>
#include <ctime>
#include <utility>

#include "internal/mods/customer/biz/customer.h"
#include "pkg/dbx/engine.h"
#include "pkg/logging/logging.h"

namespace app::biz {
namespace {

constexpr std::string_view kEnabled = "enabled";

// column = value, byte for byte on every engine (MySQL's default collation ignores case
// and trailing spaces; its index finds the rows, the byte comparison keeps the exact ones).
void WhereText(dbx::Query& q, std::string_view column, std::string_view value) {
  std::string c = q.db()->Quote(column);
  std::string v(value);
  if (q.db()->engine() == dbx::Engine::kMySQL)
    q.Where(c + "=? AND CAST(" + c + " AS BINARY)=CAST(? AS BINARY)", {v, v});
  else
    q.Where(c + "=?", {v});
}

template <typename R>
errors::Result<std::vector<std::shared_ptr<R>>> FindList(const dbx::Query& q, dbx::OrderByParams order,
                                                         int64_t limit = -1) {
  dbx::QueryOptions opts;
  opts.order_fields = std::move(order);
  dbx::Query ordered = dbx::ApplyOptions(q, opts);
  if (limit > 0) ordered.Limit(limit);
  std::vector<std::shared_ptr<R>> out;
  if (auto err = ordered.Find(&out)) return errors::WithStack(err);
  return out;
}

const dbx::OrderByParams kNewestFirst = {{"created_at", "DESC"}, {"id", "DESC"}};
const dbx::OrderByParams kBySequence = {{"sequence", "DESC"}, {"id", "DESC"}};

// The enabled records of exactly the area, newest first.
template <typename R>
errors::Result<std::vector<std::shared_ptr<R>>> EnabledOfArea(dbx::Query q, uint64_t area_id) {
  WhereText(q, "status", kEnabled);
  q.Where(q.db()->Quote("area_id") + "=?", {area_id});
  return FindList<R>(q, kNewestFirst);
}

errors::Err Refuse(errors::Err* refusal, std::string text) {
  *refusal = errors::BadRequest(std::move(text));
  return {};
}
errors::Err Missing(errors::Err* refusal, std::string_view text) {
  *refusal = errors::NotFound(std::string(text));
  return {};
}

}  // namespace

errors::Result<uint64_t> App::GetLoginUid(const util::Context& ctx) const {
  uint64_t id = 0;
  if (util::FromUserPlatform(ctx) != "APP" || customer::biz::ParseLoginUid(ctx, &id))
    return errors::New("登录id获取失败");
  return id;
}

errors::Result<std::vector<std::shared_ptr<common::schema::Banner>>> App::QueryBannerList(
    const util::Context& ctx, uint64_t area_id) const {
  dbx::Query q = d_.banners->DB(ctx);
  if (area_id > 0) q.Where(q.db()->Quote("area_id") + "=?", {area_id});
  return FindList<common::schema::Banner>(q, kBySequence, 3);
}

errors::Result<std::vector<std::shared_ptr<common::schema::Notice>>> App::QueryNoticeList(
    const util::Context& ctx, uint64_t area_id) const {
  dbx::Query q = d_.notices->DB(ctx);
  if (area_id > 0) q.Where(q.db()->Quote("area_id") + "=?", {area_id});
  return FindList<common::schema::Notice>(q, kBySequence, 6);
}

errors::Result<std::vector<std::shared_ptr<product::schema::Product>>> App::QueryHomeProductList(
    const util::Context& ctx, bool hot, uint64_t area_id) const {
  dbx::Query q = d_.products->DB(ctx);
  if (hot) q.Where(q.db()->Quote("is_hot") + "=?", {true});
  auto list = EnabledOfArea<product::schema::Product>(q, area_id);
  if (!list.ok()) return list;
  if (auto err = d_.products->LoadCategories(ctx, *list)) return err;
  return list;
}

errors::Result<std::vector<std::shared_ptr<activity::schema::Activity>>> App::QueryHomeActivityList(
    const util::Context& ctx, uint64_t area_id) const {
  return EnabledOfArea<activity::schema::Activity>(d_.activities->DB(ctx), area_id);
}

errors::Result<std::vector<std::shared_ptr<activity::schema::Questionnaire>>> App::QueryHomeQuestionsList(
    const util::Context& ctx, uint64_t area_id) const {
  return EnabledOfArea<activity::schema::Questionnaire>(d_.questionnaires->DB(ctx), area_id);
}

errors::Result<std::shared_ptr<product::schema::Product>> App::QueryProductDetails(const util::Context& ctx,
                                                                                   uint64_t id) const {
  auto p = d_.products->Get(ctx, id);
  if (!p.ok()) return p.err();
  if (!*p || (*p)->status != kEnabled)
    return errors::NotFound(std::string(product::schema::Product::kNotFound));
  if (auto err = d_.products->LoadCategories(ctx, {*p})) return err;
  return p;
}

errors::Result<schema::ActivityDetails> App::QueryActivityDetails(const util::Context& ctx,
                                                                  uint64_t customer_id,
                                                                  uint64_t activity_id) const {
  auto a = d_.activities->Get(ctx, activity_id);
  if (!a.ok()) return a.err();
  if (!*a || (*a)->status != kEnabled)
    return errors::NotFound(std::string(activity::schema::Activity::kNotFound));
  auto signup = d_.signups->GetByCustomerIDAndActivityID(ctx, customer_id, activity_id);
  if (!signup.ok()) return signup.err();
  return schema::ActivityDetails{*a, *signup};
}

errors::Result<schema::QuestionnaireDetails> App::QueryQuestionsDetails(const util::Context& ctx,
                                                                        uint64_t customer_id,
                                                                        uint64_t questionnaire_id) const {
  auto q = d_.questionnaires->Get(ctx, questionnaire_id);
  if (!q.ok()) return q.err();
  if (!*q || (*q)->status != kEnabled)
    return errors::NotFound(std::string(activity::schema::Questionnaire::kNotFound));
  auto answer = d_.answers->GetByCustomerIDAndActivityID(ctx, customer_id, questionnaire_id);
  if (!answer.ok()) return answer.err();
  return schema::QuestionnaireDetails{*q, *answer};
}

errors::Err App::Serialised(const util::Context& ctx,
                            const std::function<errors::Err(const util::Context&, errors::Err*)>& fn) const {
  errors::Err refusal;
  auto err = trans_.Exec(ctx, [&](const util::Context& tc) -> errors::Err {
    auto e = fn(tc, &refusal);
    return refusal ? refusal : e;  // a refusal rolls back too, though nothing was written
  });
  if (refusal) return refusal;
  if (err) {
    logging::Context(ctx)->Error("Mini-program write failed", {logging::Error(err)});
    return errors::New(std::string(kErrBusy));
  }
  return {};
}

errors::Result<std::shared_ptr<customer::schema::Customer>> App::LockCustomer(const util::Context& ctx,
                                                                              uint64_t id,
                                                                              errors::Err* refusal) const {
  auto c = d_.customers->Get(util::NewRowLock(ctx), id);
  if (c.ok() && !*c) *refusal = errors::NotFound(std::string(kErrCustomerNotFound));
  return c;
}

errors::Err App::Credit(const util::Context& ctx, customer::schema::Customer& c, int64_t change,
                        std::string reason, uint64_t operator_id) const {
  customer::schema::Balance row;
  row.customer_id = c.id;
  row.before = c.balance;
  c.balance += change;
  if (auto err = d_.customers->UpdateColumns(ctx, &c, {"balance"})) return err;
  row.after = c.balance;
  row.change = change;
  row.reason = std::move(reason);
  row.operator_id = operator_id;
  return d_.balances->Create(ctx, &row);
}

errors::Err App::AddProductToCustomer(const util::Context& ctx, uint64_t customer_id, uint64_t product_id,
                                      int64_t quantity) const {
  if (quantity < 1) return errors::BadRequest("兑换数量至少为1");
  // The customer's row first, then the product's: every writer takes them in this order.
  return Serialised(ctx, [&](const util::Context& tc, errors::Err* refusal) -> errors::Err {
    auto c = LockCustomer(tc, customer_id, refusal);
    if (!c.ok() || *refusal) return c.err();
    auto p = d_.products->Get(util::NewRowLock(tc), product_id);
    if (!p.ok()) return p.err();
    if (!*p) return Missing(refusal, kErrProductNotFound);
    auto& cust = **c;
    auto& prod = **p;
    const auto now = std::chrono::system_clock::now();
    if (prod.stock < quantity) return Refuse(refusal, "商品库存不足");
    if (prod.status != kEnabled) return Refuse(refusal, "商品状态不可用");
    // No end of the exchange period: the product never expires.
    if (prod.expire_at && *prod.expire_at < now) return Refuse(refusal, "商品已过期");
    int64_t cost = 0;
    if (__builtin_mul_overflow(quantity, prod.price, &cost) || cust.balance < cost)
      return Refuse(refusal, "积分不足");
    // Units, not orders, and summed, not listed: an exchange costs the same after a
    // thousand orders.
    auto held = d_.orders->QuantityByCustomerID(tc, customer_id, product_id);
    if (!held.ok()) return held.err();
    int64_t units = 0;
    if (__builtin_add_overflow(*held, quantity, &units) || units > prod.max_num)
      return Refuse(refusal, "兑换数量已达到上限");

    customer::schema::ProductOrder order;
    order.customer_id = customer_id;
    order.product_id = product_id;
    order.mentor_id = cust.mentor_id;
    order.status = "UNCHECK";
    order.quantity = quantity;
    if (auto err = d_.orders->Create(tc, &order)) return err;
    prod.stock -= quantity;
    if (auto err = d_.products->UpdateColumns(tc, &prod, {"stock"})) return err;
    return Credit(tc, cust, -cost, fmt::format("用户通过小程序兑换商品-{}", prod.name), product_id);
  });
}

errors::Err App::RegisterActivity(const util::Context& ctx, uint64_t customer_id,
                                  uint64_t activity_id) const {
  return Serialised(ctx, [&](const util::Context& tc, errors::Err* refusal) -> errors::Err {
    auto c = LockCustomer(tc, customer_id, refusal);
    if (!c.ok() || *refusal) return c.err();
    auto a = d_.activities->Get(util::NewRowLock(tc), activity_id);
    if (!a.ok()) return a.err();
    if (!*a) return Missing(refusal, activity::schema::Activity::kNotFound);
    auto& cust = **c;
    auto& act = **a;
    const auto now = std::chrono::system_clock::now();
    if (act.status != kEnabled) return Refuse(refusal, "活动未开放报名");
    if (act.end_signup_at && *act.end_signup_at < now) return Refuse(refusal, "活动报名已截止");
    if (act.signup_num >= act.max_signup_num) return Refuse(refusal, "活动报名人数已满");
    auto held = d_.signups->GetByCustomerIDAndActivityID(tc, customer_id, activity_id);
    if (!held.ok()) return held.err();
    if (*held) return Refuse(refusal, "您已报名该活动");
    if (act.point > 0 && cust.balance < act.point) return Refuse(refusal, "积分不足");

    activity::schema::ActivityDetail signup;
    signup.activity_id = activity_id;
    signup.customer_id = customer_id;
    signup.status = "SIGNED";
    if (auto err = d_.signups->Create(tc, &signup)) return err;
    act.signup_num += 1;
    if (auto err = d_.activities->UpdateColumns(tc, &act, {"signup_num"})) return err;
    if (act.point <= 0) return {};
    return Credit(tc, cust, -act.point, fmt::format("用户通过小程序报名活动-{}", act.title), activity_id);
  });
}

namespace {
bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }
}  // namespace

errors::Err App::RegisterQuestion(const util::Context& ctx, uint64_t customer_id, uint64_t questionnaire_id,
                                  const std::vector<activity::schema::QuestionDetailTable>& answers) const {
  return Serialised(ctx, [&](const util::Context& tc, errors::Err* refusal) -> errors::Err {
    auto c = LockCustomer(tc, customer_id, refusal);
    if (!c.ok() || *refusal) return c.err();
    auto q = d_.questionnaires->Get(util::NewRowLock(tc), questionnaire_id);
    if (!q.ok()) return q.err();
    if (!*q) return Missing(refusal, activity::schema::Questionnaire::kNotFound);
    auto& cust = **c;
    auto& form = **q;
    const auto now = std::chrono::system_clock::now();
    if (form.status != kEnabled) return Refuse(refusal, "问卷未开放");
    if (form.start_at && now < *form.start_at) return Refuse(refusal, "问卷尚未开始");
    if (form.end_at && now > *form.end_at) return Refuse(refusal, "问卷已结束");
    auto held = d_.answers->GetByCustomerIDAndActivityID(tc, customer_id, questionnaire_id);
    if (!held.ok()) return held.err();
    if (*held) return Refuse(refusal, "您已填写过该问卷");

    // The stored answers copy the questions as the questionnaire holds them, so that a
    // client cannot rewrite a question's kind, options or required mark.
    const auto& questions =
        form.content ? *form.content : std::vector<activity::schema::QuestionnaireTable>{};
    if (answers.size() != questions.size()) return Refuse(refusal, "问卷答案与题目不符");
    activity::schema::QeustionDetail record;
    record.question_id = questionnaire_id;
    record.customer_id = customer_id;
    record.status = "SUBMITTED";
    record.content.emplace();
    for (size_t i = 0; i < questions.size(); ++i) {
      if (answers[i].label != questions[i].label) return Refuse(refusal, "问卷答案与题目不符");
      if (questions[i].required && Blank(answers[i].answer))
        return Refuse(refusal, fmt::format("请回答必答题：{}", questions[i].label));
      activity::schema::QuestionDetailTable row;
      static_cast<activity::schema::QuestionnaireTable&>(row) = questions[i];
      row.answer = answers[i].answer;
      record.content->push_back(std::move(row));
    }
    if (auto err = d_.answers->Create(tc, &record)) return err;
    if (form.point <= 0) return {};
    return Credit(tc, cust, form.point, fmt::format("用户通过小程序填写问卷-{}", form.title),
                  questionnaire_id);
  });
}

errors::Result<std::shared_ptr<customer::schema::Customer>> App::QueryCustomer(const util::Context& ctx,
                                                                               uint64_t customer_id) const {
  auto c = d_.customers->Get(ctx, customer_id);
  if (c.ok() && !*c) return errors::NotFound(std::string(customer::schema::Customer::kNotFound));
  return c;
}

namespace {
template <typename R>
errors::Result<resource::QueryResult<R>> PageOfCustomer(dbx::Query q, uint64_t customer_id,
                                                        dbx::PaginationParam page) {
  q.Where(q.db()->Quote("customer_id") + "=?", {customer_id});
  page.pagination = true;
  dbx::QueryOptions opts;
  opts.order_fields = kNewestFirst;
  resource::QueryResult<R> out;
  if (auto err = dbx::WrapPageQuery(q, page, opts, &out.data, &out.page_result))
    return errors::WithStack(err);
  return out;
}
}  // namespace

errors::Result<resource::QueryResult<customer::schema::ProductOrder>> App::QueryOrders(
    const util::Context& ctx, uint64_t customer_id, dbx::PaginationParam page) const {
  return PageOfCustomer<customer::schema::ProductOrder>(d_.orders->DB(ctx), customer_id, page);
}

errors::Result<resource::QueryResult<customer::schema::Balance>> App::QueryBalances(
    const util::Context& ctx, uint64_t customer_id, dbx::PaginationParam page) const {
  return PageOfCustomer<customer::schema::Balance>(d_.balances->DB(ctx), customer_id, page);
}

namespace {
// The calendar day holding t in the server's local time zone (TZ), as [start, end):
// check-ins count per day as the staff of the centres see the day.
std::pair<record::Time, record::Time> LocalDay(std::chrono::system_clock::time_point t) {
  std::time_t now = std::chrono::system_clock::to_time_t(t);
  std::tm start{};
  localtime_r(&now, &start);
  start.tm_hour = start.tm_min = start.tm_sec = 0;
  start.tm_isdst = -1;  // midnight may fall on either side of a daylight-saving change
  std::tm end = start;
  end.tm_mday += 1;
  return {std::chrono::system_clock::from_time_t(std::mktime(&start)),
          std::chrono::system_clock::from_time_t(std::mktime(&end))};
}
}  // namespace

errors::Err App::CheckIn(const util::Context& ctx, uint64_t customer_id, uint64_t reception_center_id) const {
  auto center = d_.centers->Get(ctx, reception_center_id);
  if (!center.ok()) return center.err();
  if (!*center) return errors::NotFound(std::string(common::schema::ReceptionCenter::kNotFound));
  return trans_.Exec(ctx, [&](const util::Context& tc) -> errors::Err {
    // The customer's row lock serialises the customer's check-ins, so two at once
    // cannot both find the day empty.
    auto c = d_.customers->Get(util::NewRowLock(tc), customer_id);
    if (!c.ok()) return c.err();
    const auto [start, end] = LocalDay(std::chrono::system_clock::now());
    auto q = d_.sign_ins->DB(tc);
    q.Where(q.db()->Quote("customer_id") + "=?", {customer_id})
        .Where(q.db()->Quote("reception_id") + "=?", {reception_center_id})
        .Where(q.db()->Quote("created_at") + ">=? AND " + q.db()->Quote("created_at") + "<?", {start, end});
    bool exists = false;
    if (auto err = dbx::Exists(q, &exists)) return errors::WithStack(err);
    if (exists) return {};  // counted once a day; a repeat succeeds and writes nothing
    common::schema::SignIn visit;
    visit.customer_id = customer_id;
    visit.reception_id = reception_center_id;
    return d_.sign_ins->Create(tc, &visit);
  });
}

}  // namespace app::biz
