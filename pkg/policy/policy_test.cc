/*
 * Exercises the policy engine from its model reader up to the finished checks. Most tests build an
 * engine from text through MustModel and MustEngine and then ask it with Enforce or Allowed; the
 * error tests call the readers directly and compare whole messages. The PolicyFiles fixture covers
 * loading from disk in a directory of its own. The replaced operator new and delete count
 * allocations for the whole test program, and ChecksDoNotAllocate reads that count before and
 * after its loop.
 */
#include "pkg/policy/policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>

// Counts allocations, so that a test can show that a check makes none. GCC cannot see
// that this new and delete pair up through malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<long> g_allocations{0};
// malloc(0) may return null even when memory is left, which would look like a failure here, so a
// request for 0 bytes asks for 1. Relaxed order is enough because the counter guards no other
// data. The default array form of new calls this one, so arrays are counted as well.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both the plain and the sized form must
// hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;

constexpr const char* kModel = R"(# the shipped rule
r = sub, obj, act
p = sub, obj, act
m = r.sub == p.sub && pathMatch(r.obj, p.obj) && r.act == p.act
)";

// A model that does not parse is recorded as a failure and replaced by a default Model. EXPECT is
// used because the ASSERT macros return without a value and so do not compile in a function that
// returns one.
policy::Model MustModel(std::string_view text = kModel) {
  auto m = policy::ParseModel(text, "model");
  EXPECT_TRUE(m.ok()) << m.err().Message();
  return m.ok() ? *m : policy::Model();
}

// Only for texts that must load: a refusal is recorded as a failure and yields a null pointer.
// Tests that expect a refusal call NewEnforcerFromText themselves.
std::shared_ptr<policy::Enforcer> MustEngine(std::string_view lines, std::string_view model = kModel) {
  auto e = policy::NewEnforcerFromText(MustModel(model), lines, "lines", {});
  EXPECT_TRUE(e.ok()) << e.err().Message();
  return e.ok() ? *e : nullptr;
}

// The lines exactly as the loader writes them: "p, %s, %s, %s \n".
constexpr const char* kLines =
    "p, roleA, /api/v1/users, GET \n"
    "p, roleA, /api/v1/users/:id, GET \n"
    "p, roleA, /api/v1/users/:id, PUT \n"
    "p, roleA, /api/v1/users/:id/reset-pwd, PATCH \n"
    "p, roleA, /api/v1/menus/tree, GET \n"
    "p, roleA, /, GET \n"
    "p, roleB, /api/v1/areas/, GET \n"
    "p, roleB, /api/v1/:res/:id/items, DELETE \n"
    "p, roleB, /api/v1/areas/special/items, DELETE \n";

