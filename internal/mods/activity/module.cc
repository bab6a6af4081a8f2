/*
 * Hands six schemas to TableModule and builds resource stacks for four of them, which are then
 * mounted under the v1 group. House and HouseArticle take part only as tables.
 */
#include "internal/mods/activity/module.h"

namespace activity {

// The sign-up and answer stacks name their own dal classes, which add the lookup by customer.
Activity::Activity(const mods::Deps& d)
    : TableModule(d, {&schema::Activity::Describe(), &schema::Questionnaire::Describe(),
                      &schema::ActivityDetail::Describe(), &schema::QeustionDetail::Describe(),
                      &schema::House::Describe(), &schema::HouseArticle::Describe()}),
      ActivityAPI(resource::Build<schema::Activity>(d.db, d.trans)),
      QuestionnaireAPI(resource::Build<schema::Questionnaire>(d.db, d.trans)),
      ActivityDetailAPI(resource::Build<schema::ActivityDetail, dal::ActivityDetail>(d.db, d.trans)),
      QeustionDetailAPI(resource::Build<schema::QeustionDetail, dal::QeustionDetail>(d.db, d.trans)) {}

// The prefixes are part of the public paths, as in /api/v1/activities. An empty Err means success.
errors::Err Activity::RegisterV1Routers(const util::Context&, http::RouterGroup& v1) {
  ActivityAPI.api->RegisterRoutes(v1, "activities", "活动模块");
  QuestionnaireAPI.api->RegisterRoutes(v1, "questionnaires", "问卷模块");
  ActivityDetailAPI.api->RegisterRoutes(v1, "activity-details", "ActivityDetailAPI");
  QeustionDetailAPI.api->RegisterRoutes(v1, "qeustion-details", "QeustionDetailAPI");
  return {};
}

}  // namespace activity
