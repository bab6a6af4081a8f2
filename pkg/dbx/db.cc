/*
 * Builds SQL for MySQL, PostgreSQL and SQLite from record schemas and chained query settings, and
 * moves rows between the database and C++ objects. New opens the main pool and the pools of each
 * resolver rule; GetDB starts a Query that gathers conditions, order and limits, renders them with
 * ? marks and hands a callback to Run. Run uses the connection of the open transaction if there is
 * one, otherwise WithConn, which picks a pool by table and by read or write. A successful write is
 * reported through DB::Wrote, which outdates kept totals and turns reads of that table away from
 * replicas for a while; in a transaction the report waits for the commit.
 */
#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <filesystem>
#include <random>
#include <tuple>
#include <unordered_map>

#include "pkg/datetime/datetime.h"
#include "pkg/dbx/dbx.h"

#include "pkg/record/bind.h"
#include "pkg/dbx/dsn.h"
#include "pkg/dbx/engine.h"
#include "pkg/dbx/pool.h"
#include "pkg/dbx/replicas.h"
#include "pkg/logging/logging.h"

namespace dbx {

using record::Field;
using record::Kind;
using record::Schema;
using record::Time;

// ---- record metadata ----

namespace {

// ident quoted with q, a quote inside it doubled.
std::string QuoteWith(char q, std::string_view ident) {
  std::string out;
  out.reserve(ident.size() + 2);
  out.push_back(q);
  for (char c : ident) {
    // With q as the double quote, a"b comes out as "a""b", so a quote within a name cannot end the
    // identifier early.
    if (c == q) out.push_back(q);
    out.push_back(c);
  }
  out.push_back(q);
  return out;
}

// PostgreSQL and SQLite share the double quote, which is why two quoted forms of a column name are
// enough for the three engines.
char QuoteOf(Engine e) { return e == Engine::kMySQL ? '`' : '"'; }

// One column of a schema. f points into the schema's own field list, so the schema has to outlive
// it.
struct Col {
  const Field* f;
  std::string name;
  bool pk = false;
  // Create leaves such a column out while its value is 0, and the database then assigns the
  // number.
  bool autoinc = false;
  std::string backticked, double_quoted;  // the name as DB::Quote gives it, per engine
  const std::string& Quoted(Engine e) const { return e == Engine::kMySQL ? backticked : double_quoted; }
};

// What the queries need to know of a schema, worked out once by MetaOf and then only read.
struct Meta {
  std::vector<Col> cols;
  // Points into cols, so it may be set only once cols has its final size. With several key columns
  // the last one wins.
  const Col* pk = nullptr;
  // Set by a column named deleted_at; Query::Model then turns on the soft-delete filter.
  bool soft = false;
  bool unique_names = true;  // no two columns share a name
};

// Metas are found by the address of the schema, not by its content: a schema must stay where it
// is, unchanged, as long as the process runs, or a later one at the same address would get its
// columns.
const Meta& MetaOf(const Schema& s) {
  // Metas are made once and never freed: each thread keeps the ones it has looked up,
  // so that only a thread's first look at a schema takes the lock.
  thread_local std::unordered_map<const Schema*, const Meta*> known;
  if (auto it = known.find(&s); it != known.end()) return *it->second;
  static std::mutex mu;
  static std::unordered_map<const Schema*, std::unique_ptr<Meta>> metas;
  // Held while the Meta is built too, so two threads that meet a schema at the same moment do not
  // both fill it.
  std::lock_guard lock(mu);
  auto& m = metas[&s];
  if (!m) {
    m = std::make_unique<Meta>();
    for (const auto& f : s.fields) {
      if (f.o.flags & record::kNoColumn) continue;
      Col c{&f, record::ColumnName(f), (f.o.flags & record::kPrimaryKey) != 0,
            (f.o.flags & record::kAutoIncrement) != 0};
      // Both forms are made here because a Meta belongs to the process, not to one DB, and may
      // serve handles of different engines.
      c.backticked = QuoteWith(QuoteOf(Engine::kMySQL), c.name);
      c.double_quoted = QuoteWith(QuoteOf(Engine::kPostgres), c.name);
      if (c.name == "deleted_at") m->soft = true;
      m->cols.push_back(std::move(c));
    }
    // Runs after the last push_back: a growing vector would move its elements and leave pk
    // dangling. Each name is compared with the ones before it, so a pair is looked at once.
    for (size_t i = 0; i < m->cols.size(); ++i) {
      if (m->cols[i].pk) m->pk = &m->cols[i];
      for (size_t j = 0; j < i; ++j)
        if (m->cols[j].name == m->cols[i].name) m->unique_names = false;
    }
  }
  // The unique_ptr keeps the Meta at one address, so this plain pointer stays good when the shared
  // map grows.
  known.emplace(&s, m.get());
  return *m;
}

// The stored form of a string list, read back by ParseList. An empty list is written as [] and so
// stays distinct from NULL.
std::string ListJSON(const std::vector<std::string>& l) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const auto& s : l) w.String(s);
  w.EndArray();
  return out;
}

// False, with *out untouched, when text is not a JSON array. Elements that are not strings are
// dropped: ["a",1,"b"] gives a and b.
bool ParseList(std::string_view text, std::vector<std::string>* out) {
  boost::system::error_code ec;
  auto v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec || !v.is_array()) return false;
  out->clear();
  for (const auto& e : v.get_array())
    if (e.is_string()) out->emplace_back(e.get_string());
  return true;
}

