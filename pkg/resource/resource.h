// The resource pattern: data access, service and route handlers of one business record,
// written once. A plain resource is its record declaration (fields, column facts, list
// filters, form defaults) and its not-found text; the form and the list parameters are
// derived from it. A resource that differs overrides only the step where it differs.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/answer/handle.h"
#include "pkg/answer/response.h"
#include "pkg/apidoc/apidoc.h"
#include "pkg/dbx/answers.h"
#include "pkg/dbx/dbx.h"
#include "pkg/dbx/page.h"
#include "pkg/errors/errors.h"
#include "pkg/http/router.h"
#include "pkg/resource/export.h"
#include "pkg/resource/model.h"
#include "pkg/util/context.h"

namespace resource {

// ---- declarations

// The key type of a record: uint64_t (database-assigned) or std::string (generated).
template <typename R>
using IdOf = std::remove_cvref_t<decltype(std::declval<R&>().id)>;
template <typename R>
inline constexpr bool kTextId = std::is_same_v<IdOf<R>, std::string>;

// The not-found text of reads, and of updates and deletes (the same unless the record
// declares kNotFoundOnWrite).
template <typename R>
constexpr std::string_view NotFoundOnWrite() {
  if constexpr (requires { R::kNotFoundOnWrite; })
    return R::kNotFoundOnWrite;
  else
    return R::kNotFound;
}

// The fields of a declaration that a form edits: not the key, not BaseModel's, not
// relations but the kLinks ones, not those marked kNoForm, not kNoJSON but kHashed. Named after the
// record with "Form" appended.
record::Schema FormFields(const record::Schema& record_schema);
// The list filters of a declaration (kFilter, kLike, kPattern), bound from their JSON
// keys; a filter whose field declares a oneof rule refuses other values.
record::Schema FilterFields(const record::Schema& record_schema);
// The kHashed field of a declaration; null when it has none.
const record::Field* HashedField(const record::Schema& record_schema);

template <typename R>
const record::Schema& FormSchema() {
  static const record::Schema s = FormFields(R::Describe());
  return s;
}
template <typename R>
const record::Schema& FilterSchema() {
  static const record::Schema s = FilterFields(R::Describe());
  return s;
}
// Paging keys and filters: the query parameters of R's list, for the API document.
record::Schema ListQueryFields(const record::Schema& filters);
template <typename R>
const record::Schema& ListQuerySchema() {
  static const record::Schema s = ListQueryFields(FilterSchema<R>());
  return s;
}
// The record's name in lower-case words, for summaries: "product category"; and any
// declared name so.
std::string DisplayName(const record::Schema& s);
std::string Words(std::string_view name);

// The create/update body of R: R's form fields, bound from JSON into a fresh record.
template <typename R>
struct Form {
  R values;

