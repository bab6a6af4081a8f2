// What the access-control module is told at construction. The assembly fills it from
// the configuration; each service is handed only its own section. The defaults are the
// configuration's, so that a module built without settings behaves as an unconfigured
// server does.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/redisx/address.h"

namespace rbac {

// The console's built-in account: it passes every policy check, and signs in with the
// configured password (none configured: nobody signs in as root).
struct RootAccount {
  std::string id = "root";
  std::string username = "admin";
  std::string password;
  std::string name = "Admin";
};

// The captcha of the sign-in form.
struct CaptchaSettings {
  int64_t length = 4;  // digits
  int64_t width = 400;
  int64_t height = 160;
  bool disable = false;  // sign-in skips the check: scripts and tests only
};

// Where issued captchas are held.
struct CaptchaStoreSettings {
  bool print = false;                 // every captcha issued is printed with its digits: tests only
  std::string cache_type = "memory";  // "redis": in Redis at the address below; else in memory
  redisx::Address redis;
  std::string redis_key_prefix = "captcha:";
};

struct LoginSettings {
  RootAccount root;
  CaptchaSettings captcha;
  bool auth_disable = false;     // the sign-in check lets every request in as root
  int64_t user_cache_hours = 4;  // how long sign-in keeps a user's role list in the cache
};

struct PolicySettings {
  bool disable = false;
  int64_t load_thread = 2;                          // roles read at once while building; below 1: 1
  int64_t auto_load_interval = 3;                   // seconds between change checks; below 1: 3
  std::string model_file = "rbac_model.conf";       // the paths as opened
  std::string policy_file = "gen_rbac_policy.csv";  // generated (the previous one kept as ".bak")
  bool log_decisions = false;                       // every decision at debug level
};

struct UserSettings {
  std::string default_password = "b04e7d19a2c35f8e6d0b94a7c1e3f258";  // of users made without one, and resets
};

struct MenuSettings {
  bool deny_operate = false;  // menus only come from the data file: the routes refuse changes
};

struct Settings {
  bool auto_migrate = false;  // start-up creates or updates the module's tables
  std::string menu_file;      // applied at start-up (the path as opened); empty: none
  LoginSettings login;
  CaptchaStoreSettings captcha_store;
  PolicySettings policy;
  UserSettings user;
  MenuSettings menu;
  int64_t bcrypt_threads = 2;
  int64_t bcrypt_max_waiting = 1000;
};

}  // namespace rbac
