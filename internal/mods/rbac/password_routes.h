// The access-control routes whose handlers wait for bcrypt: sign-in, the own password
// change and the user writes that may store a password. The HTTP server runs them off
// its I/O threads, so that a burst of them never holds up other requests.
#pragma once

#include <string_view>

namespace rbac {

inline bool WaitsForPasswordHash(std::string_view method, std::string_view path) {
  if (method == "POST" && path == "/api/v1/login") return true;
  if (method == "PUT" && path == "/api/v1/current/password") return true;
  constexpr std::string_view users = "/api/v1/users";
  return (method == "POST" || method == "PUT" || method == "PATCH") &&
         path.substr(0, users.size()) == users && (path.size() == users.size() || path[users.size()] == '/');
}

}  // namespace rbac
