// The newcomer's walk through the product against the real executable whose reads go to
// a read replica: PostgreSQL (a streaming standby) and MariaDB (a replica by GTID), each
// pair private to this test.
#include <gtest/gtest.h>

#include <sstream>

#include "pkg/dbx/testing/dbtest.h"
#include "pkg/dbx/testing/pairs.h"
#include "test/e2e.h"
#include "test/newcomer.h"

namespace {

class NewcomerWithReplica : public ::testing::TestWithParam<std::string> {};

TEST_P(NewcomerWithReplica, ConsoleAndMiniProgram) {
  const std::string& engine = GetParam();
  std::unique_ptr<dbtest::Pair> pair;
  QUENDO_START_PAIR(engine, pair);
  const std::string source = pair->DSN(pair->primary->port(), "quendo_newcomer"),
                    replica = pair->DSN(pair->replica->port(), "quendo_newcomer");

  std::ostringstream toml;
  toml << "[Storage.DB]\nType = \"" << engine << "\"\nDSN = \"" << source << "\"\nAutoMigrate = true\n"
       << "[[Storage.DB.Resolver]]\nDBType = \"" << engine << "\"\nSources = [\"" << source << "\"]\n"
       << "Replicas = [\"" << replica << "\"]\n";
  e2e::Instance server(newcomer::Settings(toml.str()));
  newcomer::StartAndWalk(server, engine);
}

INSTANTIATE_TEST_SUITE_P(Engines, NewcomerWithReplica, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
