// The app service: what the mini program's pages need across modules (home lists,
// details with the caller's own records, the points exchange, activity sign-up,
// questionnaire answers, the caller's records and check-in), read and written through
// the other modules' data access.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/mods/activity/dal/details.h"
#include "internal/mods/app/schema/app.h"
#include "internal/mods/common/schema/banner.h"
#include "internal/mods/common/schema/notice.h"
#include "internal/mods/common/schema/reception_center.h"
#include "internal/mods/customer/dal/customer.h"
#include "internal/mods/customer/dal/product_order.h"
#include "internal/mods/customer/schema/balance.h"
#include "internal/mods/product/dal/product.h"
#include "pkg/resource/resource.h"

namespace app::biz {

// Texts the customer sees.
inline constexpr std::string_view kErrCustomerNotFound = "用户未找到";
inline constexpr std::string_view kErrProductNotFound = "商品未找到";
inline constexpr std::string_view kErrBusy = "系统繁忙，请稍后再试！";

// The data access the service works through.
struct Dals {
  std::shared_ptr<resource::Dal<schema::App>> apps;
  std::shared_ptr<resource::Dal<common::schema::Banner>> banners;
  std::shared_ptr<resource::Dal<common::schema::Notice>> notices;
  std::shared_ptr<product::dal::Product> products;
  std::shared_ptr<customer::dal::ProductOrder> orders;
  std::shared_ptr<resource::Dal<activity::schema::Activity>> activities;
  std::shared_ptr<activity::dal::ActivityDetail> signups;
  std::shared_ptr<resource::Dal<activity::schema::Questionnaire>> questionnaires;
  std::shared_ptr<activity::dal::QeustionDetail> answers;
  std::shared_ptr<customer::dal::Customer> customers;
  std::shared_ptr<resource::Dal<customer::schema::Balance>> balances;
  std::shared_ptr<resource::Dal<common::schema::ReceptionCenter>> centers;
  std::shared_ptr<resource::Dal<common::schema::SignIn>> sign_ins;
};

class App {
 public:
  App(std::shared_ptr<dbx::DB> db, dbx::Trans trans, Dals dals)
      : db_(std::move(db)), trans_(std::move(trans)), d_(std::move(dals)) {}

  // The caller's customer id, from a customer's token only; "登录id获取失败" otherwise.
  errors::Result<uint64_t> GetLoginUid(const util::Context& ctx) const;

  // Home lists. Banners and notices: the area's (every area's for 0), highest sequence
  // first, 3 and 6 of them. The rest: the "enabled" ones of exactly the area, newest first.
  errors::Result<std::vector<std::shared_ptr<common::schema::Banner>>> QueryBannerList(
      const util::Context& ctx, uint64_t area_id) const;
  errors::Result<std::vector<std::shared_ptr<common::schema::Notice>>> QueryNoticeList(
      const util::Context& ctx, uint64_t area_id) const;
  errors::Result<std::vector<std::shared_ptr<product::schema::Product>>> QueryHomeProductList(
      const util::Context& ctx, bool hot, uint64_t area_id) const;
  errors::Result<std::vector<std::shared_ptr<activity::schema::Activity>>> QueryHomeActivityList(
      const util::Context& ctx, uint64_t area_id) const;
  errors::Result<std::vector<std::shared_ptr<activity::schema::Questionnaire>>> QueryHomeQuestionsList(
      const util::Context& ctx, uint64_t area_id) const;

  // Details: 404 with the console's not-found text unless the record is live and "enabled".
  errors::Result<std::shared_ptr<product::schema::Product>> QueryProductDetails(const util::Context& ctx,
                                                                                uint64_t id) const;
  errors::Result<schema::ActivityDetails> QueryActivityDetails(const util::Context& ctx, uint64_t customer_id,
                                                               uint64_t activity_id) const;
  errors::Result<schema::QuestionnaireDetails> QueryQuestionsDetails(const util::Context& ctx,
                                                                     uint64_t customer_id,
                                                                     uint64_t questionnaire_id) const;

  // Exchanges points for quantity units of the product: one order, the stock and the
  // balance lowered, one ledger row, in one transaction that holds the customer's row
  // locked. The product's row is locked only by the last statement, which takes the
  // stock while the product still offers what was checked; when it has changed, the
  // exchange is checked and written again with both rows locked from the start.
  errors::Err ExchangeProduct(const util::Context& ctx, uint64_t customer_id, uint64_t product_id,
                              int64_t quantity) const;
  // Signs the customer up for the activity and deducts its points, in one transaction.
  errors::Err SignUpForActivity(const util::Context& ctx, uint64_t customer_id, uint64_t activity_id) const;
  // Stores the customer's answers and credits the questionnaire's points, in one transaction.
  errors::Err AnswerQuestionnaire(const util::Context& ctx, uint64_t customer_id, uint64_t questionnaire_id,
                                  const std::vector<activity::schema::QuestionDetailTable>& answers) const;

  // The caller's record; 404 "Customer not found" when it is gone.
  errors::Result<std::shared_ptr<customer::schema::Customer>> QueryCustomer(const util::Context& ctx,
                                                                            uint64_t customer_id) const;
  // The caller's orders and ledger rows, paged, newest first.
  errors::Result<resource::QueryResult<customer::schema::ProductOrder>> QueryOrders(
      const util::Context& ctx, uint64_t customer_id, dbx::PaginationParam page) const;
  errors::Result<resource::QueryResult<customer::schema::Balance>> QueryBalances(
      const util::Context& ctx, uint64_t customer_id, dbx::PaginationParam page) const;
  // Records the customer's visit to a live reception centre, once per centre and day (the
  // server's local day); a repeat succeeds and writes nothing.
  errors::Err CheckIn(const util::Context& ctx, uint64_t customer_id, uint64_t reception_center_id) const;

 private:
  std::shared_ptr<dbx::DB> db_;
  dbx::Trans trans_;
  Dals d_;
};

}  // namespace app::biz
