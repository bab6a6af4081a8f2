/*
 * Runs one set of HTTP tests over whichever resource a ResourceCase describes, on the engine named
 * by the test parameter. SetUp gets the server, empties the resource's table and settles body_,
 * the valid body the tests send. The expectations are worked out from the schema's fields and
 * flags, so a changed declaration changes what is checked without an edit here. Create numbers the
 * rows it makes in created_, and Distinct uses that number to keep unique fields from colliding.
 */
#include "internal/mods/testing/conformance.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "pkg/record/bind.h"
#include "pkg/resource/model.h"

namespace modtest {
namespace {

namespace bj = boost::json;

// The result points into v, so v has to outlive it; callers that keep the reference first give the
// parsed value a name.
const bj::object& Obj(const bj::value& v) { return v.as_object(); }

// Equal JSON values, times compared as instants (the server writes its local offset).
bool SameValue(const bj::value& want, const bj::value& got) {
  // Only when both texts read as times are they compared as instants: 10:00:00+08:00 and 02:00:00Z
  // on the same day are equal. Other texts must match exactly.
  if (want.is_string() && got.is_string()) {
    record::Time a, b;
    if (ParseTime(std::string(want.as_string()), &a) && ParseTime(std::string(got.as_string()), &b)) return a == b;
  }
  return want == got;
}

// What a form field reads back as after an update that left it out.
std::optional<bj::value> EmptyValue(const record::Field& f) {
  // A declared form default wins over the kind's empty value. No value at all means that the
  // caller skips the check for this field.
  if (!f.o.form_default.empty()) return bj::value(bj::string(f.o.form_default.data(), f.o.form_default.size()));
  switch (f.kind) {
    case record::Kind::kString: return bj::value("");
    case record::Kind::kInt:
    case record::Kind::kInt64:
    case record::Kind::kUint32:
    case record::Kind::kUint64:
    case record::Kind::kDouble: return bj::value(0);
    case record::Kind::kBool: return bj::value(false);
    case record::Kind::kStrings: return bj::value(bj::array());
    case record::Kind::kOptTime:
    case record::Kind::kOptString:
    case record::Kind::kOptStrings:
    case record::Kind::kJSON: return bj::value(nullptr);
    case record::Kind::kTime: return std::nullopt;  // the zero instant: not worth pinning
    case record::Kind::kRecords: return bj::value(bj::array());
    case record::Kind::kOptRecords: return bj::value(nullptr);
    case record::Kind::kRecord: return std::nullopt;
  }
  return std::nullopt;
}

// The fields that a client can both send and read back. The pointers lead into s.fields, so the
// schema must outlive the list.
std::vector<const record::Field*> FormFieldsOf(const record::Schema& s) {
  std::vector<const record::Field*> out;
  for (const auto& f : s.fields)
    if (!f.o.json.empty() &&
        !(f.o.flags & (record::kNoForm | record::kNoColumn | record::kNoJSON | record::kPrimaryKey)))
      out.push_back(&f);
  return out;
}

// An id as path text, whichever its JSON type.
std::string IdText(const bj::value& id) {
  return id.is_string() ? std::string(id.as_string()) : std::to_string(id.to_number<uint64_t>());
}

// The body with every unique field it sets made distinct for the n-th row (n > 0):
// texts suffixed, numbers offset. Row 0 is the body itself.
std::string Distinct(const ResourceCase& c, const std::string& body, int n) {
  // For n = 2 a unique text "A" becomes "A-2" and a unique number 7 becomes 9. Keys absent from
  // the body are not added. c.distinct names further keys to vary that the schema does not mark as
  // unique.
  if (n == 0) return body;
  bj::value v = bj::parse(body);
  auto& o = v.as_object();
  std::vector<std::string> keys = c.distinct;
  for (const auto& u : c.schema->fields)
    if (u.o.flags & record::kUnique) keys.emplace_back(u.o.json);
  for (const auto& key : keys) {
    if (!o.contains(key)) continue;
    auto& x = o[key];
    if (x.is_string()) x = std::string(x.as_string()) + "-" + std::to_string(n);
    else if (x.is_number()) x = x.to_number<int64_t>() + n;
  }
  return bj::serialize(v);
}

// The values a field's oneof rule names; none when it has none.
std::vector<std::string> OneOf(const record::Field& f) {
  const std::string_view values = record::RuleParam(f.o.rules, "oneof").value_or("");
  std::vector<std::string> out;
  for (size_t b = 0; b < values.size();) {
    // A missing space gives npos, which min cuts to the length so that the last value ends with
    // the text. For "on off" the pieces are 0 to 2 and 3 to 6, then b is 7 and the loop stops. An
    // empty piece between two spaces is passed over.
    const size_t e = std::min(values.find(' ', b), values.size());
    if (e > b) out.emplace_back(values.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

bool IsForeignKey(const record::Schema& s, const record::Field& f) {
  for (const auto& fk : s.foreign_keys)
    if (fk.column == record::ColumnName(f)) return true;
  return false;
}

}  // namespace

// Programs that link the suite without a resource of their own.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ResourceConformance);

// GoogleTest finds this function by argument-dependent lookup and prints the prefix for a
// parameter, where it would otherwise dump the bytes of the struct.
void PrintTo(const ResourceCase& c, std::ostream* os) { *os << c.prefix; }

// The name is the engine alone. GoogleTest wants names to be unique within one instantiation, so
// two resources on the same engine need an instantiation each.
std::string CaseName(const ::testing::TestParamInfo<std::tuple<std::string, ResourceCase>>& info) {
  return std::get<0>(info.param);
}

// The table is emptied before prepare runs, so rows that prepare adds are not wiped. A case
// without a schema stops at the assertion, before the pointer is followed.
void ResourceConformance::SetUp() {
  QUENDO_MODULE_SERVER(std::get<0>(GetParam()), s_);
  ASSERT_NE(rc().schema, nullptr);
  s_->Clear(*rc().schema);
  body_ = rc().prepare ? rc().prepare(*s_, rc()) : rc().body;
}

// Decided by the first primary key field. The tests use it to choose between text ids and numeric
// ones, which differ in what a malformed id answers.
bool ResourceConformance::TextID() const {
  for (const auto& f : rc().schema->fields)
    if (f.o.flags & record::kPrimaryKey) return f.kind == record::Kind::kString;
  return false;
}

bool ResourceConformance::SoftDelete() const { return rc().schema->ByColumn("deleted_at") != nullptr; }

// The first row of a test is sent exactly as given and later ones are made distinct. A refused
// create is recorded as a failure and yields "0", so the test goes on without reading an id from
// an error answer.
std::string ResourceConformance::Create(const std::string& body) {
  auto a = s_->Do("POST", Path(), Distinct(rc(), body, created_++));
  EXPECT_EQ(a.status, 200) << body << " -> " << a.body;
  if (a.status != 200) return "0";
  return IdText(a.data().at("id"));
}

TEST_P(ResourceConformance, CreateAnswersWhatIsStored) {
  auto a = s_->Do("POST", Path(), body_);
  ASSERT_EQ(a.status, 200) << a.body;
  const auto& d = Obj(a.data());

  // Every key of the record, in declaration order, empty values included.
  std::vector<std::string> want_keys, got_keys;
  for (const auto& f : rc().schema->fields)
    if (!f.o.json.empty() && !(f.o.flags & record::kNoJSON)) want_keys.emplace_back(f.o.json);
  for (const auto& kv : d) got_keys.emplace_back(kv.key());
  EXPECT_EQ(got_keys, want_keys);

  const bj::value sent = bj::parse(body_);
  for (const auto* f : FormFieldsOf(*rc().schema)) {
    std::string key(f->o.json);
    if (const auto* v = Obj(sent).if_contains(key)) {
      EXPECT_TRUE(SameValue(*v, d.at(key))) << key << ": sent " << *v << ", got " << d.at(key);
    }
  }
  // A text id must be 20 characters long; a numeric one must not be 0, the value of an id that was
  // never assigned.
  std::string id = IdText(d.at("id"));
  if (TextID()) EXPECT_EQ(id.size(), 20u) << id;
  else EXPECT_NE(id, "0");

  auto g = s_->Do("GET", Path("/" + id));
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(g.data(), a.data()) << "the answer of create is the stored record";
}

TEST_P(ResourceConformance, EmptyListHasNoTotal) {
  auto a = s_->Do("GET", Path());
  EXPECT_EQ(a.status, 200);
  // The whole body is compared, so a "total" of 0 would fail here.
  EXPECT_EQ(a.body, R"({"success":true,"data":[]})");
}

// The PUT in the middle sends the body of row 1, which is what that row already holds, so its
// unique fields do not meet those of rows 0 and 2. The row created after the delete is number 3
// and reuses no earlier value either.
TEST_P(ResourceConformance, PagesNewestFirstWithExactTotals) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // Rows created within the same millisecond would tie on creation time, and newest first could
    // not be told from chance.
    if (!ids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(3));  // MySQL keeps milliseconds
    ids.push_back(Create(body_));
  }
  auto id_at = [](const Answer& a, size_t i) { return IdText(a.data().at(i).at("id")); };
  auto all = s_->Do("GET", Path());
  ASSERT_EQ(all.status, 200) << all.body;
  ASSERT_EQ(all.data().as_array().size(), 3u);
  EXPECT_EQ(all.json.at("total"), 3);
  EXPECT_EQ(id_at(all, 0), ids[2]);
  EXPECT_EQ(id_at(all, 2), ids[0]);

  auto p1 = s_->Do("GET", Path("?current=1&pageSize=2"));
  ASSERT_EQ(p1.data().as_array().size(), 2u);
  EXPECT_EQ(id_at(p1, 0), ids[2]);
  auto p2 = s_->Do("GET", Path("?current=2&pageSize=2"));
  ASSERT_EQ(p2.data().as_array().size(), 1u);
  EXPECT_EQ(id_at(p2, 0), ids[0]);
  EXPECT_EQ(p2.json.at("total"), 3);
  // A page past the end is empty but still carries the total, unlike the answer for a table with
  // no rows.
  EXPECT_EQ(s_->Do("GET", Path("?current=9&pageSize=2")).body, R"({"success":true,"data":[],"total":3})");
  EXPECT_EQ(s_->Do("GET", Path("?current=0&pageSize=1")).data().as_array().size(), 1u);

  // The total follows every write at once.
  ASSERT_EQ(s_->Do("PUT", Path("/" + ids[1]), Distinct(rc(), body_, 1)).status, 200);
  EXPECT_EQ(s_->Do("GET", Path("?current=1&pageSize=1")).json.at("total"), 3);
  ASSERT_EQ(s_->Do("DELETE", Path("/" + ids[1])).status, 200);
  auto after_delete = s_->Do("GET", Path("?current=1&pageSize=10"));
  EXPECT_EQ(after_delete.json.at("total"), 2);
  for (const auto& row : after_delete.data().as_array()) EXPECT_NE(IdText(row.at("id")), ids[1]);
  Create(body_);
  EXPECT_EQ(s_->Do("GET", Path("?current=1&pageSize=1")).json.at("total"), 3);
}

TEST_P(ResourceConformance, MissingRowsAnswerNotFound) {
  // The largest 32-bit number is still a well-formed id, so the answer is 404. One more is out of
  // range and answers 500, as BadIdsAndBodies checks.
  std::string missing = TextID() ? "nope" : "4294967295";
  // A resource whose writes word the missing row differently sets not_found_write; the others use
  // one text for both.
  const std::string& write_text = rc().not_found_write.empty() ? rc().not_found : rc().not_found_write;
  auto g = s_->Do("GET", Path("/" + missing));
  EXPECT_EQ(g.body, R"({"success":false,"error":{"id":"not_found","code":404,"detail":")" + rc().not_found +
                        R"(","status":"Not Found"}})");
  for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{{"PUT", body_}, {"DELETE", ""}}) {
    auto a = s_->Do(method, Path("/" + missing), body);
    EXPECT_EQ(a.status, 404) << method << ": " << a.body;
    EXPECT_EQ(a.detail(), write_text) << method;
  }
}

