// What the load-run servers share: a SQLite file holding at least `rows` areas with the
// modules over it, and serving a router until SIGINT or SIGTERM.
#pragma once

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "internal/mods/mods.h"
#include "pkg/http/router.h"
#include "pkg/http/server.h"

namespace bench {

// Opens the database at dsn with the modules over it and migrates the module `which`
// names. A totals age of 0 counts every list total.
inline bool OpenModules(const std::string& dsn, std::shared_ptr<mods::Module> mods::Mods::*which,
                        std::chrono::seconds totals_max_age, std::shared_ptr<dbx::DB>* db_out,
                        std::shared_ptr<mods::Mods>* mods_out) {
  dbx::Options cfg;
  cfg.dsn = dsn;
  cfg.prepare_stmt = true;
  cfg.totals.max_age = totals_max_age;
  auto opened = dbx::New(cfg);
  if (!opened.ok()) {
    fprintf(stderr, "open: %s\n", opened.err().Message().c_str());
    return false;
  }
  std::shared_ptr<dbx::DB> db = std::move(opened).value();
  auto m = mods::NewMods({.db = db, .trans = dbx::Trans(db)});
  if (auto err = ((*m).*which)->AutoMigrate(util::Context())) {
    fprintf(stderr, "migrate: %s\n", err.Message().c_str());
    return false;
  }
  *db_out = std::move(db);
  *mods_out = std::move(m);
  return true;
}

// Serves router on addr, prints "ready" once listening, and returns after SIGINT or
// SIGTERM and a graceful shutdown; false when it cannot listen.
inline bool ServeUntilSignal(http::Router& router, const std::string& addr) {
  http::ServerOptions so;
  so.addr = addr;
  http::Server server(so, router);
  if (auto e = server.Listen()) {
    fprintf(stderr, "listen: %s\n", e.Message().c_str());
    return false;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  server.Start();
  printf("ready\n");
  fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return !server.Shutdown(std::chrono::seconds(5));
}

// Serves GET /health and the modules' routes, without authentication steps, until
// SIGINT or SIGTERM.
inline bool ServeModules(mods::Mods& m, const std::string& addr) {
  http::Router router;
  router.GET("/health", [](http::Ctx& c) { c.String(200, "OK"); });
  if (auto err = m.RegisterRouters(util::Context(), router)) {
    fprintf(stderr, "routes: %s\n", err.Message().c_str());
    return false;
  }
  return ServeUntilSignal(router, addr);
}

// Opens the database at dsn with the modules over it, seeded with rows records.
using Seeder = bool (*)(const std::string& dsn, int rows, std::shared_ptr<dbx::DB>* db_out,
                        std::shared_ptr<mods::Mods>* mods_out, std::chrono::seconds totals_max_age);

// The main of a load-run server over seeded data:
//   <program> <db-file> <addr> [rows (10000)] [totals-max-age-seconds (60), 0: count every time]
inline int SeededServerMain(int argc, char** argv, Seeder seed) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <db-file> <addr> [rows] [totals-max-age]\n", argv[0]);
    return 2;
  }
  int rows = argc > 3 ? atoi(argv[3]) : 10000;
  std::chrono::seconds totals(argc > 4 ? atoi(argv[4]) : 60);
  std::shared_ptr<dbx::DB> db;
  std::shared_ptr<mods::Mods> m;
  if (!seed(argv[1], rows, &db, &m, totals)) return 1;
  return ServeModules(*m, argv[2]) ? 0 : 1;
}

}  // namespace bench
