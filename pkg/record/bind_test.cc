/*
 * Binds literal JSON bodies and query pairs into small local records and compares the filled
 * fields, or the exact error text, with what is expected. Each record carries a Describe() schema
 * that names its keys and rules, so a test is read by setting its input beside that schema.
 * Failure texts are mostly compared whole, which pins down their wording and the order of failing
 * fields. The later tests write records back with record::Write and bind the result again, so
 * reading and writing must agree. The name converters and record::CopyField are checked here too.
 */
#include "pkg/record/bind.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// Both fields have a query key and no JSON key. No Keys() call sets a style, so Add leaves the
// JSON key empty rather than deriving one.
struct Paging {
  int current = 0;
  int page_size = 0;
  static const record::Schema& Describe() {
    static const record::Schema s = record::Of<Paging>("PaginationParam")
                                        .Add("Current", &Paging::current, {.query = "current"})
                                        .Add("PageSize", &Paging::page_size, {.query = "pageSize", .rules = "max=100"});
    return s;
  }
};

// Embed copies the fields of Paging into this schema with their offsets shifted by the position of
// paging and their names prefixed. PageSize thus becomes PaginationParam.PageSize, which is the
// path a failure prints, while the short name PageSize fills the second half of the message.
struct Form {
  Paging paging;
  std::string name;
  std::string email;
  int64_t count = 0;
  bool hot = false;
  std::vector<std::string> imgs;
  std::string kind;
  static const record::Schema& Describe() {
    static const record::Schema s = record::Of<Form>("UserForm")
                                        .Embed(&Form::paging, Paging::Describe(), "PaginationParam")
                                        .Add("Name", &Form::name, {.json = "name", .query = "name", .rules = "required,max=4"})
                                        .Add("Email", &Form::email, {.json = "email", .rules = "omitempty,email"})
                                        .Add("Count", &Form::count, {.json = "count", .query = "count"})
                                        .Add("IsHot", &Form::hot, {.json = "isHot"})
                                        .Add("Imgs", &Form::imgs, {.json = "imgs"})
                                        .Add("Kind", &Form::kind, {.json = "kind", .rules = "omitempty,oneof=a b"});
    return s;
  }
};

TEST(Bind, JSONFillsFieldsAndIgnoresUnknownKeys) {
  Form f;
  // COUNT reaches the field keyed count by the match that ignores case, and zzz is dropped without
  // an error. Email and Kind are absent, and omitempty keeps their rules from failing on empty
  // text.
  ASSERT_FALSE(record::BindJSON(R"({"name":"岱徕ab","COUNT":7,"isHot":true,"imgs":["x","y"],"zzz":1})", &f));
  EXPECT_EQ(f.name, "岱徕ab");  // four characters, eight bytes: max counts characters
  EXPECT_EQ(f.count, 7);
  EXPECT_TRUE(f.hot);
  EXPECT_EQ(f.imgs, (std::vector<std::string>{"x", "y"}));
}

// Decoding failures name the field by its JSON key (UserForm.name), rule failures by its declared
// name (UserForm.Name). Rule failures are gathered in declaration order, so a bad email and a bad
// kind give two lines. A decoding failure stands alone: the [1] body leaves Name empty too, yet no
// required line follows.
TEST(Bind, JSONFailures) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"", "EOF"},
      {R"({"name":"abcde"})", "Key: 'UserForm.Name' Error:Field validation for 'Name' failed on the 'max' tag"},
      {R"({})", "Key: 'UserForm.Name' Error:Field validation for 'Name' failed on the 'required' tag"},
      {R"({"name":"a","email":"nope","kind":"c"})",
       "Key: 'UserForm.Email' Error:Field validation for 'Email' failed on the 'email' tag\n"
       "Key: 'UserForm.Kind' Error:Field validation for 'Kind' failed on the 'oneof' tag"},
      {R"({"name":1})", "json: cannot unmarshal number into Go struct field UserForm.name of type string"},
      {R"({"name":"a","count":"x"})", "json: cannot unmarshal string into Go struct field UserForm.count of type int64"},
      {R"([1])", "json: cannot unmarshal array into Go value of type UserForm"},
  };
  for (const auto& c : cases) {
    Form f;
    auto err = record::BindJSON(c.body, &f);
    ASSERT_TRUE(err) << c.body;
    EXPECT_EQ(err.Message(), c.want) << c.body;
  }
  Form f;
  // For malformed JSON just the failure is asserted; the wording is left open.
  EXPECT_TRUE(record::BindJSON("{bad", &f));
}

