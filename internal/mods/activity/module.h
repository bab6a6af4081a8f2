// Module activity: activities with customers' sign-ups, questionnaires with customers'
// answer records, and the property-listing tables.
#pragma once

#include <memory>

#include "internal/mods/activity/dal/details.h"
#include "internal/mods/activity/schema/activity.h"
#include "internal/mods/activity/schema/house.h"
#include "internal/mods/activity/schema/questionnaire.h"
#include "internal/mods/table_module.h"
#include "pkg/resource/resource.h"

namespace activity {

class Activity : public mods::TableModule {
 public:
  explicit Activity(const mods::Deps& deps);
  errors::Err RegisterV1Routers(const util::Context& ctx, http::RouterGroup& v1) override;

  resource::Stack<schema::Activity> ActivityAPI;
  resource::Stack<schema::Questionnaire> QuestionnaireAPI;
  resource::Stack<schema::ActivityDetail, dal::ActivityDetail> ActivityDetailAPI;
  resource::Stack<schema::QeustionDetail, dal::QeustionDetail> QeustionDetailAPI;
};

}  // namespace activity
