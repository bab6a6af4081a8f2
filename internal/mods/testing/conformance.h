// The conformance suite of the resource pattern: routes and their order of checks, the
// not-found texts, paging newest first, exact totals, soft delete, full-row update,
// bad ids and bodies, and every list filter the record declares, on every engine.
// A resource instantiates it in a few lines and tests by hand only what differs:
//
//   QUENDO_RESOURCE_CONFORMANCE(Area, {.prefix = "areas",
//                                      .schema = &common::schema::Area::Describe(),
//                                      .not_found = "Area not found",
//                                      .body = R"({"name":"north","status":"on"})"});
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/mods/testing/server.h"
#include "pkg/dbx/testing/dbtest.h"
#include "pkg/record/record.h"

namespace modtest {

struct ResourceCase {
  std::string prefix;                    // route prefix under /api/v1/
  const record::Schema* schema = nullptr;  // the record's declaration
  std::string not_found;                 // detail of a missing row on get
  std::string not_found_write;           // on update and delete; empty: not_found
  std::string body;                      // a create body that sets every form field
  std::string update_body = "{}";        // a body for the full-row update check
  // Keys the service keeps unique beyond the declared kUnique ones (made distinct per row).
  std::vector<std::string> distinct;
  // Makes the rows the body refers to and returns the body to use (default: body).
  std::function<std::string(Server&, const ResourceCase&)> prepare;
};

class ResourceConformance : public ::testing::TestWithParam<std::tuple<std::string, ResourceCase>> {
 protected:
  void SetUp() override;

  const ResourceCase& rc() const { return std::get<1>(GetParam()); }
  std::string Path(const std::string& rest = "") const { return "/api/v1/" + rc().prefix + rest; }
  // POSTs body and returns the created record's id as path text.
  std::string Create(const std::string& body);
  bool TextID() const;
  bool SoftDelete() const;

  Server* s_ = nullptr;
  std::string body_;  // the prepared create body
  int created_ = 0;   // rows created by Create: unique fields differ per row
};

void PrintTo(const ResourceCase& c, std::ostream* os);
std::string CaseName(const ::testing::TestParamInfo<std::tuple<std::string, ResourceCase>>& info);

}  // namespace modtest

#define QUENDO_RESOURCE_CONFORMANCE(Name, ...)                                                   \
  namespace modtest {                                                                          \
  INSTANTIATE_TEST_SUITE_P(Name, ResourceConformance,                                          \
                           ::testing::Combine(::testing::ValuesIn(::dbtest::Engines()),        \
                                              ::testing::Values(ResourceCase __VA_ARGS__)),    \
                           CaseName);                                                          \
  }