  static const record::Schema& Describe() {
    static const record::Schema s = [] {
      const auto& own = FormSchema<R>();
      return record::Of<Form>(own.name).Embed(&Form::values, own, {}).Build();
    }();
    return s;
  }
  // The binding rules, then the record's own check of a form when it declares one
  // (static errors::Err CheckForm(const R&)).
  errors::Err Validate() const {
    RETURN_IF_ERROR(record::Validate(&values, FormSchema<R>()));
    if constexpr (requires { R::CheckForm(values); }) return R::CheckForm(values);
    return {};
  }
  // Copies every form field but the kHashed one, an absent one as its empty value; a
  // field declared with form_default stores that text in place of an empty one.
  void FillTo(R* r) const {
    for (const auto& f : FormSchema<R>().fields) {
      if (f.o.flags & kHashed) continue;
      record::CopyField(f, &values, r);
      if (!f.o.form_default.empty() && record::IsZero(r, f))
        f.template Ref<std::string>(r) = std::string(f.o.form_default);
    }
  }
};

// A record may name its own form type (R::Form); otherwise the derived one serves.
template <typename R>
typename R::Form OwnForm(int);
template <typename R>
Form<R> OwnForm(...);
template <typename R>
using FormT = decltype(OwnForm<R>(0));

// The list request of R: paging plus the filters R declares, as given in the query.
template <typename R>
struct QueryParam : dbx::PaginationParam {
  R where;                                  // the filter values
  std::vector<const record::Field*> given;  // the filters present, in declaration order
};

// A record may name its own list parameters (R::Params: paging and whatever its list
// takes, bound by their own declaration); otherwise QueryParam<R> serves.
template <typename R>
typename R::Params OwnParams(int);
template <typename R>
QueryParam<R> OwnParams(...);
template <typename R>
using ParamsT = decltype(OwnParams<R>(0));
template <typename R>
inline constexpr bool kOwnParams = !std::is_same_v<ParamsT<R>, QueryParam<R>>;

// Binds paging and filters from the query string ("Failed to parse query: %s").
template <typename R>
errors::Err ParseQueryParam(http::Ctx& c, QueryParam<R>* p) {
  if (auto err = util::ParseQuery(c, static_cast<dbx::PaginationParam*>(p))) return err;
  return util::ParseQuery(c, &p->where, FilterSchema<R>(), &p->given);
}
template <typename P>
errors::Err ParseQueryParam(http::Ctx& c, P* p) {
  return util::ParseQuery(c, p);
}
// The query parameters of R's list, for the API document.
template <typename R>
const record::Schema& ParamsSchema() {
  if constexpr (kOwnParams<R>)
    return ParamsT<R>::Describe();
  else
    return ListQuerySchema<R>();
}

// Narrows q by the filters in p: equality, or containment with the caller's wildcard
// characters taken literally (kLike) or kept (kPattern).
void ApplyFilters(dbx::Query& q, const void* where, const std::vector<const record::Field*>& given);
// Narrows q by the list parameters of a record's own Params that are set (kMatch,
// kPattern, kAnyOf, kFrom, kUntil on ps's fields), on rs's columns named after table
// when one is given.
void ApplyParams(dbx::Query& q, const void* params, const record::Schema& ps, const record::Schema& rs,
                 std::string_view table = {});

// A record whose lists read kJoined columns of another table declares it:
//   static constexpr std::string_view kJoinTable = "role", kJoinKey = "role_id";
template <typename R>
inline constexpr bool kJoins = requires {
  R::kJoinTable;
};
// rs with its kJoined fields read as columns named after the fields.
record::Schema JoinedFields(const record::Schema& rs);
// Joins q (over rs's table) to the table of join_table by key, selecting the record's
// columns and the joined ones.
void JoinList(dbx::Query& q, const record::Schema& rs, std::string_view join_table, std::string_view key);
// The row of a joined list: R, its joined fields read as columns.
template <typename R>
struct Joined : R {
  static const record::Schema& Describe() {
    static const record::Schema s = JoinedFields(R::Describe());
    return s;
  }
};

// Narrows q to rows whose column (as written) is one of values.
void WhereIn(dbx::Query& q, std::string_view column, const std::vector<std::string>& values);
// Narrows q to rows whose column (as written) contains text, the caller's "%" and "_"
// keeping their wildcard meaning (the access-control lists have always read them so).
void WhereLike(dbx::Query& q, std::string_view column, std::string_view text);
// Narrows q to rows whose column (as written) starts with exactly text: its "%" and "_"
// match only themselves.
void WhereStartsWith(dbx::Query& q, std::string_view column, std::string_view text);
// The options with the order fields quoted, named after table when one is given (for
// queries that join a second table).
dbx::QueryOptions Quoted(const dbx::DB& db, dbx::QueryOptions o, std::string_view table = {});

// Data (the list) and PageResult (absent when the query was not paged).
template <typename R>
struct QueryResult {
  std::vector<std::shared_ptr<R>> data;
  std::optional<dbx::PaginationResult> page_result;
};

// ---- versions

// The strong entity tag of a stored record: its id and updated_at. Every write moves
// updated_at (dbx::DB::NextStamp), so a tag names one version of the row.
std::string ETagText(std::string_view id, record::Time updated_at);
template <typename R>
std::string ETag(const R& r) {
  record::Time at{};
  if constexpr (requires { r.updated_at; }) at = r.updated_at;  // (read-only rows have none)
  if constexpr (kTextId<R>)
    return ETagText(r.id, at);
  else
    return ETagText(std::to_string(r.id), at);
}
// Whether an If-Match value (a list of tags, or "*") names tag; weak tags never match.
bool IfMatches(std::string_view if_match, std::string_view tag);
inline constexpr std::string_view kChanged = "Record has changed";

// ---- data access

// One table: every query starts from the context's handle (GetDB), so it joins the
// context's transaction. Errors carry a stack trace.
template <typename R>
class Dal {
 public:
  using Id = IdOf<R>;
  explicit Dal(std::shared_ptr<dbx::DB> db) : db_(std::move(db)) {}
  virtual ~Dal() = default;

  // The context's handle bound to the record's table (the only way to it).
  dbx::Query DB(const util::Context& ctx) const { return dbx::GetDB(ctx, db_).Model(R::Describe()); }

