/*
 * Maps the members of a product to table columns, JSON keys, list filters, indexes and a foreign
 * key, in one schema that migration, requests and queries share.
 */
#include "internal/mods/product/schema/product.h"

#include "internal/mods/columns.h"

namespace product::schema {

// The function-local static is built on the first call, under the language's thread-safe
// initialization, and later calls return the same object.
const record::Schema& Product::Describe() {
  using record::kFilter, record::kIndex, record::kLike, record::kLongText, record::kNoColumn,
      record::kNotNull;
  // Category has no column: the list query fills it from category_id. FilterSet gives an index on
  // status, area_id, deleted_at, created_at, so a page filtered by status and areaId comes newest
  // first without a sort. The foreign key refuses a categoryId with no row, 0 included; a
  // soft-deleted category still has its row, so its products stay valid.
  static const record::Schema s =
      resource::Model<Product>("Product")
          .Add("CategoryID", &Product::category_id, {.flags = kIndex | kFilter, .comment = "分类id"})
          .Add("Typer", &Product::typer,
               {.json = "type", .flags = kIndex | kFilter, .comment = "产品类别 product-产品，activity-活动"})
          .Add("Name", &Product::name, {.size = 255, .flags = kNotNull | kIndex | kLike, .comment = "名称"})
          .Add("Price", &Product::price, {.flags = kNotNull, .comment = "兑换积分金额"})
          .Add("Stock", &Product::stock, {.flags = kNotNull, .default_value = "0", .comment = "库存"})
          .Add("MaxNum", &Product::max_num,
               {.flags = kNotNull, .default_value = "0", .comment = "最大兑换数量"})
          .Add("Cover", &Product::cover, {.size = 2048, .flags = kNotNull, .comment = "封面图"})
          .Add("BusinessImgs", &Product::business_imgs, {.comment = "商详图数组"})
          .Add("Details", &Product::details, {.flags = kLongText, .comment = "详情"})
          .Add("Instructions", &Product::instructions, {.flags = kLongText, .comment = "使用说明"})
          .Add("Policy", &Product::policy, {.flags = kLongText, .comment = "退货说明"})
          .Add("IsHot", &Product::is_hot, {.flags = kFilter, .comment = "是否热门"})
          .Add("AreaID", &Product::area_id, mods::kAreaColumn)
          .Add("Status", &Product::status, {.size = 20, .flags = kIndex | kFilter, .comment = "分类状态"})
          .Add("ExpireAt", &Product::expire_at, {.comment = "兑换有效期"})
          .Add("Category", &Product::category, {.json = "Category", .flags = kNoColumn})
          .FilterSet({"Status", "AreaID"})
          .Foreign({.name = "fk_product_category", .column = "category_id", .ref_table = "product_category"});
  return s;
}

}  // namespace product::schema
