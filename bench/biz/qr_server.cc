// A small server for the check-in code load run: the HTTP server, the router, GET
// /health and the modules' routes over a SQLite file holding reception centres. No
// authentication steps.
//   biz_qr_server <db-file> <addr> [centres]
#include <cstdio>
#include <cstdlib>

#include "bench/common/seeded_areas.h"
#include "internal/mods/common/module.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <db-file> <addr> [centres]\n", argv[0]);
    return 2;
  }
  const int64_t centres = argc > 3 ? atoll(argv[3]) : 1000;
  std::shared_ptr<dbx::DB> db;
  std::shared_ptr<mods::Mods> m;
  if (!bench::OpenSeededAreas(argv[1], 0, &db, &m)) return 1;
  util::Context ctx;
  dbx::Trans trans(db);
  resource::Dal<common::schema::ReceptionCenter> dal(db);
  auto counted = dal.DB(ctx).Count();
  if (!counted.ok()) return 1;
  const int64_t have = *counted;
  auto err = trans.Exec(ctx, [&](const util::Context& c) -> errors::Err {
    for (int64_t i = have; i < centres; ++i) {
      common::schema::ReceptionCenter rc;
      rc.name = "centre-" + std::to_string(i);
      rc.area_id = static_cast<uint64_t>(i % 10);
      if (auto e = dal.Create(c, &rc)) return e;
    }
    return {};
  });
  if (err) {
    fprintf(stderr, "seed: %s\n", err.Message().c_str());
    return 1;
  }
  return bench::ServeModules(*m, argv[2]) ? 0 : 1;
}
