// Micro-benchmarks of the request hot path: the JSON answer writer, identifiers and
// router matching.
#include <benchmark/benchmark.h>

#include <chrono>

#include "pkg/answer/response.h"
#include "pkg/http/router.h"

namespace {

// A business record of the usual size (the leading columns and a few of its own).
struct Row {
  uint64_t id = 0;
  std::string created_at;
  std::string updated_at;
  uint64_t deleted_at = 0;
  std::string created_id;
  std::string name;
  std::string status;
  // The schema is built on the first call and then shared, so later calls only return the
  // reference.
  static const record::Schema& Describe() {
    static const record::Schema s = record::Of<Row>("Row")
                                        .Add("ID", &Row::id, {.json = "id"})
                                        .Add("CreatedAt", &Row::created_at, {.json = "createdAt"})
                                        .Add("UpdatedAt", &Row::updated_at, {.json = "updatedAt"})
                                        .Add("DeletedAt", &Row::deleted_at, {.json = "deletedAt"})
                                        .Add("CreatedID", &Row::created_id, {.json = "createdId"})
                                        .Add("Name", &Row::name, {.json = "name"})
                                        .Add("Status", &Row::status, {.json = "status"});
    return s;
  }
};

std::vector<std::shared_ptr<Row>> Rows() {
  std::vector<std::shared_ptr<Row>> rows;
  for (uint64_t i = 1; i <= 10; ++i) {
    // The values are positional and follow the field order of Row. Swapping two fields of the same
    // type, such as created_at and updated_at, would still compile but fill them wrongly.
    rows.push_back(std::make_shared<Row>(Row{i, "2024-03-05T14:07:09.123+08:00", "2024-03-05T14:07:09.123+08:00",
                                             0, "cnk2g7q0000000000000", "区域 <" + std::to_string(i) + ">",
                                             "enabled"}));
  }
  return rows;
}

// The rows are built once, outside the timing. The request, response and context are made anew in
// each pass, so the body starts empty and their construction is part of the measured time.
void BM_ResPage10(benchmark::State& state) {
  auto rows = Rows();
  dbx::PaginationResult pr{42, 1, 10};
  for (auto _ : state) {
    http::Request req;
    http::Response res;
    http::Ctx c(req, res);
    util::ResPage(c, &rows, &pr);
    benchmark::DoNotOptimize(res.body.data());
  }
}
BENCHMARK(BM_ResPage10);

void BM_ResSuccessRecord(benchmark::State& state) {
  auto rows = Rows();
  for (auto _ : state) {
    http::Request req;
    http::Response res;
    http::Ctx c(req, res);
    // Writes one record instead of a list, which leaves out the paging part of the answer.
    util::ResSuccess(c, *rows[0]);
    benchmark::DoNotOptimize(res.body.data());
  }
}
BENCHMARK(BM_ResSuccessRecord);

void BM_NewXID(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(util::NewXID());
}
BENCHMARK(BM_NewXID);

// A route table shaped like the server's: seven modules of resource routes.
http::Router& Table() {
  // Built on the first call, shared by the four route benchmarks and kept until the process ends.
  // Match fetches it before its loop, so the building is not timed.
  static http::Router* r = [] {
    auto* r = new http::Router();
    // A step that only calls Next, so the chain holds one pass-through step besides the route's
    // handler.
    r->Use([](http::Ctx& c) { c.Next(); });
    r->GET("/health", [](http::Ctx&) {});
    auto v1 = r->Group("/api/v1");
    // 21 resources with 5 routes each give 105 routes, 107 with /health and /swagger. Names such
    // as products, product-categories and product-orders share a prefix, so a match has to look
    // past it.
    for (const char* res : {"areas", "banners", "notices", "companies", "commons", "reception_center", "products",
                            "product-categories", "product-orders", "customers", "balances", "activities",
                            "activity-details", "questionnaires", "qeustion-details", "grades", "points", "users",
                            "roles", "menus", "loggers"}) {
      auto g = v1.Group(std::string("/") + res);
      auto h = [](http::Ctx&) {};
      g.GET("", h);
      g.GET("/:id", h);
      g.POST("", h);
      g.PUT("/:id", h);
      g.DELETE("/:id", h);
    }
    r->GET("/swagger/*any", [](http::Ctx&) {});
    return r;
  }();
  return *r;
}

void Match(benchmark::State& state, const char* method, const char* path) {
  auto& r = Table();
  http::Request req;
  req.method = method;
  // Serve is called directly with a ready path, so no request parsing enters the timing. The
  // request is reused between passes; only the response and context are fresh.
  req.path = req.target = path;
  for (auto _ : state) {
    http::Response res;
    http::Ctx c(req, res);
    r.Serve(c);
    benchmark::DoNotOptimize(c.full_path.data());
  }
}
void BM_RouteStatic(benchmark::State& s) { Match(s, "GET", "/api/v1/questionnaires"); }
void BM_RouteParam(benchmark::State& s) { Match(s, "PUT", "/api/v1/product-categories/123456"); }
void BM_RouteCatchAll(benchmark::State& s) { Match(s, "GET", "/swagger/swagger-ui-bundle.js"); }
// The path fits the /api/v1 group but none of its resources, so the search fails below the group.
// The table sets no handler of its own for unknown routes.
void BM_RouteNotFound(benchmark::State& s) { Match(s, "GET", "/api/v1/nothing/here"); }
BENCHMARK(BM_RouteStatic);
BENCHMARK(BM_RouteParam);
BENCHMARK(BM_RouteCatchAll);
BENCHMARK(BM_RouteNotFound);

}  // namespace

BENCHMARK_MAIN();
