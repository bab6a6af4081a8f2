// The policy lines, their index (role, then method, then a tree of path segments) and
// the check.
#include "pkg/policy/policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "pkg/policy/text.h"

namespace policy {

namespace {

// A fast hash of short texts (segments, role ids, methods), eight bytes at a time. Its
// inputs need no defence: a collision costs one extra comparison.
uint64_t HashText(std::string_view s) {
  // The multiplication pushes differences towards the high bits; the shift folds them back into
  // the low bits, which pick the slot in the role table.
  auto mix = [](uint64_t h, uint64_t v) {
    h = (h ^ v) * 0x9E3779B97F4A7C15ULL;
    return h ^ (h >> 29);
  };
  // The length is part of the seed because the tail is padded with zeros: without it, a text and
  // the same text with a zero byte added could hash alike.
  uint64_t h = 0x243F6A8885A308D3ULL ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t v;
    // memcpy reads eight bytes at any alignment. The value depends on the machine's byte order,
    // which is fine as hashes stay within one engine in memory.
    std::memcpy(&v, s.data() + i, 8);
    h = mix(h, v);
  }
  uint64_t tail = 0;
  // Packs the remaining 0 to 7 bytes, first byte lowest. An 11-byte text takes one round above and
  // a 3-byte tail here.
  for (size_t k = 0; i + k < s.size(); ++k) tail |= uint64_t(static_cast<unsigned char>(s[i + k])) << (8 * k);
  return mix(h, tail);
}

bool IsParam(std::string_view seg) { return !seg.empty() && seg.front() == ':'; }

// The next segment of rest (the text after a '/'), and the text after it.
struct Segment {
  // last tells "users" from "users/": the first is a final segment, the second is followed by one
  // more, empty segment, though next is empty in both cases.
  std::string_view seg, next;
  bool last = false;
};
Segment Cut(std::string_view rest) {
  // Segments are short: a plain loop beats a call to memchr.
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '/') return {rest.substr(0, i), rest.substr(i + 1), false};
  }
  return {rest, {}, true};
}

}  // namespace

// Applies to one pattern the rule that Walk applies to the whole tree, so the two must change
// together. "/users/7" matches "/users/:id"; "/users/" does not, because its second segment is
// empty.
bool PathMatch(std::string_view path, std::string_view pattern) {
  if (path.empty() || path.front() != '/' || pattern.empty() || pattern.front() != '/') return false;
  path.remove_prefix(1);
  pattern.remove_prefix(1);
  for (;;) {
    Segment a = Cut(path), b = Cut(pattern);
    bool same = IsParam(b.seg) ? !a.seg.empty() : a.seg == b.seg;
    // Both sides must run out at the same segment, which enforces equal segment counts.
    if (!same || a.last != b.last) return false;
    if (a.last) return true;
    path = a.next;
    pattern = b.next;
  }
}

// Collects rules into ordered maps, then lays them out flat in the engine.
class Enforcer::Builder {
 public:
  // True when the rule was not held yet.
  bool Add(std::string_view outer, std::string_view inner, std::string_view pattern) {
    // Creates the role and method entries when they are new; each pair has its own tree.
    BNode* n = &roles_[std::string(outer)][std::string(inner)];
    pattern.remove_prefix(1);  // checked to start with '/'
    for (;;) {
      Segment s = Cut(pattern);
      // All parameter names share one child, so "/users/:id" and "/users/:name" are the same rule
      // and the second is not counted.
      std::unique_ptr<BNode>& child = IsParam(s.seg) ? n->param : n->literal[std::string(s.seg)];
      if (!child) child = std::make_unique<BNode>();
      n = child.get();
      if (s.last) break;
      pattern = s.next;
    }
    // Only the end mark makes a node a rule: adding "/a/b" creates the node for "/a" without
    // allowing "/a".
    bool added = !n->end;
    n->end = true;
    return added;
  }

  // Turns the maps into flat arrays linked by index. It expects a fresh engine, since it appends
  // to the arrays.
  void Flatten(Enforcer* e) const {
    size_t methods = 0;
    for (const auto& [role, ms] : roles_) methods += ms.size();
    e->methods_.reserve(methods);
    // The smallest power of two that is at least twice the number of roles: 3 roles give 8 slots.
    // The power of two allows masking instead of division, and the free slots guarantee that a
    // probe ends.
    size_t slots = 1;
    while (slots < 2 * roles_.size()) slots <<= 1;
    e->roles_.assign(roles_.empty() ? 0 : slots, RoleSlot{});
    for (const auto& [role, ms] : roles_) {
      // Records where this role's methods start before they are appended. Emit does not touch
      // methods_, so they stay consecutive.
      RoleSlot r{HashText(role), AddText(e, role), static_cast<uint32_t>(role.size()),
                 static_cast<uint32_t>(e->methods_.size()), static_cast<uint32_t>(ms.size())};
      for (const auto& [method, root] : ms) {
        uint32_t name = AddText(e, method);
        uint32_t idx = Emit(e, root);
        e->methods_.push_back(Method{name, static_cast<uint32_t>(method.size()), idx});
      }
      // Linear probing from the home slot, wrapping from the last slot to 0. Role names are unique
      // map keys, so only a free slot has to be found.
      size_t at = r.hash & (slots - 1);
      while (e->roles_[at].len) at = (at + 1) & (slots - 1);
      e->roles_[at] = r;
    }
  }