TEST(Bind, QueryAndPagingRule) {
  Form f;
  // Name is required but has no pair in this query. The rules look at the whole record after
  // filling, so a value set beforehand satisfies them.
  f.name = "x";
  ASSERT_FALSE(record::BindQuery({{"current", "2"}, {"pageSize", "100"}, {"count", "-3"}}, &f, Form::Describe()));
  EXPECT_EQ(f.paging.current, 2);
  EXPECT_EQ(f.paging.page_size, 100);
  EXPECT_EQ(f.count, -3);

  Form g;
  g.name = "x";
  // One past the limit: max=100 is inclusive, as the accepted 100 above shows.
  auto err = record::BindQuery({{"pageSize", "101"}}, &g, Form::Describe());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "Key: 'UserForm.PaginationParam.PageSize' Error:Field validation for 'PageSize' failed on the 'max' tag");
  Form h;
  // h.name stays empty, yet the expected message has no required line: a value that does not parse
  // ends the binding before the rules run.
  err = record::BindQuery({{"current", "abc"}}, &h, Form::Describe());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "strconv.ParseInt: parsing \"abc\": invalid syntax");
}

// A rule's parameter is found by its whole tag, wherever it stands among the rules.
TEST(Bind, RuleParam) {
  // nullopt means the tag is not among the rules, while empty text means it is there without a
  // parameter, as for email. The xoneof=a row catches a search that would find oneof inside a
  // longer tag.
  struct Case {
    std::string_view rules, tag;
    std::optional<std::string_view> want;
  };
  for (const auto& c : std::vector<Case>{
           {"required,oneof=a b", "oneof", "a b"},
           {"oneof=x,max=3", "oneof", "x"},
           {"omitempty,email", "email", ""},
           {"required,max=64", "oneof", std::nullopt},
           {"xoneof=a", "oneof", std::nullopt},
           {"", "oneof", std::nullopt},
       })
    EXPECT_EQ(record::RuleParam(c.rules, c.tag), c.want) << c.rules << " " << c.tag;
}

// One plain and one optional time, so both time kinds are bound. End has no query key, which is
// why the query half of the test below looks at start alone.
struct Window {
  record::Time start{};
  std::optional<record::Time> end;
  static const record::Schema& Describe() {
    static const record::Schema s = record::Of<Window>("Window")
                                        .Add("Start", &Window::start, {.json = "start", .query = "start"})
                                        .Add("End", &Window::end, {.json = "end"});
    return s;
  }
};

