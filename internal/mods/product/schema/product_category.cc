/*
 * Describes ProductCategory as a table schema, built on the first call and handed out by reference
 * afterwards. Name is the one field marked kNotNull; ParentID gets an index but no foreign key, so
 * a parent of 0 is accepted.
 */
#include "internal/mods/product/schema/product_category.h"

namespace product::schema {

const record::Schema& ProductCategory::Describe() {
  using record::kIndex, record::kNotNull;
  static const record::Schema s =
      resource::Model<ProductCategory>("ProductCategory")
          .Add("ParentID", &ProductCategory::parent_id, {.flags = kIndex, .comment = "上级分类id"})
          .Add("Name", &ProductCategory::name,
               {.size = 255, .flags = kNotNull | kIndex, .comment = "分类名称"})
          .Add("Introduce", &ProductCategory::introduce, {.size = 2048, .comment = "分类介绍"})
          .Add("Icon", &ProductCategory::icon, {.size = 2048, .comment = "分类icon"})
          .Add("Status", &ProductCategory::status, {.size = 20, .flags = kIndex, .comment = "分类状态"});
  return s;
}

}  // namespace product::schema
