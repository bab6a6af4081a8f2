#include "internal/mods/common/biz/reception_center.h"

#include "pkg/qrcode/qrcode.h"

namespace common::biz {

errors::Result<std::string> ReceptionCenter::GetQrCode(const util::Context& ctx, uint64_t id) const {
  ASSIGN_OR_RETURN(auto center, Get(ctx, id));
  // The stored id, so the code names the centre exactly as the database keeps it.
  return qrcode::GenerateStoreQR(center->id);
}

errors::Err ReceptionCenter::CheckQrCode(const util::Context& ctx, uint64_t reception_center_id,
                                         uint64_t /*customer_id*/) const {
  return errors::ErrOf(Get(ctx, reception_center_id));
}

}  // namespace common::biz
