/*
 * Extends the plain list query so that a page comes back with its categories filled in.
 */
#include "internal/mods/product/dal/product.h"

#include "pkg/resource/relation.h"

namespace product::dal {

errors::Result<resource::QueryResult<schema::Product>> Product::Query(
    const util::Context& ctx, const resource::QueryParam<schema::Product>& params,
    const dbx::QueryOptions& opts) const {
  auto r = Dal::Query(ctx, params, opts);
  // The list holds shared pointers, so filling the products here changes the page in r. A failed
  // lookup returns its error in place of the page.
  if (r.ok()) RETURN_IF_ERROR(LoadCategories(ctx, r->data));
  return r;
}

errors::Err Product::LoadCategories(const util::Context& ctx,
                                    const std::vector<std::shared_ptr<schema::Product>>& products) const {
  return resource::LoadBelongsTo(ctx, db_, products, &schema::Product::category_id,
                                 &schema::Product::category);
}

}  // namespace product::dal
