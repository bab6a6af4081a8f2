// Reception centres (sales offices of a project, per area), their check-in code body
// and the sign-in table kept for visits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/resource/model.h"

namespace common::schema {

struct ReceptionCenter : dbx::BaseModel {
  std::string name;
  std::string introduce;
  uint64_t area_id = 0;
  std::string status;

  static constexpr std::string_view kNotFound = "ReceptionCenter not found";
  static constexpr std::string_view kNotFoundOnWrite = "recep not found";
  static const record::Schema& Describe();
};

// The body of a scanned check-in code: who scanned it and the centre it names.
struct CheckQrCodeStruct {
  uint64_t customer_id = 0;
  uint64_t reception_center_id = 0;
  static const record::Schema& Describe();
};

// A customer's visit to a reception centre. Migrated with the module; nothing writes it yet.
struct SignIn : dbx::BaseModel {
  uint64_t customer_id = 0;
  uint64_t reception_id = 0;
  static const record::Schema& Describe();
};

}  // namespace common::schema