// Puts column i of the current row into the member of obj that f describes, the reverse of
// ValueOf. NULL becomes the zero value of a plain number, string or time and an empty optional for
// the optional kinds. The type given to Ref in each case has to match the kind, as nothing checks
// it here.
void SetField(void* obj, const Field& f, Rows& r, int i) {
  bool null = r.Null(i);
  switch (f.kind) {
    case Kind::kString: f.Ref<std::string>(obj).assign(null ? std::string_view() : r.Text(i)); break;
    case Kind::kOptString:
      if (null) f.Ref<std::optional<std::string>>(obj).reset();
      else f.Ref<std::optional<std::string>>(obj) = std::string(r.Text(i));
      break;
    case Kind::kInt: f.Ref<int>(obj) = null ? 0 : static_cast<int>(r.Int(i)); break;
    case Kind::kInt64: f.Ref<int64_t>(obj) = null ? 0 : r.Int(i); break;
    case Kind::kUint32: f.Ref<uint32_t>(obj) = null ? 0 : static_cast<uint32_t>(r.Uint(i)); break;
    case Kind::kUint64: f.Ref<uint64_t>(obj) = null ? 0 : r.Uint(i); break;
    case Kind::kBool: f.Ref<bool>(obj) = null ? false : r.Bool(i); break;
    case Kind::kDouble: f.Ref<double>(obj) = null ? 0 : r.Double(i); break;
    case Kind::kTime: {
      Time t{};
      if (!null) (void)datetime::ParseCivil(r.Text(i), &t);
      f.Ref<Time>(obj) = t;
      break;
    }
    // NULL and text that ParseCivil rejects both end as an empty optional, so a bad value never
    // shows up as a zero time.
    case Kind::kOptTime: {
      auto& o = f.Ref<std::optional<Time>>(obj);
      Time t{};
      if (!null && datetime::ParseCivil(r.Text(i), &t) == datetime::ParseError::kNone)
        o = t;
      else o.reset();
      break;
    }
    // Cleared first, so NULL or text that is no array leaves an empty list and not what a reused
    // object held before.
    case Kind::kStrings: {
      auto& l = f.Ref<std::vector<std::string>>(obj);
      l.clear();
      if (!null) ParseList(r.Text(i), &l);
      break;
    }
    // Parsed into a local list, so the member changes only by a whole list or a reset. NULL and
    // malformed text give no list, while [] gives one that is present and empty.
    case Kind::kOptStrings: {
      auto& o = f.Ref<std::optional<std::vector<std::string>>>(obj);
      std::vector<std::string> l;
      if (!null && ParseList(r.Text(i), &l)) o = std::move(l);
      else o.reset();
      break;
    }
    case Kind::kJSON: {
      auto& j = f.Ref<record::RawJSON>(obj);
      if (null) j.text.reset();
      else j.text = std::string(r.Text(i));
      break;
    }
    case Kind::kRecord:
    case Kind::kRecords:
    case Kind::kOptRecords: {
      void* field = static_cast<char*>(obj) + f.offset;
      if (f.kind != Kind::kRecord) f.nested->reset(field);
      // Text that is not the field's JSON reads as the empty value.
      if (!null) (void)record::BindFieldJSON(r.Text(i), obj, record::Schema{}, f);
      break;
    }
  }
}

// The field of each of r's columns: the record's column of that name (the last one when
// several share it), null for none. The select list names the columns in the record's
// order, so the next column is looked at first.
void MapColumns(const Meta& meta, Rows& r, std::vector<const Field*>* map) {
  const auto& cols = meta.cols;
  const int n = r.Count();
  map->assign(n, nullptr);
  size_t next = 0;
  for (int i = 0; i < n; ++i) {
    const std::string_view name = r.Name(i);
    // Columns that arrive in the record's order each match at the first look. The shortcut is off
    // when names repeat, because the last column of a name has to win.
    if (meta.unique_names && next < cols.size() && cols[next].name == name) {
      (*map)[i] = cols[next++].f;
      continue;
    }
    // No break after a match: a later column of the same name overwrites it. next moves behind the
    // match, so with columns a, b, c, d and b left out, c is found by this scan and d by the
    // shortcut again.
    for (size_t k = 0; k < cols.size(); ++k) {
      if (cols[k].name != name) continue;
      (*map)[i] = cols[k].f;
      next = k + 1;
    }
  }
}

// Tells a bare column name from an SQL expression for SelectList: title passes, while t.id,
// count(*) and the empty text do not.
bool IsIdent(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

std::string Lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which bytes above 127 become where
  // char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Resolver DSNs as they may be logged.
std::vector<std::string> MaskDSNs(const std::vector<std::string>& dsns) {
  std::vector<std::string> out;
  out.reserve(dsns.size());
  for (const auto& d : dsns) out.push_back(MaskDSN(d));
  return out;
}

// "[a b c]": the items in brackets, separated by spaces, as the resolver line logs them.
std::string BracketList(const std::vector<std::string>& l) {
  std::string out = "[";
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) out.push_back(' ');
    out += l[i];
  }
  out.push_back(']');
  return out;
}

// A deadline of zero means none was set. The clock is looked at only when this is called, so a
// statement already running is not stopped by it.
errors::Err CheckDeadline(const util::Context& ctx) {
  auto d = ctx.state().deadline;
  if (d.time_since_epoch().count() != 0 && std::chrono::steady_clock::now() >= d)
    return errors::New("context deadline exceeded");
  return {};
}

// Opens the directory of a SQLite file (parents included, 0777 before the umask).
errors::Err MakeDBDir(const std::string& dsn) {
  std::string path = dsn;
  if (path.starts_with("file:")) path = path.substr(5);
  // file:/data/app/x.db?mode=rwc is cut down to /data/app/x.db, and file::memory:?cache=shared to
  // :memory:, which needs no directory.
  path = path.substr(0, path.find('?'));
  if (path.empty() || path == ":memory:") return {};
  auto dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The error code is what counts, since create_directories also returns false when the directory
  // is already there.
  if (ec) return errors::Errorf("mkdir {}: {}", dir.string(), ec.message());
  return {};
}

// Expects type in lower case, hence the calls through Lower. An unknown type returns false and
// leaves *e unset, so it must not be read then.
bool EngineOf(const std::string& type, Engine* e) {
  if (type == "mysql") *e = Engine::kMySQL;
  else if (type == "postgres") *e = Engine::kPostgres;
  else if (type == "sqlite3") *e = Engine::kSQLite;
  else return false;
  return true;
}

// Turns the options into pool limits, evening out odd values on the way; the pool itself connects
// later, when Ping asks for a connection.
std::shared_ptr<Pool> MakePool(Engine e, const std::string& dsn, const Options& o) {
  PoolLimits l;
  l.max_open = o.max_open_conns;
  l.max_idle = o.max_idle_conns;
  // With max_open 10 and max_idle 50, 10 are kept idle. Without a positive max_open there is
  // nothing to cap by, and max_idle stays as given.
  if (l.max_open > 0 && l.max_idle > l.max_open) l.max_idle = l.max_open;
  // A negative duration counts as zero, here and in the two limits below.
  l.lifetime = std::max(o.max_lifetime, std::chrono::seconds(0));
  l.idle_time = std::max(o.max_idle_time, std::chrono::seconds(0));
  l.acquire_timeout = std::max(o.acquire_timeout, std::chrono::milliseconds(0));
  // SQLite's statements live in this process and re-prepare themselves after a schema
  // change: keeping them only saves the parse, which is most of a small query's cost.
  // The server engines keep them when asked (a pooler in between may not allow them).
  return std::make_shared<Pool>(e, dsn, l,
                                ConnOptions{.cache_statements = o.prepare_stmt || e == Engine::kSQLite,
                                            .max_cached_statements = o.max_cached_statements});
}

// Opens one connection and gives it back: a bad connection string fails the start.
errors::Err Ping(Pool& p) {
  ASSIGN_OR_RETURN(auto c, p.Acquire(util::Background()));
  p.Release(std::move(c));
  return {};
}

}  // namespace

