// A module made of resource stacks. It builds each stack over the module's database,
// migrates the stacks' tables (then any others the module names) and registers each
// stack's routes in the order the stacks are declared.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/mods/deps.h"
#include "internal/mods/table_module.h"
#include "pkg/resource/resource.h"

namespace mods {

// Where one stack's routes live: the path under the v1 group and the API document's tag.
struct StackRoutes {
  std::string_view path;
  std::string_view tag;
};

namespace detail {
template <typename S>
struct StackParts;
template <typename R, typename D, typename B, typename A>
struct StackParts<resource::Stack<R, D, B, A>> {
  using Record = R;
  static resource::Stack<R, D, B, A> Build(const Deps& d) {
    return resource::Build<R, D, B, A>(d.db, d.trans);
  }
};
}  // namespace detail

template <typename... S>
class StackModule : public TableModule {
 public:
  // routes name each stack's place, in the order of S; extra_tables are migrated after
  // the stacks' own tables.
  StackModule(const Deps& d, std::array<StackRoutes, sizeof...(S)> routes,
              std::vector<const record::Schema*> extra_tables = {})
      : TableModule(d, Tables(std::move(extra_tables))),
        stacks_{detail::StackParts<S>::Build(d)...},
        register_(Registrations(routes, std::index_sequence_for<S...>{})) {}

  errors::Err RegisterV1Routers(const util::Context&, http::RouterGroup& v1) override {
    for (const auto& r : register_) r(v1);
    return {};
  }

  // The stack of record R.
  template <typename R>
  const auto& Of() const {
    return std::get<IndexOf<R>()>(stacks_);
  }

 protected:
  // Registers the routes of the stacks of the records Rs, in that order.
  template <typename... Rs>
  void RegisterStacks(http::RouterGroup& v1) const {
    (register_[IndexOf<Rs>()](v1), ...);
  }

 private:
  static std::vector<const record::Schema*> Tables(std::vector<const record::Schema*> extra) {
    std::vector<const record::Schema*> all{&detail::StackParts<S>::Record::Describe()...};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  template <typename R>
  static constexpr size_t IndexOf() {
    constexpr bool is[] = {std::is_same_v<R, typename detail::StackParts<S>::Record>...};
    for (size_t i = 0; i < sizeof...(S); ++i)
      if (is[i]) return i;
    static_assert((std::is_same_v<R, typename detail::StackParts<S>::Record> || ...), "no stack of R");
    return sizeof...(S);
  }
  // What registers each stack's routes, made where the records are complete (a module
  // may declare its records only by name in its header).
  template <size_t... I>
  std::vector<std::function<void(http::RouterGroup&)>> Registrations(
      const std::array<StackRoutes, sizeof...(S)>& routes, std::index_sequence<I...>) const {
    return {[api = std::get<I>(stacks_).api, r = routes[I]](http::RouterGroup& v1) {
      api->RegisterRoutes(v1, r.path, std::string(r.tag));
    }...};
  }

  std::tuple<S...> stacks_;
  std::vector<std::function<void(http::RouterGroup&)>> register_;
};

}  // namespace mods
