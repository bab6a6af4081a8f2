// What the modules are built over: the shared infrastructure of the object graph.
#pragma once

#include <memory>

#include "pkg/dbx/dbx.h"

namespace cachex {
class Cacher;
}
namespace jwtx {
class Auther;
}

namespace mods {

struct Deps {
  std::shared_ptr<dbx::DB> db;
  dbx::Trans trans;
  std::shared_ptr<cachex::Cacher> cache;
  std::shared_ptr<jwtx::Auther> auth;
  // Init creates or updates each module's tables (Storage.DB.AutoMigrate).
  bool auto_migrate = false;
};

}  // namespace mods
