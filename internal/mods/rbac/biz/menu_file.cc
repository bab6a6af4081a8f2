#include "internal/mods/rbac/biz/menu_file.h"

#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "internal/mods/rbac/schema/role.h"
#include "pkg/logging/logging.h"
#include "pkg/record/bind.h"

namespace rbac::biz {

namespace {

namespace bj = boost::json;

struct MenuFile {
  schema::Menus items;
  static const record::Schema& Describe() {
    static const record::Schema s =
        record::Of<MenuFile>("MenuFile").Add("Items", &MenuFile::items, {.json = "items"});
    return s;
  }
};

// Turns a YAML document into the JSON document it stands for, led by the record it
// fills: keys that name a field in lower case ("parentid") become its JSON key, and a
// plain scalar becomes what the JSON text of it would be (true, 12) unless it fills a
// text field, where it stays a text as every quoted or tagged scalar does ("007", yes).
class YAMLToJSON {
 public:
  // Aliases can repeat a node any number of times (or hold it inside itself): the
  // document may have about as many nodes as its text has characters.
  explicit YAMLToJSON(size_t text_size) : budget_(2 * text_size + 64) {}

  // n fills the field f (its elements, for a list); null: a field of no record.
  bj::value Convert(const YAML::Node& n, const record::Field* f, int depth = 0) {
    // Deeper than any JSON text the binder reads.
    if (depth > 64) throw YAML::Exception(n.Mark(), "the document nests too deep");
    if (budget_ == 0) throw YAML::Exception(n.Mark(), "the document has too many nodes");
    --budget_;
    if (n.IsNull()) return nullptr;
    if (n.IsScalar()) return Scalar(n, f);
    if (n.IsSequence()) {
      bj::array out;
      for (const auto& e : n) out.push_back(Convert(e, f, depth + 1));
      return out;
    }
    const record::Schema* s = f && f->nested ? &f->nested->schema() : nullptr;
    bj::object out;
    for (const auto& kv : n) {
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
      const record::Field* sub = s ? FieldOf(*s, key) : nullptr;
      const std::string_view name = sub ? sub->o.json : std::string_view(key);
      out[name] = Convert(kv.second, sub, depth + 1);
    }
    return out;
  }

 private:
  static const record::Field* FieldOf(const record::Schema& s, std::string_view key) {
    for (const auto& f : s.fields) {
      if (f.o.json.empty() || (f.o.flags & record::kNoJSON)) continue;  // never read from JSON
      if (f.o.json == key) return &f;
      std::string lower(f.ShortName());
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == key) return &f;
    }
    return nullptr;
  }

  static bj::value Scalar(const YAML::Node& n, const record::Field* f) {
    const std::string& text = n.Scalar();
    const bool plain = n.Tag() == "?";
    const bool text_field = f && (f->kind == record::Kind::kString || f->kind == record::Kind::kOptString ||
                                  f->kind == record::Kind::kStrings || f->kind == record::Kind::kOptStrings ||
                                  f->kind == record::Kind::kTime || f->kind == record::Kind::kOptTime);
    if (plain && !text_field) {
      boost::system::error_code ec;
      bj::value v = bj::parse(text, ec);
      if (!ec && (v.is_bool() || v.is_number())) return v;
    }
    return bj::string(text);
  }

  size_t budget_;
};

errors::Result<std::string> ReadFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return errors::Errorf("open {}: cannot read the file", file);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return errors::Errorf("read {}: cannot read the file", file);
  return ss.str();
}

}  // namespace

errors::Result<schema::Menus> ParseMenuFile(std::string_view text, bool yaml, const std::string& file) {
  MenuFile holder;
  const auto& s = MenuFile::Describe();
  std::string json;
  if (yaml) {
    try {
      json = bj::serialize(YAMLToJSON(text.size()).Convert(YAML::Load(std::string(text)), &s.fields.front()));
    } catch (const YAML::Exception& e) {
      return errors::Wrapf(errors::New(e.what()), "Unmarshal YAML file '{}' failed", file);
    }
    text = json;
  }
  if (auto err = record::BindFieldJSON(text, &holder, s, s.fields.front()))
    return errors::Wrapf(err, "Unmarshal {} file '{}' failed", yaml ? "YAML" : "JSON", file);
  return std::move(holder.items);
}