  // The filters given in the query; a record's own Params apply the list parameters
  // they declare, then Narrow's conditions.
  virtual errors::Result<QueryResult<R>> Query(const util::Context& ctx, const ParamsT<R>& params,
                                               const dbx::QueryOptions& opts = {}) const {
    if constexpr (kOwnParams<R>) {
      dbx::Query q = List(ctx);
      ApplyParams(q, &params, ParamsT<R>::Describe(), R::Describe(), kJoins<R> ? Name() : "");
      Narrow(q, params);
      return Rows(q, params, opts);
    } else {
      dbx::Query q = DB(ctx);
      ApplyFilters(q, &params.where, params.given);
      QueryResult<R> out;
      if (auto err = dbx::WrapPageQuery(q, params, opts, &out.data, &out.page_result))
        return errors::WithStack(err);
      return out;
    }
  }
  // Calls each for the live rows that pass the filters, newest (highest id) first, at
  // most max of them, reading kExportPage rows at a time after the last id seen: the
  // cost of a page does not grow with the rows before it.
  virtual errors::Err Scan(const util::Context& ctx, const QueryParam<R>& params, int64_t max,
                           const std::function<errors::Err(const R&)>& each) const {
    std::optional<Id> last;
    int64_t done = 0;
    while (done < max) {
      dbx::Query q = DB(ctx);
      ApplyFilters(q, &params.where, params.given);
      if (last) q.Where(q.db()->Quote("id") + "<?", {*last});
      const int64_t want = std::min(kExportPage, max - done);
      std::vector<R> rows;
      if (auto err = q.Order(q.db()->Quote("id") + " DESC").Limit(want).Find(&rows))
        return errors::WithStack(err);
      for (const auto& r : rows)
        if (auto err = each(r)) return err;
      done += static_cast<int64_t>(rows.size());
      if (static_cast<int64_t>(rows.size()) < want) break;
      last = rows.back().id;
    }
    return {};
  }
  // Empty when no live row has the id.
  virtual errors::Result<std::shared_ptr<R>> Get(const util::Context& ctx, const Id& id,
                                                 const dbx::QueryOptions& opts = {}) const {
    return First(DB(ctx).Where("id=?", {id}), opts);
  }
  virtual errors::Result<bool> Exists(const util::Context& ctx, const Id& id) const {
    return Any(DB(ctx).Where("id=?", {id}));
  }
  virtual errors::Err Create(const util::Context& ctx, R* r) const {
    return errors::WithStack(DB(ctx).Create(r, R::Describe()));
  }
  // Writes every column but created_at.
  virtual errors::Err Update(const util::Context& ctx, R* r) const {
    return errors::WithStack(DB(ctx).Where("id=?", {r->id}).Save(r, R::Describe()));
  }
  // Writes the named columns and moves updated_at; for writers that hold the row locked
  // and change only their own values of it.
  virtual errors::Err UpdateColumns(const util::Context& ctx, R* r,
                                    const std::vector<std::string_view>& columns) const {
    return errors::WithStack(DB(ctx).Where("id=?", {r->id}).SaveColumns(r, R::Describe(), columns));
  }
  // Soft when the table has deleted_at.
  virtual errors::Err Delete(const util::Context& ctx, const Id& id) const {
    return errors::WithStack(DB(ctx).Where("id=?", {id}).Delete());
  }

  // Equality conditions on columns, joined by AND.
  using Match = std::vector<std::pair<std::string_view, dbx::Value>>;
  // The first row matching m (empty when none), whether one does, deleting and setting
  // columns of those that do (updated_at takes the current time).
  errors::Result<std::shared_ptr<R>> GetBy(const util::Context& ctx, const Match& m,
                                           const dbx::QueryOptions& opts = {}) const {
    return First(Matching(ctx, m), opts);
  }
  errors::Result<bool> ExistsBy(const util::Context& ctx, const Match& m) const {
    return Any(Matching(ctx, m));
  }
  errors::Err DeleteBy(const util::Context& ctx, const Match& m) const {
    return errors::WithStack(Matching(ctx, m).Delete());
  }
  errors::Err SetBy(const util::Context& ctx, const Match& m,
                    std::vector<std::pair<std::string, dbx::Value>> sets) const {
    return Set(Matching(ctx, m), std::move(sets));
  }

  // A quoted identifier, and the table's name with the configured prefix.
  std::string Q(std::string_view ident) const { return db_->Quote(ident); }
  std::string Name() const { return db_->TableName(R::Describe().table); }

 protected:
  // Conditions of a record's own list beyond those its Params declare.
  virtual void Narrow(dbx::Query&, const ParamsT<R>&) const {}
  dbx::Query Matching(const util::Context& ctx, const Match& m) const {
    dbx::Query q = DB(ctx);
    for (const auto& [column, value] : m) q.Where(Q(column) + "=?", {value});
    return q;
  }
  // The list query: joined to the table R names when it reads joined columns.
  dbx::Query List(const util::Context& ctx) const {
    if constexpr (kJoins<R>) {
      dbx::Query q = dbx::GetDB(ctx, db_).Model(Joined<R>::Describe());
      JoinList(q, R::Describe(), R::kJoinTable, R::kJoinKey);
      return q;
    } else {
      return DB(ctx);
    }
  }
  // A column of the list query, named after the table when it is joined.
  std::string ListColumn(std::string_view column) const {
    if constexpr (kJoins<R>) return Q(Name()) + "." + Q(column);
    return Q(column);
  }
  // The rows of a list query, paged as p asks.
  errors::Result<QueryResult<R>> Rows(const dbx::Query& q, const dbx::PaginationParam& p,
                                      const dbx::QueryOptions& opts) const {
    if constexpr (kJoins<R>) return Page<Joined<R>>(q, p, opts, Name());
    return Page(q, p, opts);
  }
  // The first row of q (order fields quoted); empty when there is none.
  errors::Result<std::shared_ptr<R>> First(const dbx::Query& q, const dbx::QueryOptions& opts = {}) const {
    auto r = std::make_shared<R>();
    bool found = false;
    if (auto err = dbx::FindOne(q, Quoted(*db_, opts), r.get(), &found)) return errors::WithStack(err);
    if (!found) r.reset();
    return r;
  }
  static errors::Result<bool> Any(const dbx::Query& q) {
    bool exists = false;
    if (auto err = dbx::Exists(q, &exists)) return errors::WithStack(err);
    return exists;
  }
  // Sets columns of the matching rows; updated_at takes the current time.
  errors::Err Set(const dbx::Query& q, std::vector<std::pair<std::string, dbx::Value>> sets) const {
    sets.emplace_back("updated_at", dbx::Value(db_->Now()));
    return errors::WithStack(q.Update(sets));
  }
  // Paging (or not) as the parameters ask, order fields quoted (named after table when
  // given); rows are read as Row (R, or a joined row derived from it).
  template <typename Row = R>
  errors::Result<QueryResult<R>> Page(const dbx::Query& q, const dbx::PaginationParam& p,
                                      const dbx::QueryOptions& opts, std::string_view table = {}) const {
    QueryResult<R> out;
    std::vector<std::shared_ptr<Row>> rows;
    if (auto err = dbx::WrapPageQuery(q, p, Quoted(*db_, opts, table), &rows, &out.page_result))
      return errors::WithStack(err);
    out.data.assign(rows.begin(), rows.end());
    return out;
  }

