// Module product: benefit products and their categories.
#pragma once

#include <memory>

#include "internal/mods/product/dal/product.h"
#include "internal/mods/table_module.h"
#include "pkg/resource/resource.h"

namespace product {

class Product : public mods::TableModule {
 public:
  explicit Product(const mods::Deps& deps);
  errors::Err RegisterV1Routers(const util::Context& ctx, http::RouterGroup& v1) override;

  // The second argument puts dal::Product in the stack as its data access; without it, listed
  // products would come back with no category attached.
  resource::Stack<schema::Product, dal::Product> Products;
  resource::Stack<schema::ProductCategory> ProductCategories;
};

}  // namespace product
