// Fuzz target for token reading: base64url decoding and the token check. Decoding is
// strict (what decodes encodes back to the same text, what encodes decodes back), no
// text that is not the issued token verifies, and nothing crashes on the way.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/jwtx/base64url.h"
#include "pkg/jwtx/jwtx.h"

namespace {

// The token store: nothing is ever revoked.
class NoStore : public jwtx::Storer {
 public:
  errors::Err Check(const util::Context&, std::string_view, bool* revoked) override {
    *revoked = false;
    return {};
  }
  errors::Err Close(const util::Context&) override { return {}; }
  errors::Err Delete(const util::Context&, std::string_view) override { return {}; }
  errors::Err Set(const util::Context&, std::string_view, std::chrono::milliseconds) override { return {}; }
};

struct Fixture {
  std::shared_ptr<jwtx::Auther> auth;
  std::string issued;
  Fixture() {
    auth = jwtx::New(std::make_shared<NoStore>(), {jwtx::SetSigningMethod(jwtx::SigningMethod::HS256),
                                                   jwtx::SetSigningKey("fuzz-key", "old-fuzz-key"),
                                                   jwtx::SetExpired(int64_t{10} * 365 * 86400)});
    jwtx::TokenInfo info;
    if (auth->GenerateToken(util::Background(), R"({"id":"u1","type":"SYSTEM"})", &info)) __builtin_trap();
    issued = info.access_token;
  }
};

void CheckBase64(std::string_view in) {
  std::string decoded;
  if (jwtx::B64URLDecode(in, decoded)) {
    std::string again;
    jwtx::B64URLEncode(again, decoded);
    if (again != in) __builtin_trap();
  }
  std::string encoded;
  jwtx::B64URLEncode(encoded, in);
  std::string back;
  if (!jwtx::B64URLDecode(encoded, back) || back != in) __builtin_trap();
}

void CheckToken(const Fixture& f, const std::string& token) {
  std::string subject;
  bool ok = !f.auth->ParseSubject(util::Background(), token, &subject);
  if (ok != (token == f.issued)) {
    fprintf(stderr, "token %s: %s\n", ok ? "forged" : "refused", token.c_str());
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixture f;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckBase64(in);
  CheckToken(f, std::string(in));
  // The issued token with the input written over it from an offset the first byte picks.
  if (size > 1) {
    std::string token = f.issued;
    size_t at = data[0] % token.size();
    token.replace(at, std::min(size - 1, token.size() - at), in.substr(1));
    CheckToken(f, token);
  }
  return 0;
}