// The member of obj that f describes as a value to bind, the reverse of SetField. Empty optionals
// become NULL; lists and nested records become JSON text. Signed integers come out as int64_t and
// unsigned ones as uint64_t, which the zero test in Create relies on.
Value ValueOf(const void* obj, const Field& f) {
  switch (f.kind) {
    case Kind::kString: return f.Ref<std::string>(obj);
    case Kind::kOptString: {
      const auto& s = f.Ref<std::optional<std::string>>(obj);
      return s ? Value(*s) : Value(nullptr);
    }
    case Kind::kInt: return static_cast<int64_t>(f.Ref<int>(obj));
    case Kind::kInt64: return f.Ref<int64_t>(obj);
    case Kind::kUint32: return static_cast<uint64_t>(f.Ref<uint32_t>(obj));
    case Kind::kUint64: return f.Ref<uint64_t>(obj);
    case Kind::kBool: return f.Ref<bool>(obj);
    case Kind::kDouble: return f.Ref<double>(obj);
    case Kind::kTime: return f.Ref<Time>(obj);
    case Kind::kOptTime: {
      const auto& t = f.Ref<std::optional<Time>>(obj);
      return t ? Value(*t) : Value(nullptr);
    }
    case Kind::kStrings: return ListJSON(f.Ref<std::vector<std::string>>(obj));
    case Kind::kOptStrings: {
      const auto& l = f.Ref<std::optional<std::vector<std::string>>>(obj);
      return l ? Value(ListJSON(*l)) : Value(nullptr);
    }
    case Kind::kJSON: {
      const auto& j = f.Ref<record::RawJSON>(obj);
      return j.text ? Value(*j.text) : Value(nullptr);
    }
    case Kind::kRecord:
    case Kind::kRecords:
    case Kind::kOptRecords: {
      // Of the three nested kinds only the optional one can be absent and bind NULL; the other two
      // are written as JSON even when empty.
      if (f.kind == Kind::kOptRecords && !f.nested->present(static_cast<const char*>(obj) + f.offset))
        return Value(nullptr);
      std::string out;
      json::Writer w(out);
      record::WriteField(w, obj, f);
      return Value(std::move(out));
    }
  }
  // A kind without a case above binds as NULL.
  return nullptr;
}

// The opened form of one resolver entry. Pick goes through the rules in the order of the options
// and stops at the first that fits the table.
struct Rule {
  // Names to match exactly; an empty list makes the rule fit every table, and so hides the rules
  // after it.
  std::vector<std::string> tables;
  std::vector<std::shared_ptr<Pool>> sources;
  std::vector<std::shared_ptr<Replica>> replicas;
};

// A function-local static is built on the first call, safely under threads, and keeps one address
// from then on, as MetaOf needs. The default 0 of DeletedAt is what the soft-delete filter takes
// for a live row.
const record::Schema& BaseModel::Describe() {
  using record::kAutoIncrement, record::kIndex, record::kPrimaryKey;
  static const Schema s = record::Of<BaseModel>("BaseModel")
                              .Add("ID", &BaseModel::id, {.json = "id", .flags = kPrimaryKey | kAutoIncrement})
                              .Add("CreatedAt", &BaseModel::created_at, {.json = "createdAt"})
                              .Add("UpdatedAt", &BaseModel::updated_at, {.json = "updatedAt"})
                              .Add("DeletedAt", &BaseModel::deleted_at, {.json = "deletedAt", .flags = kIndex, .default_value = "0"})
                              .Add("CreatedID", &BaseModel::created_id,
                                   {.json = "createdId", .flags = kIndex, .comment = "创建人ID"})
                              .Add("DeletedID", &BaseModel::deleted_id,
                                   {.json = "deletedId", .flags = kIndex, .comment = "删除人ID"});
  return s;
}

// ---- DB ----

// The pools of resolver rule ri (engine e); its replicas are added to *replicas too.
errors::Result<std::shared_ptr<Rule>> OpenRule(const Options& o, size_t ri, Engine e,
                                               std::vector<std::shared_ptr<Replica>>& replicas) {
  const auto& r = o.resolver[ri];
  auto rule = std::make_shared<Rule>();
  rule->tables = r.tables;
  for (const auto* list : {&r.replicas, &r.sources}) {
    // The address of the list tells the two apart. A source that cannot be reached fails the whole
    // start, while an unreachable replica is only marked down.
    const bool replica = list == &r.replicas;
    for (size_t i = 0; i < list->size(); ++i) {
      const std::string& dsn = (*list)[i];
      if (e == Engine::kSQLite) {
        RETURN_IF_ERROR(MakeDBDir(dsn));
      } else if (e == Engine::kMySQL && !replica) {
        // A replica gets its databases from its source; one made on it would stop the
        // replication of the source's.
        RETURN_IF_ERROR(EnsureMySQLDatabase(dsn));
      }
      auto p = MakePool(e, dsn, o);
      if (!replica) {
        RETURN_IF_ERROR(Ping(*p));
        rule->sources.push_back(std::move(p));
        continue;
      }
      // A replica down at the start is skipped like one that goes down later.
      auto rep = std::make_shared<Replica>();
      rep->pool = std::move(p);
      rep->name = fmt::format("Resolver[{}].Replicas[{}]", ri, i);
      if (auto err = Ping(*rep->pool)) SetReplicaUp(*rep, false, "down: " + err.Message());
      // The same Replica object goes into both lists, so an up or down state set through one of
      // them is what Pick sees through the other.
      rule->replicas.push_back(rep);
      replicas.push_back(std::move(rep));
    }
  }
  return rule;
}

