/*
 * Maps the fields of a grade to columns, building the schema once on the first call and returning
 * the same object afterwards.
 */
#include "internal/mods/point/schema/grade.h"

namespace point::schema {

const record::Schema& Grade::Describe() {
  using record::kFilter, record::kIndex, record::kNotNull, record::kUnique;
  // Score and Lv are unique even at their defaults: a second grade sent without a level collides
  // on the empty text and is refused.
  static const record::Schema s =
      resource::Model<Grade>("Grade")
          .Add("Name", &Grade::name, {.size = 255, .flags = kNotNull | kIndex, .comment = "等级名称"})
          .Add("Introduce", &Grade::introduce, {.size = 2048, .comment = "等级介绍"})
          .Add("Icon", &Grade::icon, {.size = 2048, .comment = "等级icon"})
          .Add("Score", &Grade::score, {.flags = kNotNull | kUnique, .comment = "等级积分"})
          .Add("Lv", &Grade::lv, {.flags = kNotNull | kUnique | kIndex, .comment = "等级级别"})
          .Add("Status", &Grade::status, {.size = 20, .flags = kIndex | kFilter, .comment = "等级状态"});
  return s;
}

}  // namespace point::schema