TEST_P(ResourceConformance, DeleteHidesTheRow) {
  std::string id = Create(body_);
  auto d = s_->Do("DELETE", Path("/" + id));
  EXPECT_EQ(d.body, R"({"success":true})");
  // A deleted row has to be gone for writes as well as reads: a PUT must not bring it back, and a
  // second DELETE finds nothing.
  for (const auto& [method, body] :
       std::vector<std::pair<std::string, std::string>>{{"GET", ""}, {"PUT", body_}, {"DELETE", ""}}) {
    EXPECT_EQ(s_->Do(method, Path("/" + id), body).status, 404) << method << " after delete";
  }
  EXPECT_EQ(s_->Do("GET", Path()).body, R"({"success":true,"data":[]})");

  // Soft delete keeps the row with its deletion time; key-only records remove it.
  auto rows = dbx::Query(s_->db, util::Background()).Model(*rc().schema).Unscoped().Count();
  ASSERT_TRUE(rows.ok()) << rows.err().Message();
  EXPECT_EQ(*rows, SoftDelete() ? 1 : 0);
}

TEST_P(ResourceConformance, UpdateWritesTheWholeRow) {
  auto created = s_->Do("POST", Path(), body_);
  ASSERT_EQ(created.status, 200) << created.body;
  const auto& before = Obj(created.data());
  std::string id = IdText(before.at("id"));
  // Leaves time for updated_at to move, since the last check wants it strictly later than before.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  auto u = s_->Do("PUT", Path("/" + id), rc().update_body);
  ASSERT_EQ(u.body, R"({"success":true})");
  auto g = s_->Do("GET", Path("/" + id));
  ASSERT_EQ(g.status, 200) << g.body;
  const auto& after = Obj(g.data());
  const bj::value sent_value = bj::parse(rc().update_body);
  const auto& sent = Obj(sent_value);
  // PUT replaces the row, it does not merge. A field that was sent reads back as sent, and one
  // left out falls back to its empty value instead of keeping what the create stored.
  for (const auto* f : FormFieldsOf(*rc().schema)) {
    std::string key(f->o.json);
    if (const auto* v = sent.if_contains(key)) {
      EXPECT_TRUE(SameValue(*v, after.at(key))) << key;
    } else if (auto empty = EmptyValue(*f)) {
      EXPECT_EQ(after.at(key), *empty) << key << " left out of the update";
    }
  }
  EXPECT_EQ(after.at("id"), before.at("id"));
  // The resource must have created_at and updated_at columns. Their JSON keys are taken from the
  // schema because key styles differ between records.
  std::string created_key(rc().schema->ByColumn("created_at")->o.json);
  std::string updated_key(rc().schema->ByColumn("updated_at")->o.json);
  EXPECT_TRUE(SameValue(before.at(created_key), after.at(created_key))) << "created_at stays";
  record::Time t0, t1;
  ASSERT_TRUE(ParseTime(std::string(before.at(updated_key).as_string()), &t0));
  ASSERT_TRUE(ParseTime(std::string(after.at(updated_key).as_string()), &t1));
  EXPECT_GT(t1, t0) << "the update moves updated_at";
}