// Opens everything or returns the first error. The database or its directory is made before the
// first Ping, as that connection would fail without it.
errors::Result<std::shared_ptr<DB>> New(const Options& o) {
  std::shared_ptr<DB> db(new DB());
  std::string type = Lower(o.type);
  if (!EngineOf(type, &db->engine_)) return errors::Errorf("unsupported database type: {}", o.type);
  if (db->engine_ == Engine::kMySQL) {
    RETURN_IF_ERROR(EnsureMySQLDatabase(o.dsn));
  } else if (db->engine_ == Engine::kSQLite) {
    RETURN_IF_ERROR(MakeDBDir(o.dsn));
  }
  db->prefix_ = o.table_prefix;
  db->debug_ = o.debug;
  // With an age of zero or less there is no totals cache: CountTotal then counts each time, and
  // Wrote has no generation to move.
  if (o.totals.max_age.count() > 0) db->totals_ = std::make_unique<Totals>(o.totals);
  db->main_ = MakePool(db->engine_, o.dsn, o);
  RETURN_IF_ERROR(Ping(*db->main_));

  std::vector<std::shared_ptr<Replica>> replicas;
  for (size_t ri = 0; ri < o.resolver.size(); ++ri) {
    const auto& r = o.resolver[ri];
    Engine e;
    // A rule of unknown type is passed over without an error, unlike the main type above.
    if (!EngineOf(Lower(r.db_type), &e)) continue;
    ASSIGN_OR_RETURN(auto rule, OpenRule(o, ri, e, replicas));
    db->rules_.push_back(std::move(rule));
    logging::L()->Info(fmt::format("Use resolver, #tables: {}, #replicas: {}, #sources: {} \n",
                                   BracketList(r.tables), BracketList(MaskDSNs(r.replicas)),
                                   BracketList(MaskDSNs(r.sources))));
  }
  // Without replicas both helpers stay null, which Pick, Wrote and Close test for. An
  // own_writes_window of zero or more is taken as given; a negative one is derived from the lag
  // bound, so a bound of 5 s gives a window of 6 s.
  if (!replicas.empty()) {
    // A replica within the lag bound has a write of this handle after at most that long.
    db->recent_ = std::make_unique<RecentWrites>(o.own_writes_window.count() >= 0
                                                     ? std::chrono::steady_clock::duration(o.own_writes_window)
                                                     : o.max_replica_lag + std::chrono::seconds(1));
    db->watch_ = std::make_unique<ReplicaWatch>(std::move(replicas), o.max_replica_lag, o.replica_check_interval);
  }
  return db;
}

DB::~DB() { Close(); }

// To be called once a write has taken effect: Run does so right after a statement outside a
// transaction, Tx::Commit for each table noted during one. Called earlier, it would let a reader
// keep old rows under the new generation.
void DB::Wrote(std::string_view table) {
  if (totals_) totals_->generations().Bump(table);
  if (recent_) recent_->Wrote(table);
}

void DB::Close() {
  // Stopped before the pools are closed, since it holds the replicas whose pools go away next.
  if (watch_) watch_->Stop();
  if (main_) main_->Close();
  for (auto& r : rules_) {
    for (auto& rep : r->replicas) rep->pool->Close();
    for (auto& p : r->sources) p->Close();
  }
}

std::string DB::Quote(std::string_view ident) const { return QuoteWith(QuoteOf(engine_), ident); }

// Cut to milliseconds on MySQL and to microseconds elsewhere, the same steps NextStamp counts in.
record::Time DB::Now() const {
  auto now = std::chrono::system_clock::now();
  if (engine_ == Engine::kMySQL) return std::chrono::time_point_cast<std::chrono::milliseconds>(now);
  return std::chrono::time_point_cast<std::chrono::microseconds>(now);
}

// The stamp for the next write of a row, later than previous even when the clock stands still or
// has gone back. On MySQL a previous 12:00:00.5007 is floored to .500 and gives at least .501; if
// the clock already shows 12:00:02, that is used.
record::Time DB::NextStamp(record::Time previous) const {
  using std::chrono::microseconds, std::chrono::milliseconds;
  const auto now = Now();
  // The stored value is at the engine's precision; one read back from elsewhere may not be.
  record::Time next = engine_ == Engine::kMySQL
                          ? record::Time(std::chrono::floor<milliseconds>(previous) + milliseconds(1))
                          : record::Time(std::chrono::floor<microseconds>(previous) + microseconds(1));
  return now < next ? next : now;
}

// The rule of NextStamp as an SQL expression on the value the row holds when the statement runs,
// so a stamp read earlier may be out of date. The bound values are appended to args, so the
// expression must stand behind all marks args already covers.
std::string DB::NextStampSQL(std::string_view column, record::Time next, std::vector<Value>* args) const {
  if (engine_ == Engine::kSQLite) {
    args->emplace_back(next);
    return "?";
  }
  // The MySQL step of 1000 microseconds is the one millisecond that Now and NextStamp use there.
  const char* step =
      engine_ == Engine::kMySQL ? " + INTERVAL 1000 MICROSECOND" : " + INTERVAL '1 microsecond'";
  const std::string c = Quote(column);
  // Twice, for the two marks of the CASE: one to compare with, one to store when the column is
  // behind it.
  args->insert(args->end(), {next, next});
  return "CASE WHEN " + c + "<? THEN ? ELSE " + c + step + " END";
}

// On MySQL = follows the collation of the column, under which a and A can be equal; the casts
// compare bytes instead. Either form has exactly one mark.
std::string DB::SameText(std::string_view column) const {
  if (engine_ == Engine::kMySQL) return "CAST(" + Quote(column) + " AS BINARY)=CAST(? AS BINARY)";
  return Quote(column) + "=?";
}

Query& Query::WhereSame(std::string_view column, std::string value) {
  if (db_->engine() != Engine::kMySQL) return Where(db_->Quote(column) + "=?", {std::move(value)});
  // The plain comparison lets MySQL use an index on the column, which the cast would prevent; the
  // second one then drops rows equal only by collation. Two marks, hence the value twice.
  return Where(db_->Quote(column) + "=? AND " + db_->SameText(column), {value, value});
}

// Chooses the pool for one statement. The first rule that fits the table decides, and without one
// the main pool serves. *replica is set only when a replica was chosen, which tells WithConn that
// a failure may be tried again elsewhere.
Pool& DB::Pick(std::string_view table, bool write, Replica** replica) {
  // One generator per thread, so the random choice needs no lock.
  thread_local std::minstd_rand rng{std::random_device{}()};
  if (replica) *replica = nullptr;
  for (auto& r : rules_) {
    if (!r->tables.empty() && std::find(r->tables.begin(), r->tables.end(), table) == r->tables.end()) continue;
    // Reads go to a replica that is fit, unless this handle wrote the table just now.
    if (!write && !r->replicas.empty() && !(recent_ && recent_->Recent(table))) {
      // Starts at a random replica and goes round: with n = 3 and first = 2 the order is 2, 0, 1,
      // and the first one that is up is taken.
      const size_t n = r->replicas.size(), first = rng() % n;
      for (size_t i = 0; i < n; ++i) {
        auto& rep = r->replicas[(first + i) % n];
        if (!rep->up) continue;
        if (replica) *replica = rep.get();
        return *rep->pool;
      }
    }
    // Reached by writes, by reads of a table written just now, and when no replica is up. A rule
    // without sources of its own falls back to the main pool.
    if (r->sources.empty()) return *main_;
    return *r->sources[rng() % r->sources.size()];
  }
  return *main_;
}

// A transaction stays on one connection, so its pool is chosen once, as for a write, before the
// tables it will touch are known.
Pool& DB::TxPool() { return Pick("", true); }

