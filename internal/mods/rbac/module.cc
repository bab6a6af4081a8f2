#include "internal/mods/rbac/module.h"

#include <cstdio>
#include <filesystem>

#include "internal/config/config.h"
#include "pkg/captcha/captcha.h"
#include "pkg/crypto/hash/hash.h"
#include "pkg/logging/logging.h"

namespace rbac {

namespace {
std::shared_ptr<hash::Pool> NewHasher() {
  const auto& b = config::C().Util.Bcrypt;
  return std::make_shared<hash::Pool>(hash::PoolOptions{
      .threads = static_cast<size_t>(std::max<int64_t>(1, b.Threads)),
      .max_waiting = static_cast<size_t>(std::max<int64_t>(1, b.MaxWaiting)),
  });
}
std::shared_ptr<captcha::Store> NewCaptchaStore() {
  const auto& c = config::C().Util.Captcha;
  if (c.CacheType != "redis") return captcha::NewMemoryStore();
  return captcha::NewRedisStore({.redis = {.addr = c.Redis.Addr,
                                           .username = c.Redis.Username,
                                           .password = c.Redis.Password,
                                           .db = c.Redis.DB},
                                 .key_prefix = c.Redis.KeyPrefix});
}

captcha::Options CaptchaOptions() {
  captcha::Options o;
  if (config::C().Util.Captcha.Print)
    o.on_issue = [](std::string_view id, std::string_view digits) {
      std::string line = "captcha " + std::string(id) + " " + std::string(digits) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    };
  return o;
}
}  // namespace

RBAC::RBAC(std::shared_ptr<dbx::DB> db, const dbx::Trans& trans, std::shared_ptr<cachex::Cacher> cache,
           std::shared_ptr<jwtx::Auther> auth, Options opts)
    : DB(std::move(db)) {
  if (!opts.captcha_store) opts.captcha_store = NewCaptchaStore();
  if (!opts.hasher) opts.hasher = NewHasher();
  CaptchaStore = opts.captcha_store;
  MenuDAL = std::make_shared<dal::Menu>(DB);
  MenuResourceDAL = std::make_shared<dal::MenuResource>(DB);
  RoleDAL = std::make_shared<dal::Role>(DB);
  RoleMenuDAL = std::make_shared<dal::RoleMenu>(DB);
  UserDAL = std::make_shared<dal::User>(DB);
  UserRoleDAL = std::make_shared<dal::UserRole>(DB);
  LoggerDAL = std::make_shared<dal::Logger>(DB);

  auto grants = std::make_shared<biz::Grants>(UserRoleDAL, RoleDAL, RoleMenuDAL, MenuDAL, MenuResourceDAL);
  UserBiz = std::make_shared<biz::User>(cache, trans, UserDAL, UserRoleDAL, opts.hasher, grants);
  LoginBiz = std::make_shared<biz::Login>(
      cache, std::move(auth), UserDAL, UserRoleDAL, MenuDAL, UserBiz,
      std::make_shared<captcha::Captcha>(opts.captcha_store, CaptchaOptions()), opts.hasher);
  MenuBiz = std::make_shared<biz::Menu>(cache, trans, MenuDAL, MenuResourceDAL, RoleMenuDAL, grants);
  RoleBiz = std::make_shared<biz::Role>(cache, trans, RoleDAL, RoleMenuDAL, UserRoleDAL, grants);
  LoggerBiz = std::make_shared<biz::Logger>(trans, LoggerDAL);
  PolicyLoader = std::make_shared<biz::PolicyLoader>(cache, MenuDAL, MenuResourceDAL, RoleDAL);

  LoginAPI = std::make_shared<api::Login>(LoginBiz);
  MenuAPI = std::make_shared<api::Menu>(MenuBiz);
  RoleAPI = std::make_shared<api::Role>(RoleBiz);
  UserAPI = std::make_shared<api::User>(UserBiz);
  LoggerAPI = std::make_shared<api::Logger>(LoggerBiz);
}

errors::Err RBAC::AutoMigrate(const util::Context& ctx) {
  // The log table is written by the database log hook when one is configured; it is made
  // here too so that the log view answers an empty list, not a missing table, without one.
  return dbx::AutoMigrate(
      ctx, DB,
      {&schema::Menu::Describe(), &schema::MenuResource::Describe(), &schema::Role::Describe(),
       &schema::RoleMenu::Describe(), &schema::User::Describe(), &schema::UserRole::Describe(),
       &logging::schema::Logger::Describe()});
}

errors::Err RBAC::Init(const util::Context& ctx) {
  const auto& cfg = config::C();
  if (cfg.Storage.DB.AutoMigrate) {
    if (auto err = AutoMigrate(ctx)) return err;
  }
  if (cfg.Util.Captcha.Disable)
    logging::Context(ctx)->Warn(
        "Captcha check of sign-in is disabled (Util.Captcha.Disable); never in production");
  if (cfg.Util.Captcha.Print)
    logging::Context(ctx)->Warn(
        "Captcha codes are printed to standard output (Util.Captcha.Print); never in production");
  if (auto err = PolicyLoader->Load(ctx)) return err;
  if (!cfg.General.MenuFile.empty()) {
    std::string file = cfg.General.MenuFile;
    if (!cfg.General.WorkDir.empty())
      file = (std::filesystem::path(cfg.General.WorkDir) / std::filesystem::path(file).relative_path())
                 .lexically_normal()
                 .string();
    if (auto err = MenuBiz->InitFromFile(ctx, file)) {
      logging::Context(ctx)->Error("failed to init menu data",
                                   {logging::Error(err), logging::String("file", file)});
    }
  }
  return {};
}

errors::Err RBAC::RegisterV1Routers(const util::Context&, http::RouterGroup& v1) {
  LoginAPI->RegisterRoutes(v1);
  MenuAPI->RegisterRoutes(v1, "menus", "MenuAPI",
                          {.export_list = false, .list_summary = "Query menu tree data"});
  RoleAPI->RegisterRoutes(v1, "roles", "RoleAPI", {.export_list = false});
  UserAPI->RegisterRoutes(v1);
  LoggerAPI->RegisterRoutes(v1, "loggers", "LoggerAPI", {.list_only = true});
  return {};
}

errors::Err RBAC::Release(const util::Context& ctx) { return PolicyLoader->Release(ctx); }

}  // namespace rbac
