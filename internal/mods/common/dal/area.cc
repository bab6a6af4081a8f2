/*
 * Starts from dbx::GetDB's query and binds it to the area schema.
 */
#include "internal/mods/common/dal/area.h"

namespace common::dal {

dbx::Query GetAreaDB(const util::Context& ctx, const std::shared_ptr<dbx::DB>& db) {
  return dbx::GetDB(ctx, db).Model(schema::Area::Describe());
}

}  // namespace common::dal
