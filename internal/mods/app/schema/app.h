// The app module's own table, and what the mini program's routes read and answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/mods/activity/schema/activity.h"
#include "internal/mods/activity/schema/questionnaire.h"
#include "internal/mods/key_only_record.h"
#include "pkg/resource/model.h"

namespace app::schema {

// A key-only record; nothing reads or writes it yet.
using App = mods::KeyOnlyRecord<"App", "App not found">;

// The query of the home lists: the customer's area (0: the records of no area).
struct HomeQuery {
  uint64_t area_id = 0;
  static const record::Schema& Describe();
};

// The query of the home products: the area, and only hot ones when hot is true.
struct HomeProductQuery {
  uint64_t area_id = 0;
  bool hot = false;
  static const record::Schema& Describe();
};

// The body of an exchange: how many units (1 when left out).
struct ExchangeForm {
  int64_t quantity = 1;
  static const record::Schema& Describe();
};

// The body of a questionnaire's answers: one entry per question, in order.
struct AnswerForm {
  std::vector<activity::schema::QuestionDetailTable> content;
  static const record::Schema& Describe();
};

// The body of a check-in: the reception centre of the scanned code.
struct CheckInForm {
  uint64_t reception_center_id = 0;
  static const record::Schema& Describe();
};

// A record with the caller's own record under it (null when there is none), as the JSON
// object {kItem: item, kMine: mine}.
template <typename R, typename Mine, record::Literal kItem, record::Literal kMine>
struct WithMine {
  std::shared_ptr<R> item;
  std::shared_ptr<Mine> mine;
  void ToJSON(json::Writer& w) const {
    w.BeginObject().Key(kItem.view());
    record::Write(w, item);
    w.Key(kMine.view());
    record::Write(w, mine);
    w.EndObject();
  }
};

// An activity with the caller's sign-up.
using ActivityDetails =
    WithMine<activity::schema::Activity, activity::schema::ActivityDetail, "activity", "signup">;
// A questionnaire with the caller's answer record.
using QuestionnaireDetails =
    WithMine<activity::schema::Questionnaire, activity::schema::QeustionDetail, "questionnaire", "answer">;

}  // namespace app::schema