  std::shared_ptr<dbx::DB> db_;
};

// The link rows of one parent (a user's roles, a role's menus, a menu's resources):
// stored with the parent, replaced as a set whenever the parent is written.
template <typename L>
class Links : public Dal<L> {
 public:
  // parent: the member holding the parent's id; column: its column.
  Links(std::shared_ptr<dbx::DB> db, std::string L::*parent, std::string column)
      : Dal<L>(std::move(db)), parent_(parent), column_(std::move(column)) {}

  // The parent's links in row order.
  errors::Result<std::vector<std::shared_ptr<L>>> Of(const util::Context& ctx, const std::string& parent_id,
                                                     const dbx::QueryOptions& opts = {}) const {
    dbx::PaginationParam p;
    ASSIGN_OR_RETURN(auto found,
                     this->Page(this->DB(ctx).Where(this->Q(column_) + "=?", {parent_id}), p, opts));
    return std::move(found.data);
  }
  // The links of the parents in row order, with their joined columns.
  errors::Result<std::vector<std::shared_ptr<L>>> OfAll(const util::Context& ctx,
                                                        const std::vector<std::string>& parent_ids,
                                                        const dbx::QueryOptions& opts = {}) const {
    if (parent_ids.empty()) return std::vector<std::shared_ptr<L>>();  // (no ids: every row)
    dbx::Query q = this->List(ctx);
    WhereIn(q, this->ListColumn(column_), parent_ids);
    ASSIGN_OR_RETURN(auto found, this->Rows(q, dbx::PaginationParam{}, opts));
    return std::move(found.data);
  }
  // Sets member of each parent that has links to its links (as OfAll reads them).
  template <typename P>
  errors::Err Attach(const util::Context& ctx, const std::vector<std::shared_ptr<P>>& parents,
                     std::optional<std::vector<std::shared_ptr<L>>> P::*member) const {
    std::vector<std::string> ids;
    for (const auto& p : parents) ids.push_back(p->id);
    ASSIGN_OR_RETURN(auto links, OfAll(ctx, ids));
    std::map<std::string, std::vector<std::shared_ptr<L>>> by_parent;
    for (auto& l : links) by_parent[(*l).*parent_].push_back(std::move(l));
    for (const auto& p : parents)
      if (auto it = by_parent.find(p->id); it != by_parent.end()) (*p).*member = std::move(it->second);
    return {};
  }
  errors::Err DeleteOf(const util::Context& ctx, const std::string& parent_id) const {
    return errors::WithStack(this->DB(ctx).Where(this->Q(column_) + "=?", {parent_id}).Delete());
  }
  // Stores links as the parent's only ones. Fresh: new ids and creation times; else the
  // given ones are kept where set (an update sends back what it read).
  errors::Err Replace(const util::Context& ctx, const std::string& parent_id,
                      const std::optional<std::vector<std::shared_ptr<L>>>& links, bool fresh) const {
    if (!fresh) RETURN_IF_ERROR(DeleteOf(ctx, parent_id));
    if (!links) return {};
    const auto now = this->db_->Now();
    for (const auto& l : *links) {
      if (fresh || l->id.empty()) l->id = util::NewXID();
      (*l).*parent_ = parent_id;
      if (fresh || l->created_at.time_since_epoch().count() == 0) l->created_at = now;
      l->updated_at = now;
      RETURN_IF_ERROR(this->Create(ctx, l.get()));
    }
    return {};
  }

