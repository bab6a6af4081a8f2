// The resource pattern: data access, service and route handlers of one business
// record, written once. A resource declares its record, form and query parameters and
// instantiates these templates; it overrides only the steps where it differs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/dbx/dbx.h"
#include "pkg/dbx/page.h"
#include "pkg/errors/errors.h"
#include "pkg/http/router.h"
#include "pkg/util/response.h"

namespace resource {

// Data (the list) and PageResult (absent when the query was not paged).
template <typename R>
struct QueryResult {
  std::vector<std::shared_ptr<R>> data;
  std::optional<util::PaginationResult> page_result;
};

// Data access of one table: every query starts from GetDB, so it joins the context's
// transaction. Errors carry a stack trace.
template <typename R>
class Dal {
 public:
  explicit Dal(std::shared_ptr<dbx::DB> db) : db_(std::move(db)) {}
  virtual ~Dal() = default;

  // The context's handle bound to the record's table.
  dbx::Query DB(const util::Context& ctx) const { return dbx::GetDB(ctx, db_).Model(R::Describe()); }

  virtual errors::Err Query(const util::Context& ctx, const util::PaginationParam& params,
                            const dbx::QueryOptions& opts, QueryResult<R>* out) const {
    return errors::WithStack(dbx::WrapPageQuery(DB(ctx), params, opts, &out->data, &out->page_result));
  }
  // out stays empty when no live row has the id.
  virtual errors::Err Get(const util::Context& ctx, uint64_t id, std::shared_ptr<R>* out,
                          const dbx::QueryOptions& opts = {}) const {
    auto r = std::make_shared<R>();
    bool found = false;
    if (auto err = dbx::FindOne(DB(ctx).Where("id=?", {id}), opts, r.get(), &found)) return errors::WithStack(err);
    if (found) *out = std::move(r);
    return {};
  }
  virtual errors::Err Exists(const util::Context& ctx, uint64_t id, bool* exists) const {
    return errors::WithStack(dbx::Exists(DB(ctx).Where("id=?", {id}), exists));
  }
  virtual errors::Err Create(const util::Context& ctx, R* r) const {
    return errors::WithStack(DB(ctx).Create(r, R::Describe()));
  }
  // Writes every column but created_at.
  virtual errors::Err Update(const util::Context& ctx, R* r) const {
    return errors::WithStack(DB(ctx).Where("id=?", {r->id}).Save(r, R::Describe()));
  }
  virtual errors::Err Delete(const util::Context& ctx, uint64_t id) const {
    return errors::WithStack(DB(ctx).Where("id=?", {id}).Delete());
  }

  const std::shared_ptr<dbx::DB>& db() const { return db_; }

 private:
  std::shared_ptr<dbx::DB> db_;
};

// The service: paging forced and newest first, writes inside a transaction.
template <typename R, typename Form, typename Param>
class Biz {
 public:
  Biz(dbx::Trans trans, std::shared_ptr<Dal<R>> dal, std::string not_found)
      : trans_(std::move(trans)), dal_(std::move(dal)), not_found_(std::move(not_found)) {}
  virtual ~Biz() = default;

