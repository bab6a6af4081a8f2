/*
 * Stores JSON log entries as rows of a database table. The factory opens the database from the
 * hook's options, brings the table up to date and wraps a DBHook in a logging hook. From then on
 * Exec turns each entry into one row: known fields move into columns, and what is left of the
 * object, joined by the configured extras, is kept as JSON in the data column. The hook closes the
 * database when it is closed.
 */
#include "pkg/logging/dbhook.h"

#include <boost/json.hpp>
#include <charconv>

#include "pkg/dbx/dbx.h"

namespace logging {

const record::Schema& schema::Logger::Describe() {
  using record::kIndex, record::kPrimaryKey, record::kLongText;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const record::Schema s =
      record::Of<Logger>("Logger", "logger")
          .Add("ID", &Logger::id, {.json = "id", .size = 20, .flags = kPrimaryKey})
          .Add("Level", &Logger::level, {.json = "level", .size = 20, .flags = kIndex})
          .Add("TraceID", &Logger::trace_id, {.json = "trace_id", .size = 64, .flags = kIndex})
          .Add("UserID", &Logger::user_id, {.json = "user_id", .size = 20, .flags = kIndex})
          .Add("Tag", &Logger::tag, {.json = "tag", .size = 32, .flags = kIndex})
          .Add("Message", &Logger::message, {.json = "message", .size = 1024})
          .Add("Stack", &Logger::stack, {.json = "stack", .flags = kLongText})
          .Add("Data", &Logger::data, {.json = "data", .flags = kLongText})
          .Add("CreatedAt", &Logger::created_at, {.json = "created_at", .flags = kIndex});
  return s;
}

namespace {
// A string is taken without its quotes; other values become their JSON text, so the number 42
// gives "42".
std::string Text(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  return boost::json::serialize(v);
}

// Moves obj[key] (as text) into *dst.
void Take(boost::json::object& obj, std::string_view key, std::string* dst) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  *dst = Text(it->value());
  // Removed so that the field does not turn up again in the data column. A missing key leaves *dst
  // as it was.
  obj.erase(it);
}
}  // namespace

errors::Err DBHook::Exec(const std::map<std::string, std::string>& extra, std::string_view entry) {
  schema::Logger row;
  row.id = util::NewXID();
  boost::system::error_code ec;
  auto v = boost::json::parse(entry, ec);
  if (ec) return errors::Errorf("decode log entry: {}", ec.message());
  if (!v.is_object()) return errors::New("decode log entry: not an object");
  auto& obj = v.as_object();
  if (auto it = obj.find("ts"); it != obj.end()) {
    double ms = 0;
    // Milliseconds since the epoch; the fraction is cut off below. A ts that is not a number
    // counts as 0.
    if (it->value().is_number()) ms = it->value().to_number<double>();
    row.created_at = record::Time(std::chrono::milliseconds(static_cast<int64_t>(ms)));
    obj.erase(it);
  }
  Take(obj, "msg", &row.message);
  Take(obj, "tag", &row.tag);
  Take(obj, "trace_id", &row.trace_id);
  Take(obj, "user_id", &row.user_id);
  Take(obj, "level", &row.level);
  Take(obj, "stack", &row.stack);
  obj.erase("caller");
  // Runs after the columns are filled: an extra named "msg" lands in data, not in the message, and
  // an extra replaces a leftover field of the same name.
  for (const auto& [k, val] : extra) obj[k] = val;
  if (!obj.empty()) row.data = boost::json::serialize(obj);
  return dbx::Query(db_, util::Background()).Model(schema::Logger::Describe()).Create(&row, schema::Logger::Describe());
}

errors::Err DBHook::Close() {
  if (db_) db_->Close();
  return {};
}

std::shared_ptr<HookExecuter> NewDBHook(std::shared_ptr<dbx::DB> db) { return std::make_shared<DBHook>(std::move(db)); }

namespace {
bool ParseSwitch(const std::string& s) {
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}
// The whole text must be a number that fits: "30" gives 30, while "", "30s", "+5" and an overflow
// give 0.
int64_t ParseInt(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}
}  // namespace

HookFactory NewDBHookFactory(std::string app_name, std::string table_prefix) {
  return [app_name = std::move(app_name), table_prefix = std::move(table_prefix)](
             const util::Context& ctx, const HookConfig& cfg, std::shared_ptr<Hook>* out) -> errors::Err {
    std::map<std::string, std::string> extra = cfg.Extra;
    // Set after the copy, so it wins over a configured "appname".
    extra["appname"] = app_name;
    // Another type is no error; *out stays untouched.
    if (cfg.Type != "db") return {};
    auto opt = [&](const char* key) {
      auto it = cfg.Options.find(key);
      // A missing option reads as empty text, which the parsers above turn into false or 0.
      return it == cfg.Options.end() ? std::string() : it->second;
    };
    dbx::Options o;
    o.debug = ParseSwitch(opt("Debug"));
    o.type = opt("DBType");
    o.dsn = opt("DSN");
    o.max_lifetime = std::chrono::seconds(ParseInt(opt("MaxLifetime")));
    o.max_idle_time = std::chrono::seconds(ParseInt(opt("MaxIdleTime")));
    o.max_open_conns = ParseInt(opt("MaxOpenConns"));
    o.max_idle_conns = ParseInt(opt("MaxIdleConns"));
    o.table_prefix = table_prefix;
    o.prepare_stmt = false;
    ASSIGN_OR_RETURN(std::shared_ptr<dbx::DB> db, dbx::New(o));
    if (auto err = dbx::AutoMigrate(ctx, db, {&schema::Logger::Describe()})) {
      // No hook holds the database yet, so it has to be closed here.
      db->Close();
      return err;
    }
    *out = NewHook(NewDBHook(db), {SetHookExtra(std::move(extra)), SetHookMaxJobs(cfg.MaxBuffer),
                                   SetHookMaxWorkers(cfg.MaxThread)});
    return {};
  };
}

}  // namespace logging
