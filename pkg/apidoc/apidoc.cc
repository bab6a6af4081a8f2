/*
 * Collects a description of each route and renders them all as one Swagger 2.0 document. A Group
 * registers a route and passes its Op to a Document, which keeps the entries in registration
 * order. JSON copies the entries, groups them by path, writes the operations, and then the
 * definitions of the records they refer to. The writer helpers append to one shared json::Writer,
 * so each must close what it opens and be called where its output fits.
 */
#include "pkg/apidoc/apidoc.h"

#include <map>
#include <set>

#include "pkg/encoding/json/writer.h"

namespace apidoc {
namespace {

using record::Kind;

// Used both as a definition key and as the target of references, so the two cannot drift apart.
constexpr std::string_view kEnvelope = "util.ResponseResult";

// Definitions and the references to them both take their name from here; a name built elsewhere
// could leave a reference pointing nowhere.
std::string DefName(const record::Schema& s) { return "schema." + std::string(s.name); }

// Route form to document form: /areas/:id -> /areas/{id}.
std::string DocPath(std::string_view path) {
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    // A colon starts a parameter only at the beginning of a segment; elsewhere it is copied. In
    // /areas/:id the colon is at 7 and no slash follows, so the name runs to the end at 10 and
    // gives "id". A wildcard such as *any is copied unchanged.
    if (path[i] == ':' && (i == 0 || path[i - 1] == '/')) {
      size_t end = path.find('/', i);
      if (end == std::string_view::npos) end = path.size();
      out += "{" + std::string(path.substr(i + 1, end - i - 1)) + "}";
      i = end;
    } else {
      out.push_back(path[i++]);
    }
  }
  return out;
}

// Gives the names in path order, without the colon: /areas/:id/users/:uid gives "id" and "uid".
// The search goes on from the slash that ended the last name.
std::vector<std::string> PathParams(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while ((i = path.find(':', i)) != std::string_view::npos) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    out.emplace_back(path.substr(i + 1, end - i - 1));
    i = end;
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters because tolower is undefined for negative values, which a plain char may
  // hold.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The JSON-schema type of a field.
void FieldType(json::Writer& w, const record::Field& f) {
  // Adds keys to an object the caller has opened and will close, which lets the caller put a
  // description or a name beside the type.
  switch (f.kind) {
    case Kind::kString:
    case Kind::kOptString: w.Key("type").String("string"); break;
    case Kind::kInt:
    case Kind::kInt64:
    case Kind::kUint32:
    case Kind::kUint64: w.Key("type").String("integer"); break;
    case Kind::kBool: w.Key("type").String("boolean"); break;
    case Kind::kDouble: w.Key("type").String("number"); break;
    case Kind::kTime:
    case Kind::kOptTime: w.Key("type").String("string").Key("format").String("date-time"); break;
    case Kind::kStrings:
    case Kind::kOptStrings:
      w.Key("type").String("array").Key("items").BeginObject().Key("type").String("string").EndObject();
      break;
    case Kind::kJSON: break;  // any JSON value
    // Nested records are referenced, not written in place, so a record that contains itself does
    // not recurse without end. The record kinds need nested to be set.
    case Kind::kRecord: w.Key("$ref").String("#/definitions/" + DefName(f.nested->schema())); break;
    case Kind::kRecords:
    case Kind::kOptRecords:
      w.Key("type").String("array").Key("items").BeginObject();
      w.Key("$ref").String("#/definitions/" + DefName(f.nested->schema())).EndObject();
      break;
  }
}

// Whether the record writes the field as null when it holds no value: the optional
// kinds, a JSON value and a list that was never filled.
bool Nullable(const record::Field& f) {
  switch (f.kind) {
    case Kind::kOptTime:
    case Kind::kOptString:
    case Kind::kOptStrings:
    case Kind::kJSON:
    case Kind::kOptRecords: return true;
    default: return false;
  }
}

// Writes one key and its object inside the open definitions object.
void Definition(json::Writer& w, const record::Schema& s) {
  w.Key(DefName(s)).BeginObject().Key("type").String("object").Key("properties").BeginObject();
  for (const auto& f : s.fields) {
    // Fields that never appear in the JSON, having no JSON name or the kNoJSON flag, are left out
    // of the document too.
    if (f.o.json.empty() || (f.o.flags & record::kNoJSON)) continue;
    w.Key(f.o.json).BeginObject();
    if (!f.o.comment.empty()) w.Key("description").String(f.o.comment);
    FieldType(w, f);
    // The size is a length limit for text only, so a size on another kind is not written.
    if (f.o.size > 0 && (f.kind == Kind::kString || f.kind == Kind::kOptString)) w.Key("maxLength").Int(f.o.size);
    // Swagger 2.0 has no null type, so this is written as an extension key, which the x- prefix
    // allows.
    if (Nullable(f)) w.Key("x-nullable").Bool(true);
    w.EndObject();
  }
  w.EndObject().EndObject();
}

void Ref(json::Writer& w, std::string_view name) {
  w.BeginObject().Key("$ref").String("#/definitions/" + std::string(name)).EndObject();
}

// Writes a complete schema object, unlike FieldType, which fills an open one. Record, list and
// page shapes need their schema set.
void ShapeSchema(json::Writer& w, const Shape& s) {
  switch (s.kind) {
    case Shape::Kind::kRecord: Ref(w, DefName(*s.schema)); break;
    case Shape::Kind::kList:
    // A page looks like a list here because its total belongs to the envelope, beside data, and is
    // described there.
    case Shape::Kind::kPage:
      w.BeginObject().Key("type").String("array").Key("items");
      Ref(w, DefName(*s.schema));
      w.EndObject();
      break;
    case Shape::Kind::kString: w.BeginObject().Key("type").String("string").EndObject(); break;
    case Shape::Kind::kBool: w.BeginObject().Key("type").String("boolean").EndObject(); break;
    case Shape::Kind::kInteger: w.BeginObject().Key("type").String("integer").EndObject(); break;
    case Shape::Kind::kObject:
    case Shape::Kind::kNone: w.BeginObject().Key("type").String("object").EndObject(); break;
  }
}

// Writes one parameter object for each field with a query name into the parameters array that the
// caller has opened.
void QueryParams(json::Writer& w, const record::Schema& s) {
  for (const auto& f : s.fields) {
    if (f.o.query.empty()) continue;
    w.BeginObject();
    FieldType(w, f);
    // Swagger's default for arrays is one comma-separated value; multi says that the key is
    // repeated instead, as in id=1&id=2.
    if (f.kind == Kind::kStrings || f.kind == Kind::kOptStrings) w.Key("collectionFormat").String("multi");
    if (!f.o.comment.empty()) w.Key("description").String(f.o.comment);
    w.Key("name").String(f.o.query).Key("in").String("query");
    if (f.o.rules.find("required") != std::string_view::npos) w.Key("required").Bool(true);
    w.EndObject();
  }
}

// Writes the operation object that follows a method key. The parameters come from three sources in
// turn: the path, the query record, and the form file or body.
void Operation(json::Writer& w, const Document::Entry& e) {
  const Op& op = e.op;
  w.BeginObject();
  if (!op.open) {
    // The name must equal the key under securityDefinitions in JSON(). The inner list is empty
    // because scopes apply only to OAuth2.
    w.Key("security").BeginArray().BeginObject().Key("ApiKeyAuth").BeginArray().EndArray().EndObject().EndArray();
  }
  w.Key("tags").BeginArray().String(e.tag).EndArray();
  w.Key("summary").String(op.summary);
  // A form file decides the content type first; an operation with neither file nor body gets no
  // consumes key.
  if (!op.form_file.empty()) w.Key("consumes").BeginArray().String("multipart/form-data").EndArray();
  else if (op.body.kind != Shape::Kind::kNone) w.Key("consumes").BeginArray().String("application/json").EndArray();
  w.Key("produces").BeginArray().String(op.produces.empty() ? "application/json" : op.produces).EndArray();
  w.Key("parameters").BeginArray();
  for (const auto& p : PathParams(e.path)) {
    // The integer_id setting applies to every parameter in the path, not just to one called id.
    w.BeginObject().Key("type").String(op.integer_id ? "integer" : "string");
    w.Key("name").String(p).Key("in").String("path").Key("required").Bool(true).EndObject();
  }
  if (op.query) QueryParams(w, *op.query);
  if (!op.form_file.empty()) {
    w.BeginObject().Key("type").String("file").Key("description").String("the file");
    w.Key("name").String(op.form_file).Key("in").String("formData").Key("required").Bool(true).EndObject();
  }
  if (op.body.kind != Shape::Kind::kNone) {
    w.BeginObject().Key("description").String("request body").Key("name").String("body");
    w.Key("in").String("body").Key("required").Bool(true).Key("schema");
    ShapeSchema(w, op.body);
    w.EndObject();
  }
  w.EndArray();

  w.Key("responses").BeginObject();
  w.Key("200").BeginObject().Key("description").String("OK").Key("schema");
  // An operation with its own content type answers with raw content, so its 200 is a file and not
  // the envelope.
  if (!op.produces.empty()) {
    w.BeginObject().Key("type").String("file").EndObject();
  } else if (op.answer.kind == Shape::Kind::kNone) {
    Ref(w, kEnvelope);
  } else {
    // allOf joins the common envelope with an object that describes only data, so each operation
    // states the type of its own data without repeating the other envelope fields.
    w.BeginObject().Key("allOf").BeginArray();
    Ref(w, kEnvelope);
    w.BeginObject().Key("type").String("object").Key("properties").BeginObject().Key("data");
    ShapeSchema(w, op.answer);
    w.EndObject().EndObject();
    w.EndArray().EndObject();
  }
  w.EndObject();
  for (const auto& [code, text] : std::vector<std::pair<std::string, std::string>>{
           {"400", "Bad Request"}, {"401", "Unauthorized"}, {"500", "Internal Server Error"}}) {
    // An open operation asks for no token, so it lists no 401.
    if (code == "401" && op.open) continue;
    w.Key(code).BeginObject().Key("description").String(text).Key("schema");
    Ref(w, kEnvelope);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
}

// The definitions: the error and the envelope of every answer, then the records the
// operations name and, after them, the records nested in those.
void Definitions(json::Writer& w, std::vector<const record::Schema*> schemas,
                 std::set<const record::Schema*> seen) {
  w.Key("definitions").BeginObject();
  w.Key("errors.Error").BeginObject().Key("type").String("object").Key("properties").BeginObject();
  w.Key("id").BeginObject().Key("type").String("string").EndObject();
  w.Key("code").BeginObject().Key("type").String("integer").EndObject();
  w.Key("detail").BeginObject().Key("type").String("string").EndObject();
  w.Key("status").BeginObject().Key("type").String("string").EndObject();
  w.EndObject().EndObject();
  w.Key(kEnvelope).BeginObject().Key("type").String("object").Key("properties").BeginObject();
  w.Key("success").BeginObject().Key("type").String("boolean").EndObject();
  w.Key("data").BeginObject().EndObject();
  w.Key("total").BeginObject().Key("type").String("integer").EndObject();
  w.Key("error");
  Ref(w, "errors.Error");
  w.EndObject().EndObject();
  // Nested records get definitions of their own.
  for (size_t i = 0; i < schemas.size(); ++i) {
    // Appending to schemas may move the vector's storage, but this loop walks the fields of the
    // record pointed to, which stay in place. The outer loop reads the size again each time, so
    // records added here are searched in turn.
    for (const auto& f : schemas[i]->fields) {
      if (!f.nested || (f.o.flags & record::kNoJSON)) continue;
      const record::Schema* sub = &f.nested->schema();
      // A record joins the list only the first time it is seen, which avoids duplicate definitions
      // and ends the walk when records refer to each other.
      if (seen.insert(sub).second) schemas.push_back(sub);
    }
  }
  for (const auto* s : schemas) Definition(w, *s);
  w.EndObject();
}

}  // namespace

void Document::Add(std::string method, std::string path, std::string tag, Op op) {
  std::lock_guard lock(mu_);
  // Registering the same routes again (a second server in one process) replaces them.
  for (auto& e : entries_) {
    // An entry is identified by method and path together. A replaced entry keeps its place, so the
    // order of the document does not change.
    if (e.method == method && e.path == path) {
      e.tag = std::move(tag);
      e.op = std::move(op);
      return;
    }
  }
  entries_.push_back({std::move(method), std::move(path), std::move(tag), std::move(op)});
}

// Returns a copy, so callers can read the entries without holding the lock while other threads add
// routes.
std::vector<Document::Entry> Document::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

void Document::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

std::string Document::JSON() const {
  // The rest works on this copy: by_path points into it, so it must stay unchanged until the paths
  // are written.
  auto entries = Entries();
  std::string out;
  out.reserve(64 * 1024);
  json::Writer w(out);
  w.BeginObject();
  w.Key("swagger").String("2.0");
  w.Key("info").BeginObject();
  w.Key("description").String("岱徕小程序").Key("title").String("quendo");
  w.Key("contact").BeginObject().EndObject().Key("version").String("v1.0.0").EndObject();
  // No host and no base path: the paths are absolute on the server that serves the document.
  w.Key("schemes").BeginArray().EndArray();

  // Paths in registration order, each with its operations.
  std::vector<std::string> order;
  // The map sorts its keys, so it serves only for lookup; the order list above carries the
  // registration order.
  std::map<std::string, std::vector<const Entry*>> by_path;
  std::vector<const record::Schema*> schemas;
  std::set<const record::Schema*> seen;
  // Collects each body and answer record once. Query records are left out because their fields are
  // written in place as parameters and no reference needs them.
  auto use = [&](const Shape& s) {
    if (s.schema && seen.insert(s.schema).second) schemas.push_back(s.schema);
  };
  for (const auto& e : entries) {
    std::string p = DocPath(e.path);
    // This has to come before by_path[p], which creates the key. GET and POST on /areas thus give
    // one path with two operations.
    if (!by_path.count(p)) order.push_back(p);
    by_path[p].push_back(&e);
    use(e.op.body);
    use(e.op.answer);
  }
  w.Key("paths").BeginObject();
  for (const auto& p : order) {
    w.Key(p).BeginObject();
    for (const Entry* e : by_path[p]) {
      w.Key(Lower(e->method));
      Operation(w, *e);
    }
    w.EndObject();
  }
  w.EndObject();

  // Passing on seen as well keeps a record that is both named by an operation and nested in
  // another from being defined twice.
  Definitions(w, std::move(schemas), std::move(seen));

  w.Key("securityDefinitions").BeginObject().Key("ApiKeyAuth").BeginObject();
  // Swagger 2.0 has no bearer type, so the token is described as a plain key in the Authorization
  // header.
  w.Key("type").String("apiKey").Key("name").String("Authorization").Key("in").String("header");
  w.EndObject().EndObject();
  w.EndObject();
  return out;
}

// The one document shared by the whole process, created on first use.
Document& Default() {
  static Document d;
  return d;
}

// Keeps the document pointer without owning it, so the document must outlive the group. With a
// null pointer, routes are registered but not documented.
Group::Group(http::RouterGroup& parent, std::string_view relative, std::string tag, Document* doc)
    : group_(parent.Group(relative)), tag_(std::move(tag)), doc_(doc) {}

// Joins the group's base path and path: "/api/v1" and "areas" give "/api/v1/areas", and an empty
// path gives the base itself. The slash is added whenever the base lacks one, so path is expected
// without a leading slash.
std::string Group::Full(std::string_view path) const {
  std::string full = group_.BasePath();
  if (!path.empty()) {
    if (full.empty() || full.back() != '/') full.push_back('/');
    full += std::string(path);
  }
  return full;
}

void Group::Handle(std::string_view method, std::string_view path, http::Handler h, Op op) {
  group_.Handle(method, path, {std::move(h)});
  // The router gets the path relative to the group, while the document needs the full one because
  // it has no base path.
  if (doc_) doc_->Add(std::string(method), Full(path), tag_, std::move(op));
}

// Describes an operation without registering a handler, so the route itself has to be set up
// elsewhere.
void Group::DocumentOnly(std::string_view method, std::string_view path, Op op) {
  if (doc_) doc_->Add(std::string(method), Full(path), tag_, std::move(op));
}

}  // namespace apidoc
