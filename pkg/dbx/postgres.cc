// PostgreSQL engine over libpq. Parameters travel as text; the session runs in UTC.
#include <libpq-fe.h>

#include <charconv>
#include <vector>

#include "pkg/datetime/datetime.h"
#include "pkg/dbx/engine.h"
#include "pkg/dbx/stmt_cache.h"

namespace dbx {
namespace {

// Messages from libpq normally end in a newline, which would break up the error texts they are put
// into.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// '?' placeholders become $1, $2, ... (quoted texts and identifiers are left alone).
std::string Numbered(const std::string& sql) {
  std::string out;
  out.reserve(sql.size() + 8);
  int n = 0;
  // Holds the quote character that opened the current text, or 0 outside one. A doubled quote
  // closes the text and at once reopens it, so the '?' in 'it''s ?' stays, while a = ? AND b = ?
  // becomes a = $1 AND b = $2.
  char quote = 0;
  for (char c : sql) {
    if (quote) {
      if (c == quote) quote = 0;
      out.push_back(c);
    } else if (c == '\'' || c == '"') {
      quote = c;
      out.push_back(c);
    } else if (c == '?') {
      out.push_back('$');
      out.append(std::to_string(++n));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Text that does not start with a number, or a number out of range for T, leaves the zero of v.
// Parsing stops at the first character that does not fit, so 12.5 read as an integer gives 12.
template <typename T>
T ParseNum(std::string_view t) {
  T v{};
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

// A view of one row of a result it does not own: the PGresult must outlive it, and the string
// views handed out end with PQclear. SetRow moves the same object along, so a view of the rows
// kept by a callback would change under it.
class PgRows final : public Rows {
 public:
  PgRows(PGresult* r, int row) : r_(r), row_(row) {}
  void SetRow(int row) { row_ = row; }
  int Count() override { return PQnfields(r_); }
  std::string_view Name(int i) override { return PQfname(r_, i); }
  bool Null(int i) override { return PQgetisnull(r_, row_, i); }
  // Booleans arrive as the text t or f, which ParseNum would turn into 0 either way. Bool goes
  // through here for the same reason.
  int64_t Int(int i) override {
    auto t = Text(i);
    if (t == "t" || t == "true") return 1;
    if (t == "f" || t == "false") return 0;
    return ParseNum<int64_t>(t);
  }
  uint64_t Uint(int i) override { return ParseNum<uint64_t>(Text(i)); }
  double Double(int i) override { return strtod(PQgetvalue(r_, row_, i), nullptr); }
  std::string_view Text(int i) override {
    return std::string_view(PQgetvalue(r_, row_, i), static_cast<size_t>(PQgetlength(r_, row_, i)));
  }
  bool Bool(int i) override { return Int(i) != 0; }

 private:
  PGresult* r_;
  int row_;
};

class PgConn final : public Conn {
 public:
  PgConn(PGconn* c, ConnOptions o) : c_(c), o_(o), names_(o.max_cached_statements) {}
  ~PgConn() override { PQfinish(c_); }

  bool Broken() const override { return PQstatus(c_) != CONNECTION_OK; }
  bool PeerClosed() override { return ReadableNow(PQsocket(c_)); }
  size_t CachedStatements() const override { return names_.size(); }

  errors::Err Query(const std::string& sql, std::span<const Value> args, const RowFn& each) override {
    PGresult* r = nullptr;
    RETURN_IF_ERROR(Run(sql, args, &r));
    // Clears the result on every way out, including the early return when the callback fails.
    std::unique_ptr<PGresult, decltype(&PQclear)> hold(r, PQclear);
    PgRows rows(r, 0);
    int n = PQntuples(r);
    // The whole result is already in memory here, so an error from the callback just ends the loop
    // and leaves no unread rows on the connection.
    for (int i = 0; i < n; ++i) {
      rows.SetRow(i);
      RETURN_IF_ERROR(each(rows));
    }
    return {};
  }

  errors::Err Exec(const std::string& sql, std::span<const Value> args, ExecResult* res) override {
    PGresult* r = nullptr;
    RETURN_IF_ERROR(Run(sql, args, &r));
    std::unique_ptr<PGresult, decltype(&PQclear)> hold(r, PQclear);
    if (res) {
      // The count is an empty string for commands that affect no rows by nature, such as SET, and
      // is then reported as 0.
      const char* n = PQcmdTuples(r);
      res->affected = (n && *n) ? ParseNum<int64_t>(n) : 0;
      // Inserts end with RETURNING id.
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0)
        res->last_id = ParseNum<int64_t>(PQgetvalue(r, 0, 0));
    }
    return {};
  }

 private:
  // The arguments as the text parameters libpq sends (null for NULL): a text argument
  // is passed as it is, the others are written into texts_, which the connection keeps
  // for its next statement. Valid until the next call.
  const char* const* ParamTexts(std::span<const Value> args) {
    // Must happen before any pointer is taken: growing the vector later would move the strings and
    // leave earlier entries of ptrs_ dangling. It never shrinks, so the buffers are reused.
    if (texts_.size() < args.size()) texts_.resize(args.size());
    ptrs_.assign(args.size(), nullptr);
    for (size_t i = 0; i < args.size(); ++i) {
      std::string& t = texts_[i];
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
              return;
            } else if constexpr (std::is_same_v<T, std::string>) {
              // Points into the caller's argument, which therefore has to live until the statement
              // has been sent. As the parameter is a C string, the server sees the text only up to
              // its first NUL byte.
              ptrs_[i] = x.c_str();
              return;
            } else if constexpr (std::is_same_v<T, bool>) {
              t = x ? "true" : "false";
            } else if constexpr (std::is_same_v<T, record::Time>) {
              t.clear();  // in the kept buffer
              datetime::AppendDB(t, x);
              // The explicit zero offset marks the value as UTC wherever the server reads it as a
              // time with zone.
              t += "+00";
            } else {
              t = std::to_string(x);
            }
            ptrs_[i] = t.c_str();
          },
          args[i]);
    }
    return ptrs_.data();
  }

  // Both Query and Exec go through here. On success the caller owns *out and must clear it; on
  // failure the result is cleared here and *out is not set.
  errors::Err Run(const std::string& sql, std::span<const Value> args, PGresult** out) {
    const char* const* params = ParamTexts(args);
    int n = static_cast<int>(args.size());
    PGresult* r;
    if (o_.cache_statements && names_.capacity() > 0) {
      std::string name;
      if (auto* found = names_.Find(sql)) {
        // Copied out of the cache, so the name does not depend on the entry staying in place.
        name = *found;
      } else {
        // Names are never reused, so a statement whose DEALLOCATE failed cannot clash.
        name = "q" + std::to_string(++prepared_);
        // With no parameter types given, the server infers them from the statement, which is what
        // lets every argument travel as text.
        PGresult* p = PQprepare(c_, name.c_str(), Numbered(sql).c_str(), 0, nullptr);
        auto st = PQresultStatus(p);
        std::string msg = Trim(PQresultErrorMessage(p));
        PQclear(p);
        // PQprepare may return null, for which the result message is empty; the connection then
        // holds the reason. Returning before Add keeps a failed statement out of the cache, so the
        // next call prepares it afresh under a new name.
        if (st != PGRES_COMMAND_OK) return errors::New(msg.empty() ? Trim(PQerrorMessage(c_)) : msg);
        names_.Add(sql, name,
                   [this](const std::string& old) { PQclear(PQexec(c_, ("DEALLOCATE " + old).c_str())); });
      }
      r = PQexecPrepared(c_, name.c_str(), n, params, nullptr, nullptr, 0);
    } else {
      r = PQexecParams(c_, Numbered(sql).c_str(), n, nullptr, params, nullptr, nullptr, 0);
    }
    auto st = PQresultStatus(r);
    // Statements without rows end in PGRES_COMMAND_OK, those with rows, even zero of them, in
    // PGRES_TUPLES_OK. A null result reports a fatal error and so lands here too.
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      std::string msg = Trim(r ? PQresultErrorMessage(r) : PQerrorMessage(c_));
      if (msg.empty()) msg = Trim(PQerrorMessage(c_));
      PQclear(r);
      return errors::New(msg);
    }
    *out = r;
    return {};
  }

