// The role-based policy engine: answers whether a role may call a request path with an
// HTTP method, from a model file and a comma-separated policy file.
//
// Model file syntax (configs/rbac_model.conf is the one we ship). One "key = value" per
// line; blank lines and lines starting with '#' are ignored. Exactly three keys, each once:
//
//   r = sub, obj, act        the request: three field names, in the order Enforce takes them
//   p = sub, obj, act        a policy line: three field names, in the order of its columns
//   m = r.sub == p.sub && pathMatch(r.obj, p.obj) && r.act == p.act
//
// The matcher is three terms joined by "&&": two equalities "r.x == p.y" (either side
// first) and one "pathMatch(r.x, p.y)" (request field first). Every request field and
// every policy field is used exactly once. Anything else is refused with an error that
// names the file, the line and what was not understood; so is a missing key or file.
//
// pathMatch(path, pattern): both are split at '/' after their leading '/'; each segment
// of the pattern must equal the request's segment, except that a segment starting with
// ':' (":id") matches any one non-empty segment. The segment counts must be equal, so a
// trailing slash is a segment of its own ("/users/" is not "/users") and "/" matches only
// "/". A request path that does not start with '/' matches nothing.
//
// Policy file syntax: one rule per line, "p, <sub>, <obj>, <act>" with the columns in the
// order the model's "p" names them; spaces and tabs around each field are ignored, as are
// blank lines and lines starting with '#'. There is no quoting: a field can hold neither a
// comma nor a line break, and a line with another number of fields, an empty field, a
// first field other than "p" or a path pattern without its leading '/' makes the whole
// file fail with its line number, so that a bad line never silently grants or drops a
// right. Repeated lines are harmless.
//
// An engine is immutable once built (only its decision log can be switched) and safe to
// share between threads; the loader publishes a new one by an atomic shared_ptr store
// (std::atomic<std::shared_ptr<const Enforcer>>), so a request keeps the engine it took.
// Enforce has the shape of the policy step's engine interface (middleware::Enforcer),
// which a thin adapter can forward to without this library depending on the HTTP layer.
// A check looks up the role, then the method, then walks a tree of path segments: its
// cost grows with the caller's roles and the path's depth, not with the number of lines,
// and it neither locks nor allocates.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace policy {

// A parsed model: which request field and which policy column play which part.
class Model {
 public:
  const std::array<std::string, 3>& RequestFields() const { return request_; }
  const std::array<std::string, 3>& PolicyFields() const { return policy_; }

 private:
  friend errors::Result<Model> ParseModel(std::string_view text, std::string_view source);
  friend class Enforcer;
  std::array<std::string, 3> request_;
  std::array<std::string, 3> policy_;
  // Indexes into the request tuple and the policy columns of: the first equality (the
  // outer index), the second equality (the inner index) and the path match.
  int req_outer_ = 0, req_inner_ = 2, req_path_ = 1;
  int pol_outer_ = 0, pol_inner_ = 2, pol_path_ = 1;
};

// Parses model text; source names it at the start of error texts ("model file <path>").
errors::Result<Model> ParseModel(std::string_view text, std::string_view source);
// Reads and parses a model file; a missing or unreadable file is an error.
errors::Result<Model> LoadModel(const std::string& path);

// Receives one decision when the engine's log is on.
using DecisionLogger =
    std::function<void(std::string_view sub, std::string_view obj, std::string_view act, bool allowed)>;

struct Options {
  // Where decisions go while the log is on; empty writes one line per decision to stderr.
  DecisionLogger logger;
  bool log = false;  // the log's initial state
};

class Enforcer {
 public:
  // Use the New... functions.
  Enforcer(const Model& model, Options opts);
  Enforcer(const Enforcer&) = delete;
  Enforcer& operator=(const Enforcer&) = delete;

  // Whether the request (its fields in the order of the model's "r") is allowed. Every
  // request that no rule matches is denied; the check itself never fails, the error
  // return only keeps the shape that callers of a policy engine expect.
  errors::Err Enforce(std::string_view sub, std::string_view obj, std::string_view act, bool* allowed) const;
  // The same decision as a plain value.
  bool Allowed(std::string_view sub, std::string_view obj, std::string_view act) const;

  // Switches the decision log on or off; safe at any time.
  void EnableLog(bool on) { log_.store(on, std::memory_order_relaxed); }
  bool LogEnabled() const { return log_.load(std::memory_order_relaxed); }

  // Number of distinct rules held (repeated lines count once).
  size_t RuleCount() const { return rules_; }

 private:
  friend errors::Result<std::shared_ptr<Enforcer>> NewEnforcerFromText(const Model& model,
                                                                       std::string_view policy_text,
                                                                       std::string_view source, Options opts);
  class Builder;
  static errors::Result<std::shared_ptr<Enforcer>> FromText(const Model& model, std::string_view text,
                                                            std::string_view source, Options opts);

  struct Node {
    uint32_t children = 0;  // first literal child in children_, sorted by hash
    uint32_t nchildren = 0;
    uint32_t param = 0;  // the ":name" child; 0 when none (the root is never a child)
    bool end = false;    // a pattern ends here
  };
  struct Child {
    uint64_t hash = 0;           // of the segment text
    uint32_t name = 0, len = 0;  // the segment text in arena_
    uint32_t node = 0;
  };
  struct Method {
    uint32_t name = 0, len = 0;  // in arena_
    uint32_t root = 0;
  };
  // A slot of the open-addressing role table; len == 0 marks an empty slot (a role id
  // is never empty).
  struct RoleSlot {
    uint64_t hash = 0;
    uint32_t name = 0, len = 0;          // in arena_
    uint32_t methods = 0, nmethods = 0;  // in methods_
  };

  std::string_view Text(uint32_t off, uint32_t len) const { return {arena_.data() + off, len}; }
  const RoleSlot* FindRole(std::string_view role) const;
  bool Walk(uint32_t node, std::string_view rest) const;
  void Log(std::string_view sub, std::string_view obj, std::string_view act, bool allowed) const;

  Model model_;
  DecisionLogger logger_;
  std::atomic<bool> log_{false};
  size_t rules_ = 0;
  std::string arena_;
  std::vector<RoleSlot> roles_;  // a power of two in size, at most half full
  std::vector<Method> methods_;
  std::vector<Node> nodes_;
  std::vector<Child> children_;
};

// Builds an engine from a model file and a policy file (both must exist; an empty policy
// file gives an engine that denies every request).
errors::Err NewEnforcer(const std::string& model_path, const std::string& policy_path, Options opts,
                        std::shared_ptr<Enforcer>* out);
// Writes a generated policy file: the previous one is kept as path + ".bak", missing
// directories are made 0755, and the file is left read-only (0444).
errors::Err WritePolicyFile(const std::string& path, const std::string& text);
// Builds an engine from policy lines held in memory (same syntax as the file); source
// names them at the start of error texts ("policy file <path>" for a file). Empty text gives an engine that
// denies every request.
errors::Result<std::shared_ptr<Enforcer>> NewEnforcerFromText(const Model& model,
                                                              std::string_view policy_text,
                                                              std::string_view source, Options opts);

// pathMatch on its own: whether path matches pattern (the rule described above).
bool PathMatch(std::string_view path, std::string_view pattern);

}  // namespace policy
