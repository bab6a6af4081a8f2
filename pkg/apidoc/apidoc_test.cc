// The document follows the registrations: paths, tags, security, parameters, bodies,
// answers and the definitions of the records they name.
#include "pkg/apidoc/apidoc.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>

namespace {

namespace bj = boost::json;

// One field for each kind of JSON value the document must tell apart: number, text, list, optional
// list, optional text, optional time and raw JSON. The plain list and the optional list sit side
// by side because only the second may be null.
struct Thing {
  uint64_t id = 0;
  std::string name;
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> images;
  std::optional<std::string> note;
  std::optional<record::Time> seen_at;
  record::RawJSON extra;
  // The schema is a function-local static, built on the first call and alive until the process
  // ends. That lifetime matters: Shape and Op keep only a pointer to it.
  static const record::Schema& Describe() {
    // The camel key style turns "ID" into id and "SeenAt" into seenAt, the property names looked
    // up further down.
    static const record::Schema s = record::Of<Thing>("Thing")
                                        .Keys(record::KeyStyle::kCamel)
                                        .Add("ID", &Thing::id)
                                        .Add("Name", &Thing::name, {.size = 64, .comment = "名称"})
                                        .Add("Tags", &Thing::tags)
                                        .Add("Images", &Thing::images)
                                        .Add("Note", &Thing::note)
                                        .Add("SeenAt", &Thing::seen_at)
                                        .Add("Extra", &Thing::extra);
    return s;
  }
};

// The order of the Add calls is the order of the query parameters in the document, so current is
// parameter 0 and name is parameter 1. The "required" rule on Name must show up as required: true.
struct Params {
  int current = 0;
  std::string name;
  static const record::Schema& Describe() {
    static const record::Schema s = record::Of<Params>("Params")
                                        .Add("Current", &Params::current, {.query = "current"})
                                        .Add("Name", &Params::name, {.query = "name", .rules = "required"});
    return s;
  }
};

// Registers routes through two groups of one parent, reads the document back as JSON, then sends
// requests to the same router to show that both sides came from one call.
TEST(Document, DescribesRegisteredRoutes) {
  apidoc::Document doc;
  http::Router router;
  auto v1 = router.Group("/api/v1");
  // The document is passed explicitly; left out, the group would write to the process-wide one.
  apidoc::Group g(v1, "things", "物品模块", &doc);
  auto noop = [](http::Ctx&) {};
  g.GET("", noop, {.summary = "Query things", .query = &Params::Describe(),
                   .answer = apidoc::Shape::Page(Thing::Describe())});
  // The path has no leading slash and is still joined as /api/v1/things/:id, which the document
  // writes as /api/v1/things/{id}.
  g.PUT(":id", noop, {.summary = "Update", .body = apidoc::Shape::Record(Thing::Describe()), .integer_id = true});
  apidoc::Group open(v1, "login", "LoginAPI", &doc);
  open.POST("", noop, {.summary = "Sign in", .body = apidoc::Shape::Object(), .answer = apidoc::Shape::String(),
                       .open = true});
  open.DocumentOnly("GET", "ghost", {.summary = "documented only"});
  // The same route from a second server in the process replaces the first entry.
  doc.Add("GET", "/api/v1/things", "物品模块",
          {.summary = "Query things", .query = &Params::Describe(), .answer = apidoc::Shape::Page(Thing::Describe())});

  // Five additions have left four operations, because the repeated GET replaced its first entry.
  // parse throws on malformed text, so this also checks that the output is valid JSON.
  bj::value d = bj::parse(doc.JSON());
  EXPECT_EQ(d.at("swagger"), "2.0");
  EXPECT_EQ(d.at("info").at("title"), "quendo");
  EXPECT_EQ(d.at("info").at("description"), "岱徕小程序");
  EXPECT_EQ(d.at("info").at("version"), "v1.0.0");
  // Empty texts are not valid there; absent means this server.
  EXPECT_FALSE(d.as_object().contains("host"));
  EXPECT_FALSE(d.as_object().contains("basePath"));

  const auto& paths = d.at("paths").as_object();
  std::vector<std::string> keys;
  // Boost.JSON objects iterate in insertion order, so comparing the keys as a vector checks the
  // registration order as well as the names.
  for (const auto& kv : paths) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"/api/v1/things", "/api/v1/things/{id}", "/api/v1/login",
                                            "/api/v1/login/ghost"}));

  const auto& list = paths.at("/api/v1/things").at("get");
  EXPECT_EQ(list.at("tags").at(0), "物品模块");
  EXPECT_TRUE(list.as_object().contains("security"));
  const auto& params = list.at("parameters").as_array();
  // Fatal on a mismatch, since the lines below index both elements.
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].at("name"), "current");
  EXPECT_EQ(params[0].at("type"), "integer");
  EXPECT_EQ(params[1].at("required"), true);
  // Element 1 of allOf carries what is particular to this operation. For a page, data is an array
  // whose items refer to the record's definition.
  const auto& data = list.at("responses").at("200").at("schema").at("allOf").at(1).at("properties").at("data");
  EXPECT_EQ(data.at("items").at("$ref"), "#/definitions/schema.Thing");

  const auto& put = paths.at("/api/v1/things/{id}").at("put");
  // The path parameter comes first and the body second. The type is integer because the route was
  // registered with integer_id.
  EXPECT_EQ(put.at("parameters").at(0).at("in"), "path");
  EXPECT_EQ(put.at("parameters").at(0).at("type"), "integer");
  EXPECT_EQ(put.at("parameters").at(1).at("in"), "body");

  EXPECT_FALSE(paths.at("/api/v1/login").at("post").as_object().contains("security")) << "open routes need no token";

  const auto& thing = d.at("definitions").at("schema.Thing").at("properties");
  EXPECT_EQ(thing.at("name").at("maxLength"), 64);
  EXPECT_EQ(thing.at("name").at("description"), "名称");
  EXPECT_EQ(thing.at("tags").at("type"), "array");
  // What the record writes as null when it holds nothing is marked so; the rest is not.
  for (const auto& [key, nullable] : std::vector<std::pair<std::string, bool>>{
           {"id", false}, {"name", false}, {"tags", false}, {"images", true}, {"note", true}, {"seenAt", true},
           {"extra", true}}) {
    // if_contains gives null for a missing key, so a missing mark and a mark of false both count
    // as not nullable.
    const auto* mark = thing.at(key).as_object().if_contains("x-nullable");
    EXPECT_EQ(mark != nullptr && *mark == true, nullable) << key;
  }
  EXPECT_TRUE(d.at("definitions").as_object().contains("util.ResponseResult"));
  EXPECT_EQ(d.at("securityDefinitions").at("ApiKeyAuth").at("in"), "header");

  // The router has the routes too, the documented-only one excepted.
  for (const auto& [method, path, status] : std::vector<std::tuple<std::string, std::string, int>>{
           {"GET", "/api/v1/things", 200}, {"PUT", "/api/v1/things/7", 200}, {"GET", "/api/v1/login/ghost", 404}}) {
    // The concrete path /api/v1/things/7 has to match the :id route, while ghost was only
    // documented and must end in 404.
    http::Request req;
    req.method = method;
    req.path = req.target = path;
    http::Response res;
    router.ServeHTTP(req, res);
    EXPECT_EQ(res.status, status) << method << " " << path;
  }
}

// A multipart upload is described so that the viewer sends a file part.
TEST(Document, DescribesMultipartUploads) {
  apidoc::Document doc;
  http::Router router;
  auto v1 = router.Group("/api/v1");
  apidoc::Group g(v1, "upload", "UploadAPI", &doc);
  // form_file names the form field that holds the upload; no body shape is given with it.
  g.POST("", [](http::Ctx&) {}, {.summary = "Upload", .answer = apidoc::Shape::String(), .form_file = "file"});

  bj::value d = bj::parse(doc.JSON());
  const auto& post = d.at("paths").at("/api/v1/upload").at("post");
  EXPECT_EQ(post.at("consumes"), bj::parse(R"(["multipart/form-data"])"));
  // The whole array is compared, so a stray body parameter next to the file would fail too. The
  // order of keys inside an object does not matter to this comparison.
  EXPECT_EQ(post.at("parameters"),
            bj::parse(R"([{"type":"file","description":"the file","name":"file","in":"formData","required":true}])"));
  EXPECT_EQ(post.at("responses").at("200").at("schema").at("allOf").at(1).at("properties").at("data").at("type"),
            "string");
}

}  // namespace
