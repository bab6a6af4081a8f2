#include "internal/mods/activity/module.h"

namespace activity {

// The property-listing tables are migrated with the module; no route reads them yet.
Activity::Activity(const mods::Deps& d)
    : StackModule(d,
                  {{{"activities", "活动模块"},
                    {"questionnaires", "问卷模块"},
                    {"activity-details", "ActivityDetailAPI"},
                    {"qeustion-details", "QeustionDetailAPI"}}},
                  {&schema::House::Describe(), &schema::HouseArticle::Describe()}) {}

}  // namespace activity
