// base64url without padding, the encoding of token segments.
#pragma once

#include <string>
#include <string_view>

namespace jwtx {

// Appends the encoding of in to out.
void B64URLEncode(std::string& out, std::string_view in);
// Strict decoding: no other characters, no impossible length, and the unused low bits
// of the last character are zero (one encoding per byte string). False on bad input.
bool B64URLDecode(std::string_view in, std::string& out);

}  // namespace jwtx