namespace {

// A connection that counts the rows it has handed out: a read that failed before its
// first row may be run again elsewhere.
class CountingConn : public Conn {
 public:
  explicit CountingConn(Conn& c) : c_(c) {}
  errors::Err Query(const std::string& sql, std::span<const Value> args, const RowFn& each) override {
    return c_.Query(sql, args, [&](Rows& r) {
      // Counted before the callback runs, so a row whose callback fails still counts as handed
      // out.
      ++rows;
      return each(r);
    });
  }
  errors::Err Exec(const std::string& sql, std::span<const Value> args, ExecResult* res) override {
    ++rows;  // never run again
    return c_.Exec(sql, args, res);
  }
  bool Broken() const override { return c_.Broken(); }
  size_t CachedStatements() const override { return c_.CachedStatements(); }
  int64_t rows = 0;

 private:
  // Borrowed: WithConn holds the real connection for as long as this wrapper lives.
  Conn& c_;
};

}  // namespace

// Lends fn a connection from the pool that Pick names. fn can run more than once, when a replica
// breaks before its first row, so it must not leave effects behind or use up its inputs before a
// row arrives.
errors::Err DB::WithConn(const util::Context& ctx, std::string_view table, bool write,
                         const std::function<errors::Err(Conn&)>& fn) {
  RETURN_IF_ERROR(CheckDeadline(ctx));
  Replica* replica = nullptr;
  Pool& p = Pick(table, write, &replica);
  Lease lease{&p, nullptr};
  if (replica) {
    // A replica that cannot be reached, or whose connection breaks before the first row,
    // is skipped at once and the read is made at a source.
    auto conn = p.Acquire(ctx);
    errors::Err err = conn.err();
    if (!err) {
      lease.conn = std::move(conn).value();
      CountingConn counted(*lease.conn);
      err = fn(counted);
      // Returned as it is: a success, a failure after rows were handed out (a second run would
      // repeat them), or an error on a connection that still works, which is no sign of a replica
      // being down.
      if (!err || counted.rows > 0 || !lease.conn->Broken()) return err;
    }
    // Once the deadline has passed, the failure may come from the time limit alone, so the replica
    // is not marked down for it.
    if (CheckDeadline(ctx)) return err;
    // Given back before the next attempt, so that one read does not hold two connections.
    if (lease.conn) p.Release(std::move(lease.conn));
    // Must come before the call below: Pick passes over a replica that is down, so each further
    // attempt has one fewer to choose from and the recursion comes to an end.
    SetReplicaUp(*replica, false, "down: " + err.Message());
    return WithConn(ctx, table, false, fn);  // another replica, or a source
  }
  ASSIGN_OR_RETURN(lease.conn, p.Acquire(ctx));
  if (write && p.engine() == Engine::kSQLite) {
    // SQLite allows one writer at a time, so writers of this pool queue here for up to ten
    // seconds. The lock is declared after the lease and is therefore released before the lease
    // ends.
    std::unique_lock lock(p.write_lock(), std::defer_lock);
    if (!lock.try_lock_for(std::chrono::seconds(10))) return errors::New("database is locked");
    return fn(*lease.conn);
  }
  return fn(*lease.conn);
}

// ---- transactions ----

Tx::Tx(std::shared_ptr<DB> db, std::unique_ptr<Conn> conn, Pool* pool)
    : db_(std::move(db)), conn_(std::move(conn)), pool_(pool) {}

Tx::~Tx() {
  // A rollback that fails discards the connection itself; nobody is left to tell.
  if (!done_) std::ignore = Rollback();
}

// Takes the connection, then for SQLite the write lock, then sends BEGIN. Each failure gives back
// what was taken so far through Finish.
errors::Result<std::shared_ptr<Tx>> Tx::Begin(const std::shared_ptr<DB>& db, const util::Context& ctx) {
  RETURN_IF_ERROR(CheckDeadline(ctx));
  Pool& p = db->TxPool();
  ASSIGN_OR_RETURN(auto c, p.Acquire(ctx));
  auto tx = std::make_shared<Tx>(db, std::move(c), &p);
  bool sqlite = p.engine() == Engine::kSQLite;
  if (sqlite) {
    if (!p.write_lock().try_lock_for(std::chrono::seconds(10))) {
      // Marked done first, or the destructor of the dropped tx would send a ROLLBACK through a
      // connection that has already gone back.
      tx->done_ = true;
      tx->Finish(false);
      return errors::New("database is locked");
    }
    // Set only once the lock is held, because Finish unlocks by this flag. The lock then stays
    // held until the transaction ends.
    tx->locked_ = true;
  }
  // IMMEDIATE takes SQLite's own write lock at once; a plain BEGIN would take it at the first
  // write, where a transaction that has already read can be refused.
  if (auto err = tx->conn_->Exec(sqlite ? "BEGIN IMMEDIATE" : "BEGIN", {}, nullptr)) {
    tx->done_ = true;
    tx->Finish(true);
    return errors::WithStack(err);
  }
  return tx;
}

// Hands back the write lock and the connection. Both are tested and cleared, so a second call does
// nothing. A broken connection is destroyed and reported by Discard, so it is not lent out again.
void Tx::Finish(bool broken) {
  if (locked_) {
    pool_->write_lock().unlock();
    locked_ = false;
  }
  if (conn_) {
    if (broken) conn_.reset(), pool_->Discard();
    else pool_->Release(std::move(conn_));
  }
}

errors::Err Tx::Commit() {
  if (done_) return errors::New("sql: transaction has already been committed or rolled back");
  // Set before the statement runs: whatever COMMIT returns, the transaction is over and the
  // destructor must not roll back again.
  done_ = true;
  auto err = conn_->Exec("COMMIT", {}, nullptr);
  // A connection whose failed commit cannot be rolled back either is in an unknown
  // state: it leaves the pool instead of carrying an open transaction to its next user.
  bool broken = err && conn_->Exec("ROLLBACK", {}, nullptr);
  Finish(broken);
  // Only after a successful commit, when other connections can see the rows. Reported sooner, a
  // total counted from the old rows could be kept under the new generation.
  if (!err)
    for (const auto& t : wrote_) db_->Wrote(t);
  return errors::WithStack(err);
}

// Only notes the name, once per table; Commit passes the names on, and a rollback drops them
// because nothing changed.
void Tx::Wrote(const std::string& table) {
  for (const auto& t : wrote_)
    if (t == table) return;
  wrote_.push_back(table);
}

errors::Err Tx::Rollback() {
  if (done_) return errors::New("sql: transaction has already been committed or rolled back");
  done_ = true;
  auto err = conn_->Exec("ROLLBACK", {}, nullptr);
  Finish(static_cast<bool>(err));
  return errors::WithStack(err);
}

