/*
 * Builds the object graph at start-up: database first, then cache and token authority, then the
 * modules, which receive those three and their settings. BuildInjector fills a local Injector and
 * publishes it, together with the combined cleanup, only once all steps have succeeded.
 * ModuleSettings gathers the settings from the record it is given, while BuildInjector itself
 * reads the global one.
 */
#include "internal/assembly/injector.h"

#include "internal/assembly/init.h"
#include "internal/assembly/rbac_settings.h"
#include "internal/config/config.h"
#include "pkg/logging/logging.h"
#include "pkg/messenger/messenger.h"
#include "pkg/resource/export.h"

namespace assembly {
namespace {

// The mini program's sign-in and code settings; says once at start how customers
// will sign in.
customer::biz::AppOptions AppOptions(const util::Context& ctx, const config::Config& c) {
  const auto& cfg = c.Util;
  customer::biz::AppOptions out;
  out.sms_per_address_per_hour = cfg.SMS.PerAddressPerHour;
  auto log = logging::Context(ctx);
  // A non-empty AppID decides first, so TrustClientSign has no effect once a platform is
  // configured.
  if (!cfg.Messenger.AppID.empty()) {
    messenger::Options o;
    o.app_id = cfg.Messenger.AppID;
    o.app_secret = cfg.Messenger.AppSecret;
    o.session_url = cfg.Messenger.SessionURL;
    o.timeout = std::chrono::seconds(cfg.Messenger.Timeout);
    out.messenger = std::make_shared<messenger::Client>(std::move(o));
    log->Info("Mini-program sign-in exchanges one-time codes at the messenger platform",
              {logging::String("SessionURL", cfg.Messenger.SessionURL)});
    // Only a warning: the client is already created and the start goes on.
    if (cfg.Messenger.AppSecret.empty())
      log->Warn("Util.Messenger.AppSecret is empty: the messenger platform will refuse every sign-in code");
  } else if (cfg.Messenger.TrustClientSign) {
    out.trust_client_sign = true;
    log->Warn(
        "Util.Messenger.TrustClientSign is on: mini-program sign-in believes the identifier the client "
        "sends, so anyone who learns a customer's identifier signs in as that customer. For development "
        "and tests only; set Util.Messenger.AppID and AppSecret to go live");
  } else {
    log->Warn(
        "Mini-program sign-in is not configured (POST /api/v1/apps/login answers 503): set "
        "Util.Messenger.AppID and Util.Messenger.AppSecret");
  }
  return out;
}

}  // namespace

mods::Settings ModuleSettings(const util::Context& ctx, const config::Config& cfg) {
  mods::Settings s;
  // This assigns the whole app struct, so it has to come before the cache expiry; in the other
  // order the expiry would be overwritten.
  s.customer.app = AppOptions(ctx, cfg);
  s.customer.app.user_cache_exp = std::chrono::hours(cfg.Dictionary.UserCacheExp);
  s.common.upload = {.dir = cfg.FileConfig.UploadDir,
                     .static_prefix = cfg.FileConfig.StaticPrefix,
                     .allowed_exts = cfg.FileConfig.AllowedExts};
  s.rbac = RBACSettings(cfg);
  return s;
}

errors::Err BuildInjector(const util::Context& ctx, std::shared_ptr<Injector>* out, Cleanup* cleanup) {
  auto inj = std::make_shared<Injector>();
  Cleanup db_cleanup, cache_cleanup, auth_cleanup;
  // Nothing is open before this step, so a plain return is enough; the later steps must release
  // what precedes them.
  RETURN_IF_ERROR(InitDB(ctx, &inj->DB, &db_cleanup));

  // The shared cache and the token authority.
  if (auto err = InitCacher(ctx, config::C().Storage.Cache, &inj->Cache, &cache_cleanup)) {
    db_cleanup();
    return err;
  }
  if (auto err = InitAuth(ctx, &inj->Auth, &auth_cleanup)) {
    // The failed InitAuth has set no cleanup of its own, so only the cache and the database are
    // closed, newest first.
    cache_cleanup();
    db_cleanup();
    return err;
  }

  resource::SetExportMaxRows(config::C().General.ExportMaxRows);
  // The modules share ownership of the same objects the Injector holds, so these must be fully set
  // up by now.
  inj->M = mods::NewMods({.db = inj->DB,
                          .trans = dbx::Trans(inj->DB),
                          .cache = inj->Cache,
                          .auth = inj->Auth,
                          .auto_migrate = config::C().Storage.DB.AutoMigrate},
                         ModuleSettings(ctx, config::C()));

  *out = std::move(inj);
  *cleanup = [auth_cleanup, cache_cleanup, db_cleanup] {
    // Calling an empty std::function throws, so each one is tested before the call.
    if (auth_cleanup) auth_cleanup();
    if (cache_cleanup) cache_cleanup();
    if (db_cleanup) db_cleanup();
  };
  return {};
}

}  // namespace assembly