 private:
  std::string L::*parent_;
  std::string column_;
};

// A record's kLinks member and the Links that store it: read with one record (and with
// each row of its lists when asked), replaced as a set when the record is written,
// removed with it.
template <typename R>
struct LinkField {
  std::function<errors::Err(const util::Context&, R&)> load;
  // Empty: lists carry no links.
  std::function<errors::Err(const util::Context&, const std::vector<std::shared_ptr<R>>&)> attach;
  std::function<errors::Err(const util::Context&, R&, bool fresh)> store;
  std::function<errors::Err(const util::Context&, const IdOf<R>&)> drop;
};
template <typename R, typename L>
LinkField<R> LinksIn(std::shared_ptr<Links<L>> links,
                     std::optional<std::vector<std::shared_ptr<L>>> R::*member, bool in_lists = false) {
  LinkField<R> f;
  f.load = [=](const util::Context& ctx, R& r) -> errors::Err {
    ASSIGN_OR_RETURN(r.*member, links->Of(ctx, r.id));
    return {};
  };
  if (in_lists)
    f.attach = [=](const util::Context& ctx, const std::vector<std::shared_ptr<R>>& rows) {
      return links->Attach(ctx, rows, member);
    };
  f.store = [=](const util::Context& ctx, R& r, bool fresh) {
    return links->Replace(ctx, r.id, r.*member, fresh);
  };
  f.drop = [=](const util::Context& ctx, const IdOf<R>& id) { return links->DeleteOf(ctx, id); };
  return f;
}

// ---- service

// How a service stores its record's kHashed field: as the hash of the form's text. A
// create whose form leaves it empty stores the hash of *fresh (read at each create; none:
// the field stays empty); an update whose form leaves it empty keeps the stored hash.
struct Secret {
  std::function<errors::Result<std::string>(const std::string& typed)> hash;
  std::shared_ptr<const std::string> fresh;
};
// Drops the cache entry of key in the namespace ns.
using Forget = std::function<errors::Err(const util::Context&, std::string_view ns, std::string_view key)>;

// What a service is built with beyond its table.
template <typename R>
struct Parts {
  std::optional<LinkField<R>> links;  // the record's link rows, when it has them
  std::optional<Secret> secret;       // for a record with a kHashed field
  // For a record that declares its cache namespace
  //   static constexpr std::string_view kCacheNS = "user";
  // the entry keyed by a record's id is dropped after its update and after its delete,
  // in their transaction.
  Forget forget;
};

// Lists are paged and newest first; writes run inside a transaction. A resource adds
// its own steps (checks, link rows, caches) around the generic ones by overriding the
// steps below; they do nothing here.
template <typename R>
class Biz {
 public:
  using Id = IdOf<R>;
  using FormType = FormT<R>;
  // links: the record's link rows, when it has them.
  Biz(dbx::Trans trans, std::shared_ptr<Dal<R>> dal, std::optional<LinkField<R>> links = std::nullopt)
      : Biz(std::move(trans), std::move(dal), Parts<R>{.links = std::move(links)}) {}
  Biz(dbx::Trans trans, std::shared_ptr<Dal<R>> dal, Parts<R> parts)
      : trans_(std::move(trans)),
        dal_(std::move(dal)),
        links_(std::move(parts.links)),
        secret_(std::move(parts.secret)),
        forget_(std::move(parts.forget)) {}
  virtual ~Biz() = default;