// A write guarded by the version the client read (If-Match with the ETag of GET) is
// refused with 412 and changes nothing once anyone else has written the row; writes in
// quick succession each make a new version, whatever time precision the engine keeps.
// Without If-Match a PUT writes as always.
TEST_P(ResourceConformance, IfMatchRefusesAStaleVersion) {
  const std::string id = Create(body_);
  auto read = [&] {
    auto g = s_->Do("GET", Path("/" + id));
    EXPECT_EQ(g.status, 200) << g.body;
    return g;
  };
  // An empty if_match sends no header at all, which is how the unguarded write at the end of the
  // test is made.
  auto put = [&](const std::string& if_match, const std::string& body) {
    http::HeaderList h;
    if (!if_match.empty()) h.emplace_back("If-Match", if_match);
    return s_->Do("PUT", Path("/" + id), body, h);
  };
  const std::string refused =
      R"({"success":false,"error":{"id":"precondition_failed","code":412,"detail":"Record has changed",)"
      R"("status":"Precondition Failed"}})";

  std::string tag = read().header("ETag");
  // Two quotes and at least one character between them; the assertion also keeps front and back
  // off an empty text.
  ASSERT_GE(tag.size(), 3u) << "GET answers the version";
  EXPECT_TRUE(tag.front() == '"' && tag.back() == '"') << tag;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // The same body is written each time and without a pause, so the version has to change even
    // when neither the values nor the clock reading do. The tag just used is then stale, and
    // repeating it must be refused.
    ASSERT_EQ(put(tag, body_).body, R"({"success":true})");
    std::string next = read().header("ETag");
    EXPECT_NE(next, tag) << "every write makes a new version";
    EXPECT_EQ(put(tag, body_).body, refused);
    tag = next;
  }

  // A stale write leaves the row as it was.
  const auto stored = read();
  ASSERT_EQ(put(tag, body_).status, 200);
  const auto changed = read();
  // The stale write carries a different body, so if any of it were stored the next read would show
  // it.
  EXPECT_EQ(put(tag, rc().update_body).body, refused);
  EXPECT_EQ(read().body, changed.body);
  EXPECT_NE(changed.header("ETag"), stored.header("ETag"));

  struct Case {
    std::string name;
    // A function and not a fixed text, because each accepted write replaces the tag and the next
    // case must start from the current one.
    std::function<std::string(const std::string& current)> if_match;
    int status;
  } cases[] = {
      {"a list naming it", [](const std::string& t) { return "\"other\" , " + t; }, 200},
      {"any version", [](const std::string&) { return std::string("*"); }, 200},
      {"weak", [](const std::string& t) { return "W/" + t; }, 412},
      {"unquoted", [](const std::string& t) { return t.substr(1, t.size() - 2); }, 412},
      {"another", [&](const std::string&) { return "\"" + id + "-1\""; }, 412},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string current = read().header("ETag");
    EXPECT_EQ(put(k.if_match(current), body_).status, k.status);
    // The tag must change exactly when the write was accepted. The weak form is refused because
    // If-Match compares strongly, and a W/ tag never matches that way.
    EXPECT_EQ(read().header("ETag") != current, k.status == 200);
  }

  // No If-Match: written over whatever changed meanwhile.
  EXPECT_EQ(put("", body_).body, R"({"success":true})");
}

