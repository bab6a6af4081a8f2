#include "internal/mods/app/biz/app.h"

#include <fmt/core.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <utility>

#include "internal/mods/customer/biz/customer.h"
#include "pkg/logging/logging.h"

namespace app::biz {
namespace {

constexpr std::string_view kEnabled = "enabled";

// The enabled record by its id; the record's own not-found answer otherwise.
template <typename Dal>
auto GetEnabled(const Dal& dal, const util::Context& ctx, uint64_t id) -> decltype(dal.Get(ctx, id)) {
  ASSIGN_OR_RETURN(auto r, dal.Get(ctx, id));
  if (!r || r->status != kEnabled)
    return errors::NotFound(std::string(std::decay_t<decltype(*r)>::kNotFound));
  return r;
}

template <typename R>
errors::Result<std::vector<std::shared_ptr<R>>> FindList(const dbx::Query& q, dbx::OrderByParams order,
                                                         int64_t limit = -1) {
  dbx::QueryOptions opts;
  opts.order_fields = std::move(order);
  dbx::Query ordered = dbx::ApplyOptions(q, opts);
  if (limit > 0) ordered.Limit(limit);
  std::vector<std::shared_ptr<R>> out;
  RETURN_IF_ERROR(errors::WithStack(ordered.Find(&out)));
  return out;
}

const dbx::OrderByParams kNewestFirst = {{"created_at", "DESC"}, {"id", "DESC"}};
const dbx::OrderByParams kBySequence = {{"sequence", "DESC"}, {"id", "DESC"}};

// The enabled records of exactly the area, newest first.
template <typename R>
errors::Result<std::vector<std::shared_ptr<R>>> EnabledOfArea(dbx::Query q, uint64_t area_id) {
  q.WhereSame("status", std::string(kEnabled));
  q.Where(q.db()->Quote("area_id") + "=?", {area_id});
  return FindList<R>(q, kNewestFirst);
}

// The enabled record by its id with the customer's own record under it (null when there is
// none), found by mine.
template <typename Details, typename Dal, typename Mine>
errors::Result<Details> WithMine(const util::Context& ctx, const Dal& records, const Mine& mine,
                                 uint64_t customer_id, uint64_t id) {
  ASSIGN_OR_RETURN(auto r, GetEnabled(records, ctx, id));
  ASSIGN_OR_RETURN(auto m, mine.GetByCustomer(ctx, customer_id, id));
  return Details{std::move(r), std::move(m)};
}

}  // namespace

errors::Result<uint64_t> App::GetLoginUid(const util::Context& ctx) const {
  if (util::FromUserPlatform(ctx) != "APP") return errors::New("登录id获取失败");
  auto id = customer::biz::ParseLoginUid(ctx);
  if (!id.ok()) return errors::New("登录id获取失败");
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
  ASSIGN_OR_RETURN(auto list, EnabledOfArea<product::schema::Product>(q, area_id));
  RETURN_IF_ERROR(d_.products->LoadCategories(ctx, list));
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
  ASSIGN_OR_RETURN(auto p, GetEnabled(*d_.products, ctx, id));
  RETURN_IF_ERROR(d_.products->LoadCategories(ctx, {p}));
  return p;
}

errors::Result<schema::ActivityDetails> App::QueryActivityDetails(const util::Context& ctx,
                                                                  uint64_t customer_id,
                                                                  uint64_t activity_id) const {
  return WithMine<schema::ActivityDetails>(ctx, *d_.activities, *d_.signups, customer_id, activity_id);
}

errors::Result<schema::QuestionnaireDetails> App::QueryQuestionsDetails(const util::Context& ctx,
                                                                        uint64_t customer_id,
                                                                        uint64_t questionnaire_id) const {
  return WithMine<schema::QuestionnaireDetails>(ctx, *d_.questionnaires, *d_.answers, customer_id,
                                                questionnaire_id);
}

namespace {

using customer::schema::Customer;
using product::schema::Product;

// What a write's transaction came to; anything but done rolls it back.
struct Outcome {
  errors::Err refusal;    // the request is refused with this answer
  bool lock_all = false;  // the product changed under an exchange: do it again, locked
};
const Outcome kDone{};
Outcome Refuse(std::string text) { return {errors::BadRequest(std::move(text))}; }
Outcome Missing(std::string_view text) { return {errors::NotFound(std::string(text))}; }

using Body = std::function<errors::Result<Outcome>(const util::Context&)>;

// Runs body in a transaction. A refusal comes back as the outcome; any other failure (a
// read, a write, the commit) is logged and answered "系统繁忙，请稍后再试！".
errors::Result<Outcome> Serialised(const dbx::Trans& trans, const util::Context& ctx, const Body& body) {
  static const errors::Err kUndone = errors::New("the exchange is done again with its rows locked");
  Outcome out;
  auto err = trans.Exec(ctx, [&](const util::Context& tc) -> errors::Err {
    ASSIGN_OR_RETURN(out, body(tc));
    if (out.refusal) return out.refusal;  // rolls back, though nothing was written
    return out.lock_all ? kUndone : errors::Err{};
  });
  if (out.refusal || out.lock_all) return out;
  if (err) {
    logging::Context(ctx)->Error("Mini-program write failed", {logging::Error(err)});
    return errors::New(std::string(kErrBusy));
  }
  return out;
}

// The live customer, locked for the rest of the transaction; null when gone.
errors::Result<std::shared_ptr<Customer>> LockCustomer(const Dals& d, const util::Context& ctx, uint64_t id) {
  return d.customers->Get(util::NewRowLock(ctx), id);
}

// Sets the customer's balance by change and writes the ledger row that tells why.
errors::Err Credit(const Dals& d, const util::Context& ctx, Customer& c, int64_t change, std::string reason,
                   uint64_t operator_id) {
  customer::schema::Balance row;
  row.customer_id = c.id;
  row.before = c.balance;
  c.balance += change;
  RETURN_IF_ERROR(d.customers->UpdateColumns(ctx, &c, {"balance"}));
  row.after = c.balance;
  row.change = change;
  row.reason = std::move(reason);
  row.operator_id = operator_id;
  return d.balances->Create(ctx, &row);
}

// ---- the points exchange

struct ExchangeOf {
  uint64_t customer_id = 0;
  uint64_t product_id = 0;
  int64_t quantity = 0;
};

// What the product and the balance allow, in the order the customer is told.
Outcome CheckOffer(const Product& p, int64_t quantity, int64_t balance, record::Time now) {
  if (p.stock < quantity) return Refuse("商品库存不足");
  if (p.status != kEnabled) return Refuse("商品状态不可用");
  // No end of the exchange period: the product never expires.
  if (p.expire_at && *p.expire_at < now) return Refuse("商品已过期");
  int64_t cost = 0;
  if (__builtin_mul_overflow(quantity, p.price, &cost) || balance < cost) return Refuse("积分不足");
  return kDone;
}

// The units the customer's live orders would hold after this one, against the limit.
Outcome CheckLimit(const Product& p, int64_t held, int64_t quantity) {
  int64_t units = 0;
  if (__builtin_add_overflow(held, quantity, &units) || units > p.max_num)
    return Refuse("兑换数量已达到上限");
  return kDone;
}

// Takes quantity units of p's stock in one statement that matches only while the
// product still offers what the exchange checked and charged: the stock, the status,
// the period, the price, a limit that allows units and the name the ledger row gives.
// updated_at moves past the stored one, as every write's does. False when it did not
// match. The product's row is locked from here to the commit only.
errors::Result<bool> TakeStock(const Dals& d, const util::Context& ctx, const Product& p, int64_t quantity,
                               int64_t units, record::Time now) {
  dbx::Query q = d.products->DB(ctx);
  const dbx::DB& db = *q.db();
  std::vector<dbx::Value> args{quantity};
  const std::string stamp = db.NextStampSQL("updated_at", db.NextStamp(p.updated_at), &args);
  const std::string sql = fmt::format(
      "UPDATE {table} SET {stock}={stock}-?,{updated_at}={stamp} WHERE {id}=? AND {deleted_at}=0 AND "
      "{stock}>=? AND {status} AND ({expire_at} IS NULL OR {expire_at}>=?) AND {price}=? AND {max_num}>=? "
      "AND {name}",
      fmt::arg("table", db.Quote(q.table())), fmt::arg("stock", db.Quote("stock")),
      fmt::arg("updated_at", db.Quote("updated_at")), fmt::arg("stamp", stamp),
      fmt::arg("id", db.Quote("id")), fmt::arg("deleted_at", db.Quote("deleted_at")),
      fmt::arg("status", db.SameText("status")), fmt::arg("expire_at", db.Quote("expire_at")),
      fmt::arg("price", db.Quote("price")), fmt::arg("max_num", db.Quote("max_num")),
      fmt::arg("name", db.SameText("name")));
  args.insert(args.end(), {p.id, quantity, p.status, now, p.price, units, p.name});
  int64_t taken = 0;
  RETURN_IF_ERROR(q.Exec(sql, std::move(args), &taken));
  return taken == 1;
}

// One exchange in ctx's transaction. The customer's row is locked first, as by every
// writer. With lock_product the product's row is read locked and written as read;
// without, it is read as committed and its stock taken by TakeStock, last.
errors::Result<Outcome> Exchange(const Dals& d, const util::Context& ctx, const ExchangeOf& x,
                                 bool lock_product) {
  ASSIGN_OR_RETURN(auto cust, LockCustomer(d, ctx, x.customer_id));
  if (!cust) return Missing(kErrCustomerNotFound);
  // Read after the customer's lock (MariaDB's snapshot starts at this read), so that
  // the units below include every earlier exchange of this customer.
  ASSIGN_OR_RETURN(auto prod, d.products->Get(lock_product ? util::NewRowLock(ctx) : ctx, x.product_id));
  if (!prod) return Missing(kErrProductNotFound);
  const auto now = std::chrono::system_clock::now();
  if (Outcome o = CheckOffer(*prod, x.quantity, cust->balance, now); o.refusal) return o;
  // Units, not orders, and summed, not listed: an exchange costs the same after a
  // thousand orders.
  ASSIGN_OR_RETURN(int64_t held, d.orders->QuantityByCustomerID(ctx, x.customer_id, x.product_id));
  if (Outcome o = CheckLimit(*prod, held, x.quantity); o.refusal) return o;

  customer::schema::ProductOrder order;
  order.customer_id = x.customer_id;
  order.product_id = x.product_id;
  order.mentor_id = cust->mentor_id;
  order.status = "UNCHECK";
  order.quantity = x.quantity;
  RETURN_IF_ERROR(d.orders->Create(ctx, &order));
  RETURN_IF_ERROR(Credit(d, ctx, *cust, -x.quantity * prod->price,
                         fmt::format("用户通过小程序兑换商品-{}", prod->name), x.product_id));
  if (lock_product) {
    prod->stock -= x.quantity;
    RETURN_IF_ERROR(d.products->UpdateColumns(ctx, prod.get(), {"stock"}));
    return kDone;
  }
  ASSIGN_OR_RETURN(bool taken, TakeStock(d, ctx, *prod, x.quantity, held + x.quantity, now));
  return taken ? kDone : Outcome{.lock_all = true};
}

}  // namespace

errors::Err App::ExchangeProduct(const util::Context& ctx, uint64_t customer_id, uint64_t product_id,
                                 int64_t quantity) const {
  if (quantity < 1) return errors::BadRequest("兑换数量至少为1");
  const ExchangeOf x{customer_id, product_id, quantity};
  // Most exchanges hold the product's row for one statement and the commit; the few
  // whose product changed meanwhile are done again as the product now is.
  ASSIGN_OR_RETURN(Outcome out, Serialised(trans_, ctx, [&](const util::Context& tc) {
                     return Exchange(d_, tc, x, false);
                   }));
  if (!out.lock_all) return out.refusal;
  ASSIGN_OR_RETURN(
      out, Serialised(trans_, ctx, [&](const util::Context& tc) { return Exchange(d_, tc, x, true); }));
  return out.refusal;
}

// ---- activity sign-up

namespace {

// The customer's sign-up, the activity's count and the points, in ctx's transaction.
errors::Result<Outcome> SignUp(const Dals& d, const util::Context& ctx, uint64_t customer_id,
                               uint64_t activity_id) {
  ASSIGN_OR_RETURN(auto cust, LockCustomer(d, ctx, customer_id));
  if (!cust) return Missing(kErrCustomerNotFound);
  ASSIGN_OR_RETURN(auto act, d.activities->Get(util::NewRowLock(ctx), activity_id));
  if (!act) return Missing(activity::schema::Activity::kNotFound);
  const auto now = std::chrono::system_clock::now();
  if (act->status != kEnabled) return Refuse("活动未开放报名");
  if (act->end_signup_at && *act->end_signup_at < now) return Refuse("活动报名已截止");
  if (act->signup_num >= act->max_signup_num) return Refuse("活动报名人数已满");
  ASSIGN_OR_RETURN(auto held, d.signups->GetByCustomer(ctx, customer_id, activity_id));
  if (held) return Refuse("您已报名该活动");
  if (act->point > 0 && cust->balance < act->point) return Refuse("积分不足");

  activity::schema::ActivityDetail signup;
  signup.activity_id = activity_id;
  signup.customer_id = customer_id;
  signup.status = "SIGNED";
  RETURN_IF_ERROR(d.signups->Create(ctx, &signup));
  act->signup_num += 1;
  RETURN_IF_ERROR(d.activities->UpdateColumns(ctx, act.get(), {"signup_num"}));
  if (act->point <= 0) return kDone;
  RETURN_IF_ERROR(
      Credit(d, ctx, *cust, -act->point, fmt::format("用户通过小程序报名活动-{}", act->title), activity_id));
  return kDone;
}

}  // namespace

errors::Err App::SignUpForActivity(const util::Context& ctx, uint64_t customer_id,
                                   uint64_t activity_id) const {
  ASSIGN_OR_RETURN(Outcome out, Serialised(trans_, ctx, [&](const util::Context& tc) {
                     return SignUp(d_, tc, customer_id, activity_id);
                   }));
  return out.refusal;
}

// ---- questionnaire answers

namespace {

using activity::schema::QuestionDetailTable;
using activity::schema::QuestionnaireTable;

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The answers follow the questions one for one, and every required one is answered.
Outcome CheckAnswers(const std::vector<QuestionnaireTable>& questions,
                     const std::vector<QuestionDetailTable>& answers) {
  if (answers.size() != questions.size()) return Refuse("问卷答案与题目不符");
  for (size_t i = 0; i < questions.size(); ++i) {
    if (answers[i].label != questions[i].label) return Refuse("问卷答案与题目不符");
    if (questions[i].required && Blank(answers[i].answer))
      return Refuse(fmt::format("请回答必答题：{}", questions[i].label));
  }
  return kDone;
}

// The stored answers copy the questions as the questionnaire holds them, so that a
// client cannot rewrite a question's kind, options or required mark.
std::vector<QuestionDetailTable> Stored(const std::vector<QuestionnaireTable>& questions,
                                        const std::vector<QuestionDetailTable>& answers) {
  std::vector<QuestionDetailTable> rows;
  for (size_t i = 0; i < questions.size(); ++i) {
    QuestionDetailTable row;
    static_cast<QuestionnaireTable&>(row) = questions[i];
    row.answer = answers[i].answer;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The customer's answer record and the points, in ctx's transaction.
errors::Result<Outcome> Answer(const Dals& d, const util::Context& ctx, uint64_t customer_id,
                               uint64_t questionnaire_id, const std::vector<QuestionDetailTable>& answers) {
  ASSIGN_OR_RETURN(auto cust, LockCustomer(d, ctx, customer_id));
  if (!cust) return Missing(kErrCustomerNotFound);
  ASSIGN_OR_RETURN(auto form, d.questionnaires->Get(util::NewRowLock(ctx), questionnaire_id));
  if (!form) return Missing(activity::schema::Questionnaire::kNotFound);
  const auto now = std::chrono::system_clock::now();
  if (form->status != kEnabled) return Refuse("问卷未开放");
  if (form->start_at && now < *form->start_at) return Refuse("问卷尚未开始");
  if (form->end_at && now > *form->end_at) return Refuse("问卷已结束");
  ASSIGN_OR_RETURN(auto held, d.answers->GetByCustomer(ctx, customer_id, questionnaire_id));
  if (held) return Refuse("您已填写过该问卷");
  const auto& questions = form->content ? *form->content : std::vector<QuestionnaireTable>{};
  if (Outcome o = CheckAnswers(questions, answers); o.refusal) return o;

  activity::schema::QeustionDetail record;
  record.question_id = questionnaire_id;
  record.customer_id = customer_id;
  record.status = "SUBMITTED";
  record.content = Stored(questions, answers);
  RETURN_IF_ERROR(d.answers->Create(ctx, &record));
  if (form->point <= 0) return kDone;
  RETURN_IF_ERROR(Credit(d, ctx, *cust, form->point, fmt::format("用户通过小程序填写问卷-{}", form->title),
                         questionnaire_id));
  return kDone;
}

}  // namespace

errors::Err App::AnswerQuestionnaire(const util::Context& ctx, uint64_t customer_id,
                                     uint64_t questionnaire_id,
                                     const std::vector<QuestionDetailTable>& answers) const {
  ASSIGN_OR_RETURN(Outcome out, Serialised(trans_, ctx, [&](const util::Context& tc) {
                     return Answer(d_, tc, customer_id, questionnaire_id, answers);
                   }));
  return out.refusal;
}

errors::Result<std::shared_ptr<customer::schema::Customer>> App::QueryCustomer(const util::Context& ctx,
                                                                               uint64_t customer_id) const {
  ASSIGN_OR_RETURN(auto c, d_.customers->Get(ctx, customer_id));
  if (!c) return errors::NotFound(std::string(customer::schema::Customer::kNotFound));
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
  RETURN_IF_ERROR(errors::WithStack(dbx::WrapPageQuery(q, page, opts, &out.data, &out.page_result)));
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
  ASSIGN_OR_RETURN(auto center, d_.centers->Get(ctx, reception_center_id));
  if (!center) return errors::NotFound(std::string(common::schema::ReceptionCenter::kNotFound));
  return trans_.Exec(ctx, [&](const util::Context& tc) -> errors::Err {
    // The customer's row lock serialises the customer's check-ins, so two at once
    // cannot both find the day empty.
    RETURN_IF_ERROR(d_.customers->Get(util::NewRowLock(tc), customer_id));
    const auto [start, end] = LocalDay(std::chrono::system_clock::now());
    auto q = d_.sign_ins->DB(tc);
    q.Where(q.db()->Quote("customer_id") + "=?", {customer_id})
        .Where(q.db()->Quote("reception_id") + "=?", {reception_center_id})
        .Where(q.db()->Quote("created_at") + ">=? AND " + q.db()->Quote("created_at") + "<?", {start, end});
    bool exists = false;
    RETURN_IF_ERROR(errors::WithStack(dbx::Exists(q, &exists)));
    if (exists) return {};  // counted once a day; a repeat succeeds and writes nothing
    common::schema::SignIn visit;
    visit.customer_id = customer_id;
    visit.reception_id = reception_center_id;
    return d_.sign_ins->Create(tc, &visit);
  });
}

}  // namespace app::biz
