// Fuzz target for the platform's code-to-session answer (ParseSession). Every answer is
// either a session with an openid or an error of exactly one kind (refused or not
// understood) that leaves the session untouched and never quotes the session key; a
// session written back as the platform sends it reads the same.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "pkg/messenger/messenger.h"
#include "test/fuzz.h"

namespace {

using fuzz::Check;

constexpr std::string_view kMarker = "k3y-Only-In-The-Answer==";

// The error for the same answer with a session key that no fixed text holds, or none
// when the answer is not an object.
std::string ErrorWithMarkedKey(std::string_view body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(boost::json::string_view(body.data(), body.size()), ec);
  if (ec || !v.is_object()) return {};
  v.get_object()["session_key"] = kMarker;
  const auto parsed = messenger::ParseSession(boost::json::serialize(v));
  return parsed.ok() ? std::string() : parsed.err().Message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto parsed = messenger::ParseSession(body);
  if (!parsed.ok()) {
    const errors::Err& err = parsed.err();
    const bool rejected = errors::Is(err, messenger::ErrRejected);
    Check(rejected != errors::Is(err, messenger::ErrUnavailable), "error of neither or both kinds");
    Check(ErrorWithMarkedKey(body).find(kMarker) == std::string::npos, "error text quotes the session key");
    return 0;
  }
  const messenger::Session& s = *parsed;
  Check(!s.openid.empty(), "session without openid");

  boost::json::object o;
  o["openid"] = s.openid;
  if (!s.unionid.empty()) o["unionid"] = s.unionid;
  if (!s.session_key.empty()) o["session_key"] = s.session_key;
  o["errcode"] = 0;
  const auto read_back = messenger::ParseSession(boost::json::serialize(o));
  Check(read_back.ok(), "a written session does not read");
  const messenger::Session& back = *read_back;
  Check(back.openid == s.openid && back.unionid == s.unionid && back.session_key == s.session_key,
        "session changed on the way back");
  return 0;
}