 private:
  // The tree while rules are being added; the engine keeps only its flat copy.
  struct BNode {
    std::map<std::string, std::unique_ptr<BNode>, std::less<>> literal;
    std::unique_ptr<BNode> param;
    bool end = false;
  };

  // Returns an offset rather than a pointer, because the arena may move as it grows.
  static uint32_t AddText(Enforcer* e, std::string_view s) {
    auto off = static_cast<uint32_t>(e->arena_.size());
    e->arena_.append(s);
    return off;
  }

  // Appends b and its subtree; a node's literal children take consecutive slots, in
  // order of their hash, so that the check can search them by halves.
  static uint32_t Emit(Enforcer* e, const BNode& b) {
    // Nodes are addressed by index throughout, as the recursive calls grow nodes_ and would
    // invalidate a reference.
    auto idx = static_cast<uint32_t>(e->nodes_.size());
    e->nodes_.push_back(Node{});
    auto first = static_cast<uint32_t>(e->children_.size());
    // All slots for the literal children are taken before recursing; otherwise grandchildren would
    // land between them and the range would not be consecutive.
    e->children_.resize(first + b.literal.size());
    e->nodes_[idx].children = first;
    e->nodes_[idx].nchildren = static_cast<uint32_t>(b.literal.size());
    e->nodes_[idx].end = b.end;
    uint32_t i = first;
    for (const auto& [seg, child] : b.literal) {
      uint32_t name = AddText(e, seg);
      uint32_t c = Emit(e, *child);
      e->children_[i++] = Child{HashText(seg), name, static_cast<uint32_t>(seg.size()), c};
    }
    // Sorted only after the subtrees are emitted. Children refer to nodes by index, so reordering
    // them breaks no link.
    std::sort(e->children_.begin() + first, e->children_.begin() + i,
              [](const Child& a, const Child& b) { return a.hash < b.hash; });
    // The parent was appended first, so a parameter child's index is at least 1 and 0 can stand
    // for none.
    if (b.param) {
      uint32_t p = Emit(e, *b.param);
      e->nodes_[idx].param = p;
    }
    return idx;
  }

  std::map<std::string, std::map<std::string, BNode, std::less<>>, std::less<>> roles_;
};

// Starts without rules, and so denies everything until FromText fills it.
Enforcer::Enforcer(const Model& model, Options opts)
    : model_(model), logger_(std::move(opts.logger)), log_(opts.log) {}

// Tries the literal branch and falls back to the parameter branch if it fails deeper down. With
// "/users/me/x" and "/users/:id/y", the request "/users/me/y" enters "me", finds no "y", and then
// matches through ":id".
bool Enforcer::Walk(uint32_t node, std::string_view rest) const {
  const Node& n = nodes_[node];
  Segment s = Cut(rest);
  // A literal segment first, then a parameter; both may lead to a match.
  const Child* first = children_.data() + n.children;
  const Child* last = first + n.nchildren;
  const uint64_t h = HashText(s.seg);
  const Child* c =
      std::lower_bound(first, last, h, [](const Child& ch, uint64_t hash) { return ch.hash < hash; });
  // Different segments may share a hash, so the text decides. Segment texts are unique within a
  // node, hence the break after the one that matches, even if its subtree fails.
  for (; c != last && c->hash == h; ++c) {
    if (Text(c->name, c->len) != s.seg) continue;
    if (s.last ? nodes_[c->node].end : Walk(c->node, s.next)) return true;
    break;
  }
  if (n.param && !s.seg.empty()) {
    if (s.last ? nodes_[n.param].end : Walk(n.param, s.next)) return true;
  }
  return false;
}

// Probes in the same order as Flatten placed the roles. Roles are not removed, so an empty slot
// proves the role is absent.
const Enforcer::RoleSlot* Enforcer::FindRole(std::string_view role) const {
  if (roles_.empty() || role.empty()) return nullptr;
  const uint64_t h = HashText(role);
  const size_t mask = roles_.size() - 1;
  for (size_t at = h & mask;; at = (at + 1) & mask) {
    const RoleSlot& r = roles_[at];
    if (!r.len) return nullptr;
    if (r.hash == h && Text(r.name, r.len) == role) return &r;
  }
}

