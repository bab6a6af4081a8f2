// The data access of sign-ups and answer records: the pattern plus the lookup of one
// customer's record for one activity or questionnaire.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/mods/activity/schema/activity.h"
#include "internal/mods/activity/schema/questionnaire.h"
#include "pkg/resource/resource.h"

namespace activity::dal {

// The live row of R whose customer_id is customer_id and whose parent_column is
// parent_id, the lowest id first; empty when none (a missing row is no error).
template <typename R>
errors::Result<std::shared_ptr<R>> FirstOfCustomer(const resource::Dal<R>& dal, const util::Context& ctx,
                                                   const char* parent_column, uint64_t customer_id,
                                                   uint64_t parent_id) {
  dbx::QueryOptions opts;
  opts.order_fields = {{"id", "ASC"}};
  return dbx::FirstOf<R>(
      dal.DB(ctx).Where(std::string("customer_id=? AND ") + parent_column + "=?", {customer_id, parent_id}),
      opts);
}

class ActivityDetail : public resource::Dal<schema::ActivityDetail> {
 public:
  using Dal::Dal;
  // The customer's sign-up for the activity (the lowest id when there are several).
  errors::Result<std::shared_ptr<schema::ActivityDetail>> GetByCustomerIDAndActivityID(
      const util::Context& ctx, uint64_t customer_id, uint64_t activity_id) const {
    return FirstOfCustomer(*this, ctx, "activity_id", customer_id, activity_id);
  }
};

class QeustionDetail : public resource::Dal<schema::QeustionDetail> {
 public:
  using Dal::Dal;
  // The customer's answer record for the questionnaire (the lowest id when there are several).
  errors::Result<std::shared_ptr<schema::QeustionDetail>> GetByCustomerIDAndQuestionID(
      const util::Context& ctx, uint64_t customer_id, uint64_t question_id) const {
    return FirstOfCustomer(*this, ctx, "question_id", customer_id, question_id);
  }
};

}  // namespace activity::dal
