// Exchange orders: one row per exchange of points for a benefit product.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/resource/model.h"

namespace customer::schema {

struct ProductOrder : dbx::BaseModel {
  uint64_t customer_id = 0;
  uint64_t product_id = 0;
  std::string mentor_id;  // the customer's adviser at the time of the exchange
  std::string status;     // exchanges start as "UNCHECK"
  int64_t quantity = 1;   // units exchanged; the product's limit counts these

  static constexpr std::string_view kNotFound = "Product order not found";
  static const record::Schema& Describe();
};

}  // namespace customer::schema
