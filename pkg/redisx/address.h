// Where a Redis server is and how to sign in to it: the record configuration sections
// hold (Storage.Cache.Redis and the like), without the client's headers.
#pragma once

#include <cstdint>
#include <string>

namespace redisx {

struct Address {
  std::string Addr;      // host:port (127.0.0.1 and 6379 when missing)
  std::string Username;  // sent with AUTH only together with a password
  std::string Password;
  int64_t DB = 0;
};

}  // namespace redisx
