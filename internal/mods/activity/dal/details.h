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

// The data access of a record a customer holds under a parent record (a sign-up under
// an activity, an answer record under a questionnaire): the pattern plus the lookup of
// the customer's record under one parent, whose id is in the column kParentColumn.
template <typename R, const char* kParentColumn>
class OfCustomer : public resource::Dal<R> {
 public:
  using resource::Dal<R>::Dal;
  // The customer's live record under the parent, the lowest id when there are several;
  // empty when none (a missing row is no error).
  errors::Result<std::shared_ptr<R>> GetByCustomer(const util::Context& ctx, uint64_t customer_id,
                                                   uint64_t parent_id) const {
    dbx::QueryOptions opts;
    opts.order_fields = {{"id", "ASC"}};
    return dbx::FirstOf<R>(this->DB(ctx).Where(std::string("customer_id=? AND ") + kParentColumn + "=?",
                                               {customer_id, parent_id}),
                           opts);
  }
};

inline constexpr char kActivityColumn[] = "activity_id";
inline constexpr char kQuestionColumn[] = "question_id";
// A customer's sign-ups, by activity.
using ActivityDetail = OfCustomer<schema::ActivityDetail, kActivityColumn>;
// A customer's answer records, by questionnaire.
using QeustionDetail = OfCustomer<schema::QeustionDetail, kQuestionColumn>;

}  // namespace activity::dal
