// The console's sign-in service. For now it holds the sign-in check of protected
// requests; the root account is the only account it lets through.
#pragma once

#include <memory>
#include <string>

#include "pkg/errors/errors.h"

namespace cachex {
class Cacher;
}
namespace jwtx {
class Auther;
}
namespace http {
class Ctx;
}

namespace rbac {

// The decoded token subject {"id":…,"type":…}.
struct JwtResp {
  std::string id;
  std::string type;
};
// Decodes a subject text; an error when it is not that object.
errors::Err ParseJwtResp(std::string_view text, JwtResp* out);
// {"id":…,"type":…}
std::string SubjectText(std::string_view id, std::string_view type);

// The unauthorized answer of every token failure.
errors::Err ErrInvalidToken();

class Login {
 public:
  Login(std::shared_ptr<cachex::Cacher> cache, std::shared_ptr<jwtx::Auther> auth)
      : cache_(std::move(cache)), auth_(std::move(auth)) {}

  // Turns the request's bearer token into the subject text and, on success, replaces the
  // request's context with one carrying the token and the root mark. With
  // Middleware.Auth.Disable it answers the root subject without looking at the request.
  errors::Err ParseUserID(http::Ctx& c, std::string* subject) const;

 private:
  std::shared_ptr<cachex::Cacher> cache_;
  std::shared_ptr<jwtx::Auther> auth_;
};

}  // namespace rbac
