// Module product: benefit products and their categories.
#pragma once

#include "internal/mods/product/dal/product.h"
#include "internal/mods/stack_module.h"

namespace product {

class Product : public mods::StackModule<resource::Stack<schema::Product, dal::Product>,
                                         resource::Stack<schema::ProductCategory>> {
 public:
  explicit Product(const mods::Deps& deps);
};

}  // namespace product
