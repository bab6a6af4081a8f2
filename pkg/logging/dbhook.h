// The database hook: log entries stored as rows of the table "logger", which the
// console's log viewer reads.
#pragma once

#include <memory>
#include <string>

#include "pkg/logging/logging.h"
#include "pkg/record/record.h"

namespace dbx {
class DB;
}

namespace logging {

namespace schema {
// One stored log entry.
struct Logger {
  std::string id;          // NewXID
  std::string level;
  std::string trace_id;
  std::string user_id;
  std::string tag;
  std::string message;
  std::string stack;
  std::string data;        // the remaining fields as a JSON object
  record::Time created_at{};
  static const record::Schema& Describe();
};
}  // namespace schema

// Stores each entry as one row; Close closes the database.
class DBHook : public HookExecuter {
 public:
  explicit DBHook(std::shared_ptr<dbx::DB> db) : db_(std::move(db)) {}
  errors::Err Exec(const std::map<std::string, std::string>& extra, std::string_view entry) override;
  errors::Err Close() override;

 private:
  std::shared_ptr<dbx::DB> db_;
};

std::shared_ptr<HookExecuter> NewDBHook(std::shared_ptr<dbx::DB> db);

// The hook factory of start-up: for a record of type "db", opens the database from its
// options (Debug, DBType, DSN, MaxLifetime, MaxIdleTime, MaxOpenConns, MaxIdleConns; texts,
// absent or unreadable ones false or 0) with the log table named table_prefix + "logger",
// creates or updates that table and returns the queued hook, whose entries carry
// appname = app_name among their extra fields; other types give none.
HookFactory NewDBHookFactory(std::string app_name, std::string table_prefix);

}  // namespace logging
