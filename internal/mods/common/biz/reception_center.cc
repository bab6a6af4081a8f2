#include "internal/mods/common/biz/reception_center.h"

#include "pkg/qrcode/qrcode.h"

namespace common::biz {

errors::Result<std::string> ReceptionCenter::GetQrCode(const util::Context& ctx, uint64_t id) const {
  auto center = Get(ctx, id);
  if (!center.ok()) return center.err();
  std::string png;
  // The stored id, so the code names the centre exactly as the database keeps it.
  if (auto err = qrcode::GenerateStoreQR((*center)->id, &png)) return err;
  return png;
}

errors::Err ReceptionCenter::CheckQrCode(const util::Context& ctx, uint64_t reception_center_id,
                                         uint64_t /*customer_id*/) const {
  auto center = Get(ctx, reception_center_id);
  return center.ok() ? errors::Err() : center.err();
}

}  // namespace common::biz