// The arguments come in the order of the model's "r"; the indexes pick out which one is the outer
// key, the inner key and the path.
bool Enforcer::Allowed(std::string_view sub, std::string_view obj, std::string_view act) const {
  const std::string_view req[3] = {sub, obj, act};
  std::string_view outer = req[model_.req_outer_], inner = req[model_.req_inner_],
                   path = req[model_.req_path_];
  bool allowed = false;
  if (const RoleSlot* r = FindRole(outer); r && !path.empty() && path.front() == '/') {
    const Method* m = methods_.data() + r->methods;
    const Method* end = m + r->nmethods;
    for (; m != end; ++m) {
      if (Text(m->name, m->len) == inner) {
        // Drops the leading '/', as Builder::Add did for the patterns.
        allowed = Walk(m->root, path.substr(1));
        break;
      }
    }
  }
  // Relaxed order is enough, as the flag guards no other data.
  if (log_.load(std::memory_order_relaxed)) Log(sub, obj, act, allowed);
  return allowed;
}

errors::Err Enforcer::Enforce(std::string_view sub, std::string_view obj, std::string_view act,
                              bool* allowed) const {
  *allowed = Allowed(sub, obj, act);
  return {};
}

// Runs on the thread that made the check, so a logger must cope with concurrent calls. Without
// one, the line is built whole and written by a single fwrite, which keeps lines from different
// threads from mixing.
void Enforcer::Log(std::string_view sub, std::string_view obj, std::string_view act, bool allowed) const {
  if (logger_) {
    logger_(sub, obj, act, allowed);
    return;
  }
  std::string line = fmt::format("policy: {}, {}, {} -> {}\n", sub, obj, act, allowed ? "allow" : "deny");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Stops at the first bad line and returns its error, so no engine is built from part of a policy.
errors::Result<std::shared_ptr<Enforcer>> Enforcer::FromText(const Model& model, std::string_view text,
                                                             std::string_view source, Options opts) {
  auto fail = [&](int line, std::string_view what) {
    return errors::New(fmt::format("{} line {}: {}", source, line, what));
  };
  const auto& names = model.PolicyFields();
  Enforcer::Builder b;
  size_t rules = 0;
  int line_no = 0;
  std::string_view line;
  while (NextLine(&text, &line_no, &line)) {
    std::string_view f[4];
    size_t n = 0;
    // Stores the first four fields but counts on, so that the message can give the real number.
    // The last field leaves by break without being counted, hence the ++n after the loop.
    for (std::string_view rest = line;; ++n) {
      size_t comma = rest.find(',');
      if (n < 4) f[n] = Trim(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    ++n;
    if (n != 4) {
      return fail(line_no,
                  fmt::format("want 4 fields (p, {}, {}, {}), got {}", names[0], names[1], names[2], n));
    }
    if (f[0] != "p") return fail(line_no, fmt::format("a rule starts with \"p\", not \"{}\"", f[0]));
    // Must come before pattern.front() below, which needs a non-empty text.
    for (int i = 0; i < 3; ++i) {
      if (f[i + 1].empty()) return fail(line_no, fmt::format("field \"{}\" is empty", names[i]));
    }
    // The 1 steps over the leading "p": with p = sub, obj, act the path column is 1 and the
    // pattern is f[2].
    std::string_view pattern = f[1 + model.pol_path_];
    if (pattern.front() != '/') {
      return fail(line_no, fmt::format("path pattern \"{}\" does not start with '/'", pattern));
    }
    // Add returns true only for a new rule, so repeated lines add 0.
    rules += b.Add(f[1 + model.pol_outer_], f[1 + model.pol_inner_], pattern);
  }
  auto e = std::make_shared<Enforcer>(model, std::move(opts));
  b.Flatten(e.get());
  e->rules_ = rules;
  return e;
}

errors::Result<std::shared_ptr<Enforcer>> NewEnforcerFromText(const Model& model, std::string_view text,
                                                              std::string_view source, Options opts) {
  return Enforcer::FromText(model, text, source, std::move(opts));
}

// *out is assigned in the last step, so a model or policy file that cannot be loaded leaves the
// caller's engine as it was.
errors::Err NewEnforcer(const std::string& model_path, const std::string& policy_path, Options opts,
                        std::shared_ptr<Enforcer>* out) {
  ASSIGN_OR_RETURN(const Model m, LoadModel(model_path));
  ASSIGN_OR_RETURN(const std::string text, ReadText(policy_path, "policy file"));
  ASSIGN_OR_RETURN(*out, NewEnforcerFromText(m, text, "policy file " + policy_path, std::move(opts)));
  return {};
}

}  // namespace policy
