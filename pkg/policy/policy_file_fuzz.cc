// Fuzz target for the policy file reader and the indexed check. The first byte picks one
// of three models (the shipped one and two with other field orders); the policy text runs
// to the first NUL, the rest are extra requests, one "a,b,c" a line. The engine must
// refuse exactly the files a plain line-by-line reading refuses, naming the first bad
// line, count the distinct rules, and decide every request as a scan of all the rules
// with PathMatch decides it (the rules' own paths, parameters filled in, included).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/policy/policy.h"
#include "test/fuzz.h"

namespace {

using fuzz::Check;

struct Variant {
  const char* text;
  int pol_path, pol_role, pol_method;  // policy columns
  int req_path, req_role, req_method;  // request fields
};
constexpr Variant kModels[] = {
    {"r = sub, obj, act\np = sub, obj, act\nm = r.sub == p.sub && pathMatch(r.obj, p.obj) && r.act == "
     "p.act\n",
     1, 0, 2, 1, 0, 2},
    {"r = act, sub, obj\np = obj, act, sub\nm = pathMatch(r.obj, p.obj) && p.act == r.act && r.sub == "
     "p.sub\n",
     0, 2, 1, 2, 1, 0},
    {"r = who, what, how\np = how, who, what\nm = r.how == p.how && r.who == p.who && pathMatch(r.what, "
     "p.what)\n",
     2, 1, 0, 1, 0, 2},
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t comma = line.find(',');
    out.push_back(Trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    line.remove_prefix(comma + 1);
  }
}

// A pattern with every ":name" segment as ":" (the engine keeps no parameter names).
std::string Shape(std::string_view pattern) {
  std::string out;
  size_t i = 0;
  while (i <= pattern.size()) {
    const size_t slash = pattern.find('/', i);
    const std::string_view seg =
        pattern.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    out += !seg.empty() && seg.front() == ':' ? std::string_view(":") : seg;
    if (slash == std::string_view::npos) break;
    out += '/';
    i = slash + 1;
  }
  return out;
}

// The pattern with every parameter segment filled in.
std::string Filled(std::string_view pattern) {
  std::string out;
  size_t i = 0;
  for (;;) {
    const size_t slash = pattern.find('/', i);
    const std::string_view seg =
        pattern.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    out += !seg.empty() && seg.front() == ':' ? std::string_view("7") : seg;
    if (slash == std::string_view::npos) return out;
    out += '/';
    i = slash + 1;
  }
}

struct Rule {
  std::string role, method, pattern;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Variant& v = kModels[data[0] % 3];
  static std::array<policy::Model, 3> models = [] {
    std::array<policy::Model, 3> out;
    for (int i = 0; i < 3; ++i) {
      auto parsed = policy::ParseModel(kModels[i].text, "fixed");
      Check(parsed.ok(), "fixed model");
      out[i] = std::move(*parsed);
    }
    return out;
  }();
  const policy::Model& model = models[data[0] % 3];

  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nul = rest.find('\0');
  const std::string_view text = rest.substr(0, nul);
  const std::string_view extra = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);

  // The plain reading.
  std::vector<Rule> rules;
  int bad_line = 0, line_no = 0;
  for (std::string_view t = text; !t.empty() && !bad_line;) {
    ++line_no;
    const size_t nl = t.find('\n');
    const std::string_view line = Trim(t.substr(0, nl));
    t.remove_prefix(nl == std::string_view::npos ? t.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto f = Fields(line);
    if (f.size() != 4 || f[0] != "p" || f[1].empty() || f[2].empty() || f[3].empty() ||
        f[1 + v.pol_path].front() != '/') {
      bad_line = line_no;
      break;
    }
    rules.push_back(
        {std::string(f[1 + v.pol_role]), std::string(f[1 + v.pol_method]), std::string(f[1 + v.pol_path])});
  }

  const auto made = policy::NewEnforcerFromText(model, text, "policy file fuzz.csv", {});
  const errors::Err err = made.err();
  if (bad_line) {
    Check(static_cast<bool>(err), "a bad line was accepted");
    Check(err.Message().find("policy file fuzz.csv line " + std::to_string(bad_line) + ":") !=
              std::string::npos,
          "the error names another line");
    return 0;
  }
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    Check(false, "a good file was refused");
  }
  const std::shared_ptr<policy::Enforcer>& e = *made;

  std::set<std::tuple<std::string, std::string, std::string>> distinct;
  for (const auto& r : rules) distinct.emplace(r.role, r.method, Shape(r.pattern));
  Check(e->RuleCount() == distinct.size(), "rule count differs from the distinct rules");

  auto decide = [&](std::string_view role, std::string_view path, std::string_view method) {
    std::array<std::string_view, 3> req;
    req[v.req_role] = role;
    req[v.req_path] = path;
    req[v.req_method] = method;
    bool want = false;
    for (const auto& r : rules) {
      if (r.role == role && r.method == method && policy::PathMatch(path, r.pattern)) {
        want = true;
        break;
      }
    }
    Check(e->Allowed(req[0], req[1], req[2]) == want, "the index and the scan of the rules disagree");
    return want;
  };
  size_t asked = 0;
  for (const auto& r : rules) {
    if (++asked > 64) break;
    Check(decide(r.role, Filled(r.pattern), r.method), "a rule's own path is denied");
    decide(r.role, r.pattern, r.method);
    decide(r.method, r.pattern, r.role);
  }
  for (std::string_view t = extra; !t.empty() && asked++ < 128;) {
    const size_t nl = t.find('\n');
    const std::string_view line = t.substr(0, nl);
    t.remove_prefix(nl == std::string_view::npos ? t.size() : nl + 1);
    auto f = Fields(line);
    f.resize(3);
    decide(f[0], f[1], f[2]);
  }
  return 0;
}
