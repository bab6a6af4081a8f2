#include "internal/mods/product/module.h"

namespace product {

// The migrator takes categories first, since products refer to them.
Product::Product(const mods::Deps& d)
    : StackModule(d, {{{"products", "权益产品模块"}, {"product-categories", "权益产品分类模块"}}}) {}

}  // namespace product
