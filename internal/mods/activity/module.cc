#include "internal/mods/activity/module.h"

namespace activity {

Activity::Activity(std::shared_ptr<dbx::DB> db, const dbx::Trans& trans)
    : TableModule(db, {&schema::Activity::Describe(), &schema::Questionnaire::Describe(),
                       &schema::ActivityDetail::Describe(), &schema::QeustionDetail::Describe(),
                       &schema::House::Describe(), &schema::HouseArticle::Describe()}),
      ActivityAPI(resource::Build<schema::Activity>(db, trans)),
      QuestionnaireAPI(resource::Build<schema::Questionnaire>(db, trans)),
      ActivityDetailAPI(resource::Build<schema::ActivityDetail, dal::ActivityDetail>(db, trans)),
      QeustionDetailAPI(resource::Build<schema::QeustionDetail, dal::QeustionDetail>(db, trans)) {}

errors::Err Activity::RegisterV1Routers(const util::Context&, http::RouterGroup& v1) {
  ActivityAPI.api->RegisterRoutes(v1, "activities", "活动模块");
  QuestionnaireAPI.api->RegisterRoutes(v1, "questionnaires", "问卷模块");
  ActivityDetailAPI.api->RegisterRoutes(v1, "activity-details", "ActivityDetailAPI");
  QeustionDetailAPI.api->RegisterRoutes(v1, "qeustion-details", "QeustionDetailAPI");
  return {};
}

}  // namespace activity