  virtual errors::Err Query(const util::Context& ctx, Param params, QueryResult<R>* out) const {
    dbx::QueryOptions opts;
    opts.order_fields = {{"created_at", "DESC"}};
    params.pagination = true;
    return dal_->Query(ctx, params, opts, out);
  }
  virtual errors::Err Get(const util::Context& ctx, uint64_t id, std::shared_ptr<R>* out) const {
    if (auto err = dal_->Get(ctx, id, out)) return err;
    if (!*out) return errors::NotFound("", not_found_);
    return {};
  }
  virtual errors::Err Create(const util::Context& ctx, const Form& form, std::shared_ptr<R>* out) const {
    if (auto err = Validate(form)) return err;
    auto r = std::make_shared<R>();
    form.FillTo(r.get());
    if (auto err = trans_.Exec(ctx, [&](const util::Context& c) { return dal_->Create(c, r.get()); })) return err;
    *out = std::move(r);
    return {};
  }
  virtual errors::Err Update(const util::Context& ctx, uint64_t id, const Form& form) const {
    std::shared_ptr<R> r;
    if (auto err = dal_->Get(ctx, id, &r)) return err;
    if (!r) return errors::NotFound("", not_found_);
    if (auto err = Validate(form)) return err;
    form.FillTo(r.get());
    r->updated_at = std::chrono::system_clock::now();
    return trans_.Exec(ctx, [&](const util::Context& c) { return dal_->Update(c, r.get()); });
  }
  virtual errors::Err Delete(const util::Context& ctx, uint64_t id) const {
    bool exists = false;
    if (auto err = dal_->Exists(ctx, id, &exists)) return err;
    if (!exists) return errors::NotFound("", not_found_);
    return trans_.Exec(ctx, [&](const util::Context& c) { return dal_->Delete(c, id); });
  }

 protected:
  static errors::Err Validate(const Form& form) {
    if constexpr (requires { form.Validate(); }) return form.Validate();
    else return {};
  }
  dbx::Trans trans_;
  std::shared_ptr<Dal<R>> dal_;
  std::string not_found_;
};

// Route handlers: parse, call the service, answer with the envelope.
template <typename R, typename Form, typename Param>
class Api {
 public:
  using Service = Biz<R, Form, Param>;
  explicit Api(std::shared_ptr<Service> biz) : biz_(std::move(biz)) {}
  virtual ~Api() = default;

  void Query(http::Ctx& c) const {
    Param params;
    if (auto err = util::ParseQuery(c, &params)) return util::ResError(c, err);
    QueryResult<R> result;
    if (auto err = biz_->Query(c.ctx, params, &result)) return util::ResError(c, err);
    util::ResPage(c, &result.data, result.page_result ? &*result.page_result : nullptr);
  }
  void Get(http::Ctx& c) const {
    uint64_t id = 0;
    if (auto err = util::GetQueryID(c, &id)) return util::ResError(c, err);
    std::shared_ptr<R> r;
    if (auto err = biz_->Get(c.ctx, id, &r)) return util::ResError(c, err);
    util::ResSuccess(c, r);
  }
  void Create(http::Ctx& c) const {
    Form form;
    if (auto err = util::ParseJSON(c, &form)) return util::ResError(c, err);
    std::shared_ptr<R> r;
    if (auto err = biz_->Create(c.ctx, form, &r)) return util::ResError(c, err);
    util::ResSuccess(c, r);
  }
  // The body is checked before the path id.
  void Update(http::Ctx& c) const {
    Form form;
    if (auto err = util::ParseJSON(c, &form)) return util::ResError(c, err);
    uint64_t id = 0;
    if (auto err = util::GetQueryID(c, &id)) return util::ResError(c, err);
    if (auto err = biz_->Update(c.ctx, id, form)) return util::ResError(c, err);
    util::ResOK(c);
  }
  void Delete(http::Ctx& c) const {
    uint64_t id = 0;
    if (auto err = util::GetQueryID(c, &id)) return util::ResError(c, err);
    if (auto err = biz_->Delete(c.ctx, id)) return util::ResError(c, err);
    util::ResOK(c);
  }

  // GET list, GET one, POST, then extra routes, then PUT and DELETE.
  void RegisterRoutes(http::RouterGroup& v1, std::string_view prefix) const {
    auto g = v1.Group(prefix);
    g.GET("", [this](http::Ctx& c) { Query(c); });
    g.GET(":id", [this](http::Ctx& c) { Get(c); });
    g.POST("", [this](http::Ctx& c) { Create(c); });
    ExtraRoutes(g);
    g.PUT(":id", [this](http::Ctx& c) { Update(c); });
    g.DELETE(":id", [this](http::Ctx& c) { Delete(c); });
  }

 protected:
  virtual void ExtraRoutes(http::RouterGroup&) const {}
  std::shared_ptr<Service> biz_;
};

}  // namespace resource
