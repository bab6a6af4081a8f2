/*
 * Turns a record's declaration into the narrower schemas of forms, filters and joined lists, and
 * turns bound request values into query conditions. The schema builders work on copies of fields,
 * so the declaration they start from stays as it was. Joined lists rest on an agreement between
 * three functions: JoinList aliases the second table "b" and names its columns, JoinedFields reads
 * rows by those names, and ParamColumn filters through the same alias. The rest serves versions
 * and kept answers: building entity tags, comparing them with If-Match, and replaying stored
 * bodies.
 */
#include "pkg/resource/resource.h"

#include "pkg/dbx/engine.h"
#include "pkg/record/bind.h"

namespace resource {

const record::Schema& KeyOnly::Describe() {
  using record::kIndex, record::kNoForm, record::kPrimaryKey;
  // Built on the first call and shared afterwards, so the returned reference stays valid. kNoForm
  // on all three fields makes FormFields skip them, so a client cannot set the key or the times.
  static const record::Schema s = record::Of<KeyOnly>("KeyOnly")
                                      .Keys(record::KeyStyle::kSnake)
                                      .Add("ID", &KeyOnly::id, {.size = 20, .flags = kPrimaryKey | kNoForm})
                                      .Add("CreatedAt", &KeyOnly::created_at, {.flags = kIndex | kNoForm})
                                      .Add("UpdatedAt", &KeyOnly::updated_at, {.flags = kIndex | kNoForm});
  return s;
}

std::string ETagText(std::string_view id, record::Time updated_at) {
  // Counted in whole microseconds, anything finer being cut off: id "7" updated 2 ms after the
  // epoch gives "7-2000", the quotes being part of the tag.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(updated_at.time_since_epoch()).count();
  std::string out = "\"";
  out.append(id);
  out += '-';
  out += std::to_string(us);
  out += '"';
  return out;
}

void Kept(http::Ctx& c, dbx::Answers* cache, std::string key, const std::function<void()>& answer) {
  if (!cache) return answer();
  dbx::Answers::Ticket ticket;
  // The ticket is taken here, before answer() reads any rows, and handed back to Store; taking it
  // later would let rows read before a write pass as current.
  if (auto body = cache->Lookup(key, &ticket)) {
    // Sent from the kept body itself, not a copy of it.
    util::ResJSON(c, 200, {});
    c.res.SetKeptBody(std::move(body));
    return;
  }
  answer();
  // Other statuses and answers without a body are not kept. An exception from answer() skips this
  // line too. The key is moved only here, as Lookup needed it first.
  if (c.res.status == 200 && c.has_res_body) cache->Store(std::move(key), ticket, c.res.body);
}

// Takes the list apart at its commas: for the tag "7-5", the value "7-1", "7-5" fails on its first
// item and matches on its second once the space is trimmed. A W/ prefix makes an item unequal. An
// empty value matches nothing, so Biz::Update calls this only when the header has text.
bool IfMatches(std::string_view if_match, std::string_view tag) {
  while (!if_match.empty()) {
    size_t comma = if_match.find(',');
    std::string_view item = if_match.substr(0, comma);
    if_match = comma == std::string_view::npos ? std::string_view{} : if_match.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*" || item == tag) return true;
  }
  return false;
}

record::Schema FormFields(const record::Schema& rs) {
  record::Schema s;
  s.name = record::InternName(std::string(rs.name) + "Form");
  for (auto f : rs.fields) {
    const uint32_t flags = f.o.flags;
    // Two exceptions let fields through: kLinks fields have no column yet belong to the form, and
    // kHashed fields may be hidden from JSON yet must be typed in. A field without a JSON key is
    // left out regardless.
    if (f.o.json.empty() || (flags & (record::kNoForm | record::kPrimaryKey)) ||
        ((flags & record::kNoColumn) && !(flags & kLinks)) ||
        ((flags & record::kNoJSON) && !(flags & kHashed)))
      continue;
    // Matters for the kHashed field, the one kind that gets here with kNoJSON set; f is a copy, so
    // the record's own answers still hide it.
    f.o.flags &= ~record::kNoJSON;
    s.fields.push_back(f);
  }
  return s;
}

// The pointer leads into rs, so rs must outlive it.
const record::Field* HashedField(const record::Schema& rs) {
  for (const auto& f : rs.fields)
    if (f.o.flags & kHashed) return &f;
  return nullptr;
}

namespace {
// A filter keeps only the oneof rule of its field: a value the field never holds is
// refused, an absent one is no filter.
std::string_view FilterRules(std::string_view rules) {
  const auto values = record::RuleParam(rules, "oneof");
  if (!values) return {};
  // Interned because the result is a view, which would otherwise point into a destroyed temporary.
  // Other rules, such as a required one, are dropped.
  return record::InternName("omitempty,oneof=" + std::string(*values));
}
}  // namespace

record::Schema FilterFields(const record::Schema& rs) {
  record::Schema s;
  s.name = record::InternName(std::string(rs.name) + "QueryParam");
  for (auto f : rs.fields) {
    if (!(f.o.flags & (record::kFilter | record::kLike | kPattern))) continue;
    f.o.query = f.o.json;
    f.o.rules = FilterRules(f.o.rules);
    s.fields.push_back(f);
  }
  return s;
}

record::Schema ListQueryFields(const record::Schema& filters) {
  record::Schema s = dbx::PaginationParam::Describe();
  s.name = filters.name;
  s.fields.insert(s.fields.end(), filters.fields.begin(), filters.fields.end());
  return s;
}

std::string DisplayName(const record::Schema& s) { return Words(s.name); }

std::string Words(std::string_view name) {
  std::string out = record::SnakeCase(name);
  for (auto& c : out)
    if (c == '_') c = ' ';
  return out;
}

void ApplyFilters(dbx::Query& q, const void* where, const std::vector<const record::Field*>& given) {
  for (const record::Field* f : given) {
    std::string column = record::ColumnName(*f);
    if (f->o.flags & record::kLike) {
      dbx::WhereContains(q, column, f->Ref<std::string>(where));
    } else if (f->o.flags & kPattern) {
      WhereLike(q, q.db()->Quote(column), f->Ref<std::string>(where));
    } else if (f->kind == record::Kind::kString && q.db()->engine() == dbx::Engine::kMySQL) {
      // MySQL's default collation matches text ignoring case and trailing spaces: the
      // index finds those rows, the byte comparison keeps the exact ones, as elsewhere.
      std::string c = q.db()->Quote(column);
      const auto& v = f->Ref<std::string>(where);
      // The value is bound twice, once for each placeholder.
      q.Where(c + "=? AND CAST(" + c + " AS BINARY)=CAST(? AS BINARY)", {v, v});
    } else {
      q.Where(q.db()->Quote(column) + "=?", {dbx::ValueOf(where, *f)});
    }
  }
}

namespace {
// The quoted column of a list parameter: a joined field's column of the joined table,
// else rs's own, named after table when one is given.
std::string ParamColumn(const dbx::DB& db, const record::Schema& rs, std::string_view column,
                        std::string_view table) {
  // A condition has to use the real column behind the alias "b", since standard SQL does not let
  // WHERE see names given in the select list.
  for (const auto& f : rs.fields)
    if ((f.o.flags & kJoined) && record::SnakeCase(f.ShortName()) == column)
      return "b." + db.Quote(f.o.column);
  if (table.empty()) return db.Quote(column);
  return db.Quote(table) + "." + db.Quote(column);
}
}  // namespace

void ApplyParams(dbx::Query& q, const void* params, const record::Schema& ps, const record::Schema& rs,
                 std::string_view table) {
  for (const auto& f : ps.fields) {
    // The masked value is compared whole below, so a parameter should carry just one of these
    // flags.
    const uint32_t kind = f.o.flags & (kMatch | kPattern | kAnyOf | kFrom | kUntil);
    if (!kind || record::IsZero(params, f)) continue;
    const std::string c = ParamColumn(*q.db(), rs, record::ColumnName(f), table);
    if (kind == kAnyOf)
      WhereIn(q, c, f.Ref<std::vector<std::string>>(params));
    else if (kind == kPattern)
      WhereLike(q, c, f.Ref<std::string>(params));
    else
      q.Where(c + (kind == kMatch ? " = ?" : kind == kFrom ? " >= ?" : " <= ?"), {dbx::ValueOf(params, f)});
  }
}

record::Schema JoinedFields(const record::Schema& rs) {
  record::Schema s = rs;
  for (auto& f : s.fields) {
    if (!(f.o.flags & kJoined)) continue;
    f.o.flags &= ~record::kNoColumn;
    // Must equal the AS name JoinList gives: a field RoleName declared on column "name" is
    // selected as role_name and read back as role_name.
    f.o.column = record::InternName(record::SnakeCase(f.ShortName()));
  }
  return s;
}

// Expects the record's own declaration, not the result of JoinedFields, whose columns are already
// renamed. The left join keeps records whose key finds no partner; their joined columns come back
// NULL.
void JoinList(dbx::Query& q, const record::Schema& rs, std::string_view join_table, std::string_view key) {
  const dbx::DB& db = *q.db();
  const std::string a = db.Quote(db.TableName(rs.table));
  q.Joins("LEFT JOIN " + db.Quote(db.TableName(join_table)) + " b ON " + a + "." + db.Quote(key) + "=b." +
          db.Quote("id"));
  // Only the record's table is taken whole, so the other table's id and times cannot collide with
  // the record's.
  std::vector<std::string> columns{a + ".*"};
  for (const auto& f : rs.fields)
    if (f.o.flags & kJoined)
      columns.push_back("b." + db.Quote(f.o.column) + " AS " + db.Quote(record::SnakeCase(f.ShortName())));
  q.Select(std::move(columns));
}

// The values must not be empty, or the condition would read "IN ()"; Links::OfAll returns early
// for that reason. Two values give "IN (?,?)".
void WhereIn(dbx::Query& q, std::string_view column, const std::vector<std::string>& values) {
  std::string cond = std::string(column) + " IN (";
  std::vector<dbx::Value> args;
  for (size_t i = 0; i < values.size(); ++i) {
    cond += i ? ",?" : "?";
    args.emplace_back(values[i]);
  }
  q.Where(cond + ")", std::move(args));
}

void WhereLike(dbx::Query& q, std::string_view column, std::string_view text) {
  q.Where(std::string(column) + " LIKE ?", {"%" + std::string(text) + "%"});
}

void WhereStartsWith(dbx::Query& q, std::string_view column, std::string_view text) {
  // Only the appended "%" is a wildcard; the ESCAPE character has to agree with the one EscapeLike
  // writes.
  q.Where(std::string(column) + " LIKE ? ESCAPE '!'", {dbx::EscapeLike(text) + "%"});
}

dbx::QueryOptions Quoted(const dbx::DB& db, dbx::QueryOptions o, std::string_view table) {
  for (auto& f : o.order_fields) {
    std::string col = db.Quote(f.field);
    // The table name keeps an order field such as created_at unambiguous when both joined tables
    // have one.
    f.field = table.empty() ? col : db.Quote(table) + "." + col;
  }
  return o;
}

}  // namespace resource