TEST_P(ResourceConformance, BadIdsAndBodies) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string detail_prefix;
  };
  std::vector<Case> cases = {
      {"POST", "", "", 400, "Failed to parse json: "},
      {"POST", "", "{", 400, "Failed to parse json: "},
      {"POST", "", "[]", 400, "Failed to parse json: "},
      {"GET", "?pageSize=101", "", 400, "Failed to parse query: "},
      {"GET", "?current=x", "", 400, "Failed to parse query: "},
      {"PUT", "/abc", "nope", 400, "Failed to parse json: "},  // the body is checked first
  };
  if (TextID()) {
    // For a text key "abc" is a proper id that no row has, so it is simply not found.
    cases.push_back({"GET", "/abc", "", 404, rc().not_found});
  } else {
    // Three ways to miss a 32-bit unsigned id: not a number, one above the largest value (2^32),
    // and negative.
    for (const auto& bad : {"/abc", "/4294967296", "/-1"}) {
      cases.push_back({"GET", bad, "", 500, "Internal Server Error"});
      cases.push_back({"DELETE", bad, "", 500, "Internal Server Error"});
    }
    // Needs a valid body: the body is read before the id, so a bad one would answer 400 and the id
    // would not be reached.
    cases.push_back({"PUT", "/abc", body_, 500, "Internal Server Error"});
  }
  for (const auto& c : cases) {
    auto a = s_->Do(c.method, Path(c.path), c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    // Stops here when the answer is no JSON object, as the lookups below need one.
    ASSERT_TRUE(a.json.is_object()) << a.body;
    EXPECT_EQ(a.json.at("success"), false);
    EXPECT_TRUE(a.detail().starts_with(c.detail_prefix)) << c.method << " " << c.path << ": " << a.detail();
  }
  if (!TextID()) {
    EXPECT_EQ(s_->Do("GET", Path("/abc")).body,
              R"({"success":false,"error":{"id":"internal_server_error","code":500,"detail":"Internal Server Error","status":"Internal Server Error"}})");
  }
}

