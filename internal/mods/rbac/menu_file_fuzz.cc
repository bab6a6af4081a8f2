// Fuzz target for the menu data file reader. The first byte picks the format (odd: YAML,
// even: JSON). Menus that read are written as JSON, which must read back to the same
// menus; from YAML they are also written as YAML (keys in lower case without separators,
// every text quoted), which must read back to the same menus too.
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/mods/rbac/biz/menu_file.h"
#include "pkg/encoding/json/writer.h"
#include "pkg/record/record.h"
#include "test/fuzz.h"

namespace {

using fuzz::Check;

// The reader under test, in one place.
errors::Result<rbac::schema::Menus> Read(std::string_view text, bool yaml) {
  return rbac::biz::ParseMenuFile(text, yaml, "menu.fuzz");
}

std::string Written(const rbac::schema::Menus& menus) {
  std::string out;
  json::Writer w(out);
  record::Write(w, menus);
  return out;
}

std::string YamlKey(std::string_view key) {
  std::string out;
  for (const char c : key) {
    if (c != '_') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// Whether two JSON texts hold the same values (the writer escapes a byte that is not
// UTF-8 as U+FFFD, which it writes unescaped once it is a real character).
bool Same(const std::string& a, const std::string& b) {
  boost::system::error_code ea, eb;
  const auto va = boost::json::parse(a, ea), vb = boost::json::parse(b, eb);
  return !ea && !eb && va == vb;
}

// JSON as the menu file's YAML: nulls are left out, as the reader skips them.
void Emit(YAML::Emitter& y, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object:
      y << YAML::BeginMap;
      for (const auto& kv : v.get_object()) {
        if (kv.value().is_null()) continue;
        y << YAML::Key << YamlKey(kv.key()) << YAML::Value;
        Emit(y, kv.value());
      }
      y << YAML::EndMap;
      break;
    case boost::json::kind::array:
      y << YAML::BeginSeq;
      for (const auto& e : v.get_array()) Emit(y, e);
      y << YAML::EndSeq;
      break;
    case boost::json::kind::string:
      y << YAML::DoubleQuoted << std::string(v.get_string());
      break;
    default:
      y << boost::json::serialize(v);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool yaml = data[0] & 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto menus = Read(text, yaml);
  if (!menus.ok()) {
    Check(menus.err().Message().find("menu.fuzz") != std::string::npos, "error does not name the file");
    return 0;
  }
  const std::string written = Written(*menus);
  auto again = Read(written, false);
  if (!again.ok()) {
    std::fprintf(stderr, "%s\n%s\n", written.c_str(), again.err().Message().c_str());
    Check(false, "menus written as JSON do not read");
  }
  if (!Same(Written(*again), written)) {
    std::fprintf(stderr, "%s\n%s\n", written.c_str(), Written(*again).c_str());
    Check(false, "menus changed on the way back through JSON");
  }
  if (!yaml) return 0;

  YAML::Emitter y;
  y.SetOutputCharset(YAML::EscapeNonAscii);
  boost::system::error_code ec;
  const auto doc = boost::json::parse(written, ec);
  Check(!ec, "menus written as JSON are not JSON");
  Emit(y, doc);
  Check(y.good(), "YAML emitter failed");
  auto from_yaml = Read(y.c_str(), true);
  if (!from_yaml.ok()) {
    std::fprintf(stderr, "%s\n%s\n", y.c_str(), from_yaml.err().Message().c_str());
    Check(false, "menus written as YAML do not read");
  }
  if (!Same(Written(*from_yaml), written)) {
    std::fprintf(stderr, "%s\n%s\n", written.c_str(), Written(*from_yaml).c_str());
    Check(false, "menus changed on the way back through YAML");
  }
  return 0;
}
