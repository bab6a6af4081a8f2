/*
 * Builds the access-control module from a database, a cache, an authenticator and settings, and
 * runs its life from start to release. The constructor puts the settings into one shared object,
 * builds the table access over the database, and passes them to services that the HTTP handlers
 * then wrap. Init has to run before the policy is used, because it performs the first load, and it
 * migrates the tables before that load when asked to.
 */
#include "internal/mods/rbac/module.h"

#include <cstdio>

#include "pkg/answer/handle.h"
#include "pkg/apidoc/apidoc.h"
#include "pkg/captcha/captcha.h"
#include "pkg/crypto/hash/hash.h"
#include "pkg/logging/logging.h"

namespace rbac {

namespace {
// Both limits are raised to at least 1 before the cast: a setting of -1 would otherwise turn into
// the largest size_t.
std::shared_ptr<hash::Pool> NewHasher(const Settings& s) {
  return std::make_shared<hash::Pool>(hash::PoolOptions{
      .threads = static_cast<size_t>(std::max<int64_t>(1, s.bcrypt_threads)),
      .max_waiting = static_cast<size_t>(std::max<int64_t>(1, s.bcrypt_max_waiting)),
  });
}
std::shared_ptr<captcha::Store> NewCaptchaStore(const CaptchaStoreSettings& c) {
  // Any value other than exactly "redis", also "Redis", selects the memory store without an error.
  if (c.cache_type != "redis") return captcha::NewMemoryStore();
  return captcha::NewRedisStore({.redis = {.server = c.redis}, .key_prefix = c.redis_key_prefix});
}

captcha::Options CaptchaOptions(const CaptchaStoreSettings& c) {
  captcha::Options o;
  if (c.print)
    o.on_issue = [](std::string_view id, std::string_view digits) {
      // The line goes out in a single fwrite, so that codes issued at the same time do not mix
      // within a line.
      std::string line = "captcha " + std::string(id) + " " + std::string(digits) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    };
  return o;
}

// The section of the settings at member, sharing their life.
template <typename T>
std::shared_ptr<const T> Section(const std::shared_ptr<Settings>& s, T Settings::*member) {
  // The aliasing constructor points at one member but owns the whole Settings object, so a section
  // stays valid as long as a service holds it and shows later changes to the settings.
  return std::shared_ptr<const T>(s, &((*s).*member));
}
}  // namespace

RBAC::RBAC(std::shared_ptr<dbx::DB> db, const dbx::Trans& trans, std::shared_ptr<cachex::Cacher> cache,
           std::shared_ptr<jwtx::Auther> auth, Settings settings, Options opts)
    : Conf(std::make_shared<Settings>(std::move(settings))), DB(std::move(db)) {
  // Defaults are read from Conf, since the settings parameter has already been moved from.
  if (!opts.captcha_store) opts.captcha_store = NewCaptchaStore(Conf->captcha_store);
  if (!opts.hasher) opts.hasher = NewHasher(*Conf);
  CaptchaStore = opts.captcha_store;
  DAL = std::make_shared<dal::Tables>(DB);
  // Needs DAL to be set. The services built from it share one Grants object.
  const biz::Shared shared{DAL, cache, trans, std::make_shared<biz::Grants>(DAL)};
  // Users and sign-in get the same pool, so its thread and waiting limits hold for both together.
  UserBiz = std::make_shared<biz::User>(shared, Section(Conf, &Settings::user), opts.hasher);
  LoginBiz = std::make_shared<biz::Login>(
      shared, Section(Conf, &Settings::login), std::move(auth),
      std::make_shared<captcha::Captcha>(opts.captcha_store, CaptchaOptions(Conf->captcha_store)),
      opts.hasher);
  PolicyLoader = std::make_shared<biz::PolicyLoader>(Section(Conf, &Settings::policy), cache, DAL);
  MenuSeeder = std::make_shared<biz::MenuSeeder>(trans, DAL);

  MenuAPI = std::make_shared<api::Menu>(std::make_shared<biz::Menu>(shared, Section(Conf, &Settings::menu)));
  RoleAPI = std::make_shared<api::Role>(std::make_shared<biz::Role>(shared));
  UserAPI = std::make_shared<api::User>(UserBiz);
  LoggerAPI = std::make_shared<api::Logger>(std::make_shared<biz::Logger>(trans, DAL->logs));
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
  if (Conf->auto_migrate) RETURN_IF_ERROR(AutoMigrate(ctx));
  if (Conf->login.captcha.disable)
    logging::Context(ctx)->Warn(
        "Captcha check of sign-in is disabled (Util.Captcha.Disable); never in production");
  if (Conf->captcha_store.print)
    logging::Context(ctx)->Warn(
        "Captcha codes are printed to standard output (Util.Captcha.Print); never in production");
  // A failed load ends Init with the error, before the menu file is looked at.
  RETURN_IF_ERROR(PolicyLoader->Load(ctx));
  if (const std::string& file = Conf->menu_file; !file.empty()) {
    // A bad menu file is logged and Init still succeeds, so the server can start with the menus
    // already in the database.
    if (auto err = MenuSeeder->InitFromFile(ctx, file))
      logging::Context(ctx)->Error("failed to init menu data",
                                   {logging::Error(err), logging::String("file", file)});
  }
  return {};
}

errors::Err RBAC::RegisterV1Routers(const util::Context&, http::RouterGroup& v1) {
  api::RegisterLoginRoutes(v1, LoginBiz);
  MenuAPI->RegisterRoutes(v1, "menus", "MenuAPI",
                          {.export_list = false, .list_summary = "Query menu tree data"});
  RoleAPI->RegisterRoutes(v1, "roles", "RoleAPI", {.export_list = false});
  UserAPI->RegisterRoutes(v1, "users", "UserAPI", {.export_list = false, .reset_secret = "reset-pwd"});
  LoggerAPI->RegisterRoutes(v1, "loggers", "LoggerAPI", {.list_only = true});
  return {};
}

errors::Err RBAC::Release(const util::Context& ctx) { return PolicyLoader->Release(ctx); }

}  // namespace rbac
