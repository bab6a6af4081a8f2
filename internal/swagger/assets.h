// The files built into the binary (generated assets.cc defines these).
#pragma once

#include <string_view>

namespace swagger::assets {

std::string_view IndexHTML();
std::string_view SwaggerUICSS();
std::string_view IndexCSS();
std::string_view SwaggerUIBundleJS();
std::string_view StandalonePresetJS();
std::string_view Favicon16();
std::string_view Favicon32();
std::string_view OAuth2RedirectHTML();
std::string_view OAuth2RedirectJS();

}  // namespace swagger::assets
