// The load-run server of the product list: the HTTP server, the router, GET /health and
// the modules' routes over a SQLite file seeded with products. No authentication steps.
//   product_server <db-file> <addr> [rows] [totals-max-age-seconds, 0: count every time]
#include <cstdio>
#include <cstdlib>

#include "bench/common/load_server.h"
#include "bench/data/product_seed.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <db-file> <addr> [rows] [totals-max-age]\n", argv[0]);
    return 2;
  }
  int rows = argc > 3 ? atoi(argv[3]) : 10000;
  std::chrono::seconds totals(argc > 4 ? atoi(argv[4]) : 60);
  std::shared_ptr<dbx::DB> db;
  std::shared_ptr<mods::Mods> m;
  if (!bench::OpenSeededProducts(argv[1], rows, &db, &m, totals)) return 1;
  return bench::ServeModules(*m, argv[2]) ? 0 : 1;
}
