// Migration from record declarations: creates what is missing, alters differing
// columns where the engine can, never drops anything and writes no rows.
#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <set>

#include "pkg/dbx/dbx.h"
#include "pkg/dbx/engine.h"

namespace dbx {

using record::Field;
using record::Kind;
using record::Schema;

std::string IndexName(std::string_view table, std::string_view column) {
  std::string name = "idx_" + std::string(table) + "_" + std::string(column);
  if (name.size() <= 64) return name;
  unsigned char sum[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(name.data()), name.size(), sum);
  return name.substr(0, 56) + fmt::format("{:02x}{:02x}{:02x}{:02x}", sum[0], sum[1], sum[2], sum[3]);
}

namespace {

struct ColSpec {
  const Field* f;
  std::string name;
  std::string type;  // as declared for this engine
  bool pk, autoinc, not_null, index, unique;
  std::string def;      // DEFAULT text, empty for none
  std::string comment;
};

struct Existing {
  std::string type;
  bool not_null = false;
  std::string def;
  std::string comment;
  long long size = 0;  // PostgreSQL character length
};

std::string Literal(std::string_view s, bool mysql) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    if (mysql && c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string TypeOf(Engine e, const Field& f, bool indexed) {
  bool sqlite = e == Engine::kSQLite, my = e == Engine::kMySQL;
  uint32_t fl = f.o.flags;
  switch (f.kind) {
    case Kind::kString:
    case Kind::kOptString:
      if (sqlite) return "text";
      if (f.o.size > 0) return fmt::format("varchar({})", f.o.size);
      if (my) return (indexed || (fl & record::kPrimaryKey)) ? "varchar(191)" : ((fl & record::kLongText) ? "text" : "longtext");
      return "text";
    case Kind::kStrings:
    case Kind::kOptStrings:
    case Kind::kJSON:
    case Kind::kRecord:
    case Kind::kRecords:
    case Kind::kOptRecords: return my ? "longtext" : "text";
    case Kind::kInt:
    case Kind::kInt64: return sqlite ? "integer" : "bigint";
    case Kind::kUint32:
    case Kind::kUint64: return sqlite ? "integer" : (my ? "bigint unsigned" : "bigint");
    case Kind::kBool: return sqlite ? "numeric" : "boolean";
    case Kind::kDouble: return sqlite ? "real" : (my ? "double" : "double precision");
    case Kind::kTime:
    case Kind::kOptTime: return sqlite ? "datetime" : (my ? "datetime(3)" : "timestamptz");
  }
  return "text";
}

std::string ZeroDefault(const Field& f) {
  switch (f.kind) {
    case Kind::kString: case Kind::kOptString: case Kind::kStrings: case Kind::kOptStrings: case Kind::kJSON:
    case Kind::kRecord: case Kind::kRecords: case Kind::kOptRecords:
      return "''";
    case Kind::kBool: return "false";
    case Kind::kTime: case Kind::kOptTime: return "'1970-01-01 00:00:00'";
    default: return "0";
  }
}

std::vector<ColSpec> Specs(Engine e, const Schema& s) {
  std::vector<ColSpec> out;
  for (const auto& f : s.fields) {
    if (f.o.flags & record::kNoColumn) continue;
    uint32_t fl = f.o.flags;
    ColSpec c{&f, record::ColumnName(f), "", (fl & record::kPrimaryKey) != 0, (fl & record::kAutoIncrement) != 0,
              (fl & record::kNotNull) != 0, (fl & record::kIndex) != 0, (fl & record::kUnique) != 0,
              std::string(f.o.default_value), std::string(f.o.comment)};
    c.type = TypeOf(e, f, c.index || c.unique);
    out.push_back(std::move(c));
  }
  return out;
}

class Migrator {
 public:
  Migrator(const util::Context& ctx, DB& db, Conn& c) : ctx_(ctx), db_(db), c_(c), e_(db.engine()) {}

  errors::Err Table(const Schema& s) {
    table_ = db_.TableName(s.table);
    specs_ = Specs(e_, s);
    bool exists = false;
    if (auto err = TableExists(&exists)) return err;
    if (!exists) {
      if (auto err = Create(s)) return err;
    } else {
      if (auto err = Columns(s)) return err;
    }
    return Constraints(s, exists);
  }

 private:
  std::string Q(std::string_view id) const { return db_.Quote(id); }

  errors::Err Exec(const std::string& sql) { return errors::Wrapf(c_.Exec(sql, {}, nullptr), "migrate {}", table_); }

  errors::Err Strings(const std::string& sql, std::vector<Value> args, std::set<std::string>* out) {
    return c_.Query(sql, args, [&](Rows& r) {
      out->emplace(r.Text(0));
      return errors::Err();
    });
  }

  errors::Err TableExists(bool* exists) {
    std::string sql;
    if (e_ == Engine::kSQLite) sql = "SELECT name FROM sqlite_master WHERE type='table' AND name=?";
    else if (e_ == Engine::kMySQL)
      sql = "SELECT table_name FROM information_schema.tables WHERE table_schema=DATABASE() AND table_name=?";
    else
      sql =
          "SELECT table_name FROM information_schema.tables WHERE table_schema=current_schema() AND "
          "table_name=?";
    std::set<std::string> names;
    if (auto err = Strings(sql, {table_}, &names)) return err;
    *exists = !names.empty();
    return {};
  }

  // The column as written in CREATE TABLE / ADD COLUMN.
  std::string Def(const ColSpec& c, bool adding) const {
    std::string d = Q(c.name) + " ";
    if (c.pk && c.autoinc) {
      if (e_ == Engine::kSQLite) return d + "integer PRIMARY KEY";
      if (e_ == Engine::kMySQL) return d + "bigint unsigned AUTO_INCREMENT PRIMARY KEY";
      return d + "bigserial PRIMARY KEY";
    }
    d += c.type;
    if (c.not_null || c.pk) d += " NOT NULL";
    std::string def = c.def;
    // A NOT NULL column added to a table with rows needs a value for them.
    if (adding && def.empty() && c.not_null && e_ != Engine::kMySQL) def = ZeroDefault(*c.f);
    if (!def.empty()) d += " DEFAULT " + def;
    if (c.pk) d += " PRIMARY KEY";
    if (e_ == Engine::kMySQL && !c.comment.empty()) d += " COMMENT " + Literal(c.comment, true);
    return d;
  }

  errors::Err Comment(const ColSpec& c) {
    if (e_ != Engine::kPostgres || c.comment.empty()) return {};
    return Exec("COMMENT ON COLUMN " + Q(table_) + "." + Q(c.name) + " IS " + Literal(c.comment, false));
  }

  errors::Err Create(const Schema& s) {
    std::string sql = "CREATE TABLE " + Q(table_) + " (";
    for (size_t i = 0; i < specs_.size(); ++i) {
      if (i) sql += ",";
      sql += Def(specs_[i], false);
    }
    for (const auto& fk : s.foreign_keys) sql += "," + ForeignKey(fk);
    sql += ")";
    if (e_ == Engine::kMySQL) sql += " DEFAULT CHARSET=utf8mb4";
    if (auto err = Exec(sql)) return err;
    for (const auto& c : specs_)
      if (auto err = Comment(c)) return err;
    return {};
  }

  // MySQL names constraints per database, not per table: the table prefix goes into
  // the name as it goes into table names (fk_product_category -> fk_<prefix>product_category),
  // so that two prefixes can share a database.
  std::string ConstraintName(const record::ForeignKey& fk) const {
    std::string_view n = fk.name;
    if (n.starts_with("fk_")) return "fk_" + db_.TableName(n.substr(3));
    return db_.TableName(n);
  }

  std::string ForeignKey(const record::ForeignKey& fk) const {
    return "CONSTRAINT " + Q(ConstraintName(fk)) + " FOREIGN KEY (" + Q(fk.column) + ") REFERENCES " +
           Q(db_.TableName(fk.ref_table)) + " (" + Q(fk.ref_column) + ")";
  }

  errors::Err Load(std::map<std::string, Existing>* cols) {
    if (e_ == Engine::kSQLite) {
      return c_.Query("PRAGMA table_info(" + Q(table_) + ")", {}, [&](Rows& r) {
        Existing x{std::string(r.Text(2)), r.Int(3) != 0, r.Null(4) ? "" : std::string(r.Text(4)), ""};
        (*cols)[std::string(r.Text(1))] = x;
        return errors::Err();
      });
    }
    if (e_ == Engine::kMySQL) {
      return c_.Query(
          "SELECT column_name, column_type, is_nullable, column_default, column_comment FROM "
          "information_schema.columns "
          "WHERE table_schema=DATABASE() AND table_name=?",
          std::vector<Value>{table_}, [&](Rows& r) {
            Existing x{std::string(r.Text(1)), r.Text(2) == "NO", r.Null(3) ? "" : std::string(r.Text(3)),
                       std::string(r.Text(4))};
            (*cols)[std::string(r.Text(0))] = x;
            return errors::Err();
          });
    }
    return c_.Query(
        "SELECT c.column_name, c.data_type, c.is_nullable, c.column_default, "
        "col_description(format('%I.%I', c.table_schema, c.table_name)::regclass::oid, c.ordinal_position), "
        "c.character_maximum_length FROM information_schema.columns c "
        "WHERE c.table_schema=current_schema() AND c.table_name=?",
        std::vector<Value>{table_}, [&](Rows& r) {
          Existing x{std::string(r.Text(1)), r.Text(2) == "NO", r.Null(3) ? "" : std::string(r.Text(3)),
                     r.Null(4) ? "" : std::string(r.Text(4)), r.Null(5) ? 0 : r.Int(5)};
          (*cols)[std::string(r.Text(0))] = x;
          return errors::Err();
        });
  }

  static std::string Lower(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }
  // "bigint(20) unsigned" -> "bigint unsigned"; boolean is tinyint(1).
  static std::string MyType(std::string t) {
    t = Lower(t);
    if (t == "boolean" || t == "bool") return "tinyint(1)";
    for (const char* it : {"bigint(", "int("}) {
      auto p = t.find(it);
      if (p == 0) {
        auto close = t.find(')', p);
        t.erase(std::string(it).size() - 1, close - (std::string(it).size() - 1) + 1);
      }
    }
    return t;
  }
  static std::string Unquote(std::string d) {
    auto cast = d.find("::");
    if (cast != std::string::npos) d = d.substr(0, cast);
    if (d == "NULL") return "";
    if (d.size() >= 2 && d.front() == '\'' && d.back() == '\'') d = d.substr(1, d.size() - 2);
    return d;
  }

  bool Differs(const ColSpec& c, const Existing& x) const {
    if (e_ == Engine::kSQLite) return false;  // SQLite cannot alter a column in place
    if (Unquote(c.def) != Unquote(x.def)) return true;
    if (c.not_null != x.not_null) return true;
    if (e_ == Engine::kMySQL) return MyType(c.type) != MyType(x.type) || c.comment != x.comment;
    std::string want = c.type;
    long long size = 0;
    if (want.starts_with("varchar(")) {
      size = std::stoll(want.substr(8));
      want = "character varying";
    } else if (want == "timestamptz") {
      want = "timestamp with time zone";
    }
    return want != x.type || size != x.size || c.comment != x.comment;
  }

  errors::Err Alter(const ColSpec& c, const Existing& x) {
    if (e_ == Engine::kMySQL) return Exec("ALTER TABLE " + Q(table_) + " MODIFY COLUMN " + Def(c, false));
    std::string t = "ALTER TABLE " + Q(table_) + " ALTER COLUMN " + Q(c.name);
    if (auto err = Exec(t + " TYPE " + c.type + " USING " + Q(c.name) + "::" + c.type)) return err;
    if (auto err = Exec(t + (c.def.empty() ? " DROP DEFAULT" : " SET DEFAULT " + c.def))) return err;
    if (c.not_null != x.not_null)
      if (auto err = Exec(t + (c.not_null ? " SET NOT NULL" : " DROP NOT NULL"))) return err;
    if (c.comment != x.comment) return Comment(c);
    return {};
  }

  errors::Err Columns(const Schema&) {
    std::map<std::string, Existing> cols;
    if (auto err = Load(&cols)) return err;
    for (const auto& c : specs_) {
      auto it = cols.find(c.name);
      if (it == cols.end()) {
        if (auto err = Exec("ALTER TABLE " + Q(table_) + " ADD COLUMN " + Def(c, true))) return err;
        if (auto err = Comment(c)) return err;
      } else if (!c.pk && Differs(c, it->second)) {
        if (auto err = Alter(c, it->second)) return err;
      }
    }
    return {};
  }

  errors::Err Constraints(const Schema& s, bool existed) {
    std::string sql;
    if (e_ == Engine::kSQLite) sql = "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name=?";
    else if (e_ == Engine::kMySQL)
      sql =
          "SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema=DATABASE() AND "
          "table_name=?";
    else
      sql = "SELECT indexname FROM pg_indexes WHERE schemaname=current_schema() AND tablename=?";
    indexes_.clear();
    RETURN_IF_ERROR(Strings(sql, {table_}, &indexes_));
    bool soft = false, created = false;
    for (const auto& c : specs_) {
      if (c.name == "deleted_at") soft = true;
      if (c.name == "created_at") created = true;
      if (c.unique) RETURN_IF_ERROR(Index("uni_" + table_ + "_" + c.name, Q(c.name), true));
      if (c.index) RETURN_IF_ERROR(Index(IndexName(table_, c.name), Q(c.name), false));
    }
    if (soft && created) RETURN_IF_ERROR(ListIndexes(s));
    if (!existed || s.foreign_keys.empty() || e_ == Engine::kSQLite) return {};
    return ForeignKeys(s);
  }

  // Creates the index unless the table has one of that name.
  errors::Err Index(const std::string& name, const std::string& cols, bool unique) {
    if (indexes_.count(name)) return {};
    indexes_.insert(name);
    return Exec(std::string(unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + Q(name) + " ON " +
                Q(table_) + " (" + cols + ")");
  }

  // Live rows newest first: the list pages read these indexes in order.
  errors::Err ListIndexes(const Schema& s) {
    RETURN_IF_ERROR(
        Index(IndexName(table_, "deleted_at_created_at"), Q("deleted_at") + "," + Q("created_at"), false));
    // A list filtered by equality reads its page from (column, deleted_at, created_at):
    // the matching live rows in order, neither sorted nor found by walking past the
    // rows of other values. MySQL cannot index a text column without a prefix, and a
    // prefix would not give the order.
    for (const auto& c : specs_) {
      if (!(c.f->o.flags & record::kFilter) || c.pk) continue;
      if (e_ == Engine::kMySQL && (c.type == "longtext" || c.type == "text")) continue;
      RETURN_IF_ERROR(Index(IndexName(table_, c.name + "_created_at"),
                            Q(c.name) + "," + Q("deleted_at") + "," + Q("created_at"), false));
    }
    // Filters used together: with one column per filter the engine reads the rows of
    // one value and checks the others row by row, in the table, for the count too.
    for (const auto& set : s.filter_sets) {
      std::string name, cols;
      bool indexable = true;
      for (std::string_view field : set) {
        const ColSpec* c = nullptr;
        for (const auto& x : specs_)
          if (x.f->name == field) c = &x;
        if (!c) return errors::Errorf("filter set of {}: no column for field {}", table_, field);
        if (e_ == Engine::kMySQL && (c->type == "longtext" || c->type == "text")) indexable = false;
        name += c->name + "_";
        cols += Q(c->name) + ",";
      }
      if (!indexable) continue;
      RETURN_IF_ERROR(Index(IndexName(table_, name + "created_at"),
                            cols + Q("deleted_at") + "," + Q("created_at"), false));
    }
    return {};
  }

  // Adds the foreign keys that an existing table lacks.
  errors::Err ForeignKeys(const Schema& s) {
    std::set<std::string> fks;
    std::string q = e_ == Engine::kMySQL
                        ? "SELECT constraint_name FROM information_schema.table_constraints WHERE "
                          "table_schema=DATABASE() AND table_name=? AND constraint_type='FOREIGN KEY'"
                        : "SELECT constraint_name FROM information_schema.table_constraints WHERE "
                          "table_schema=current_schema() AND table_name=? AND constraint_type='FOREIGN KEY'";
    RETURN_IF_ERROR(Strings(q, {table_}, &fks));
    for (const auto& fk : s.foreign_keys)
      if (!fks.count(ConstraintName(fk)))
        RETURN_IF_ERROR(Exec("ALTER TABLE " + Q(table_) + " ADD " + ForeignKey(fk)));
    return {};
  }

  [[maybe_unused]] const util::Context& ctx_;
  DB& db_;
  Conn& c_;
  Engine e_;
  std::string table_;
  std::vector<ColSpec> specs_;
  std::set<std::string> indexes_;  // the table's index names, as read and as created
};

// Referenced tables first, otherwise in the order given.
std::vector<const Schema*> Ordered(const std::vector<const Schema*>& in) {
  std::vector<const Schema*> out;
  std::set<const Schema*> done;
  std::function<void(const Schema*, int)> visit = [&](const Schema* s, int depth) {
    if (done.count(s) || depth > 32) return;
    for (const auto& fk : s->foreign_keys)
      for (const auto* o : in)
        if (o != s && o->table == fk.ref_table) visit(o, depth + 1);
    if (done.insert(s).second) out.push_back(s);
  };
  for (const auto* s : in) visit(s, 0);
  return out;
}

}  // namespace

errors::Err AutoMigrate(const util::Context& ctx, const std::shared_ptr<DB>& db,
                        const std::vector<const Schema*>& schemas) {
  for (const auto* s : Ordered(schemas)) {
    auto err = db->WithConn(ctx, db->TableName(s->table), true, [&](Conn& c) { return Migrator(ctx, *db, c).Table(*s); });
    if (err) return errors::WithStack(err);
    // A table just made or changed is read at a source until replicas have it too.
    db->Wrote(db->TableName(s->table));
  }
  return {};
}

}  // namespace dbx
