// List exports as a spreadsheet program reads them: the workbook is opened by an
// independent reader (python3 with openpyxl) and its rows, types and limits checked,
// on every engine.
#include "pkg/resource/export.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/mods/customer/schema/customer.h"
#include "internal/mods/testing/server.h"
#include "pkg/resource/resource.h"

namespace {

namespace bj = boost::json;

// Each row of the workbook's first sheet as [type, value] pairs: type is the reader's
// ("str", "int", "float", "bool", "datetime", "NoneType"), a time is ISO text.
constexpr const char* kReader = R"(
import datetime, json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
rows = [[[type(v).__name__, v.isoformat() if isinstance(v, datetime.datetime) else v] for v in r]
        for r in wb.worksheets[0].iter_rows(values_only=True)]
print(json.dumps(rows, ensure_ascii=False))
)";

// The workbook of an export answer, as the reader sees it.
bj::value Read(const std::string& body) {
  auto dir = std::filesystem::temp_directory_path();
  std::string base = (dir / ("quendo-export-test-" + std::to_string(::getpid()))).string();
  std::ofstream(base + ".xlsx", std::ios::binary) << body;
  std::ofstream(base + ".py") << kReader;
  std::string out;
  // Debian's interpreter, which has openpyxl (python3-openpyxl), before any other on PATH.
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  FILE* p = ::popen((python + " " + base + ".py " + base + ".xlsx 2>&1").c_str(), "r");
  std::array<char, 4096> buf;
  size_t n;
  while (p && (n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = p ? ::pclose(p) : -1;
  std::filesystem::remove(base + ".xlsx");
  std::filesystem::remove(base + ".py");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  boost::system::error_code ec;
  auto v = bj::parse(out, ec);
  EXPECT_FALSE(ec) << out;
  return ec ? bj::value(bj::array()) : v;
}

// The cell of the row under the header title.
const bj::value& Cell(const bj::value& rows, size_t row, const std::string& title) {
  const auto& header = rows.at(0).as_array();
  for (size_t i = 0; i < header.size(); ++i)
    if (header[i].at(1) == title.c_str()) return rows.at(row).at(i);
  ADD_FAILURE() << "no column " << title;
  static const bj::value none;
  return none;
}

// An answer with its headers and its body, read from the file it carries.
struct Export {
  int status = 0;
  std::string body;
  http::Response res;
};

class ExportTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    QUENDO_MODULE_SERVER(GetParam(), s_);
    s_->Clear(customer::schema::Customer::Describe());
  }
  void TearDown() override { resource::SetExportMaxRows(100000); }
  uint64_t NewCustomer(const std::string& body) {
    auto a = s_->Do("POST", "/api/v1/customers", body);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? a.data().at("id").to_number<uint64_t>() : 0;
  }
  Export Get(const std::string& target) {
    http::Request req;
    req.method = "GET";
    req.target = target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    Export out;
    s_->router.ServeHTTP(req, out.res);
    out.status = out.res.status;
    out.body = std::string(out.res.Body());
    if (out.res.file) {
      out.body.resize(out.res.file->length);
      ssize_t n = ::pread(out.res.file->file->fd(), out.body.data(), out.body.size(), 0);
      out.body.resize(n < 0 ? 0 : static_cast<size_t>(n));
    }
    return out;
  }
  modtest::Server* s_ = nullptr;
};

