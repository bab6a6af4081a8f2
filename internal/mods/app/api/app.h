// The mini program's routes under /api/v1/apps: sign-in, code request and phone binding,
// then the home lists, details, exchange, sign-up, answers, the caller's own records and
// check-in. The caller's customer id always comes from the token.
#pragma once

#include <memory>

#include "internal/mods/app/biz/app.h"
#include "internal/mods/customer/biz/customer.h"
#include "pkg/dbx/answers.h"
#include "pkg/resource/resource.h"

namespace app::api {

class App {
 public:
  // With db, the home lists and product details are kept (see below).
  App(std::shared_ptr<biz::App> app, std::shared_ptr<customer::biz::Customer> customers,
      std::shared_ptr<dbx::DB> db = nullptr);

  void Register(http::RouterGroup& v1) const;

  void Login(http::Ctx& c) const;
  void SendSms(http::Ctx& c) const;
  void BindPhone(http::Ctx& c) const;
  void Banners(http::Ctx& c) const;
  void Notices(http::Ctx& c) const;
  void Products(http::Ctx& c) const;
  void ProductDetails(http::Ctx& c) const;
  void Exchange(http::Ctx& c) const;
  void Activities(http::Ctx& c) const;
  void ActivityDetails(http::Ctx& c) const;
  void Signup(http::Ctx& c) const;
  void Questionnaires(http::Ctx& c) const;
  void QuestionnaireDetails(http::Ctx& c) const;
  void Answer(http::Ctx& c) const;
  void Me(http::Ctx& c) const;
  void MyOrders(http::Ctx& c) const;
  void MyBalances(http::Ctx& c) const;
  void CheckIn(http::Ctx& c) const;

 private:
  std::shared_ptr<biz::App> app_;
  std::shared_ptr<customer::biz::Customer> customers_;
  // The home lists and product details are the same for every customer of an area (of
  // an id) until a write changes their tables: their answers are kept whole.
  std::unique_ptr<dbx::Answers> banners_, notices_, products_, activities_, questionnaires_;
};

}  // namespace app::api
