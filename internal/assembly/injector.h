// The object graph, built once at start-up: database, cache, token authority and the
// modules.
#pragma once

#include <functional>
#include <memory>

#include "internal/assembly/init.h"
#include "internal/mods/mods.h"
#include "pkg/dbx/dbx.h"

namespace cachex {
class Cacher;
}
namespace jwtx {
class Auther;
}
namespace assembly {

struct Injector {
  std::shared_ptr<dbx::DB> DB;
  std::shared_ptr<cachex::Cacher> Cache;
  std::shared_ptr<jwtx::Auther> Auth;
  std::shared_ptr<mods::Mods> M;
};

// The modules' settings from the configuration record.
mods::Settings ModuleSettings(const util::Context& ctx, const config::Config& cfg);

// Builds the graph. cleanup releases the token authority, the cache and the database,
// in that order; a failure releases what was opened, newest first.
errors::Err BuildInjector(const util::Context& ctx, std::shared_ptr<Injector>* out, Cleanup* cleanup);

}  // namespace assembly
