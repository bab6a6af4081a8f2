/*
 * Builds an .xlsx file in a temporary directory, one row per record, and hands it to an HTTP
 * response as an open file. Create picks the columns from the schema and writes the header, Add
 * appends a record, and Answer closes the workbook and fills the response, so no Add may follow
 * it. Impl holds the open workbook, the next row and the paths, and its destructor removes the
 * file and directory after success and failure alike. Rows are streamed to disk, so they must be
 * written from top to bottom.
 */
#include "pkg/resource/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/encoding/json/writer.h"

namespace resource {
namespace {

// Process-wide and atomic, so it can be changed while other threads read it.
std::atomic<int64_t> g_max_rows{100000};

// A cell holds at most this many characters.
constexpr size_t kMaxCellText = 32767;
// Integers above this lose digits as spreadsheet numbers: written as text.
constexpr uint64_t kMaxExactNumber = uint64_t{1} << 53;

// Counts bytes, which are never fewer than the characters, so the result always fits a cell. If a
// three-byte character starts at byte 32766, s[32767] is a continuation byte, n steps back to
// 32766 and the whole character is dropped.
std::string Clip(std::string s) {
  if (s.size() <= kMaxCellText) return s;
  size_t n = kMaxCellText;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // whole UTF-8 characters
  s.resize(n);
  return s;
}

errors::Err Failed(std::string_view what, lxw_error e) {
  return errors::New(std::string(what) + ": " + lxw_strerror(e));
}

}  // namespace

// Zero and negative limits are stored as 1.
void SetExportMaxRows(int64_t n) { g_max_rows = n < 1 ? 1 : n; }
int64_t ExportMaxRows() { return g_max_rows; }

// Create fills this step by step and may return early at several points, so the destructor has to
// cope with a half-built state: a null book and empty paths are skipped.
struct Workbook::Impl {
  std::string dir, path;
  lxw_workbook* book = nullptr;
  lxw_worksheet* sheet = nullptr;
  lxw_format* date = nullptr;
  lxw_format* bold = nullptr;
  std::vector<const record::Field*> columns;
  lxw_row_t row = 0;

  // The order matters: closing the book writes the file, which must exist before it can be
  // unlinked, and rmdir removes only an empty directory.
  ~Impl() {
    if (book) workbook_close(book);  // abandoned: finish writing, then remove
    if (!path.empty()) ::unlink(path.c_str());
    if (!dir.empty()) ::rmdir(dir.c_str());
  }

  lxw_error WriteText(lxw_col_t col, const std::string& s) {
    return s.empty() ? LXW_NO_ERROR : worksheet_write_string(sheet, row, col, Clip(s).c_str(), nullptr);
  }
  lxw_error WriteTime(lxw_col_t col, record::Time t) {
    if (t.time_since_epoch().count() == 0) return LXW_NO_ERROR;  // never set
    time_t secs = std::chrono::system_clock::to_time_t(t);
    struct tm tm;
    localtime_r(&secs, &tm);
    // to_time_t keeps whole seconds, so the remainder is added back to tm_sec: a time 1.25 s after
    // a full minute gives 1 + 0.25.
    auto frac = std::chrono::duration<double>(t - std::chrono::system_clock::from_time_t(secs)).count();
    lxw_datetime dt = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec + frac};
    return worksheet_write_datetime(sheet, row, col, &dt, date);
  }
  // NaN and infinity have no spreadsheet number, so the cell stays empty and the row goes on.
  lxw_error WriteNumber(lxw_col_t col, double v) {
    return std::isfinite(v) ? worksheet_write_number(sheet, row, col, v, nullptr) : LXW_NO_ERROR;
  }
  // An integer beyond a double's exact range goes in as text, so no digit is lost.
  lxw_error WriteInteger(lxw_col_t col, int64_t v) {
    // 9007199254740992 (2^53) still goes in as a number; 9007199254740993 would round to it as a
    // double and becomes text. Testing both ends avoids negating the smallest int64_t, which would
    // overflow.
    const auto max = static_cast<int64_t>(kMaxExactNumber);
    return v > max || v < -max ? WriteText(col, std::to_string(v)) : WriteNumber(col, static_cast<double>(v));
  }
  // Kept apart from WriteInteger because values above the int64_t maximum would turn negative
  // there.
  lxw_error WriteUnsigned(lxw_col_t col, uint64_t v) {
    return v > kMaxExactNumber ? WriteText(col, std::to_string(v)) : WriteNumber(col, static_cast<double>(v));
  }

  // An absent value leaves its cell empty.
  template <typename T, typename V>
  lxw_error WriteIfSet(lxw_col_t col, const std::optional<T>& v, lxw_error (Impl::*write)(lxw_col_t, V)) {
    return v ? (this->*write)(col, *v) : LXW_NO_ERROR;
  }

