// The newcomer's walk through the product against the real executable on SQLite, with
// the development configuration's menus and the codes read back from standard output.
#include "test/newcomer.h"

#include <gtest/gtest.h>

#include <sstream>

#include "test/e2e.h"

namespace {

TEST(Newcomer, ConsoleAndMiniProgramOnSQLite) {
  e2e::Instance server(
      newcomer::Settings("[Storage.DB]\nType = \"sqlite3\"\nDSN = \"quendo.db\"\nAutoMigrate = true\n"));
  newcomer::StartAndWalk(server, "one");
}

}  // namespace