// The table holds near misses next to each grant, so that a matcher that is too generous in one
// respect (case, empty segments, extra segments, another role) fails on a row of its own.
TEST(Policy, MatchingRule) {
  auto e = MustEngine(kLines);
  struct Case {
    const char *sub, *obj, *act;
    bool want;
  } cases[] = {
      {"roleA", "/api/v1/users", "GET", true},
      {"roleA", "/api/v1/users/cl5v5rg2c3rdq2a0f1n0", "GET", true},
      {"roleA", "/api/v1/users/42", "PUT", true},
      {"roleA", "/api/v1/users/42", "DELETE", false},         // method not granted
      {"roleA", "/api/v1/users/42", "get", false},            // methods compare exactly
      {"roleA", "/api/v1/users/", "GET", false},              // trailing slash is an empty segment
      {"roleA", "/api/v1/users//reset-pwd", "PATCH", false},  // a parameter needs a non-empty segment
      {"roleA", "/api/v1/users/42/reset-pwd", "PATCH", true},
      {"roleA", "/api/v1/users/42/reset-pwd/x", "PATCH", false},  // extra segment
      {"roleA", "/api/v1/users/42/reset-pwd", "GET", false},
      {"roleA", "/api/v1/menus", "GET", false},      // missing segment
      {"roleA", "/api/v1/menus/:id", "GET", false},  // a literal pattern is not a parameter
      {"roleA", "/api/v1/menus/tree", "GET", true},
      {"roleA", "/", "GET", true},
      {"roleB", "/", "GET", false},
      {"roleA", "", "GET", false},
      {"roleA", "api/v1/users", "GET", false},  // not an absolute path
      {"roleB", "/api/v1/areas/", "GET", true},
      {"roleB", "/api/v1/areas", "GET", false},
      {"roleB", "/api/v1/users", "GET", false},  // another role's grant
      {"roleB", "/api/v1/areas/7/items", "DELETE", true},
      // The literal branch "areas/special" exists but ends elsewhere: the parameter branch
      // must still be tried.
      {"roleB", "/api/v1/areas/special/items", "DELETE", true},
      {"roleB", "/api/v1/areas/7/items", "GET", false},
      {"roleC", "/api/v1/users", "GET", false},  // unknown role
      {"", "/api/v1/users", "GET", false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the wanted answer, so an Enforce that returned without writing the
    // result would fail the row, whichever answer is wanted.
    bool allowed = !c.want;
    auto err = e->Enforce(c.sub, c.obj, c.act, &allowed);
    EXPECT_FALSE(err);
    EXPECT_EQ(allowed, c.want) << c.sub << " " << c.obj << " " << c.act;
  }
  // Each of the nine lines is a rule of its own: the two lines for /api/v1/users/:id differ in
  // method, and /api/v1/areas/special/items is kept apart from the /api/v1/:res/:id/items pattern
  // that also covers it.
  EXPECT_EQ(e->RuleCount(), 9u);
}

// The stand-alone matcher and the engine's tree must agree on every pattern and path.
TEST(Policy, PathMatchAgreesWithTheEngine) {
  const char* patterns[] = {"/", "/a", "/a/", "/:x", "/a/:id", "/a/:id/b", "/:x/:y", "/a//b"};
  const char* paths[] = {"/",    "",      "a",      "/a",      "/a/", "/b",
                         "/a/1", "/a//b", "/a/1/b", "/a/1/b/", "//",  "/a/b/c"};
  // Each engine holds a single rule, so its answer can come from that pattern alone. Eight
  // patterns against twelve paths give 96 comparisons, among them the empty path, a path without a
  // leading slash and paths with empty segments.
  for (const char* pattern : patterns) {
    auto e = MustEngine(std::string("p, r, ") + pattern + ", GET\n");
    for (const char* path : paths) {
      EXPECT_EQ(policy::PathMatch(path, pattern), e->Allowed("r", path, "GET")) << pattern << " vs " << path;
    }
  }
  // Agreement alone would also hold if both sides were wrong in the same way, so these two fix the
  // expected answer: a parameter takes "1" but not an empty segment.
  EXPECT_TRUE(policy::PathMatch("/a/1/b", "/a/:id/b"));
  EXPECT_FALSE(policy::PathMatch("/a//b", "/a/:id/b"));
}

TEST(Policy, BacktracksFromLiteralToParameter) {
  // The three rules overlap segment by segment, so a search that commits to the first literal
  // segment it finds would miss grants. For /a/b/d the literal a/b leads only to c, and the search
  // must step back one level to a/:x, which has d.
  auto e = MustEngine(
      "p, r, /a/b/c, GET\n"
      "p, r, /a/:x/d, GET\n"
      "p, r, /:y/b/e, GET\n");
  EXPECT_TRUE(e->Allowed("r", "/a/b/d", "GET"));
  EXPECT_TRUE(e->Allowed("r", "/z/b/e", "GET"));
  // This needs a step back to the root: below the literal a, b offers only c and :x offers only d,
  // so the grant is found through /:y/b/e.
  EXPECT_TRUE(e->Allowed("r", "/a/b/e", "GET"));
  // No rule joins these segments: z fits only :y, and below /:y/b the one ending is e. The c of
  // the first rule must not leak in from the branch below a.
  EXPECT_FALSE(e->Allowed("r", "/z/b/c", "GET"));
}

TEST(Policy, FieldOrderFollowsTheModel) {
  // The request is asked as (act, sub, obj) and the columns are (obj, act, sub).
  const char* model =
      "r = method, role, path\n"
      "p = path, method, role\n"
      "m = p.role == r.role && r.method == p.method && pathMatch(r.path, p.path)\n";
  // The matcher also lists its terms in another order and writes one of them with the policy field
  // first, so the engine must go by names and not by position.
  auto e = MustEngine("p, /api/v1/users/:id, GET, roleA\n", model);
  EXPECT_TRUE(e->Allowed("GET", "roleA", "/api/v1/users/1"));
  // The same values in the order subject, path, method are denied, since the model now reads
  // "roleA" as the method and "GET" as the path.
  EXPECT_FALSE(e->Allowed("roleA", "/api/v1/users/1", "GET"));
}

TEST(Policy, EmptyPolicyDeniesEverything) {
  // An empty text and one with only comments and blank lines are valid policies with no rules, not
  // load errors.
  for (const char* lines : {"", "\n# only a comment\n\n"}) {
    auto e = MustEngine(lines);
    EXPECT_EQ(e->RuleCount(), 0u);
    EXPECT_FALSE(e->Allowed("roleA", "/", "GET"));
  }
}

TEST(Policy, RepeatedLinesCountOnce) {
  // The three lines differ only in blanks, tabs and a carriage return. Once the fields are trimmed
  // they are the same rule, so the count is 1.
  auto e = MustEngine("p, r, /a, GET\np,r,/a,GET\n\tp , r , /a , GET\r\n");
  EXPECT_EQ(e->RuleCount(), 1u);
  EXPECT_TRUE(e->Allowed("r", "/a", "GET"));
}

TEST(Policy, ModelErrors) {
  const std::string r = "r = sub, obj, act\n", p = "p = sub, obj, act\n";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "model: key \"r\" missing"},
      {r + p, "model: key \"m\" missing"},
      {r + "m = r.sub == p.sub\n", "model: key \"p\" missing"},
      {r + p + "m = r.sub == p.role && pathMatch(r.obj, p.obj) && r.act == p.act\n",
       "model line 3: \"p.role\" is not a field of r or p (write r.<field> or p.<field>)"},
      {r + r, "model line 2: key \"r\" repeated (first on line 1)"},
      {"g = _, _\n", "model line 1: unknown key \"g\" (the keys are r, p and m)"},
      {"just words\n", "model line 1: want \"key = value\""},
      {"r = sub, obj\n", "model line 1: \"r\" must name three fields, got 2"},
      {"r = sub, obj, act, dom\n", "model line 1: \"r\" must name three fields, got 4"},
      {"r = sub, sub, act\n", "model line 1: \"r\": field \"sub\" named twice"},
      {"r = sub, o-bj, act\n", "model line 1: \"r\": bad field name \"o-bj\""},
      {r + p + "m = r.sub == p.sub && r.act == p.act\n",
       "model line 3: the matcher must be three terms joined by \"&&\", got 2"},
      {r + p + "m = r.sub == p.sub || pathMatch(r.obj, p.obj) && r.act == p.act\n",
       "model line 3: only \"&&\" joins terms"},
      {r + p + "m = r.sub == p.sub && keyMatch2(r.obj, p.obj) && r.act == p.act\n",
       "model line 3: unknown function \"keyMatch2\" (the only one is pathMatch)"},
      {r + p + "m = r.sub == p.sub && pathMatch(p.obj, r.obj) && r.act == p.act\n",
       "model line 3: pathMatch takes the request field first and the policy field second"},
      {r + p + "m = r.sub == p.sub && pathMatch(r.obj) && r.act == p.act\n",
       "model line 3: pathMatch takes two arguments, got 1"},
      {r + p + "m = r.sub == r.act && pathMatch(r.obj, p.obj) && p.act == p.sub\n",
       "model line 3: \"r.sub == r.act\" must compare a request field with a policy field"},
      {r + p + "m = r.sub == p.sub && pathMatch(r.obj, p.obj) && r.sub == p.act\n",
       "model line 3: request field \"sub\" used twice"},
      {r + p + "m = r.sub == p.sub && pathMatch(r.obj, p.obj) && r.act == p.sub\n",
       "model line 3: policy field \"sub\" used twice"},
      {r + p + "m = r.sub == p.sub && r.obj == p.obj && r.act == p.act\n",
       "model line 3: the matcher needs exactly one pathMatch term, got 0"},
      {r + p + "m = r.sub == p.sub && r.obj = p.obj && r.act == p.act\n",
       "model line 3: term \"r.obj = p.obj\" is neither \"r.x == p.y\" nor \"pathMatch(r.x, p.y)\""},
  };
  for (const auto& c : cases) {
    auto m = policy::ParseModel(c.text, "model");
    // Stops the test here, since the next line reads an error that exists only after a refusal.
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_EQ(m.err().Message(), c.want) << c.text;
  }
}

