// Lists taken out as spreadsheets: one sheet, a header row of the field descriptions,
// then one row per record, written row by row to a temporary file so that an export of
// a large table holds one page of records at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/http/context.h"
#include "pkg/record/record.h"

namespace resource {

// The media type of the workbooks.
inline constexpr std::string_view kXLSXType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
// Rows read from the database at a time.
inline constexpr int64_t kExportPage = 500;

// The most rows one export writes (General.ExportMaxRows; default 100000; at least 1).
void SetExportMaxRows(int64_t n);
int64_t ExportMaxRows();

// A workbook being written. Columns: the record's stored fields that answers carry,
// titled by their descriptions (the JSON key when there is none). Times are date cells
// in the server's zone, numbers are numbers, lists and nested values their JSON text.
class Workbook {
 public:
  static errors::Result<std::unique_ptr<Workbook>> Create(const record::Schema& schema);
  ~Workbook();
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;

  errors::Err Add(const void* rec);
  // Closes the workbook and answers it as an attachment named <name>-<date>.xlsx. The
  // file is unlinked at once; the answer holds it open until it is sent.
  errors::Err Answer(http::Ctx& c, std::string_view name);

 private:
  struct Impl;
  explicit Workbook(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace resource
