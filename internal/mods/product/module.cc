/*
 * Wires products and their categories into two stacks on one database and mounts their routes.
 * Products are built with their own data access class, so listing them goes through its category
 * lookup.
 */
#include "internal/mods/product/module.h"

namespace product {

// The migrator takes categories first, since products refer to them.
Product::Product(const mods::Deps& d)
    : TableModule(d, {&schema::Product::Describe(), &schema::ProductCategory::Describe()}),
      Products(resource::Build<schema::Product, dal::Product>(d.db, d.trans)),
      ProductCategories(resource::Build<schema::ProductCategory>(d.db, d.trans)) {}

errors::Err Product::RegisterV1Routers(const util::Context&, http::RouterGroup& v1) {
  Products.api->RegisterRoutes(v1, "products", "权益产品模块");
  ProductCategories.api->RegisterRoutes(v1, "product-categories", "权益产品分类模块");
  return {};
}

}  // namespace product
