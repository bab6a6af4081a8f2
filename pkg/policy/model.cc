// The model file: three keys naming the request and policy fields and the matcher.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "pkg/policy/policy.h"
#include "pkg/policy/text.h"

namespace policy {

namespace {

// Letters, digits and '_' with no leading digit: "user_2" passes, "2fa" and the empty text do not.
// Excluding '.', '=' and '&' keeps field names from clashing with the matcher's syntax.
bool IsName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Splits s at every occurrence of sep, trimming each piece.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  // There is always at least one piece, and empty pieces are kept: "a,,b" gives three and an empty
  // text gives one. Callers rely on this to count fields and terms. The pieces are views into s.
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(Trim(s.substr(0, at)));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + sep.size());
  }
}

// One operand of a matcher term: "r.name" or "p.name".
struct Operand {
  char side = 0;  // 'r' or 'p'
  // Position 0 to 2 in that side's field list.
  int index = -1;
};

// One matcher term with its sides already sorted out: req indexes the request fields and pol the
// policy fields, whichever was written first.
struct Term {
  bool path = false;  // pathMatch rather than ==
  int req = -1, pol = -1;
};

// Holds only the source name for error texts; results go to the caller through out parameters.
// Fields must have filled the model's names before Matcher runs, because operands are looked up in
// them.
class Parser {
 public:
  Parser(std::string_view source) : source_(source) {}

  errors::Err Fail(int line, std::string_view what) const {
    return errors::New(fmt::format("{} line {}: {}", source_, line, what));
  }

  // Writes names into out as it goes, so after an error out may be partly filled; ParseModel then
  // drops the model.
  errors::Err Fields(int line, std::string_view key, std::string_view value,
                     std::array<std::string, 3>* out) {
    auto parts = Split(value, ",");
    if (parts.size() != 3) {
      return Fail(line, fmt::format("\"{}\" must name three fields, got {}", key, parts.size()));
    }
    for (size_t i = 0; i < 3; ++i) {
      if (!IsName(parts[i])) return Fail(line, fmt::format("\"{}\": bad field name \"{}\"", key, parts[i]));
      // A repeated name would make an operand ambiguous, as ParseOperand takes the first field
      // that matches.
      for (size_t j = 0; j < i; ++j) {
        if (parts[j] == parts[i])
          return Fail(line, fmt::format("\"{}\": field \"{}\" named twice", key, parts[i]));
      }
      (*out)[i] = std::string(parts[i]);
    }
    return {};
  }

  // "r.name" or "p.name" against the fields named so far.
  std::optional<Operand> ParseOperand(std::string_view s, const Model& m) const {
    // The length test comes first so that s[0] and s[1] exist and at least one character follows
    // the dot.
    if (s.size() < 3 || s[1] != '.' || (s[0] != 'r' && s[0] != 'p')) return std::nullopt;
    const auto& fields = s[0] == 'r' ? m.RequestFields() : m.PolicyFields();
    // With r = sub, obj, act, "r.obj" gives side 'r' and index 1.
    for (int i = 0; i < 3; ++i) {
      if (fields[i] == s.substr(2)) return Operand{s[0], i};
    }
    return std::nullopt;
  }

  // An equality is looked for first; a term without "==" must be a pathMatch call.
  errors::Err ParseTerm(int line, std::string_view t, const Model& m, Term* out) const {
    auto bad_operand = [&](std::string_view o) {
      return Fail(line, fmt::format("\"{}\" is not a field of r or p (write r.<field> or p.<field>)", o));
    };
    size_t eq = t.find("==");
    if (eq != std::string_view::npos) {
      auto lhs = Trim(t.substr(0, eq)), rhs = Trim(t.substr(eq + 2));
      auto a = ParseOperand(lhs, m);
      if (!a) return bad_operand(lhs);
      auto b = ParseOperand(rhs, m);
      if (!b) return bad_operand(rhs);
      if (a->side == b->side) {
        return Fail(line, fmt::format("\"{}\" must compare a request field with a policy field", t));
      }
      // The sides differ by now, so one swap puts the request field in a: "p.act == r.act" gives
      // the same Term as "r.act == p.act".
      if (a->side == 'p') std::swap(a, b);
      *out = Term{false, a->index, b->index};
      return {};
    }
    size_t open = t.find('(');
    // An empty term has no '(' and stops at the first test, so back() is not called on empty text.
    if (open == std::string_view::npos || t.back() != ')') {
      return Fail(line, fmt::format("term \"{}\" is neither \"r.x == p.y\" nor \"pathMatch(r.x, p.y)\"", t));
    }
    auto fn = Trim(t.substr(0, open));
    if (fn != "pathMatch") {
      return Fail(line, fmt::format("unknown function \"{}\" (the only one is pathMatch)", fn));
    }
    // Takes the text between the parentheses. "pathMatch(r.obj, p.obj)" has 23 characters and '('
    // at 9, which leaves 23 - 9 - 2 = 12. The final ')' lies after open, so the subtraction cannot
    // wrap.
    auto args = Split(t.substr(open + 1, t.size() - open - 2), ",");
    if (args.size() != 2) {
      return Fail(line, fmt::format("pathMatch takes two arguments, got {}", args.size()));
    }
    auto a = ParseOperand(args[0], m);
    if (!a) return bad_operand(args[0]);
    auto b = ParseOperand(args[1], m);
    if (!b) return bad_operand(args[1]);
    // The order counts because the two arguments are not alike: only the policy side is a pattern
    // and may hold ":id" segments.
    if (a->side != 'r' || b->side != 'p') {
      return Fail(line, "pathMatch takes the request field first and the policy field second");
    }
    *out = Term{true, a->index, b->index};
    return {};
  }