  lxw_error WriteValue(lxw_col_t col, const void* rec, const record::Field& f) {
    using record::Kind;
    // Kinds with a direct cell form return from the switch. Lists, nested records and raw JSON
    // break out of it and are written as JSON text below.
    switch (f.kind) {
      case Kind::kString:
        return WriteText(col, f.Ref<std::string>(rec));
      case Kind::kOptString:
        return WriteIfSet(col, f.Ref<std::optional<std::string>>(rec), &Impl::WriteText);
      case Kind::kInt:
        return WriteNumber(col, f.Ref<int>(rec));
      case Kind::kInt64:
        return WriteInteger(col, f.Ref<int64_t>(rec));
      case Kind::kUint32:
        return WriteNumber(col, f.Ref<uint32_t>(rec));
      case Kind::kUint64:
        return WriteUnsigned(col, f.Ref<uint64_t>(rec));
      case Kind::kBool:
        return worksheet_write_boolean(sheet, row, col, f.Ref<bool>(rec), nullptr);
      case Kind::kDouble:
        return WriteNumber(col, f.Ref<double>(rec));  // NaN and infinities stay empty
      case Kind::kTime:
        return WriteTime(col, f.Ref<record::Time>(rec));
      case Kind::kOptTime:
        return WriteIfSet(col, f.Ref<std::optional<record::Time>>(rec), &Impl::WriteTime);
      case Kind::kStrings:
      case Kind::kOptStrings:
      case Kind::kJSON:
      case Kind::kRecord:
      case Kind::kRecords:
      case Kind::kOptRecords:
        break;
    }
    std::string out;
    json::Writer w(out);
    record::WriteField(w, rec, f);
    // A null or an empty list leaves the cell empty. Longer JSON is clipped like other text, so a
    // very large value may end in the middle.
    return out != "null" && out != "[]" ? WriteText(col, out) : LXW_NO_ERROR;
  }

  errors::Err Cell(lxw_col_t col, const void* rec, const record::Field& f) {
    lxw_error e = WriteValue(col, rec, f);
    return e == LXW_NO_ERROR ? errors::Err{} : Failed("write cell", e);
  }
};

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Workbook::~Workbook() = default;

errors::Result<std::unique_ptr<Workbook>> Workbook::Create(const record::Schema& schema) {
  auto impl = std::make_unique<Impl>();
  std::string tmpl = (std::filesystem::temp_directory_path() / "quendo-export-XXXXXX").string();
  // mkdtemp replaces the X's in tmpl with a unique name, so the paths below are taken from tmpl
  // after the call. From here on an early return lets the destructor of Impl clean up.
  if (!::mkdtemp(tmpl.data())) return errors::New("create export directory: " + std::string(strerror(errno)));
  impl->dir = tmpl;
  impl->path = tmpl + "/export.xlsx";
  lxw_workbook_options opts = {};
  opts.constant_memory = LXW_TRUE;  // rows go to disk as they are written
  opts.tmpdir = impl->dir.data();
  impl->book = workbook_new_opt(impl->path.c_str(), &opts);
  if (!impl->book) return errors::New("create export workbook");
  impl->sheet = workbook_add_worksheet(impl->book, nullptr);
  impl->date = workbook_add_format(impl->book);
  format_set_num_format(impl->date, "yyyy-mm-dd hh:mm:ss");
  impl->bold = workbook_add_format(impl->book);
  format_set_bold(impl->bold);
  if (!impl->sheet || !impl->date || !impl->bold) return errors::New("create export sheet");

  for (const auto& f : schema.fields) {
    if (f.o.json.empty() || (f.o.flags & (record::kNoJSON | record::kNoColumn))) continue;
    // Points into the schema, which therefore must outlive the workbook.
    impl->columns.push_back(&f);
  }
  for (size_t i = 0; i < impl->columns.size(); ++i) {
    const auto& f = *impl->columns[i];
    // The header shows the field's comment, or its JSON key when it has none.
    std::string title(f.o.comment.empty() ? f.o.json : f.o.comment);
    auto col = static_cast<lxw_col_t>(i);
    bool is_time = f.kind == record::Kind::kTime || f.kind == record::Kind::kOptTime;
    worksheet_set_column(impl->sheet, col, col, is_time ? 20 : 16, nullptr);
    if (lxw_error e = worksheet_write_string(impl->sheet, 0, col, title.c_str(), impl->bold))
      return Failed("write header", e);
  }
  // Row 0 is the header, so records start at row 1.
  impl->row = 1;
  return std::unique_ptr<Workbook>(new Workbook(std::move(impl)));
}

// The row advances only once all cells are written; after an error the row number stays where it
// was.
errors::Err Workbook::Add(const void* rec) {
  for (size_t i = 0; i < impl_->columns.size(); ++i)
    if (auto err = impl_->Cell(static_cast<lxw_col_t>(i), rec, *impl_->columns[i])) return err;
  ++impl_->row;
  return {};
}

errors::Err Workbook::Answer(http::Ctx& c, std::string_view name) {
  lxw_error e = workbook_close(impl_->book);
  // workbook_close frees the book even when it fails, so the pointer is cleared before the error
  // check; otherwise the destructor would close it a second time.
  impl_->book = nullptr;
  if (e != LXW_NO_ERROR) return Failed("close export workbook", e);
  // Opened before the name is unlinked: on Unix the data stays readable through the descriptor.
  // The response is not touched until the file is open and its size known, so an error up to here
  // leaves it as it was.
  int fd = ::open(impl_->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::New("open export workbook: " + std::string(strerror(errno)));
  auto file = std::make_shared<const http::OpenFile>(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return errors::New("stat export workbook: " + std::string(strerror(errno)));

  time_t now = std::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  // Local time, such as 20240131-235959, put after the name in the download's file name.
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  auto& res = c.res;
  res.status = 200;
  res.SetHeader("Content-Type", std::string(kXLSXType));
  res.SetHeader("Content-Disposition",
                "attachment; filename=\"" + std::string(name) + "-" + stamp + ".xlsx\"");
  res.SetHeader("Cache-Control", "no-store");
  res.body.clear();
  res.use_static = false;
  res.file = http::Response::FileBody{std::move(file), impl_->path, 0, static_cast<uint64_t>(st.st_size)};
  res.written = true;
  return {};  // the file goes when the answer lets go of it; the destructor unlinks the name
}

}  // namespace resource
