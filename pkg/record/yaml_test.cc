/*
 * Tests the binding of YAML text to records, using a Kit that holds an optional list of Parts. One
 * whole document is bound and compared field by field, four bad ones must fail, and a list is
 * bound to a single field.
 */
#include "pkg/record/yaml.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Part {
  std::string code;
  int64_t count = 0;
  bool spare = false;
  static const record::Schema& Describe() {
    static const record::Schema s = record::Of<Part>("Part")
                                        .Add("Code", &Part::code, {.json = "code"})
                                        .Add("Count", &Part::count, {.json = "count"})
                                        .Add("IsSpare", &Part::spare, {.json = "isSpare"});
    return s;
  }
};

struct Kit {
  std::string name;
  std::optional<std::vector<std::shared_ptr<Part>>> parts;
  static const record::Schema& Describe() {
    // The order of the Add calls matters: the test below picks Parts as fields[1].
    static const record::Schema s = record::Of<Kit>("Kit")
                                        .Add("Name", &Kit::name, {.json = "name", .rules = "required"})
                                        .Add("Parts", &Kit::parts, {.json = "parts"});
    return s;
  }
};

// Keys by JSON key or lower-case field name; plain scalars typed by the field they fill;
// the JSON binder's and the YAML reader's failures, and the binding rules.
TEST(BindYAML, ReadsAsTheJSONItStandsFor) {
  Kit k;
  // 12, 007 and yes stay texts because name and code are strings, while 3 and true are typed;
  // isspare matches IsSpare in lower case.
  auto err = record::BindYAML("name: 12\nparts:\n  - {code: 007, count: 3, isspare: true}\n  - code: yes\n",
                              &k, Kit::Describe());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(k.name, "12");
  ASSERT_TRUE(k.parts);
  ASSERT_EQ(k.parts->size(), 2u);
  EXPECT_EQ((*k.parts)[0]->code, "007");
  EXPECT_EQ((*k.parts)[0]->count, 3);
  EXPECT_TRUE((*k.parts)[0]->spare);
  EXPECT_EQ((*k.parts)[1]->code, "yes");

  // In order: a quoted '3' is a text, not a number; the list is never closed; the required name is
  // missing; the alias holds itself, so conversion stops at the depth limit.
  for (const char* bad :
       {"name: a\nparts: [{count: '3'}]", "name: [", "parts: []", "name: a\nparts: &p [*p]"}) {
    Kit other;
    EXPECT_TRUE(record::BindYAML(bad, &other, Kit::Describe())) << bad;
  }

  Kit list;
  const auto& s = Kit::Describe();
  err = record::BindFieldYAML("- {code: a, count: 1}", &list, s, s.fields[1]);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(list.parts);
  EXPECT_EQ((*list.parts)[0]->count, 1);
}

}  // namespace
