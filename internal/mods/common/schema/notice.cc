/*
 * Declares the columns of the notice record, where both title and content are flagged not-null but
 * only the title is indexed.
 */
#include "internal/mods/common/schema/notice.h"

#include "internal/mods/columns.h"

namespace common::schema {

const record::Schema& Notice::Describe() {
  using record::kIndex, record::kNotNull;
  // Initialised once, on first use, which avoids depending on the initialisation order of other
  // files.
  static const record::Schema s =
      resource::Model<Notice>("Notice")
          .Add("Title", &Notice::title, {.size = 128, .flags = kNotNull | kIndex})
          .Add("Content", &Notice::content, {.size = 2048, .flags = kNotNull})
          .Add("Sequence", &Notice::sequence, {.flags = kIndex, .default_value = "0"})
          .Add("AreaID", &Notice::area_id, mods::kAreaColumn)
          .Add("Status", &Notice::status, {.size = 20, .flags = kIndex});
  return s;
}

}  // namespace common::schema
