// Benefit products: what customers exchange their points for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mods/product/schema/product_category.h"

namespace product::schema {

struct Product : dbx::BaseModel {
  uint64_t category_id = 0;
  std::string typer;  // "product" or "activity", free text
  std::string name;
  int64_t price = 0;  // points per exchange
  int64_t stock = 0;
  int64_t max_num = 0;  // units one customer may hold in live orders
  std::string cover;
  std::optional<std::vector<std::string>> business_imgs;  // detail image URLs; null: none given
  std::string details;
  std::string instructions;
  std::string policy;
  bool is_hot = false;
  uint64_t area_id = 0;
  std::string status;                     // the mini program offers "enabled" products
  std::optional<record::Time> expire_at;  // end of the exchange period; null: none
  ProductCategory category;               // loaded with the console list only

  static constexpr std::string_view kNotFound = "Product not found";
  static const record::Schema& Describe();
};

}  // namespace product::schema
