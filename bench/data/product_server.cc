// The load-run server of the product list: the HTTP server, the router, GET /health and
// the modules' routes over a SQLite file seeded with products. No authentication steps.
//   product_server <db-file> <addr> [rows] [totals-max-age-seconds, 0: count every time]
#include "bench/data/product_seed.h"

int main(int argc, char** argv) { return bench::SeededServerMain(argc, argv, bench::OpenSeededProducts); }