  // The matcher: two equalities and one path match covering every field once.
  errors::Err Matcher(int line, std::string_view matcher, const Model& m, Term (&parsed)[3]) const {
    // Refused up front; otherwise the "||" would end up inside an operand and give a misleading
    // message.
    if (matcher.find("||") != std::string_view::npos) return Fail(line, "only \"&&\" joins terms");
    auto terms = Split(matcher, "&&");
    if (terms.size() != 3) {
      return Fail(line,
                  fmt::format("the matcher must be three terms joined by \"&&\", got {}", terms.size()));
    }
    for (int i = 0; i < 3; ++i) RETURN_IF_ERROR(ParseTerm(line, terms[i], m, &parsed[i]));
    int paths = 0;
    // Three terms with pairwise different indexes from 0 to 2 must use each field once, so no
    // separate test for an unused field is needed.
    for (int i = 0; i < 3; ++i) {
      paths += parsed[i].path;
      for (int j = 0; j < i; ++j) {
        if (parsed[j].req == parsed[i].req) {
          return Fail(line, fmt::format("request field \"{}\" used twice", m.RequestFields()[parsed[i].req]));
        }
        if (parsed[j].pol == parsed[i].pol) {
          return Fail(line, fmt::format("policy field \"{}\" used twice", m.PolicyFields()[parsed[i].pol]));
        }
      }
    }
    // One path term leaves exactly two equalities, which ParseModel needs to fill its outer and
    // inner slots.
    if (paths != 1) {
      return Fail(line, fmt::format("the matcher needs exactly one pathMatch term, got {}", paths));
    }
    return {};
  }

 private:
  // A view: the source text must outlive the parser.
  std::string_view source_;
};

}  // namespace

// The keys may come in any order, so the matcher is only remembered in the loop and parsed once r
// and p are known. The line_ variables also serve as "seen" flags, with 0 meaning not seen.
errors::Result<Model> ParseModel(std::string_view text, std::string_view source) {
  Parser ps(source);
  Model m;
  int line_r = 0, line_p = 0, line_m = 0;
  std::string_view matcher;
  int line_no = 0;
  std::string_view line;
  while (NextLine(&text, &line_no, &line)) {
    // Splits at the first '=' only, so the "==" signs of the matcher stay in the value.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return ps.Fail(line_no, "want \"key = value\"");
    auto key = Trim(line.substr(0, eq));
    auto value = Trim(line.substr(eq + 1));
    int* seen = key == "r" ? &line_r : key == "p" ? &line_p : key == "m" ? &line_m : nullptr;
    if (!seen) return ps.Fail(line_no, fmt::format("unknown key \"{}\" (the keys are r, p and m)", key));
    if (*seen) return ps.Fail(line_no, fmt::format("key \"{}\" repeated (first on line {})", key, *seen));
    *seen = line_no;
    if (key == "r") {
      RETURN_IF_ERROR(ps.Fields(line_no, key, value, &m.request_));
    } else if (key == "p") {
      RETURN_IF_ERROR(ps.Fields(line_no, key, value, &m.policy_));
    } else {
      // A view into text, used after the loop for parsing.
      matcher = value;
    }
  }
  for (auto [key, line] : {std::pair{"r", line_r}, {"p", line_p}, {"m", line_m}}) {
    if (!line) return errors::New(fmt::format("{}: key \"{}\" missing", source, key));
  }

  Term parsed[3];
  RETURN_IF_ERROR(ps.Matcher(line_m, matcher, m, parsed));
  // The equality written first becomes the outer index, the second the inner one. For r.sub ==
  // p.sub && pathMatch(r.obj, p.obj) && r.act == p.act, outer is 0, path 1 and inner 2. Swapping
  // the equalities in the file does not change decisions, only which field the engine looks up
  // first.
  int next_eq = 0;
  for (const auto& t : parsed) {
    if (t.path) {
      m.req_path_ = t.req;
      m.pol_path_ = t.pol;
    } else if (next_eq++ == 0) {
      m.req_outer_ = t.req;
      m.pol_outer_ = t.pol;
    } else {
      m.req_inner_ = t.req;
      m.pol_inner_ = t.pol;
    }
  }
  return m;
}

// The model owns copies of its field names, so it stays valid after the local text is gone.
errors::Result<Model> LoadModel(const std::string& path) {
  ASSIGN_OR_RETURN(const std::string text, ReadText(path, "model file"));
  return ParseModel(text, "model file " + path);
}

}  // namespace policy