  virtual errors::Result<QueryResult<R>> Query(const util::Context& ctx, ParamsT<R> params) const {
    dbx::QueryOptions opts;
    opts.order_fields = {{"created_at", "DESC"}};
    params.pagination = true;
    ASSIGN_OR_RETURN(auto out, dal_->Query(ctx, params, opts));
    if (links_ && links_->attach) RETURN_IF_ERROR(links_->attach(ctx, out.data));
    return out;
  }
  // The list's rows for an export: the same filters, no paging, at most ExportMaxRows.
  virtual errors::Err Export(const util::Context& ctx, const QueryParam<R>& params,
                             const std::function<errors::Err(const R&)>& each) const {
    return dal_->Scan(ctx, params, ExportMaxRows(), each);
  }
  virtual errors::Result<std::shared_ptr<R>> Get(const util::Context& ctx, const Id& id) const {
    ASSIGN_OR_RETURN(auto r, dal_->Get(ctx, id));
    if (!r) return errors::NotFound(std::string(R::kNotFound));
    if (links_) RETURN_IF_ERROR(links_->load(ctx, *r));
    RETURN_IF_ERROR(Load(ctx, r.get()));
    return r;
  }
  virtual errors::Result<std::shared_ptr<R>> Create(const util::Context& ctx, const FormType& form) const {
    RETURN_IF_ERROR(form.Validate());
    auto r = std::make_shared<R>();
    if constexpr (kTextId<R>) {
      r->id = util::NewXID();
      r->created_at = trans_.db()->Now();  // at the precision the engine keeps
    }
    RETURN_IF_ERROR(Check(ctx, form, nullptr));
    RETURN_IF_ERROR(CheckUnique(ctx, form, nullptr));
    RETURN_IF_ERROR(Fill(ctx, form, r.get(), false));
    RETURN_IF_ERROR(HashSecret(form, r.get(), false));
    RETURN_IF_ERROR(trans_.Exec(ctx, [&](const util::Context& c) -> errors::Err {
      RETURN_IF_ERROR(dal_->Create(c, r.get()));
      if (links_) RETURN_IF_ERROR(links_->store(c, *r, true));
      return Written(c, *r, false);
    }));
    return r;
  }
  // Loads the row locked and writes it whole, in one transaction. With if_match (the
  // client's If-Match), a row changed since the client read it is left alone: 412.
  virtual errors::Err Update(const util::Context& ctx, const Id& id, const FormType& form,
                             std::string_view if_match = {}) const {
    return trans_.Exec(ctx, [&](const util::Context& c) -> errors::Err {
      ASSIGN_OR_RETURN(std::shared_ptr<R> r, dal_->Get(util::NewRowLock(c), id));
      if (!r) return errors::NotFound(std::string(NotFoundOnWrite<R>()));
      RETURN_IF_ERROR(form.Validate());
      if (!if_match.empty() && !IfMatches(if_match, ETag(*r)))
        return errors::PreconditionFailed(std::string(kChanged));
      RETURN_IF_ERROR(Check(c, form, r.get()));
      RETURN_IF_ERROR(CheckUnique(c, form, r.get()));
      RETURN_IF_ERROR(Fill(c, form, r.get(), true));
      RETURN_IF_ERROR(HashSecret(form, r.get(), true));
      RETURN_IF_ERROR(dal_->Update(c, r.get()));
      if (links_) RETURN_IF_ERROR(links_->store(c, *r, false));
      RETURN_IF_ERROR(DropCached(c, r->id));
      return Written(c, *r, true);
    });
  }
  virtual errors::Err Delete(const util::Context& ctx, const Id& id) const {
    ASSIGN_OR_RETURN(bool exists, dal_->Exists(ctx, id));
    if (!exists) return errors::NotFound(std::string(NotFoundOnWrite<R>()));
    RETURN_IF_ERROR(CheckDelete(ctx, id));
    return trans_.Exec(ctx, [&](const util::Context& c) -> errors::Err {
      RETURN_IF_ERROR(dal_->Delete(c, id));
      if (links_) RETURN_IF_ERROR(links_->drop(c, id));
      RETURN_IF_ERROR(DropCached(c, id));
      return Deleted(c, id);
    });
  }
  // Stores the hash of the fresh text as the record's kHashed field (404 when no row has
  // the id), after the resource's CheckReset. An error for a service built without a
  // Secret and its fresh text, or a record without a kHashed field.
  errors::Err ResetSecret(const util::Context& ctx, const Id& id) const {
    const record::Field* f = HashedField(R::Describe());
    if (!secret_ || !secret_->fresh || !f)
      return errors::Errorf("{} has no secret to reset", R::Describe().name);
    ASSIGN_OR_RETURN(bool exists, dal_->Exists(ctx, id));
    if (!exists) return errors::NotFound(std::string(R::kNotFound));
    RETURN_IF_ERROR(CheckReset(ctx, id));
    ASSIGN_OR_RETURN(std::string h, secret_->hash(*secret_->fresh));
    const std::string column = record::ColumnName(*f);
    return trans_.Exec(ctx, [&](const util::Context& c) {
      return dal_->SetBy(c, {{"id", id}}, {{column, h}});
    });
  }

 protected:
  // ---- the resource's own steps
  // What a read of one row adds to it beyond its link rows.
  virtual errors::Err Load(const util::Context&, R*) const { return {}; }
  // Before a write: stored is the row as stored (locked, in the update's transaction),
  // null on a create. May refuse the write; the declared unique column is checked after.
  virtual errors::Err Check(const util::Context&, const FormType&, const R* /*stored*/) const { return {}; }
  // Copies the form into the record.
  virtual errors::Err Fill(const util::Context&, const FormType& form, R* r, bool /*update*/) const {
    form.FillTo(r);
    return {};
  }
  // After the row and its link rows are written, in the same transaction (caches).
  virtual errors::Err Written(const util::Context&, R&, bool /*update*/) const { return {}; }
  // Before a delete of an existing row, and after it in its transaction.
  virtual errors::Err CheckDelete(const util::Context&, const Id&) const { return {}; }
  virtual errors::Err Deleted(const util::Context&, const Id&) const { return {}; }
  // Before a reset of the secret of an existing row.
  virtual errors::Err CheckReset(const util::Context&, const Id&) const { return {}; }

  dbx::Trans trans_;
  std::shared_ptr<Dal<R>> dal_;
  std::optional<LinkField<R>> links_;

 private:
  // The form's kHashed text hashed into r, as Secret says.
  errors::Err HashSecret(const FormType& form, R* r, bool update) const {
    if constexpr (requires { form.values; }) {
      const record::Field* f = HashedField(R::Describe());
      if (!secret_ || !f) return {};
      std::string text = f->template Ref<std::string>(&form.values);
      if (text.empty() && !update && secret_->fresh) text = *secret_->fresh;
      if (text.empty()) return {};
      ASSIGN_OR_RETURN(f->template Ref<std::string>(r), secret_->hash(text));
    }
    return {};
  }
  // The record's cache entry dropped (R::kCacheNS), as Parts says.
  errors::Err DropCached(const util::Context& ctx, const Id& id) const {
    if constexpr (requires { R::kCacheNS; }) {
      if (!forget_) return {};
      if constexpr (kTextId<R>)
        return forget_(ctx, R::kCacheNS, id);
      else
        return forget_(ctx, R::kCacheNS, std::to_string(id));
    }
    return {};
  }