// Runs fn in a transaction that commits when fn returns no error and rolls back on an error or an
// exception. With a transaction already in ctx, fn simply joins it: nothing is committed here, and
// the outermost call decides by the error that reaches it.
errors::Err Trans::Exec(const util::Context& ctx,
                        const std::function<errors::Err(const util::Context&)>& fn) const {
  if (util::FromTrans(ctx)) return fn(ctx);
  ASSIGN_OR_RETURN(std::shared_ptr<Tx> tx, Tx::Begin(db_, ctx));
  // fn has to pass on this context and not the outer one, since GetDB finds the transaction
  // through it.
  auto inner = util::NewTrans(ctx, tx);
  errors::Err err;
  try {
    err = fn(inner);
  } catch (...) {
    std::ignore = tx->Rollback();  // a failed rollback discards the connection
    throw;
  }
  if (err) {
    std::ignore = tx->Rollback();  // the caller's failure is the one to report
    return err;
  }
  return tx->Commit();
}

// ---- queries ----

Query::Query(std::shared_ptr<DB> db, util::Context ctx, std::shared_ptr<Tx> tx)
    : db_(std::move(db)), ctx_(std::move(ctx)), tx_(std::move(tx)), quoted_table_(db_->Quote("")) {}

// Ties the query to the transaction carried by ctx, if there is one, and makes its reads lock
// their rows when ctx asks for that.
Query GetDB(const util::Context& ctx, const std::shared_ptr<DB>& db) {
  Query q(db, ctx, util::FromTrans(ctx));
  if (util::FromRowLock(ctx)) q.ForUpdate();
  return q;
}

// Takes the name as given, while Model goes through TableName and also turns on the soft-delete
// filter.
Query& Query::Table(std::string name) {
  table_ = std::move(name);
  quoted_table_ = db_->Quote(table_);
  return *this;
}
Query& Query::Model(const Schema& schema) {
  table_ = db_->TableName(schema.table);
  quoted_table_ = db_->Quote(table_);
  if (MetaOf(schema).soft) soft_ = "deleted_at";
  return *this;
}
// cond goes into the SQL as written, so values belong in args, one for each mark and in the same
// order. Several calls are joined by AND.
Query& Query::Where(std::string cond, std::vector<Value> args) {
  conds_.push_back(std::move(cond));
  for (auto& a : args) cond_args_.push_back(std::move(a));
  return *this;
}
Query& Query::Order(std::string order) {
  order_ = std::move(order);
  return *this;
}
// A negative n means no limit, while 0 is a real limit that gives no rows.
Query& Query::Limit(int64_t n) {
  limit_ = n;
  return *this;
}
Query& Query::Offset(int64_t n) {
  offset_ = n;
  return *this;
}
Query& Query::Select(std::vector<std::string> columns) {
  select_ = std::move(columns);
  return *this;
}
// Has an effect only when Select named no columns.
Query& Query::Omit(std::vector<std::string> columns) {
  omit_ = std::move(columns);
  return *this;
}
// The values are kept apart from those of Where, because the marks of the joins come first in the
// statement whatever the order of the calls.
Query& Query::Joins(std::string clause, std::vector<Value> args) {
  joins_.push_back(std::move(clause));
  for (auto& a : args) join_args_.push_back(std::move(a));
  return *this;
}
// SQLite gets no such clause. On every engine it also makes CountTotal count afresh.
Query& Query::ForUpdate() {
  lock_ = true;
  return *this;
}
// Reads then see soft-deleted rows too, and Delete removes rows for good instead of marking them.
Query& Query::Unscoped() {
  unscoped_ = true;
  return *this;
}

// The common way to a connection for Raw, Exec and Create. Only table_ is reported as written, so
// handwritten SQL given to Exec needs Table or Model set to the table it changes.
errors::Err Query::Run(bool write, const std::function<errors::Err(Conn&)>& fn) const {
  if (tx_) {
    RETURN_IF_ERROR(CheckDeadline(ctx_));
    auto err = fn(tx_->conn());
    if (write && !err) tx_->Wrote(table_);
    return err;
  }
  auto err = db_->WithConn(ctx_, table_, write, fn);
  if (write && !err) db_->Wrote(table_);
  return err;
}

namespace {
// The bound values are not passed in, so the log shows the statement with its marks.
void LogSQL(const util::Context& ctx, const std::string& sql, std::chrono::steady_clock::time_point start,
            int64_t rows, const errors::Err& err) {
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  logging::Fields f{logging::String("sql", sql), logging::Double("elapsed_ms", ms), logging::Int("rows", rows)};
  if (err) f.push_back(logging::Error(err));
  logging::Context(ctx)->Info("sql", std::move(f));
}
}  // namespace

// Always runs as a read: a replica may answer, and no table is reported as written. Statements
// that change data belong in Exec.
errors::Err Query::Raw(const std::string& sql, std::vector<Value> args,
                       const std::function<errors::Err(Rows&)>& each) const {
  auto start = std::chrono::steady_clock::now();
  int64_t rows = 0;
  // sql and args are captured by reference and not moved from, because WithConn may call this a
  // second time.
  auto err = Run(false, [&](Conn& c) {
    return c.Query(sql, args, [&](Rows& r) {
      ++rows;
      return each(r);
    });
  });
  if (db_->debug()) LogSQL(ctx_, sql, start, rows, err);
  return errors::WithStack(err);
}

errors::Err Query::Exec(const std::string& sql, std::vector<Value> args, int64_t* affected) const {
  auto start = std::chrono::steady_clock::now();
  ExecResult res;
  auto err = Run(true, [&](Conn& c) { return c.Exec(sql, args, &res); });
  if (db_->debug()) LogSQL(ctx_, sql, start, res.affected, err);
  // Filled in on failure as well, with what res holds then; the returned error is what tells the
  // two apart.
  if (affected) *affected = res.affected;
  return errors::WithStack(err);
}

// Renders the table, the joins if wanted, the conditions and the soft-delete filter. Values are
// appended in the order of their marks, joins before conditions, so args must already hold those
// of everything earlier in the statement. The text starts with quoted_table_, which Update depends
// on.
std::string Query::FromWhere(std::vector<Value>* args, bool joined) const {
  std::string sql = quoted_table_;
  if (joined) {
    for (const auto& j : joins_) {
      sql.push_back(' ');
      sql += j;
    }
    args->insert(args->end(), join_args_.begin(), join_args_.end());
  }
  bool first = true;
  auto next = [&] {
    sql += first ? " WHERE " : " AND ";
    first = false;
  };
  // A condition may contain OR, which binds more loosely than AND: unwrapped, a=1 OR b=2 followed
  // by the filter would apply the filter to b=2 alone. A single condition on its own needs no
  // brackets.
  const bool wrap = conds_.size() > 1 || !soft_.empty();
  for (const auto& c : conds_) {
    next();
    if (wrap) sql.push_back('(');
    sql += c;
    if (wrap) sql.push_back(')');
  }
  if (!soft_.empty() && !unscoped_) {
    next();
    // Named with its table, since a joined table may have a column of the same name.
    sql += quoted_table_;
    sql.push_back('.');
    sql += db_->Quote(soft_);
    sql += " = 0";
  }
  args->insert(args->end(), cond_args_.begin(), cond_args_.end());
  return sql;
}

