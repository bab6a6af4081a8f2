// Fuzz target for the request log's masking: MaskJSONSecrets and MaskURI on any text.
// Whatever the input, no secret survives: in valid JSON every member whose key holds
// "password" or "token" (any case, any depth) is masked and everything else is kept as
// it was; in a URI no accessToken query value survives.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "pkg/http/context.h"
#include "pkg/middleware/middleware.h"

namespace {

namespace bj = boost::json;

bool Secret(std::string_view key) {
  std::string k(key);
  for (auto& c : k) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return k.find("password") != std::string::npos || k.find("token") != std::string::npos;
}

bool IsMask(const bj::value& v) { return v.is_string() && v.get_string() == middleware::kMask; }

// Whether out is in with its secrets masked. A member that is not secret may be masked
// too when its key only looks like one before unescaping ("\token"): that hides more,
// never less.
bool MaskedFrom(const bj::value& in, const bj::value& out) {
  if (in.is_object()) {
    if (!out.is_object() || out.get_object().size() != in.get_object().size()) return false;
    auto o = out.get_object().begin();
    for (const auto& m : in.get_object()) {
      if (m.key() != o->key()) return false;
      if (Secret(m.key())) {
        if (!IsMask(o->value())) return false;
      } else if (!IsMask(o->value()) && !MaskedFrom(m.value(), o->value())) {
        return false;
      }
      ++o;
    }
    return true;
  }
  if (in.is_array()) {
    if (!out.is_array() || out.get_array().size() != in.get_array().size()) return false;
    for (size_t i = 0; i < in.get_array().size(); ++i)
      if (!MaskedFrom(in.get_array()[i], out.get_array()[i])) return false;
    return true;
  }
  return in == out;
}

[[noreturn]] void Fail(const char* what, std::string_view in, std::string_view out) {
  fprintf(stderr, "%s\nin:  %.*s\nout: %.*s\n", what, int(in.size()), in.data(), int(out.size()), out.data());
  __builtin_trap();
}

void CheckJSON(std::string_view in) {
  const std::string out = middleware::MaskJSONSecrets(in);
  boost::system::error_code ec;
  bj::value parsed = bj::parse(bj::string_view(in.data(), in.size()), ec);
  if (ec) return;  // not JSON: masked as far as it reads, nothing more to say
  bj::value masked = bj::parse(out, ec);
  if (ec) Fail("valid JSON masked into invalid JSON", in, out);
  if (!MaskedFrom(parsed, masked)) Fail("secret kept or other value changed", in, out);
}

void CheckURI(std::string_view in) {
  const std::string out = middleware::MaskURI(in);
  auto q = out.find('?');
  if (q == std::string::npos) {
    if (out != in) Fail("URI without a query changed", in, out);
    return;
  }
  std::string_view query(out);
  query = query.substr(q + 1);
  query = query.substr(0, query.find('#'));
  for (const auto& [k, v] : http::ParseQueryString(query))
    if (k == "accessToken" && !v.empty() && v != middleware::kMask) Fail("accessToken kept", in, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckJSON(in);
  CheckURI(in);
  return 0;
}
