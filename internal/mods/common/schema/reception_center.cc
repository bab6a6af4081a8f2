/*
 * Describes two stored records, the reception centre and the sign-in, and one request body, the
 * scanned code. The module's constructor passes the two stored schemas to its base, apart from the
 * plain stacks.
 */
#include "internal/mods/common/schema/reception_center.h"

#include "internal/mods/columns.h"

namespace common::schema {

const record::Schema& ReceptionCenter::Describe() {
  using record::kIndex, record::kNotNull;
  static const record::Schema s =
      resource::Model<ReceptionCenter>("ReceptionCenter")
          .Add("Name", &ReceptionCenter::name, {.size = 128, .flags = kNotNull | kIndex})
          .Add("Introduce", &ReceptionCenter::introduce, {.size = 1024, .comment = "介绍"})
          .Add("AreaID", &ReceptionCenter::area_id, mods::kAreaColumn)
          .Add("Status", &ReceptionCenter::status, {.size = 20, .flags = kIndex});
  return s;
}

// Starts from record::Of instead of resource::Model because this struct has no BaseModel part, and
// sets the snake-case key style itself.
const record::Schema& CheckQrCodeStruct::Describe() {
  static const record::Schema s = record::Of<CheckQrCodeStruct>("CheckQrCodeStruct")
                                      .Keys(record::KeyStyle::kSnake)
                                      .Add("CustomerID", &CheckQrCodeStruct::customer_id)
                                      .Add("ReceptionCenterID", &CheckQrCodeStruct::reception_center_id);
  return s;
}

// Both ids are required and indexed. The centre's id is named ReceptionID here but
// ReceptionCenterID in the scanned body.
const record::Schema& SignIn::Describe() {
  using record::kIndex, record::kNotNull;
  static const record::Schema s =
      resource::Model<SignIn>("SignIn")
          .Add("CustomerID", &SignIn::customer_id, {.flags = kNotNull | kIndex})
          .Add("ReceptionID", &SignIn::reception_id, {.flags = kNotNull | kIndex});
  return s;
}

}  // namespace common::schema
