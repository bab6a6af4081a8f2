/*
 * Describes the notice table; title and content must not be null.
 */
#include "internal/mods/common/schema/notice.h"

namespace common::schema {

const record::Schema& Notice::Describe() {
  using record::kFilter, record::kIndex, record::kNotNull;
  // Status has no form default, unlike a banner's, so a notice posted without one is stored with
  // an empty status.
  static const record::Schema s =
      resource::Model<Notice>("Notice")
          .Add("Title", &Notice::title, {.size = 128, .flags = kNotNull | kIndex})
          .Add("Content", &Notice::content, {.size = 2048, .flags = kNotNull})
          .Add("Sequence", &Notice::sequence, {.flags = kIndex, .default_value = "0"})
          .Add("AreaID", &Notice::area_id, {.flags = kIndex | kFilter, .comment = "城市id"})
          .Add("Status", &Notice::status, {.size = 20, .flags = kIndex});
  return s;
}

}  // namespace common::schema
