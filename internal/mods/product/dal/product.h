// Product data access: the pattern, with each listed product's category attached.
#pragma once

#include <memory>
#include <vector>

#include "internal/mods/product/schema/product.h"
#include "pkg/resource/resource.h"

namespace product::dal {

class Product : public resource::Dal<schema::Product> {
 public:
  using Dal::Dal;
  // The page, then the categories of its products in one more query.
  errors::Result<resource::QueryResult<schema::Product>> Query(
      const util::Context& ctx, const resource::QueryParam<schema::Product>& params,
      const dbx::QueryOptions& opts) const override;
  // Attaches to each product its live category (the empty one when there is none), with
  // one query for the whole list.
  errors::Err LoadCategories(const util::Context& ctx,
                             const std::vector<std::shared_ptr<schema::Product>>& products) const;
};

}  // namespace product::dal
