// The access-control side of the request context: the roles of the signed-in user
// and the root user, who passes every check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/util/context.h"

namespace auth {

// The cache namespace of the per-user records below, keyed by user ID: console users
// and customers alike.
inline constexpr std::string_view kUserCacheNS = "user";

// The per-user record kept in the cache namespace kUserCacheNS: the user's role IDs.
struct UserCache {
  std::vector<std::string> role_ids;  // JSON key "rids"
  std::string String() const;         // {"rids":[...]}, [] when empty
  bool operator==(const UserCache&) const = default;
};
// Decodes the text form; undecodable text gives an empty record.
UserCache ParseUserCache(std::string_view text);

// The subject carried by a sign-in token, {"id":…,"type":…}: who signed in, and as what.
struct Subject {
  std::string id;
  std::string type;  // kSystemSubject for console users, kAppSubject for customers
};
inline constexpr std::string_view kSystemSubject = "SYSTEM";
inline constexpr std::string_view kAppSubject = "APP";
// {"id":…,"type":…}
std::string SubjectText(std::string_view id, std::string_view type);
// Decodes a subject text; a missing or null key is left empty, and an error when the
// text is not that object or a key holds something other than a text.
errors::Result<Subject> ParseSubject(std::string_view text);

// What the context holds for access control.
struct Access {
  bool root = false;  // marked by sign-in; the root test below goes by the user ID
  UserCache user_cache;
};

util::Context NewUserCache(const util::Context& ctx, UserCache cache);
// The context's record; an empty one when none was set.
const UserCache& FromUserCache(const util::Context& ctx);
util::Context NewIsRootUser(const util::Context& ctx);
// True when the context's user ID is the root user's ID.
bool FromIsRootUser(const util::Context& ctx);
// The root user's ID ("root" until set). Set once at start-up, before any request is
// served; read without a lock afterwards.
void SetRootUserID(std::string id);
const std::string& RootUserID();

}  // namespace auth
