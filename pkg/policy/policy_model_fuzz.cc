// Fuzz target for the model file reader (ParseModel). A model that reads is worked out
// from the engine's decisions alone: which policy column holds the path, and which
// request field meets which column. Written back in the plain form
// ("m = r.a == p.x && r.b == p.y && pathMatch(r.c, p.z)") it must read to the same model;
// a refusal names the source.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/policy/policy.h"
#include "test/fuzz.h"

namespace {

using fuzz::Check;

// What a model decides: the policy column of the path, and for each request field the
// policy column it is compared with.
struct Meaning {
  int path_column = -1;
  std::array<int, 3> column_of{-1, -1, -1};
  bool operator==(const Meaning&) const = default;
};

Meaning Probe(const policy::Model& m) {
  Meaning out;
  const std::array<std::string, 3> plain = {"a", "b", "c"};
  std::shared_ptr<policy::Enforcer> e;
  int parsed = 0;
  for (int j = 0; j < 3; ++j) {
    std::array<std::string, 3> cols = plain;
    cols[j] = "/t";
    // Only the path column must start with '/'.
    auto got = policy::NewEnforcerFromText(m, "p, " + cols[0] + ", " + cols[1] + ", " + cols[2], "probe", {});
    if (got.ok()) {
      ++parsed;
      out.path_column = j;
      e = *got;
    }
  }
  Check(parsed == 1, "not exactly one column takes the path");
  std::array<std::string, 3> cols = plain;
  cols[out.path_column] = "/t";
  std::array<int, 3> perm = {0, 1, 2};
  int allowed = 0;
  do {
    // Request field i carries the value of column perm[i].
    if (e->Allowed(cols[perm[0]], cols[perm[1]], cols[perm[2]])) {
      ++allowed;
      out.column_of = perm;
    }
  } while (std::next_permutation(perm.begin(), perm.end()));
  Check(allowed == 1, "not exactly one arrangement of the request is allowed");
  return out;
}

std::string Write(const policy::Model& m, const Meaning& meaning) {
  const auto &r = m.RequestFields(), &p = m.PolicyFields();
  std::string eqs, path;
  for (int i = 0; i < 3; ++i) {
    const int c = meaning.column_of[i];
    if (c == meaning.path_column) {
      path = "pathMatch(r." + r[i] + ", p." + p[c] + ")";
    } else {
      eqs += "r." + r[i] + " == p." + p[c] + " && ";
    }
  }
  return "# written back\nr = " + r[0] + ", " + r[1] + ", " + r[2] + "\np = " + p[0] + ", " + p[1] + ", " +
         p[2] + "\nm = " + eqs + path + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = policy::ParseModel(text, "model file fuzz.conf");
  if (!first.ok()) {
    Check(first.err().Message().find("model file fuzz.conf") != std::string::npos, "error does not name the source");
    return 0;
  }
  const policy::Model& m = *first;
  const Meaning meaning = Probe(m);
  const std::string written = Write(m, meaning);
  auto read_back = policy::ParseModel(written, "written");
  if (!read_back.ok()) {
    std::fprintf(stderr, "%s\n%s\n", written.c_str(), read_back.err().Message().c_str());
    Check(false, "the model written back does not read");
  }
  const policy::Model& back = *read_back;
  Check(back.RequestFields() == m.RequestFields() && back.PolicyFields() == m.PolicyFields(),
        "field names changed on the way back");
  Check(Probe(back) == meaning, "the model means something else written back");
  return 0;
}
