// Reception-centre routes: the pattern's five, with the check-in code image and the
// check of a scanned code between POST and PUT.
#pragma once

#include <memory>

#include "internal/mods/common/biz/reception_center.h"
#include "pkg/resource/resource.h"

namespace common::api {

class ReceptionCenter : public resource::Api<schema::ReceptionCenter> {
 public:
  explicit ReceptionCenter(std::shared_ptr<biz::ReceptionCenter> biz) : Api(biz), rc_(std::move(biz)) {}

  // GET qr_code/:id: the centre's check-in code as a Base64 PNG.
  void GetQrCode(http::Ctx& c) const;
  // POST qr_code: checks the centre named by a scanned code.
  void CheckQrCode(http::Ctx& c) const;

  void Register(http::RouterGroup& v1) const;

 private:
  std::shared_ptr<biz::ReceptionCenter> rc_;
};

}  // namespace common::api
