// A small server for load runs: the HTTP server, the router, GET /health and the
// modules' routes over a SQLite file seeded with areas. No authentication steps.
//   area_server <db-file> <addr> [rows] [totals-max-age-seconds, 0: count every time]
#include "bench/common/seeded_areas.h"

int main(int argc, char** argv) { return bench::SeededServerMain(argc, argv, bench::OpenSeededAreas); }
