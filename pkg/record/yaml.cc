#include "pkg/record/yaml.h"

#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <cctype>
#include <string>

#include "pkg/record/bind.h"

namespace record {

namespace {

namespace bj = boost::json;

class YAMLToJSON {
 public:
  // Aliases can repeat a node any number of times (or hold it inside itself): the
  // document may have about as many nodes as its text has characters.
  explicit YAMLToJSON(size_t text_size) : budget_(2 * text_size + 64) {}

  // n fills the field f (its elements, for a list); a mapping fills the record s. Null:
  // a field of no record, a mapping of no record.
  bj::value Convert(const YAML::Node& n, const Field* f, const Schema* s, int depth = 0) {
    // Deeper than any JSON text the binder reads.
    if (depth > 64) throw YAML::Exception(n.Mark(), "the document nests too deep");
    if (budget_ == 0) throw YAML::Exception(n.Mark(), "the document has too many nodes");
    --budget_;
    if (n.IsNull()) return nullptr;
    if (n.IsScalar()) return Scalar(n, f);
    if (n.IsSequence()) {
      bj::array out;
      for (const auto& e : n) out.push_back(Convert(e, f, s, depth + 1));
      return out;
    }
    bj::object out;
    for (const auto& kv : n) {
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
      const Field* sub = s ? FieldOf(*s, key) : nullptr;
      const std::string_view name = sub ? sub->o.json : std::string_view(key);
      out[name] = Convert(kv.second, sub, sub && sub->nested ? &sub->nested->schema() : nullptr, depth + 1);
    }
    return out;
  }

 private:
  static const Field* FieldOf(const Schema& s, std::string_view key) {
    for (const auto& f : s.fields) {
      if (f.o.json.empty() || (f.o.flags & kNoJSON)) continue;  // never read from JSON
      if (f.o.json == key) return &f;
      std::string lower(f.ShortName());
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == key) return &f;
    }
    return nullptr;
  }

  static bj::value Scalar(const YAML::Node& n, const Field* f) {
    const std::string& text = n.Scalar();
    const bool plain = n.Tag() == "?";
    const bool text_field =
        f && (f->kind == Kind::kString || f->kind == Kind::kOptString || f->kind == Kind::kStrings ||
              f->kind == Kind::kOptStrings || f->kind == Kind::kTime || f->kind == Kind::kOptTime);
    if (plain && !text_field) {
      boost::system::error_code ec;
      bj::value v = bj::parse(text, ec);
      if (!ec && (v.is_bool() || v.is_number())) return v;
    }
    return bj::string(text);
  }

  size_t budget_;
};

// The JSON text of the YAML document, the mapping at its top (or within f) filling s.
errors::Result<std::string> ToJSON(std::string_view text, const Field* f, const Schema* s) {
  try {
    return bj::serialize(YAMLToJSON(text.size()).Convert(YAML::Load(std::string(text)), f, s));
  } catch (const YAML::Exception& e) {
    return errors::New(e.what());
  }
}

}  // namespace

errors::Err BindYAML(std::string_view text, void* obj, const Schema& schema) {
  ASSIGN_OR_RETURN(std::string json, ToJSON(text, nullptr, &schema));
  return BindJSON(json, obj, schema);
}

errors::Err BindFieldYAML(std::string_view text, void* obj, const Schema& schema, const Field& f) {
  ASSIGN_OR_RETURN(std::string json, ToJSON(text, &f, f.nested ? &f.nested->schema() : nullptr));
  return BindFieldJSON(json, obj, schema, f);
}

}  // namespace record
