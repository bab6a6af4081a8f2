// Module activity: activities with customers' sign-ups, questionnaires with customers'
// answer records, and the property-listing tables.
#pragma once

#include "internal/mods/activity/dal/details.h"
#include "internal/mods/activity/schema/activity.h"
#include "internal/mods/activity/schema/house.h"
#include "internal/mods/activity/schema/questionnaire.h"
#include "internal/mods/stack_module.h"

namespace activity {

class Activity
    : public mods::StackModule<resource::Stack<schema::Activity>, resource::Stack<schema::Questionnaire>,
                               resource::Stack<schema::ActivityDetail, dal::ActivityDetail>,
                               resource::Stack<schema::QeustionDetail, dal::QeustionDetail>> {
 public:
  explicit Activity(const mods::Deps& deps);
};

}  // namespace activity
