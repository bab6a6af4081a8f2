#include "internal/mods/common/schema/area.h"

namespace common::schema {

const record::Schema& Area::Describe() {
  static const record::Schema s =
      record::Of<Area>("Area", "area")
          .Base<dbx::BaseModel>(dbx::BaseModel::Describe())
          .Add("Name", &Area::name, {.json = "name", .size = 128, .flags = record::kNotNull | record::kIndex})
          .Add("Status", &Area::status, {.json = "status", .size = 20, .flags = record::kIndex});
  return s;
}

const record::Schema& AreaForm::Describe() {
  static const record::Schema s = record::Of<AreaForm>("AreaForm")
                                      .Add("Name", &AreaForm::name, {.json = "name"})
                                      .Add("Status", &AreaForm::status, {.json = "status"});
  return s;
}

const record::Schema& AreaQueryParam::Describe() {
  static const record::Schema s = record::Of<AreaQueryParam>("AreaQueryParam")
                                      .Base<util::PaginationParam>(util::PaginationParam::Describe(), "PaginationParam");
  return s;
}

}  // namespace common::schema