TEST(Policy, PolicyLineErrors) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"p, r, /a, GET\np, r, /a,b, GET\n", "lines line 2: want 4 fields (p, sub, obj, act), got 5"},
      {"p, r, /a\n", "lines line 1: want 4 fields (p, sub, obj, act), got 3"},
      {"g, r, /a, GET\n", "lines line 1: a rule starts with \"p\", not \"g\""},
      {"\"p\", r, /a, GET\n", "lines line 1: a rule starts with \"p\", not \"\"p\"\""},
      {"p, , /a, GET\n", "lines line 1: field \"sub\" is empty"},
      {"p, r, /a, \n", "lines line 1: field \"act\" is empty"},
      {"p, r, api/v1/a, GET\n", "lines line 1: path pattern \"api/v1/a\" does not start with '/'"},
  };
  for (const auto& c : cases) {
    auto e = policy::NewEnforcerFromText(MustModel(), c.text, "lines", {});
    ASSERT_FALSE(e.ok()) << c.text;
    EXPECT_EQ(e.err().Message(), c.want);
  }
}

class PolicyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's files.
    // TearDown removes the directory with all its content after each test.
    dir_ = fs::temp_directory_path() / ("policy_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    auto p = (dir_ / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned to be read.
    std::ofstream(p) << text;
    return p;
  }
  fs::path dir_;
};

