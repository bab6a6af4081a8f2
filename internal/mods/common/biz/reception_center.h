// Reception centres: the resource pattern plus the check-in code of a centre and the
// check of a scanned code.
#pragma once

#include <cstdint>
#include <string>

#include "internal/mods/common/schema/reception_center.h"
#include "pkg/resource/resource.h"

namespace common::biz {

class ReceptionCenter : public resource::Biz<schema::ReceptionCenter> {
 public:
  using Biz::Biz;

  // The PNG of the centre's check-in code; 404 when no live centre has the id.
  errors::Result<std::string> GetQrCode(const util::Context& ctx, uint64_t id) const;
  // Succeeds when the scanned centre is live. The customer takes no part in the check
  // and nothing is recorded.
  errors::Err CheckQrCode(const util::Context& ctx, uint64_t reception_center_id, uint64_t customer_id) const;
};

}  // namespace common::biz
