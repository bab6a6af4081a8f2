// The app module's own table, and what the mini program's routes read and answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/mods/activity/schema/activity.h"
#include "internal/mods/activity/schema/questionnaire.h"
#include "pkg/resource/model.h"

namespace app::schema {

// A key-only record; nothing reads or writes it yet.
struct App : resource::KeyOnly {
  static constexpr std::string_view kNotFound = "App not found";
  static const record::Schema& Describe();
};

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

// An activity with the caller's sign-up (null when there is none).
struct ActivityDetails {
  std::shared_ptr<activity::schema::Activity> activity;
  std::shared_ptr<activity::schema::ActivityDetail> signup;
  void ToJSON(json::Writer& w) const;
};

// A questionnaire with the caller's answer record (null when there is none).
struct QuestionnaireDetails {
  std::shared_ptr<activity::schema::Questionnaire> questionnaire;
  std::shared_ptr<activity::schema::QeustionDetail> answer;
  void ToJSON(json::Writer& w) const;
};

}  // namespace app::schema