errors::Err MenuSeeder::InitFromFile(const util::Context& ctx, const std::string& file) const {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec) && !ec) {
    logging::Context(ctx)->Warn("Menu data file not found, skip init menu data from file",
                                {logging::String("file", file)});
    return {};
  }
  ASSIGN_OR_RETURN(std::string text, ReadFile(file));
  const std::string ext = std::filesystem::path(file).extension().string();
  if (ext != ".json" && ext != ".yaml" && ext != ".yml")
    return errors::Errorf("Unsupported file type '{}'", ext);
  ASSIGN_OR_RETURN(schema::Menus items, ParseMenuFile(text, ext != ".json", file));
  return trans_.Exec(ctx, [&](const util::Context& c) { return ApplyItems(c, items, nullptr); });
}

errors::Err MenuSeeder::ApplyItems(const util::Context& ctx, schema::Menus& items,
                                   const schema::Menu* parent) const {
  const int64_t n = static_cast<int64_t>(items.size());
  for (int64_t i = 0; i < n; ++i) {
    const auto& item = items[static_cast<size_t>(i)];
    if (item->status.empty()) item->status = schema::kEnabled;
    // Without a sequence an item takes its place in the file (the first of n gets n),
    // on creation and on every later start alike.
    if (item->sequence == 0) item->sequence = n - i;
    ASSIGN_OR_RETURN(auto menu, ApplyItem(ctx, item, parent));
    RETURN_IF_ERROR(AddResources(ctx, *item, menu->id));
    if (item->children && !item->children->empty())
      RETURN_IF_ERROR(ApplyItems(ctx, *item->children, menu.get()));
  }
  return {};
}

errors::Result<std::shared_ptr<schema::Menu>> MenuSeeder::ApplyItem(const util::Context& ctx,
                                                                    const std::shared_ptr<schema::Menu>& item,
                                                                    const schema::Menu* parent) const {
  const std::string parent_id = parent ? parent->id : std::string();
  // Matched by id, else by code, else by name under the same parent.
  errors::Result<std::shared_ptr<schema::Menu>> found = std::shared_ptr<schema::Menu>();
  if (!item->id.empty())
    found = t_->menus->Get(ctx, item->id);
  else if (!item->code.empty())
    found = t_->menus->GetBy(ctx, {{"code", item->code}, {"parent_id", parent_id}});
  else if (!item->name.empty())
    found = t_->menus->GetBy(ctx, {{"name", item->name}, {"parent_id", parent_id}});
  ASSIGN_OR_RETURN(std::shared_ptr<schema::Menu> menu, std::move(found));
  if (!menu) {
    if (item->id.empty()) item->id = util::NewXID();
    item->parent_id = parent_id;
    if (parent) item->parent_path = parent->SubtreePrefix();
    RETURN_IF_ERROR(t_->menus->Create(ctx, item.get()));
    return item;
  }
  bool changed = false;
  auto sync = [&](auto& stored, const auto& given) {
    if (stored != given) stored = given, changed = true;
  };
  sync(menu->name, item->name);
  sync(menu->description, item->description);
  sync(menu->path, item->path);
  sync(menu->type, item->type);
  sync(menu->sequence, item->sequence);
  sync(menu->status, item->status);
  if (changed) {
    menu->updated_at = trans_.db()->Now();
    RETURN_IF_ERROR(t_->menus->Update(ctx, menu.get()));
  }
  return menu;
}

errors::Err MenuSeeder::AddResources(const util::Context& ctx, schema::Menu& item,
                                     const std::string& menu_id) const {
  if (!item.resources) return {};
  for (auto& r : *item.resources) {
    if (!r->id.empty()) {
      ASSIGN_OR_RETURN(bool exists, t_->menu_resources->Exists(ctx, r->id));
      if (exists) continue;
    }
    if (!r->path.empty()) {
      ASSIGN_OR_RETURN(bool exists,
                       t_->menu_resources->ExistsBy(
                           ctx, {{"method", r->method}, {"path", r->path}, {"menu_id", menu_id}}));
      if (exists) continue;
    }
    if (r->id.empty()) r->id = util::NewXID();
    r->menu_id = menu_id;
    RETURN_IF_ERROR(t_->menu_resources->Create(ctx, r.get()));
  }
  return {};
}

}  // namespace rbac::biz