TEST_F(PolicyFiles, ShippedModelAndGeneratedFile) {
  const char* src = std::getenv("QUENDO_SOURCE_DIR");
  // The environment must name the source tree. The check has to stop the test, because building a
  // std::string from a null pointer is undefined.
  ASSERT_NE(src, nullptr);
  std::string model = std::string(src) + "/configs/rbac_model.conf";
  std::string lines = Write("gen_rbac_policy.csv", kLines);
  std::shared_ptr<policy::Enforcer> e;
  auto err = policy::NewEnforcer(model, lines, {}, &e);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(e->Allowed("roleA", "/api/v1/users/1", "GET"));
  EXPECT_FALSE(e->Allowed("roleA", "/api/v1/users/1", "DELETE"));
}

TEST_F(PolicyFiles, MissingFilesFailTheBuild) {
  std::string model = Write("model.conf", kModel);
  std::string lines = Write("policy.csv", "p, r, /a, GET\n");
  std::shared_ptr<policy::Enforcer> e;
  auto err = policy::NewEnforcer((dir_ / "absent.conf").string(), lines, {}, &e);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "open model file " + (dir_ / "absent.conf").string() + ": No such file or directory");
  err = policy::NewEnforcer(model, (dir_ / "absent.csv").string(), {}, &e);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "open policy file " + (dir_ / "absent.csv").string() + ": No such file or directory");
  // Neither failed build may leave an engine behind, whichever of the two files was absent.
  EXPECT_FALSE(e);

  std::string bad = Write("bad.csv", "p, r, /a, GET\np, r\n");
  err = policy::NewEnforcer(model, bad, {}, &e);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "policy file " + bad + " line 2: want 4 fields (p, sub, obj, act), got 2");
}

TEST(Policy, ChecksDoNotAllocate) {
  auto e = MustEngine(kLines);
  // The strings are built before the counter is read, so their own allocations stay out of the
  // difference. Inside the loop only existing strings and literals are passed.
  const std::string sub = "roleB", obj = "/api/v1/areas/special/items", act = "DELETE";
  long before = g_allocations.load();
  int allowed = 0;
  for (int i = 0; i < 1000; ++i) {
    bool ok = false;
    (void)e->Enforce(sub, obj, act, &ok);
    allowed += ok;
    allowed += e->Allowed("roleA", "/api/v1/users/42/reset-pwd/x", "PATCH");  // a denial
  }
  // Covers grants and denials alike, as each round makes one of both. The sum of 1000 shows that
  // the 1000 grants succeeded and the 1000 denials added nothing.
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_EQ(allowed, 1000);
}

TEST(Policy, DecisionLogSwitch) {
  std::vector<std::string> seen;
  policy::Options opts;
  // The arguments are views that do not own their text, so the logger copies them into strings
  // before keeping them.
  opts.logger = [&](std::string_view sub, std::string_view obj, std::string_view act, bool allowed) {
    seen.push_back(std::string(sub) + " " + std::string(obj) + " " + std::string(act) +
                   (allowed ? " allow" : " deny"));
  };
  auto made = policy::NewEnforcerFromText(MustModel(), "p, r, /a, GET\n", "lines", opts);
  ASSERT_TRUE(made.ok());
  std::shared_ptr<policy::Enforcer> e = *made;
  // Setting a logger does not switch logging on; that takes EnableLog(true).
  EXPECT_FALSE(e->LogEnabled());
  e->Allowed("r", "/a", "GET");
  EXPECT_TRUE(seen.empty());
  e->EnableLog(true);
  e->Allowed("r", "/a", "GET");
  e->Allowed("r", "/b", "GET");
  e->EnableLog(false);
  e->Allowed("r", "/a", "GET");
  // Of the four checks only the two made while the switch was on are recorded, the denied one
  // included.
  EXPECT_EQ(seen, (std::vector<std::string>{"r /a GET allow", "r /b GET deny"}));
}

}  // namespace