// The chosen columns if Select gave some, * without a schema, and otherwise the schema's columns
// less the omitted ones, in the order MapColumns expects.
std::string Query::SelectList(const Schema* schema) const {
  const std::string t = quoted_table_ + ".";
  std::string out;
  // An item is its table's name and a quoted column, or the text as given.
  auto add = [&](std::string_view table, std::string_view item) {
    if (!out.empty()) out.push_back(',');
    out += table;
    out += item;
  };
  if (!select_.empty()) {
    for (const auto& s : select_) {
      // A bare name such as title is quoted and gets the table in front; anything else, such as
      // count(*), is passed on unchanged and must be finished SQL.
      if (IsIdent(s))
        add(t, db_->Quote(s));
      else
        add("", s);
    }
    return out;
  }
  if (!schema) return "*";
  const auto& cols = MetaOf(*schema).cols;
  out.reserve(cols.size() * (t.size() + 16));
  for (const auto& c : cols) {
    if (std::find(omit_.begin(), omit_.end(), c.name) != omit_.end()) continue;
    add(t, c.Quoted(db_->engine()));
  }
  return out;
}

// Order, limit and offset play no part: the number covers every row the conditions match, not one
// page.
errors::Result<int64_t> Query::Count() const {
  std::vector<Value> args;
  std::string sql = "SELECT count(*) FROM " + FromWhere(&args);
  int64_t n = 0;
  RETURN_IF_ERROR(Raw(sql, std::move(args), [&n](Rows& r) {
    n = r.Int(0);
    return errors::Err();
  }));
  return n;
}

errors::Result<int64_t> Query::Sum(std::string_view column) const {
  std::vector<Value> args;
  // SUM widens to a decimal type on MySQL and PostgreSQL; read back as an integer.
  const char* type = db_->engine() == Engine::kMySQL ? "SIGNED" : "BIGINT";
  // SUM over no rows is NULL, which COALESCE turns into 0. SQLite takes BIGINT for an integer cast
  // because the name contains INT.
  std::string sql = fmt::format("SELECT CAST(COALESCE(SUM({}),0) AS {}) FROM ", db_->Quote(column), type);
  sql += FromWhere(&args);
  int64_t n = 0;
  RETURN_IF_ERROR(Raw(sql, std::move(args), [&n](Rows& r) {
    n = r.Int(0);
    return errors::Err();
  }));
  return n;
}

// Count answered from the totals cache where that is possible. What the cache cannot vouch for
// falls back to a real count.
errors::Result<int64_t> Query::CountTotal() const {
  Totals* totals = db_->totals();
  // Inside a transaction its own writes count; a join involves tables the key does not.
  if (!totals || tx_ || lock_ || !joins_.empty() || table_.empty()) return Count();
  std::vector<Value> args;
  // The key is the statement's tail plus its values, each after a NUL and a type letter: the
  // integer 5 adds I5 and the string 5 adds S5, so the two do not share a total.
  std::string key = FromWhere(&args);
  for (const auto& a : args) {
    key.push_back('\0');
    key += std::visit(
        [](const auto& v) -> std::string {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) return "N";
          else if constexpr (std::is_same_v<V, std::string>) return "S" + v;
          else if constexpr (std::is_same_v<V, record::Time>) return "T" + std::to_string(v.time_since_epoch().count());
          else return std::string(1, std::is_same_v<V, bool> ? 'B' : 'I') + std::to_string(v);
        },
        a);
  }
  // Read before the rows are counted: a write in between leaves the total under the old stamp,
  // where it is no longer served. Read afterwards, the stamp could vouch for a count from before
  // the write.
  auto stamp = totals->generations().Read(table_);
  if (!stamp.ok()) return Count();  // no trusted stamp: count
  if (int64_t n = 0; totals->Lookup(key, *stamp, &n)) return n;
  ASSIGN_OR_RETURN(const int64_t n, Count());
  totals->Store(key, *stamp, n);
  return n;
}

// make is called once per row and returns the object to fill, which stays the caller's.
errors::Err Query::FindInto(const Schema& schema, const std::function<void*()>& make) const {
  return ReadRows(schema, order_, limit_, make);
}

// order and limit are parameters, so that First can put in its own without changing or copying the
// query.
errors::Err Query::ReadRows(const Schema& schema, std::string_view order, int64_t limit,
                            const std::function<void*()>& make) const {
  std::vector<Value> args;
  std::string sql = "SELECT ";
  sql += SelectList(&schema);
  sql += " FROM ";
  sql += FromWhere(&args);
  if (!order.empty()) {
    sql += " ORDER BY ";
    sql += order;
  }
  // Limit and offset are bound like any value: every page of a list is the same
  // statement (one prepared statement, not one per page).
  if (limit >= 0 || offset_ > 0) {
    // MySQL and SQLite accept OFFSET only behind a LIMIT, so an offset alone gets one that does
    // not bind: -1 for SQLite and the largest 64-bit number for MySQL. PostgreSQL takes OFFSET by
    // itself.
    if (limit >= 0) {
      sql += " LIMIT ?";
      args.emplace_back(limit);
    } else if (db_->engine() == Engine::kSQLite) {
      sql += " LIMIT -1";
    } else if (db_->engine() == Engine::kMySQL) {
      sql += " LIMIT 18446744073709551615";
    }
    if (offset_ > 0) {
      sql += " OFFSET ?";
      args.emplace_back(offset_);
    }
  }
  // Stays last, as MySQL accepts the clause only after LIMIT.
  if (lock_ && db_->engine() != Engine::kSQLite) sql += " FOR UPDATE";
  std::vector<const Field*> map;
  bool mapped = false;
  return Raw(sql, std::move(args), [&](Rows& r) {
    int n = r.Count();
    // The column names are the same for all rows of a result, so they are matched to fields once,
    // at the first row.
    if (!mapped) {
      MapColumns(MetaOf(schema), r, &map);
      mapped = true;
    }
    void* obj = make();
    // A column without a field of its name is skipped, and a field that was not selected keeps the
    // value make gave it.
    for (int i = 0; i < n; ++i)
      if (map[i]) SetField(obj, *map[i], r, i);
    return errors::Err();
  });
}

