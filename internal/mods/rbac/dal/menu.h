// Data access of menus and their resources.
#pragma once

#include "internal/mods/rbac/schema/menu.h"
#include "pkg/resource/resource.h"

namespace rbac::dal {

// Finds menus among their siblings by pairing a column with parent_id, and updates single columns
// without loading the record. Here an empty parent_id is compared as it stands, whereas Query
// takes it as no condition at all.
class Menu : public resource::Dal<schema::Menu> {
 public:
  using Dal::Dal;
  // The conditions of the parameters that are set, joined by AND; paged as they ask.
  errors::Result<resource::QueryResult<schema::Menu>> Query(
      const util::Context& ctx, const schema::MenuQueryParam& p,
      const dbx::QueryOptions& opts = {}) const override;
  // The menu under parent_id whose column (code or name) holds value; empty when none.
  errors::Result<std::shared_ptr<schema::Menu>> GetByParentID(const util::Context& ctx,
                                                              std::string_view column,
                                                              const std::string& value,
                                                              const std::string& parent_id,
                                                              const dbx::QueryOptions& opts = {}) const {
    // The column name goes into the SQL text and only the two values are bound, so column must be
    // a name fixed in code, never request input.
    return First(DB(ctx).Where(Q(column) + "=? AND " + Q("parent_id") + "=?", {value, parent_id}), opts);
  }
  errors::Result<std::shared_ptr<schema::Menu>> GetByCodeAndParentID(const util::Context& ctx,
                                                                     const std::string& code,
                                                                     const std::string& parent_id) const {
    // The result may hold an empty pointer, so callers need to test both the error and the
    // pointer.
    return GetByParentID(ctx, "code", code, parent_id);
  }
  errors::Result<std::shared_ptr<schema::Menu>> GetByNameAndParentID(const util::Context& ctx,
                                                                     const std::string& name,
                                                                     const std::string& parent_id) const {
    return GetByParentID(ctx, "name", name, parent_id);
  }
  errors::Result<bool> ExistsCodeByParentID(const util::Context& ctx, const std::string& code,
                                            const std::string& parent_id) const {
    // The menu's own row counts as a match. An update that keeps code and parent must skip this
    // test, or it would find itself.
    return Any(DB(ctx).Where(Q("code") + "=? AND " + Q("parent_id") + "=?", {code, parent_id}));
  }
  errors::Err UpdateParentPath(const util::Context& ctx, const std::string& id,
                               const std::string& parent_path) const {
    // Changes this one row only. After a move, the descendants still carry the old path, so each
    // of them needs its own call.
    return Set(DB(ctx).Where(Q("id") + "=?", {id}), {{"parent_path", parent_path}});
  }
  // Sets the status of every menu whose parent path starts with prefix.
  errors::Err UpdateStatusByParentPath(const util::Context& ctx, const std::string& prefix,
                                       const std::string& status) const;
};

// The resources hang on a menu as links keyed by menu_id. Unlike Menu, whose Query overrides the
// base method, this class adds an overload with its own parameter type.
class MenuResource : public resource::Links<schema::MenuResource> {
 public:
  // The member pointer and the column text must name the same field: one serves the records in
  // memory, the other the SQL.
  explicit MenuResource(std::shared_ptr<dbx::DB> db)
      : Links(std::move(db), &schema::MenuResource::menu_id, "menu_id") {}
  using Links::Query;  // the generic list stays callable beside this one
  // An empty menu_ids is no condition, so looking up the resources of an empty set of menus needs
  // a check by the caller first.
  errors::Result<resource::QueryResult<schema::MenuResource>> Query(const util::Context& ctx,
                                                                    const schema::MenuResourceQueryParam& p,
                                                                    const dbx::QueryOptions& opts = {}) const;
  // All three values must be equal: with GET /a stored for a menu, POST /a on that menu or GET /a
  // on another is not found. The comparison is plain equality, so a path pattern is not expanded.
  errors::Result<bool> ExistsMethodPathByMenuID(const util::Context& ctx, const std::string& method,
                                                const std::string& path, const std::string& menu_id) const {
    return Any(DB(ctx).Where(Q("method") + "=? AND " + Q("path") + "=? AND " + Q("menu_id") + "=?",
                             {method, path, menu_id}));
  }
};

}  // namespace rbac::dal