// Each declared filter narrows the list: equality (to one of the declared values, when
// the field names them), or containment with the caller's wildcard characters taken
// literally or kept. Foreign keys are left to the resource's tests.
TEST_P(ResourceConformance, FiltersNarrowTheList) {
  const auto& schema = *rc().schema;
  for (const auto& f : schema.fields) {
    if (!(f.o.flags & (record::kFilter | record::kLike | resource::kPattern)) || IsForeignKey(schema, f))
      continue;
    SCOPED_TRACE(std::string(f.o.json));
    // Each filter starts from an empty table, so the totals of 1 and 2 below count only the two
    // rows made for it.
    s_->Clear(schema);
    bj::value hit, miss;
    std::string query;
    const std::vector<std::string> one_of = OneOf(f);
    switch (f.kind) {
      case record::Kind::kString:
        if (f.o.flags & record::kLike) {
          // %25 decodes to %, so the text sought is "%_!", which the hit contains as it stands.
          // Read as wildcards it would also find the miss: any text, then y for the underscore,
          // then the exclamation mark.
          hit = "a%_!b";
          miss = "xay!b";  // matched by the same pattern read with wildcards
          query = "%25_!";
        } else if (f.o.flags & resource::kPattern) {
          // The query decodes to "a%b". In "xa_b" a b follows the a, so it matches; in "xb_a" the
          // b comes first, so it does not.
          hit = "xa_b";
          miss = "xb_a";
          query = "a%25b";  // "%" any text
        } else if (one_of.size() >= 2) {
          // The rows must hold declared values, since the field's oneof rule would refuse to
          // create others.
          hit = bj::string(one_of[0]);
          miss = bj::string(one_of[1]);
          query = one_of[0];
        } else {
          hit = "on";
          miss = "off";
          query = "on";
        }
        break;
      case record::Kind::kBool:
        hit = true;
        miss = false;
        query = "true";
        break;
      default:
        hit = 7;
        miss = 8;
        query = "7";
        break;
    }
    // If the filtered field is itself unique, a count carried over from an earlier field would
    // store the hit as "on-2", and the query for "on" would miss it.
    created_ = 0;  // the hit row is created as given, the miss row with distinct unique fields
    auto a = Obj(bj::parse(body_)), b = a;
    a[f.o.json] = hit;
    b[f.o.json] = miss;
    std::string id_hit = Create(bj::serialize(a));
    Create(bj::serialize(b));
    auto l = s_->Do("GET", Path("?" + std::string(f.o.json) + "=" + query));
    ASSERT_EQ(l.status, 200) << l.body;
    ASSERT_EQ(l.data().as_array().size(), 1u) << l.body;
    EXPECT_EQ(l.json.at("total"), 1);
    // One row with a total of 1 could still be the wrong one, so its id is checked too.
    EXPECT_EQ(IdText(l.data().at(0).at("id")), id_hit);
    EXPECT_EQ(s_->Do("GET", Path("?" + std::string(f.o.json) + "=")).json.at("total"), 2) << "an empty value filters nothing";
    if (!one_of.empty()) {
      EXPECT_EQ(s_->Do("GET", Path("?" + std::string(f.o.json) + "=nothing-declared")).status, 400)
          << "a value the field never holds is refused";
    } else if (f.kind == record::Kind::kString && !(f.o.flags & (record::kLike | resource::kPattern))) {
      // Exact on every engine: neither case nor trailing spaces are ignored.
      for (const char* near : {"ON", "on%20"})
        EXPECT_EQ(s_->Do("GET", Path("?" + std::string(f.o.json) + "=" + near)).body,
                  R"({"success":true,"data":[]})")
            << near;
    }
  }
}

}  // namespace modtest
