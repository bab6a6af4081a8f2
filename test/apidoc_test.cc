// The API document against the running executable: after the newcomer's walk and one
// record of every other kind, the served document passes a standard Swagger 2.0
// validator and every GET answer matches the document (test/apidoc/check_doc.js).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <sstream>
#include <string>

#include "test/e2e.h"
#include "test/newcomer.h"

namespace {

// Runs the command and gives its exit status and what it printed (both streams).
int RunCommand(const std::string& command, std::string* output) {
  // The redirection is appended to the text, so in a compound command it would cover only the last
  // part.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) output->append(buf.data(), n);
  int status = ::pclose(p);
  // A command ended by a signal has no exit status and gives -1, the same as a failed popen; a
  // program the shell can't find gives 127.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(APIDocument, ValidAndTellsTheTruthAboutEveryGETAnswer) {
  const char* src = std::getenv("QUENDO_SOURCE_DIR");
  // Must stop here on null: src is made into a std::string further down.
  ASSERT_NE(src, nullptr);
  std::string node_version;
  if (RunCommand("node --version", &node_version) != 0) {
    // On a CI machine a missing node fails the test, so the check can't drop out unnoticed;
    // elsewhere it is skipped.
    if (std::getenv("CI")) FAIL() << "node is not installed";
    GTEST_SKIP() << "node is not installed";
  }

  std::ostringstream toml;
  // The root name and password must match the SignIn call below, and MenuFile the name under which
  // menu.json is copied. The log hook and the storage share one database file.
  toml << "[General]\nDisablePrintConfig = true\nMenuFile = \"menu.json\"\n"
       << "[General.Root]\nUsername = \"admin\"\nPassword = \"" << e2e::kRootPwd << "\"\n"
       << "[General.HTTP]\nShutdownTimeout = 5\n"
       << "[Logger]\nLevel = \"info\"\n"
       << "[[Logger.Hooks]]\nEnable = true\nType = \"db\"\nLevel = \"info\"\n"
       << "[Logger.Hooks.Options]\nDBType = \"sqlite3\"\nDSN = \"quendo.db\"\n"
       << "[Storage.DB]\nType = \"sqlite3\"\nDSN = \"quendo.db\"\nAutoMigrate = true\n"
       << "[Middleware.Policy]\nAutoLoadInterval = 1\n"
       << "[Util.Captcha]\nPrint = true\n";
  e2e::Instance server(toml.str());
  ASSERT_TRUE(server.CopyFromSource("configs/dev/middleware.toml", "test/05-middleware.toml"));
  ASSERT_TRUE(server.CopyFromSource("configs/menu.json", "menu.json"));
  server.Start();
  ASSERT_TRUE(server.WaitHealthy()) << server.Output();

  // The lambda fetches the server's output afresh at each call and holds the server by reference,
  // so site must not outlive it.
  newcomer::Site site{.port = server.port(), .output = [&] { return server.Stdout(); }, .tag = "doc"};
  newcomer::Scenario(site);
  // A fatal assertion inside Scenario would only leave Scenario, so the test has to look for
  // failures itself before going on.
  ASSERT_FALSE(HasFailure()) << server.Output();

  // A record of every kind the walk leaves out, with optional parts left out, in the
  // walk's area.
  const std::string root = newcomer::SignIn(site, "admin", e2e::kRootPwd);
  ASSERT_FALSE(root.empty());
  auto areas = e2e::Call(site.port, "GET", "/api/v1/areas", "", root);
  ASSERT_EQ(areas.status, 200) << areas.body;
  ASSERT_FALSE(areas.data().as_array().empty()) << areas.body;
  const std::string area = std::to_string(e2e::IdOf(areas.data().at(0)));
  // The first string of a pair goes into the URL exactly as spelled here. AREA stands unquoted in
  // the bodies because it becomes a JSON number.
  const std::vector<std::pair<std::string, std::string>> records = {
      {"banners", R"({"name":"春节","img":"https://x/1.png","sequence":3,"areaId":AREA})"},
      {"notices", R"({"title":"停水通知","content":"周三停水","sequence":9,"status":"on","areaId":AREA})"},
      {"companies", R"({"name":"岱徕·江南","img":"https://x/c.png","areaId":AREA,"status":"on"})"},
      {"commons", "{}"},
      {"reception_center", R"({"name":"南京售楼处","introduce":"近地铁","areaId":AREA,"status":"open"})"},
      {"points", "{}"},
      {"grades", R"({"name":"黄金","score":500,"lv":"V3","status":"enabled"})"},
      {"questionnaires",
       R"({"title":"满意度调查","startAt":"2024-06-01T00:00:00+08:00",)"
       R"("endAt":"2024-06-30T23:59:59+08:00","areaId":AREA,"status":"enabled",)"
       R"("content":[{"label":"建议","type":"textarea","required":false,"options":null}]})"},
      {"qeustion-details", R"({"questionId":1,"customerId":1,"status":"done"})"},
  };
  // The pair is taken by value, so body can be edited although records is const.
  for (auto [prefix, body] : records) {
    // Replaces each AREA in turn: with area "7", "areaId":AREA becomes "areaId":7. The loop ends
    // because the digits put in never contain AREA.
    for (size_t at; (at = body.find("AREA")) != std::string::npos;) body.replace(at, 4, area);
    auto a = e2e::Call(site.port, "POST", "/api/v1/" + prefix, body, root);
    ASSERT_EQ(a.status, 200) << prefix << ": " << a.body;
  }
  // Gives a customer's token besides root's; the checker gets both.
  auto app = e2e::Call(site.port, "POST", "/api/v1/apps/login", R"({"wxSign":"wx-doc"})");
  ASSERT_EQ(app.status, 200) << app.body;
  const std::string customer = e2e::Str(app.data(), "access_token");

  std::string node_path;
  if (const char* p = std::getenv("QUENDO_NODE_PATH")) node_path = p;
  std::string out;
  // The single quotes keep the shell from splitting paths and tokens, and keep an empty NODE_PATH
  // or token in its place as an argument.
  int rc = RunCommand("NODE_PATH='" + node_path + "' node '" + std::string(src) +
                          "/test/apidoc/check_doc.js' " + "http://127.0.0.1:" + std::to_string(site.port) +
                          " '" + root + "' '" + customer + "' areaId=" + area + " -/api/v1/apps/banner",
                      &out);
  // Not fatal, so the checker's report is still printed below; the server's output is cut to its
  // first 20000 bytes.
  EXPECT_EQ(rc, 0) << out << server.Output().substr(0, 20000);
  std::cout << out;
}

}  // namespace
