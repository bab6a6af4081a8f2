/*
 * Copies the access-control module's settings out of several sections of the configuration record
 * into one struct. The conversion is plain field by field except for file names, which InDir
 * places under the working directory.
 */
#include "internal/assembly/rbac_settings.h"

#include <filesystem>

namespace assembly {
namespace {

// name under dir (an absolute name too), or name itself without a dir.
std::string InDir(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  // relative_path drops the root, because joining an absolute name would otherwise discard dir:
  // "/srv/app" and "/configs/menu.json" give "/srv/app/configs/menu.json". The normalising works
  // on the text alone, so "a/../b" becomes "b" without a look at the disk.
  return (std::filesystem::path(dir) / std::filesystem::path(name).relative_path())
      .lexically_normal()
      .string();
}

}  // namespace

rbac::Settings RBACSettings(const config::Config& cfg) {
  const auto& g = cfg.General;
  const auto& captcha = cfg.Util.Captcha;
  const auto& policy = cfg.Middleware.Policy;
  rbac::Settings s;
  s.auto_migrate = cfg.Storage.DB.AutoMigrate;
  // An empty name has to stay empty: InDir would turn it into the working directory itself, such
  // as "/srv/app/", which no longer reads as unset.
  s.menu_file = g.MenuFile.empty() ? std::string() : InDir(g.WorkDir, g.MenuFile);
  // The cache expiry remains a bare count of hours here, whereas ModuleSettings turns the same
  // setting into a duration for the customer module.
  s.login = {.root = {.id = g.Root.ID,
                      .username = g.Root.Username,
                      .password = g.Root.Password,
                      .name = g.Root.Name},
             .captcha = {.length = captcha.Length,
                         .width = captcha.Width,
                         .height = captcha.Height,
                         .disable = captcha.Disable},
             .auth_disable = cfg.Middleware.Auth.Disable,
             .user_cache_hours = cfg.Dictionary.UserCacheExp};
  s.captcha_store = {.print = captcha.Print,
                     .cache_type = captcha.CacheType,
                     .redis = {.Addr = captcha.Redis.Addr,
                               .Username = captcha.Redis.Username,
                               .Password = captcha.Redis.Password,
                               .DB = captcha.Redis.DB},
                     .redis_key_prefix = captcha.Redis.KeyPrefix};
  // Logging of decisions has no switch of its own; it follows General.Debug.
  s.policy = {.disable = policy.Disable,
              .load_thread = policy.LoadThread,
              .auto_load_interval = policy.AutoLoadInterval,
              .model_file = InDir(g.WorkDir, policy.ModelFile),
              .policy_file = InDir(g.WorkDir, policy.GenPolicyFile),
              .log_decisions = g.Debug};
  s.user.default_password = g.DefaultLoginPwd;
  s.menu.deny_operate = g.DenyOperateMenu;
  s.bcrypt_threads = cfg.Util.Bcrypt.Threads;
  s.bcrypt_max_waiting = cfg.Util.Bcrypt.MaxWaiting;
  return s;
}

}  // namespace assembly