  // The record's declared unique column (R::kUnique), after the resource's own checks.
  errors::Err CheckUnique(const util::Context& ctx, const FormType& form, const R* stored) const {
    if constexpr (requires { R::kUnique; }) {
      const auto& rs = R::Describe();
      const record::Field& f = *rs.ByColumn(R::kUnique.column);
      dbx::Value value = dbx::ValueOf(&form.values, f);
      if (stored && value == dbx::ValueOf(stored, f)) return {};
      typename Dal<R>::Match m{{R::kUnique.column, std::move(value)}};
      if (const auto scope = R::kUnique.scope; !scope.empty())
        m.emplace_back(scope, dbx::ValueOf(&form.values, *rs.ByColumn(scope)));
      ASSIGN_OR_RETURN(bool taken, dal_->ExistsBy(ctx, m));
      if (taken) return errors::BadRequest(std::string(R::kUnique.text));
    }
    return {};
  }

  std::optional<Secret> secret_;
  Forget forget_;
};

// ---- route handlers

// The path id: an unsigned decimal of at most 32 bits, or the text as it is.
template <typename R>
IdOf<R> PathID(http::Ctx& c) {
  if constexpr (kTextId<R>) {
    return std::string(c.Param("id"));
  } else {
    uint64_t id = 0;
    util::Must(util::GetQueryID(c, &id));
    return id;
  }
}

// Handlers of a service's own routes, its failures answered by util::Handle: one that
// answers what fn gives for the request, and one that hands fn the JSON body and answers
// OK.
template <typename S, typename T>
http::Handler Answer(std::shared_ptr<S> s, errors::Result<T> (S::*fn)(const util::Context&) const) {
  return util::Handle([s, fn](http::Ctx& c) { util::ResSuccess(c, util::Must(((*s).*fn)(c.ctx))); });
}
template <typename S, typename F>
http::Handler WithBody(std::shared_ptr<S> s, errors::Err (S::*fn)(const util::Context&, const F&) const) {
  return util::Handle([s, fn](http::Ctx& c) {
    F form;
    util::Must(util::ParseJSON(c, &form));
    util::Must(((*s).*fn)(c.ctx, form));
    util::ResOK(c);
  });
}

// Answers from cache (when there is one) the answer kept for key, or with answer(),
// keeping what it wrote when that was a success. The generations are read before the
// rows, so that a write between the two leaves an answer that is never served.
void Kept(http::Ctx& c, dbx::Answers* cache, std::string key, const std::function<void()>& answer);

// Parse, call the service, answer with the envelope; failures go to util::Handle.
template <typename R>
class Api {
 public:
  using Service = Biz<R>;
  using FormType = FormT<R>;
  // kept: the whole list answers, per query, while the record's table is unchanged; only
  // for lists that read nothing but that table and answer every caller alike.
  explicit Api(std::shared_ptr<Service> biz, std::unique_ptr<dbx::Answers> kept = nullptr)
      : biz_(std::move(biz)), kept_(std::move(kept)) {}
  virtual ~Api() = default;

  void Query(http::Ctx& c) const {
    Kept(c, kept_.get(), c.req.raw_query, [&] {
      ParamsT<R> params;
      util::Must(ParseQueryParam(c, &params));
      auto result = util::Must(biz_->Query(c.ctx, std::move(params)));
      util::ResPage(c, &result.data, result.page_result ? &*result.page_result : nullptr);
    });
  }
  // The list as a workbook, named after the route's prefix.
  void Export(http::Ctx& c, std::string_view name) const {
    QueryParam<R> params;
    util::Must(ParseQueryParam(c, &params));
    auto book = util::Must(Workbook::Create(R::Describe()));
    util::Must(biz_->Export(c.ctx, params, [&](const R& r) { return book->Add(&r); }));
    util::Must(book->Answer(c, name));
  }
  // With the record's version as ETag, for a later If-Match.
  void Get(http::Ctx& c) const {
    auto r = util::Must(biz_->Get(c.ctx, PathID<R>(c)));
    c.res.SetHeader("ETag", ETag(*r));
    util::ResSuccess(c, r);
  }
  void Create(http::Ctx& c) const {
    FormType form;
    util::Must(util::ParseJSON(c, &form));
    util::Must(form.Validate());
    util::ResSuccess(c, util::Must(biz_->Create(c.ctx, form)));
  }
  // The body is checked before the path id.
  void Update(http::Ctx& c) const {
    FormType form;
    util::Must(util::ParseJSON(c, &form));
    util::Must(form.Validate());
    auto id = PathID<R>(c);
    util::Must(biz_->Update(c.ctx, id, form, c.req.Header("If-Match")));
    util::ResOK(c);
  }
  void Delete(http::Ctx& c) const {
    util::Must(biz_->Delete(c.ctx, PathID<R>(c)));
    util::ResOK(c);
  }
  void ResetSecret(http::Ctx& c) const {
    util::Must(biz_->ResetSecret(c.ctx, PathID<R>(c)));
    util::ResOK(c);
  }