// No match is not an error: *found is false and obj stays untouched. Without an order the primary
// key decides which row is first; without a key as well, the database does. A limit set on the
// query is not used.
errors::Err Query::First(void* obj, const Schema& schema, bool* found) const {
  std::string by_key;
  if (order_.empty()) {
    const auto* pk = MetaOf(schema).pk;
    if (pk) by_key = quoted_table_ + "." + pk->Quoted(db_->engine());
  }
  *found = false;
  return ReadRows(schema, order_.empty() ? by_key : order_, 1, [&]() -> void* {
    *found = true;
    return obj;
  });
}

// Inserts obj as one row and writes back into it the times filled in here and the key the database
// assigned.
errors::Err Query::Create(void* obj, const Schema& schema) const {
  const auto& meta = MetaOf(schema);
  std::string cols, marks;
  std::vector<Value> args;
  args.reserve(meta.cols.size());
  cols.reserve(meta.cols.size() * 16);
  // Taken once, so a new row gets the same created_at and updated_at. Times the caller has already
  // set are kept.
  auto now = db_->Now();
  for (const auto& c : meta.cols) {
    if (c.autoinc) {
      Value v = ValueOf(obj, *c.f);
      // Compared with both forms of zero, because signed and unsigned keys arrive as different
      // types of Value.
      if (v == Value(uint64_t{0}) || v == Value(int64_t{0})) continue;
    }
    if ((c.name == "created_at" || c.name == "updated_at") && c.f->kind == Kind::kTime &&
        c.f->Ref<Time>(obj).time_since_epoch().count() == 0)
      c.f->Ref<Time>(obj) = now;
    if (!cols.empty()) cols.push_back(','), marks.push_back(',');
    cols += c.Quoted(db_->engine());
    marks.push_back('?');
    args.push_back(ValueOf(obj, *c.f));
  }
  std::string sql = "INSERT INTO " + quoted_table_ + " (" + cols + ") VALUES (" + marks + ")";
  // MySQL and SQLite report the key of the last insert by themselves; on PostgreSQL the statement
  // has to return it.
  bool returning = meta.pk && meta.pk->autoinc && db_->engine() == Engine::kPostgres;
  if (returning) sql += " RETURNING " + meta.pk->Quoted(db_->engine());
  auto start = std::chrono::steady_clock::now();
  ExecResult res;
  auto err = Run(true, [&](Conn& c) { return c.Exec(sql, args, &res); });
  if (db_->debug()) LogSQL(ctx_, sql, start, res.affected, err);
  if (err) return errors::WithStack(err);
  if (meta.pk && meta.pk->autoinc && res.last_id > 0) {
    const Field& f = *meta.pk->f;
    if (f.kind == Kind::kUint64) f.Ref<uint64_t>(obj) = static_cast<uint64_t>(res.last_id);
    else if (f.kind == Kind::kInt64) f.Ref<int64_t>(obj) = res.last_id;
    else if (f.kind == Kind::kUint32) f.Ref<uint32_t>(obj) = static_cast<uint32_t>(res.last_id);
    else if (f.kind == Kind::kInt) f.Ref<int>(obj) = static_cast<int>(res.last_id);
  }
  return {};
}

// Writes zero and empty values too, so obj should have been read in full before it is saved.
errors::Err Query::Save(void* obj, const Schema& schema, int64_t* affected) const {
  return SaveColumns(obj, schema, {}, affected);
}

// Updates the named columns, or all of them when none are named. The primary key and created_at
// are never written, while an updated_at of kind kTime is written in either case.
errors::Err Query::SaveColumns(void* obj, const Schema& schema, const std::vector<std::string_view>& columns,
                               int64_t* affected) const {
  const auto& meta = MetaOf(schema);
  std::vector<std::pair<std::string, Value>> sets;
  // Counts the names that were matched. A misspelt name, a repeated one, the key or created_at
  // leaves it short of columns.size(), and the call fails before any SQL is sent.
  size_t named = 0;
  for (const auto& c : meta.cols) {
    if (c.pk || c.name == "created_at") continue;
    if (c.name == "updated_at" && c.f->kind == Kind::kTime) {
      // obj gets the new stamp before the statement runs and keeps it even if the update then
      // fails.
      c.f->Ref<Time>(obj) = db_->NextStamp(c.f->Ref<Time>(obj));
    } else if (!columns.empty()) {
      if (std::find(columns.begin(), columns.end(), c.name) == columns.end()) continue;
      ++named;
    }
    sets.emplace_back(c.name, ValueOf(obj, *c.f));
  }
  if (named != columns.size()) {
    std::string names;
    for (auto c : columns) names += (names.empty() ? "" : ", ") + std::string(c);
    return errors::Errorf("sql: {} lacks some of the columns to write: {}", table_, names);
  }
  // Conditions set by the caller take the place of the key: they alone choose the rows, so they
  // must include the key when just one row is meant.
  if (!conds_.empty() || !meta.pk) return Update(sets, affected);
  // A copy, so the key condition does not stay behind in the caller's query.
  Query q = *this;
  q.Where(meta.pk->Quoted(db_->engine()) + "=?", {ValueOf(obj, *meta.pk->f)});
  return q.Update(sets, affected);
}

// The new values are bound first and those of the conditions after them, matching SET before
// WHERE. sets must not be empty, as an UPDATE without assignments is not valid SQL. Joins are left
// out.
errors::Err Query::Update(const std::vector<std::pair<std::string, Value>>& sets, int64_t* affected) const {
  std::vector<Value> args;
  std::string sql = "UPDATE " + quoted_table_ + " SET ";
  for (size_t i = 0; i < sets.size(); ++i) {
    if (i) sql.push_back(',');
    sql += db_->Quote(sets[i].first);
    sql += "=?";
    args.push_back(sets[i].second);
  }
  std::string from = FromWhere(&args, false);
  // Skips the table name that FromWhere puts first, since UPDATE has already named it; what
  // remains is the WHERE part, or nothing without conditions.
  sql.append(from, quoted_table_.size());
  return Exec(sql, std::move(args), affected);
}

// On a soft-delete table this stores the current Unix time in seconds and removes nothing. Going
// through Update, it also gets the deleted_at = 0 filter, so rows deleted before keep their first
// time and are not changed again.
errors::Err Query::Delete(int64_t* affected) const {
  if (!soft_.empty() && !unscoped_) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return Update({{soft_, Value(static_cast<uint64_t>(secs.count()))}}, affected);
  }
  std::vector<Value> args;
  // Reached when the model has no deleted_at or after Unscoped: the rows are really removed, and
  // without conditions that means all of them.
  std::string sql = "DELETE FROM " + FromWhere(&args, false);
  return Exec(sql, std::move(args), affected);
}

}  // namespace dbx
