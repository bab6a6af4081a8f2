#include "pkg/record/bind.h"

#include <gtest/gtest.h>

namespace {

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
  ASSERT_FALSE(record::BindJSON(R"({"name":"岱徕ab","COUNT":7,"isHot":true,"imgs":["x","y"],"zzz":1})", &f));
  EXPECT_EQ(f.name, "岱徕ab");  // four characters, eight bytes: max counts characters
  EXPECT_EQ(f.count, 7);
  EXPECT_TRUE(f.hot);
  EXPECT_EQ(f.imgs, (std::vector<std::string>{"x", "y"}));
}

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
  EXPECT_TRUE(record::BindJSON("{bad", &f));
}

TEST(Bind, QueryAndPagingRule) {
  Form f;
  f.name = "x";
  ASSERT_FALSE(record::BindQuery({{"current", "2"}, {"pageSize", "100"}, {"count", "-3"}}, &f, Form::Describe()));
  EXPECT_EQ(f.paging.current, 2);
  EXPECT_EQ(f.paging.page_size, 100);
  EXPECT_EQ(f.count, -3);

  Form g;
  g.name = "x";
  auto err = record::BindQuery({{"pageSize", "101"}}, &g, Form::Describe());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "Key: 'UserForm.PaginationParam.PageSize' Error:Field validation for 'PageSize' failed on the 'max' tag");
  Form h;
  err = record::BindQuery({{"current", "abc"}}, &h, Form::Describe());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "strconv.ParseInt: parsing \"abc\": invalid syntax");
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
  for (const char* text : {"0224-01-01T00:00:00Z", "1677-12-31T23:59:59Z", "2262-01-01T00:00:00Z"}) {
    Stamp s;
    auto err = record::BindJSON(std::string(R"({"at":")") + text + "\"}", &s);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Message(),
              std::string("parsing time \"") + text + "\" as \"2006-01-02T15:04:05Z07:00\": cannot parse");
    EXPECT_TRUE(record::BindQuery({{"at", text}}, &s, Stamp::Describe())) << text;
  }
  Stamp s;
  ASSERT_FALSE(record::BindJSON(R"({"at":"1678-01-01T00:00:00Z"})", &s));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(s.at.time_since_epoch()).count(), -9214560000LL);
}

TEST(Record, SnakeCaseNamingRule) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"CreatedAt", "created_at"}, {"UserID", "user_id"}, {"ID", "id"},
               {"IsHot", "is_hot"},         {"BusinessImgs", "business_imgs"}, {"AreaID", "area_id"},
               {"MenuResource", "menu_resource"}, {"ExpireAt", "expire_at"}, {"HTTPServer", "http_server"}};
  for (const auto& c : cases) EXPECT_EQ(record::SnakeCase(c.in), c.want);
}

}  // namespace
