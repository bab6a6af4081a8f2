// A load-run database of areas: apart from load_server.h, so that the servers of other
// records do not depend on the area declaration.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/common/load_server.h"
#include "internal/mods/common/schema/area.h"
#include "pkg/resource/resource.h"

namespace bench {

// Opens (and migrates) the database at dsn and tops it up to rows areas.
inline bool OpenSeededAreas(const std::string& dsn, int rows, std::shared_ptr<dbx::DB>* db_out,
                            std::shared_ptr<mods::Mods>* mods_out,
                            std::chrono::seconds totals_max_age = std::chrono::seconds(60)) {
  std::shared_ptr<dbx::DB> db;
  if (!OpenModules(dsn, &mods::Mods::Common, totals_max_age, &db, mods_out)) return false;
  util::Context ctx;
  dbx::Trans trans(db);
  resource::Dal<common::schema::Area> dal(db);
  auto counted = dal.DB(ctx).Count();
  if (!counted.ok()) return false;
  const int64_t have = *counted;
  auto err = trans.Exec(ctx, [&](const util::Context& c) -> errors::Err {
    for (int64_t i = have; i < rows; ++i) {
      common::schema::Area a;
      a.name = "area-" + std::to_string(i);
      a.status = "enabled";
      if (auto e = dal.Create(c, &a)) return e;
    }
    return {};
  });
  if (err) {
    fprintf(stderr, "seed: %s\n", err.Message().c_str());
    return false;
  }
  *db_out = std::move(db);
  return true;
}

}  // namespace bench