TEST_P(ExportTest, WorkbookOfTheFilteredListNewestFirst) {
  uint64_t first = NewCustomer(R"({"name":"张三","phone":"13800000001","areaId":7,"balance":120})");
  uint64_t second = NewCustomer(R"({"name":"李四","areaId":7,"balance":-3,"status":"disabled"})");
  NewCustomer(R"({"name":"王五","areaId":8})");  // filtered out

  auto a = Get("/api/v1/customers/export?areaId=7");
  ASSERT_EQ(a.status, 200) << a.body;
  auto rows = Read(a.body);
  ASSERT_EQ(rows.as_array().size(), 3u) << rows;  // the header and two customers

  // The header: the field descriptions, the JSON key where a field has none.
  struct Column {
    std::string title;
    std::string type_first, type_second;  // of the cells of the two rows (newest first)
  };
  const std::vector<Column> columns = {
      {"id", "int", "int"},     {"createdAt", "datetime", "datetime"},
      {"姓名", "str", "str"},   {"手机号", "NoneType", "str"},
      {"城市id", "int", "int"}, {"积分余额", "int", "int"},
      {"状态", "str", "str"},   {"updatedAt", "datetime", "datetime"},
  };
  for (const auto& c : columns) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(Cell(rows, 0, c.title).at(0), "str");
    EXPECT_EQ(Cell(rows, 1, c.title).at(0), c.type_first.c_str());
    EXPECT_EQ(Cell(rows, 2, c.title).at(0), c.type_second.c_str());
  }
  EXPECT_EQ(Cell(rows, 1, "id").at(1).to_number<uint64_t>(), second);
  EXPECT_EQ(Cell(rows, 2, "id").at(1).to_number<uint64_t>(), first);
  EXPECT_EQ(Cell(rows, 1, "姓名").at(1), "李四");
  EXPECT_EQ(Cell(rows, 1, "积分余额").at(1).to_number<int64_t>(), -3);
  EXPECT_EQ(Cell(rows, 2, "手机号").at(1), "13800000001");
  EXPECT_EQ(Cell(rows, 1, "状态").at(1), "disabled");
  // The time is the record's, to the second, in the server's zone (as the answers).
  auto got = s_->Do("GET", "/api/v1/customers/" + std::to_string(first));
  std::string created(got.data().at("createdAt").as_string());
  EXPECT_EQ(std::string(Cell(rows, 2, "createdAt").at(1).as_string()).substr(0, 19), created.substr(0, 19));

  // An empty list is the header alone; a bad filter is the list's 400.
  auto none = Get("/api/v1/customers/export?areaId=9");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(Read(none.body).as_array().size(), 1u);
  EXPECT_EQ(s_->Do("GET", "/api/v1/customers/export?areaId=x").status, 400);
}

TEST_P(ExportTest, AttachmentOfTheSpreadsheetType) {
  NewCustomer(R"({"name":"a"})");
  auto a = Get("/api/v1/customers/export");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.res.Header("Content-Type"),
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  std::string disposition(a.res.Header("Content-Disposition"));
  EXPECT_TRUE(disposition.starts_with("attachment; filename=\"customers-")) << disposition;
  EXPECT_TRUE(disposition.ends_with(".xlsx\"")) << disposition;
  EXPECT_EQ(a.body.substr(0, 2), "PK") << "a zip container";
  // The file has no name left once answered: nothing piles up in the temporary directory.
  ASSERT_TRUE(a.res.file);
  EXPECT_FALSE(std::filesystem::exists(a.res.file->path)) << a.res.file->path;
}

TEST_P(ExportTest, StopsAtTheLimitReadingPageByPage) {
  // More rows than two pages of reading; the limit falls inside the third page.
  const int total = 2 * static_cast<int>(resource::kExportPage) + 30;
  const auto& schema = customer::schema::Customer::Describe();
  auto err = dbx::Trans(s_->db).Exec(util::Background(), [&](const util::Context& ctx) -> errors::Err {
    for (int i = 0; i < total; ++i) {
      customer::schema::Customer c;
      c.name = "c" + std::to_string(i);
      c.status = "enabled";
      if (auto e = dbx::GetDB(ctx, s_->db).Model(schema).Create(&c, schema)) return e;
    }
    return {};
  });
  ASSERT_FALSE(err) << err.Message();
  const int limit = total - 10;
  resource::SetExportMaxRows(limit);
  auto rows = Read(Get("/api/v1/customers/export").body);
  ASSERT_EQ(rows.as_array().size(), static_cast<size_t>(limit) + 1);
  // Newest first, each row once: the ids fall strictly from the newest.
  uint64_t prev = UINT64_MAX;
  for (size_t r = 1; r < rows.as_array().size(); ++r) {
    uint64_t id = Cell(rows, r, "id").at(1).to_number<uint64_t>();
    ASSERT_LT(id, prev) << "row " << r;
    prev = id;
  }
  EXPECT_EQ(Cell(rows, 1, "姓名").at(1), ("c" + std::to_string(total - 1)).c_str());
  EXPECT_EQ(Cell(rows, limit, "姓名").at(1), "c10");
}

INSTANTIATE_TEST_SUITE_P(Engines, ExportTest, ::testing::ValuesIn(dbtest::Engines()));

}  // namespace