// Times bind only as real RFC 3339 instants: fields out of range are refused, not
// carried over into the next month.
TEST(Bind, TimesAreStrictRFC3339) {
  using std::chrono::seconds;
  // The first row shows the offset being taken off: 22:07:09+08:00 is 14:07:09 UTC, which gives
  // 1709647629. The 29 February rows pair a leap year with a common one, so the day limit has to
  // depend on the year. A date without a time part, or a space in place of an hour digit, fails on
  // the layout and so has the longer message.
  struct Case {
    std::string text;
    std::string want_err;  // empty: accepted
    int64_t unix_seconds = 0;
  } cases[] = {
      {"2024-03-05T22:07:09+08:00", "", 1709647629},
      {"2024-02-29T00:00:00Z", "", 1709164800},
      {"2024-13-45T00:00:00Z", "parsing time \"2024-13-45T00:00:00Z\": month out of range"},
      {"2024-02-31T00:00:00Z", "parsing time \"2024-02-31T00:00:00Z\": day out of range"},
      {"2023-02-29T00:00:00Z", "parsing time \"2023-02-29T00:00:00Z\": day out of range"},
      {"2024-01-01T24:00:00Z", "parsing time \"2024-01-01T24:00:00Z\": hour out of range"},
      {"2024-02-31", "parsing time \"2024-02-31\" as \"2006-01-02T15:04:05Z07:00\": cannot parse"},
      {"2024-01-05T 0:00:00Z",
       "parsing time \"2024-01-05T 0:00:00Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse"},
  };
  for (const auto& c : cases) {
    Window w;
    // The same text goes into both JSON fields and then through the query, so the two ways in must
    // accept and refuse alike, with the same message.
    auto json_err = record::BindJSON(R"({"start":")" + c.text + R"(","end":")" + c.text + R"("})", &w);
    Window q;
    auto query_err = record::BindQuery({{"start", c.text}}, &q, Window::Describe());
    if (c.want_err.empty()) {
      ASSERT_FALSE(json_err) << c.text << ": " << json_err.Message();
      ASSERT_FALSE(query_err) << c.text << ": " << query_err.Message();
      EXPECT_EQ(w.start, record::Time(seconds(c.unix_seconds))) << c.text;
      // An optional without a value compares unequal to a time, so this also proves that end was
      // filled.
      EXPECT_EQ(w.end, w.start) << c.text;
      EXPECT_EQ(q.start, w.start) << c.text;
    } else {
      ASSERT_TRUE(json_err) << c.text;
      EXPECT_EQ(json_err.Message(), c.want_err);
      ASSERT_TRUE(query_err) << c.text;
      EXPECT_EQ(query_err.Message(), c.want_err);
    }
  }
}

TEST(Record, KeyStylesDeriveJSONKeys) {
  struct Case {
    const char* in;
    const char* camel;
  } cases[] = {{"AreaID", "areaId"}, {"IsHot", "isHot"}, {"BusinessImgs", "businessImgs"}, {"ID", "id"},
               {"EndSignupAt", "endSignupAt"}, {"LayOuts", "layOuts"}, {"Name", "name"}};
  // Words are split first and then joined, so an initialism becomes an ordinary word: AreaID
  // splits into area and id and comes out as areaId.
  for (const auto& c : cases) EXPECT_EQ(record::CamelCase(c.in), c.camel) << c.in;
}

// Nested records: an object, a list of values, a list of shared records and a list
// that may be null, through JSON both ways.
struct Leaf {
  std::string label;
  bool required = false;
  static const record::Schema& Describe() {
    // Keys has to come before Add, because Add derives the JSON key at once from the style in
    // force.
    static const record::Schema s = record::Of<Leaf>("Leaf")
                                        .Keys(record::KeyStyle::kCamel)
                                        .Add("Label", &Leaf::label)
                                        .Add("Required", &Leaf::required);
    return s;
  }
};
struct Tree {
  std::string name;
  Leaf top;
  std::vector<Leaf> leaves;
  std::optional<std::vector<std::shared_ptr<Tree>>> children;
  static const record::Schema& Describe() {
    // Adding Children stores the address of Tree::Describe and does not call it. A call at this
    // point would re-enter the initialisation of s while it is still running.
    static const record::Schema s = record::Of<Tree>("Tree")
                                        .Keys(record::KeyStyle::kCamel)
                                        .Add("Name", &Tree::name)
                                        .Add("Top", &Tree::top)
                                        .Add("Leaves", &Tree::leaves)
                                        .Add("Children", &Tree::children, {.rules = "required"});
    return s;
  }
};

std::string ToJSON(const Tree& t) {
  std::string out;
  json::Writer w(out);
  record::Write(w, t);
  return out;
}

