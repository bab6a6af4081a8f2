/*
 * Describes the mini program's request queries and bodies to the record layer, tying struct fields
 * to names. Each description is a function-local static, built on the first call and shared by
 * reference afterwards, so concurrent first calls are fine.
 */
#include "internal/mods/app/schema/app.h"

namespace app::schema {

const record::Schema& HomeQuery::Describe() {
  static const record::Schema s =
      record::Of<HomeQuery>("HomeQuery").Add("AreaID", &HomeQuery::area_id, {.query = "areaId"});
  return s;
}

const record::Schema& HomeProductQuery::Describe() {
  // Query names are spelled out per field, so a C++ rename leaves the URL as it is.
  static const record::Schema s = record::Of<HomeProductQuery>("HomeProductQuery")
                                      .Add("AreaID", &HomeProductQuery::area_id, {.query = "areaId"})
                                      .Add("Hot", &HomeProductQuery::hot, {.query = "hot"});
  return s;
}

const record::Schema& ExchangeForm::Describe() {
  static const record::Schema s = record::Of<ExchangeForm>("ExchangeForm")
                                      .Keys(record::KeyStyle::kCamel)
                                      .Add("Quantity", &ExchangeForm::quantity);
  return s;
}

// The answers sit under one key, so the body is an object, not a bare array.
const record::Schema& AnswerForm::Describe() {
  static const record::Schema s = record::Of<AnswerForm>("AnswerForm")
                                      .Keys(record::KeyStyle::kCamel)
                                      .Add("Content", &AnswerForm::content);
  return s;
}

// Snake-case keys, unlike the two camel-case bodies above; changing the style changes what clients
// must send.
const record::Schema& CheckInForm::Describe() {
  static const record::Schema s = record::Of<CheckInForm>("CheckInForm")
                                      .Keys(record::KeyStyle::kSnake)
                                      .Add("ReceptionCenterID", &CheckInForm::reception_center_id);
  return s;
}

}  // namespace app::schema
