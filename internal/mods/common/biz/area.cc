/*
 * Hands the area service's dependencies and its not-found text to resource::Biz.
 */
#include "internal/mods/common/biz/area.h"

namespace common::biz {

Area::Area(dbx::Trans trans, std::shared_ptr<dal::Area> dal) : Biz(std::move(trans), std::move(dal), "Area not found") {}

}  // namespace common::biz