  PGconn* c_;
  ConnOptions o_;
  StmtCache<std::string> names_;  // SQL text -> server-side statement name
  uint64_t prepared_ = 0;
  std::vector<std::string> texts_;
  std::vector<const char*> ptrs_;
};

}  // namespace

errors::Result<std::unique_ptr<Conn>> OpenPostgres(const std::string& dsn, const ConnOptions& o) {
  PGconn* c = PQconnectdb(dsn.c_str());
  // Null means only that no connection object could be allocated. A failed connection still yields
  // an object, which holds the message and has to be finished, hence the copy of the text before
  // PQfinish.
  if (!c) return errors::Errorf("failed to connect to postgres: out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = Trim(PQerrorMessage(c));
    PQfinish(c);
    return errors::Errorf("failed to connect to postgres: {}", msg);
  }
  // From here the PgConn owns c, so a failing SET below closes the connection through its
  // destructor.
  auto conn = std::make_unique<PgConn>(c, o);
  // Times are exchanged in UTC; notices (such as "relation exists") stay quiet.
  RETURN_IF_ERROR(conn->Exec("SET TIME ZONE 'UTC'", {}, nullptr));
  RETURN_IF_ERROR(conn->Exec("SET client_min_messages TO WARNING", {}, nullptr));
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace dbx