TEST(Record, NestedRecordsRoundTrip) {
  // Compact and in declaration order, because the output is compared with it character by
  // character. The kid has null children although Children is required, and the body still binds:
  // the rule is applied to the outer record, not to the elements of the list.
  const std::string text =
      R"({"name":"root","top":{"label":"a","required":true},"leaves":[{"label":"x","required":false},)"
      R"({"label":"y","required":true}],"children":[{"name":"kid","top":{"label":"","required":false},)"
      R"("leaves":[],"children":null}]})";
  Tree t;
  auto err = record::BindJSON(text, &t);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(t.top.label, "a");
  ASSERT_EQ(t.leaves.size(), 2u);
  EXPECT_TRUE(t.leaves[1].required);
  ASSERT_TRUE(t.children);
  ASSERT_EQ(t.children->size(), 1u);
  EXPECT_EQ((*t.children)[0]->name, "kid");
  EXPECT_FALSE((*t.children)[0]->children) << "null stays null";
  EXPECT_EQ(ToJSON(t), text) << "written back in declaration order";

  Tree copy;
  // Copying children copies the shared pointers, so both trees point at the same kid afterwards.
  for (const auto& f : Tree::Describe().fields) record::CopyField(f, &t, &copy);
  EXPECT_EQ(ToJSON(copy), text);

  Tree empty;
  // On an optional list, required asks for a value that is not null, so [] passes where a missing
  // key fails.
  ASSERT_FALSE(record::BindJSON(R"({"children":[]})", &empty));
  ASSERT_TRUE(empty.children) << "an empty list is not null";
  EXPECT_TRUE(empty.children->empty());
}

TEST(Record, NestedRecordsRefuseOtherJSON) {
  // A wrong value inside a nested record is reported against that record (Leaf.required), while a
  // wrong element of a list is reported against the list field and its type. The first four bodies
  // also lack children, yet their messages carry no required line, since a decoding failure comes
  // before the rules.
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"top":[1]})", "json: cannot unmarshal array into Go struct field Tree.top of type schema.Leaf"},
      {R"({"leaves":{}})", "json: cannot unmarshal object into Go struct field Tree.leaves of type []schema.Leaf"},
      {R"({"leaves":[3]})", "json: cannot unmarshal number into Go struct field Tree.leaves of type []schema.Leaf"},
      {R"({"top":{"required":"yes"}})", "json: cannot unmarshal string into Go struct field Leaf.required of type bool"},
      {R"({"name":"n"})",
       "Key: 'Tree.Children' Error:Field validation for 'Children' failed on the 'required' tag"},
  };
  for (const auto& c : cases) {
    Tree t;
    auto err = record::BindJSON(c.body, &t);
    ASSERT_TRUE(err) << c.body;
    EXPECT_EQ(err.Message(), c.want) << c.body;
  }
}

TEST(Bind, TimesOutsideTheClockRangeFail) {
  struct Stamp {
    record::Time at{};
    static const record::Schema& Describe() {
      static const record::Schema s =
          record::Of<Stamp>("Stamp").Add("At", &Stamp::at, {.json = "at", .query = "at"});
      return s;
    }
  };
  // A signed 64-bit count of nanoseconds around 1970 spans from 21 September 1677 to 11 April
  // 2262. The last two dates lie just beyond its ends, where an unchecked conversion could wrap
  // into an unrelated time.
  for (const char* text : {"0224-01-01T00:00:00Z", "1677-09-01T00:00:00Z", "2262-05-01T00:00:00Z"}) {
    Stamp s;
    auto err = record::BindJSON(std::string(R"({"at":")") + text + "\"}", &s);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Message(), std::string("parsing time \"") + text + "\": year out of range");
    EXPECT_TRUE(record::BindQuery({{"at", text}}, &s, Stamp::Describe())) << text;
  }
  Stamp s;
  // Just inside the range: 1678-01-01 lies 106650 days before 1970, and 106650 times 86400 is
  // 9214560000 seconds.
  ASSERT_FALSE(record::BindJSON(R"({"at":"1678-01-01T00:00:00Z"})", &s));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(s.at.time_since_epoch()).count(), -9214560000LL);
}