  // What a resource registers beyond the plain five routes.
  struct Routes {
    bool export_list = true;                    // GET export (the list's filters, as a workbook)
    bool list_only = false;                     // only GET list
    std::string list_summary;                   // the list's summary, when not "Query <name> list"
    std::function<void(apidoc::Group&)> extra;  // before PUT and DELETE
    // PATCH :id/<reset_secret> after DELETE: the kHashed field back to the service's
    // fresh text (a service with a Secret); none when empty.
    std::string_view reset_secret;
    std::function<void(apidoc::Group&)> after;  // after DELETE (and the reset)
  };
  // GET list, GET export, GET one, POST, the resource's extra routes, then PUT and
  // DELETE, each described in the API document under tag.
  void RegisterRoutes(http::RouterGroup& v1, std::string_view prefix, std::string tag,
                      const std::function<void(apidoc::Group&)>& extra = {}) const {
    RegisterRoutes(v1, prefix, std::move(tag), Routes{.extra = extra});
  }
  void RegisterRoutes(http::RouterGroup& v1, std::string_view prefix, std::string tag,
                      const Routes& o) const {
    apidoc::Group g(v1, prefix, std::move(tag));
    const auto& rec = R::Describe();
    const std::string name = DisplayName(rec);
    const bool int_id = !kTextId<R>;
    const auto body = apidoc::Shape::Record(FormType::Describe());
    g.GET("", util::Handle([this](http::Ctx& c) { Query(c); }),
          {.summary = o.list_summary.empty() ? "Query " + name + " list" : o.list_summary,
           .query = &ParamsSchema<R>(),
           .answer = apidoc::Shape::Page(rec)});
    if (o.list_only) return;
    if (o.export_list)
      g.GET("export", util::Handle([this, file = std::string(prefix)](http::Ctx& c) { Export(c, file); }),
            {.summary = "Export " + name + " list (xlsx)",
             .query = &FilterSchema<R>(),
             .produces = std::string(kXLSXType)});
    g.GET(":id", util::Handle([this](http::Ctx& c) { Get(c); }),
          {.summary = "Get " + name + " record by ID",
           .answer = apidoc::Shape::Record(rec),
           .integer_id = int_id});
    g.POST("", util::Handle([this](http::Ctx& c) { Create(c); }),
           {.summary = "Create " + name + " record", .body = body, .answer = apidoc::Shape::Record(rec)});
    if (o.extra) o.extra(g);
    g.PUT(":id", util::Handle([this](http::Ctx& c) { Update(c); }),
          {.summary = "Update " + name + " record by ID", .body = body, .integer_id = int_id});
    g.DELETE(":id", util::Handle([this](http::Ctx& c) { Delete(c); }),
             {.summary = "Delete " + name + " record by ID", .integer_id = int_id});
    if (!o.reset_secret.empty())
      g.PATCH(":id/" + std::string(o.reset_secret), util::Handle([this](http::Ctx& c) { ResetSecret(c); }),
              {.summary = "Reset " + name + " " + Words(HashedField(rec)->ShortName()) + " by ID",
               .integer_id = int_id});
    if (o.after) o.after(g);
  }

 protected:
  std::shared_ptr<Service> biz_;
  std::unique_ptr<dbx::Answers> kept_;
};

// ---- assembly

// The three layers of one resource, built once and shared.
template <typename R, typename D = Dal<R>, typename B = Biz<R>, typename A = Api<R>>
struct Stack {
  std::shared_ptr<D> dal;
  std::shared_ptr<B> biz;
  std::shared_ptr<A> api;
};
// Builds the layers over db and trans; extra arguments go to the service. A plain
// resource (the generic layers, no joined columns, no link rows) keeps its list answers:
// they read its table alone and are the same for every caller.
template <typename R, typename D = Dal<R>, typename B = Biz<R>, typename A = Api<R>, typename... Extra>
Stack<R, D, B, A> Build(const std::shared_ptr<dbx::DB>& db, const dbx::Trans& trans, Extra&&... extra) {
  Stack<R, D, B, A> s;
  s.dal = std::make_shared<D>(db);
  s.biz = std::make_shared<B>(trans, s.dal, std::forward<Extra>(extra)...);
  constexpr bool plain = std::is_same_v<D, Dal<R>> && std::is_same_v<B, Biz<R>> &&
                         std::is_same_v<A, Api<R>> && sizeof...(Extra) == 0 && !kJoins<R>;
  if constexpr (plain)
    s.api = std::make_shared<A>(
        s.biz, std::make_unique<dbx::Answers>(db, std::vector<std::string_view>{R::Describe().table}));
  else
    s.api = std::make_shared<A>(s.biz);
  return s;
}

}  // namespace resource
