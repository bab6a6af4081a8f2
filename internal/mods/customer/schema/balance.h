// The points ledger: one row per change of a customer's balance.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/resource/model.h"

namespace customer::schema {

struct Balance : dbx::BaseModel {
  uint64_t customer_id = 0;
  int64_t before = 0;  // the balance before the change
  int64_t after = 0;   // and after it
  int64_t change = 0;  // signed: negative for spending
  std::string reason;
  std::string typer;
  uint64_t operator_id = 0;  // the related object (the exchanged product)
  std::string creator_id;    // who made the change

  static constexpr std::string_view kNotFound = "Balance not found";
  static const record::Schema& Describe();
};

// The body of a console change of a customer's points.
struct PointsForm {
  static constexpr size_t kMaxReason = 1024;  // the ledger's reason column
  int64_t change = 0;                         // signed, not 0
  std::string reason;
  static const record::Schema& Describe();
};

}  // namespace customer::schema
