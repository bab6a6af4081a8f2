/*
 * Adds a QR code image and a scan check to the generic reception centre routes. Each handler reads
 * its input, calls the service and writes the answer last; errors on the way go through
 * util::Must, so the handlers have no error branches.
 */
#include "internal/mods/common/api/reception_center.h"

#include <openssl/evp.h>

namespace common::api {
namespace {

// Standard Base64 with padding and no line breaks.
std::string Base64(const std::string& bytes) {
  // Every started group of three bytes takes four characters: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator, and
  // leaves it out of n.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

void ReceptionCenter::GetQrCode(http::Ctx& c) const {
  uint64_t id = 0;
  util::Must(util::GetQueryID(c, &id));
  util::ResSuccess(c, Base64(util::Must(rc_->GetQrCode(c.ctx, id))));
}

void ReceptionCenter::CheckQrCode(http::Ctx& c) const {
  schema::CheckQrCodeStruct body;
  util::Must(util::ParseJSON(c, &body));
  util::Must(rc_->CheckQrCode(c.ctx, body.reception_center_id, body.customer_id));
  util::ResOK(c);
}

void ReceptionCenter::Register(http::RouterGroup& v1) const {
  // The handlers capture this, so the object must live as long as its routes are served.
  RegisterRoutes(v1, "reception_center", "楼盘模块", [this](apidoc::Group& g) {
    g.GET("qr_code/:id", util::Handle([this](http::Ctx& c) { GetQrCode(c); }),
          {.summary = "Get the check-in QR code of a reception center (Base64 PNG)",
           .answer = apidoc::Shape::String(),
           .integer_id = true});
    g.POST("qr_code", util::Handle([this](http::Ctx& c) { CheckQrCode(c); }),
           {.summary = "Check a scanned reception center QR code",
            .body = apidoc::Shape::Record(schema::CheckQrCodeStruct::Describe())});
  });
}

}  // namespace common::api
