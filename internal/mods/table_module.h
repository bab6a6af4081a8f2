// A module that migrates a list of tables and has no start-up of its own. Business
// modules derive from it and add their routes.
#pragma once

#include <memory>
#include <vector>

#include "internal/mods/deps.h"
#include "internal/mods/module.h"
#include "pkg/dbx/dbx.h"

namespace mods {

class TableModule : public Module {
 public:
  // Init migrates the tables when deps.auto_migrate is set.
  TableModule(const Deps& deps, std::vector<const record::Schema*> tables)
      : DB(deps.db), tables_(std::move(tables)), auto_migrate_(deps.auto_migrate) {}

  errors::Err Init(const util::Context& ctx) override {
    if (auto_migrate_) return AutoMigrate(ctx);
    return {};
  }
  errors::Err AutoMigrate(const util::Context& ctx) override {
    if (tables_.empty()) return {};
    return dbx::AutoMigrate(ctx, DB, tables_);
  }
  errors::Err RegisterV1Routers(const util::Context&, http::RouterGroup&) override { return {}; }
  errors::Err Release(const util::Context&) override { return {}; }

  std::shared_ptr<dbx::DB> DB;

 protected:
  std::vector<const record::Schema*> tables_;
  bool auto_migrate_ = false;
};

}  // namespace mods