// Every number read from JSON lands on the nearest double, so a value read and written
// back (as the free JSON field and a double are) never drifts between saves.
TEST(Bind, JSONNumbersReadToTheNearestDouble) {
  // One literal travels two ways: into a typed double and, inside an object, into JSON kept as
  // text.
  struct Numbers {
    double value = 0;
    record::RawJSON extra;
    static const record::Schema& Describe() {
      static const record::Schema s = record::Of<Numbers>("Numbers")
                                          .Add("Value", &Numbers::value, {.json = "value"})
                                          .Add("Extra", &Numbers::extra, {.json = "extra"});
      return s;
    }
  };
  struct Case {
    const char* text;
    double want;  // the compiler reads the literal to the nearest double
  } cases[] = {
      {"118446744073709551616", 118446744073709551616.0},  // beyond uint64
      {"1.1844674407370955E20", 1.1844674407370955E20},
      {"340282366920938463463374607431768211457", 340282366920938463463374607431768211457.0},
      {"0.1", 0.1},
      {"0.30000000000000004", 0.30000000000000004},
      {"1e23", 1e23},
      {"5.409760742964738e+124", 5.409760742964738e+124},
      {"1.3927926388013963e-143", 1.3927926388013963e-143},
      {"-1.6141610237995963e-68", -1.6141610237995963e-68},
      {"1.8330823803049299e+183", 1.8330823803049299e+183},
      {"9007199254740993.0", 9007199254740993.0},  // halfway: ties to even
      {"123456789012345678901234567890e-10", 123456789012345678901234567890e-10},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},  // largest subnormal
      {"4.9e-324", 4.9e-324},                                // smallest subnormal
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1e-400", 0.0},  // below every subnormal
      {"-1e-400", -0.0},
      {"-0.0", -0.0},
  };
  auto written = [](const Numbers& n) {
    std::string out;
    json::Writer w(out);
    record::Write(w, n);
    return out;
  };
  for (const auto& c : cases) {
    const std::string body = std::string(R"({"value":)") + c.text + R"(,"extra":{"k":[)" + c.text + "]}}";
    Numbers first;
    auto err = record::BindJSON(body, &first);
    ASSERT_FALSE(err) << c.text << ": " << err.Message();
    EXPECT_EQ(first.value, c.want) << c.text;
    // -0.0 equals 0.0, so the comparison above cannot notice a lost sign. The -1e-400 row needs
    // this check: it underflows to zero and must stay negative.
    EXPECT_EQ(std::signbit(first.value), std::signbit(c.want)) << c.text;

    // Read again what was written: the same double, in the field and in the free JSON.
    const std::string once = written(first);
    Numbers again;
    ASSERT_FALSE(record::BindJSON(once, &again)) << once;
    EXPECT_EQ(again.value, c.want) << once;
    Numbers inner;
    const std::string extra = *again.extra.text;
    // Cuts out what stands between the brackets: in {"k":[0.1]} they are at 5 and 9, so three
    // characters from 6 give 0.1. The number may be spelled differently from the input, so it is
    // bound again and compared as a double.
    const std::string k = extra.substr(extra.find('[') + 1, extra.find(']') - extra.find('[') - 1);
    ASSERT_FALSE(record::BindJSON(R"({"value":)" + k + "}", &inner)) << extra;
    EXPECT_EQ(inner.value, c.want) << c.text << " written as " << extra;
    EXPECT_EQ(written(again), once) << c.text;
  }

  // A number beyond every double has no JSON form to write back: refused, naming it.
  for (const char* text : {"1e400", "-1.8e308"}) {
    Numbers n;
    auto err = record::BindJSON(std::string(R"({"extra":[)") + text + "]}", &n);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Message(), std::string("json: number ") + text + " is out of range");
    EXPECT_FALSE(n.extra.text) << "nothing bound";
  }
}

TEST(Record, SnakeCaseNamingRule) {
  // UserID becomes user_id with no break inside ID, and HTTPServer becomes http_server because its
  // S already belongs to the next word.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"CreatedAt", "created_at"}, {"UserID", "user_id"}, {"ID", "id"},
               {"IsHot", "is_hot"},         {"BusinessImgs", "business_imgs"}, {"AreaID", "area_id"},
               {"MenuResource", "menu_resource"}, {"ExpireAt", "expire_at"}, {"HTTPServer", "http_server"}};
  for (const auto& c : cases) EXPECT_EQ(record::SnakeCase(c.in), c.want);
}

}  // namespace
