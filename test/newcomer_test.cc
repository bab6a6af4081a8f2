// The newcomer's walk through the product against the real executable on SQLite, with
// the development configuration's menus and the codes read back from standard output.
#include "test/newcomer.h"

#include <gtest/gtest.h>

#include <sstream>

#include "test/e2e.h"

namespace {

TEST(Newcomer, ConsoleAndMiniProgramOnSQLite) {
  std::ostringstream toml;
  toml << "[General]\nDisableSwagger = true\nDisablePrintConfig = true\nMenuFile = \"menu.json\"\n"
       << "[General.Root]\nUsername = \"admin\"\nPassword = \"" << e2e::kRootPwd << "\"\n"
       << "[General.HTTP]\nShutdownTimeout = 5\n"
       << "[Logger]\nLevel = \"warn\"\n"
       << "[Storage.DB]\nType = \"sqlite3\"\nDSN = \"quendo.db\"\nAutoMigrate = true\n"
       << "[Middleware.Policy]\nAutoLoadInterval = 1\n"
       << "[Util.Captcha]\nPrint = true\n";
  e2e::Instance server(toml.str());
  // The development configuration's pipeline settings (skip lists), then this test's.
  ASSERT_TRUE(server.CopyFromSource("configs/dev/middleware.toml", "test/05-middleware.toml"));
  ASSERT_TRUE(server.CopyFromSource("configs/menu.json", "menu.json"));
  server.Start();
  ASSERT_TRUE(server.WaitHealthy()) << server.Output();

  newcomer::Site site{.port = server.port(), .output = [&] { return server.Stdout(); }, .tag = "one"};
  newcomer::Scenario(site);
  if (HasFailure()) ADD_FAILURE() << server.Output();
}

}  // namespace
