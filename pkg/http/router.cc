/*
 * Routes are kept as one tree of path segments per HTTP method, and each request is matched by
 * walking that tree. Groups only gather a base path and steps; Handle joins them and passes the
 * result to AddRoute, which puts the global steps in front and stores the finished chain in the
 * tree. Serve then runs the matched route's chain, redirects when only the trailing slash differs,
 * or runs the not-found chain. No lock guards the trees or chains, so registration has to be
 * finished before requests are served concurrently.
 */
#include "pkg/http/router.h"

#include <atomic>
#include <stdexcept>

namespace http {
namespace {

struct Route {
  std::string pattern;
  HandlersChain chain;
};

// One path segment of the tree. Children are tried static first, then the
// parameter, then the catch-all, backtracking when a branch leads nowhere.
struct Node {
  std::string text;  // static segment text
  std::vector<std::unique_ptr<Node>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Route> catch_all;
  std::string catch_name;
  std::unique_ptr<Route> route;  // a route ending exactly here
};

using Params = std::vector<std::pair<std::string_view, std::string>>;

// rest is the path after a '/', made of segments separated by '/' (possibly one
// empty segment).
const Route* Match(const Node* n, std::string_view rest, Params& params) {
  // An empty rest is still one segment, so "/areas/" ends in an empty segment and is a different
  // route from "/areas". On a nullptr return params is as the caller passed it, which backtracking
  // relies on.
  size_t slash = rest.find('/');
  bool last = slash == std::string_view::npos;
  std::string_view seg = last ? rest : rest.substr(0, slash);
  std::string_view tail = last ? std::string_view() : rest.substr(slash + 1);

  for (const auto& child : n->statics) {
    if (child->text != seg) continue;
    if (last) {
      if (child->route) return child->route.get();
    } else if (const Route* r = Match(child.get(), tail, params)) {
      return r;
    }
    // Child keeps sibling texts unique, so no other static child can match; the parameter and the
    // catch-all are still tried.
    break;
  }
  // A parameter needs at least one character: "/areas/" does not match "/areas/:id".
  if (n->param && !seg.empty()) {
    const Node* child = n->param.get();
    // The key may be a view into the node's param_name, so the tree has to outlive params.
    params.emplace_back(n->param_name, std::string(seg));
    if (last) {
      if (child->route) return child->route.get();
    } else if (const Route* r = Match(child, tail, params)) {
      return r;
    }
    // Takes back this segment's value before the catch-all is tried, else a failed branch would
    // leave its parameter in the result.
    params.pop_back();
  }
  if (n->catch_all) {
    std::string value;
    value.reserve(rest.size() + 1);
    value.push_back('/');
    value.append(rest);
    params.emplace_back(n->catch_name, std::move(value));
    return n->catch_all.get();
  }
  return nullptr;
}

// Joins a group path and a relative path; a trailing slash of relative is kept.
std::string JoinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  // Dropping the base's trailing slashes avoids doubling: "/" with "/health" gives "/health", and
  // "/api/" with "x" gives "/api/x".
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (rel.front() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

std::atomic<bool> g_debug{false};

// The node below n for one segment of path (":name" or literal text), made when new.
Node* Child(Node* n, std::string_view seg, const std::string& path) {
  if (!seg.empty() && seg.front() == ':') {
    std::string_view name = seg.substr(1);
    if (name.empty()) throw std::logic_error("parameter needs a name: " + path);
    // A node has a single parameter child, so routes sharing that position must agree on its name.
    if (n->param && n->param_name != name) {
      throw std::logic_error("conflicting parameter names :" + n->param_name + " and :" + std::string(name) +
                             " in " + path);
    }
    if (!n->param) {
      n->param = std::make_unique<Node>();
      n->param_name = std::string(name);
    }
    return n->param.get();
  }
  for (auto& child : n->statics) {
    if (child->text == seg) return child.get();
  }
  // The vector may reallocate here, but nodes live behind unique_ptr, so Node pointers held
  // elsewhere stay valid.
  n->statics.push_back(std::make_unique<Node>());
  Node* next = n->statics.back().get();
  next->text = std::string(seg);
  return next;
}

}  // namespace

void SetDebugMode(bool on) { g_debug.store(on); }
bool DebugMode() { return g_debug.load(std::memory_order_relaxed); }

struct Router::Impl {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees;  // per method
  HandlersChain global;
  HandlersChain no_route;
  // Cached join of global and no_route; whoever changes either must call Rebuild.
  HandlersChain not_found_chain;
  std::vector<std::pair<std::string, std::string>> routes;  // method, pattern; in order

  const Node* Tree(std::string_view method) const {
    for (const auto& [m, root] : trees) {
      if (m == method) return root.get();
    }
    return nullptr;
  }

  void Rebuild() {
    not_found_chain = global;
    not_found_chain.insert(not_found_chain.end(), no_route.begin(), no_route.end());
  }
};

Router::Router() : RouterGroup(this, "/", {}), impl_(std::make_unique<Impl>()) {}
// Defaulted here rather than in the header because unique_ptr needs the complete Impl to delete
// it.
Router::~Router() = default;

const HandlersChain& Router::GlobalSteps() const { return impl_->global; }

const std::vector<std::pair<std::string, std::string>>& Router::Routes() const { return impl_->routes; }

// Hides RouterGroup::Use, which is not virtual: a call through a RouterGroup reference would add
// to steps_ and leave the global list and the not-found chain untouched.
void Router::Use(Handler h) {
  impl_->global.push_back(std::move(h));
  impl_->Rebuild();
}

void Router::NoRoute(HandlersChain handlers) {
  impl_->no_route = std::move(handlers);
  impl_->Rebuild();
}

void Router::AddRoute(std::string_view method, std::string path, HandlersChain chain) {
  if (path.empty() || path.front() != '/') {
    throw std::logic_error("route path must begin with '/': " + path);
  }
  Node* root = nullptr;
  for (auto& [m, r] : impl_->trees) {
    if (m == method) root = r.get();
  }
  if (!root) {
    impl_->trees.emplace_back(std::string(method), std::make_unique<Node>());
    root = impl_->trees.back().second.get();
  }

  // The global steps are copied now, so a later Use does not change this route.
  HandlersChain full = impl_->global;
  full.insert(full.end(), std::make_move_iterator(chain.begin()), std::make_move_iterator(chain.end()));
  auto route = std::make_unique<Route>(Route{path, std::move(full)});

  // The segments are views into path, so path must stay unchanged until the loop ends. "/api/:id"
  // is walked as "api", then ":id"; "/" is one empty segment.
  std::string_view rest = std::string_view(path).substr(1);
  Node* n = root;
  while (true) {
    size_t slash = rest.find('/');
    bool last = slash == std::string_view::npos;
    std::string_view seg = last ? rest : rest.substr(0, slash);
    rest = last ? std::string_view() : rest.substr(slash + 1);

    // A catch-all is stored on the node reached so far, not on a child, since it covers everything
    // below that node.
    if (!seg.empty() && seg.front() == '*') {
      if (!last) throw std::logic_error("catch-all must be the last segment: " + path);
      if (n->catch_all) throw std::logic_error("duplicate route: " + std::string(method) + " " + path);
      n->catch_name = std::string(seg.substr(1));
      n->catch_all = std::move(route);
      impl_->routes.emplace_back(std::string(method), path);
      return;
    }
    n = Child(n, seg, path);
    if (last) break;
  }
  if (n->route) throw std::logic_error("duplicate route: " + std::string(method) + " " + path);
  n->route = std::move(route);
  // Listed only once the route is in the tree, so a rejected one never shows up in Routes().
  impl_->routes.emplace_back(std::string(method), path);
}

void Router::ServeHTTP(Request& req, Response& res) {
  Ctx c(req, res);
  Serve(c);
}

void Router::Serve(Ctx& c) {
  const std::string& path = c.req.path;
  const Node* tree = impl_->Tree(c.req.method);
  if (tree && !path.empty() && path.front() == '/') {
    c.params.clear();
    if (const Route* r = Match(tree, std::string_view(path).substr(1), c.params)) {
      c.full_path = r->pattern;
      c.SetChain(&r->chain);
      c.Next();
      return;
    }
    c.params.clear();

    // A path that differs from a route only by a trailing slash is redirected.
    if (path.size() > 1) {
      // The size check above keeps "/" out: without its slash nothing would be left, and substr(1)
      // below needs at least one character.
      std::string other = path;
      if (other.back() == '/') {
        other.pop_back();
      } else {
        other.push_back('/');
      }
      // Only whether the other path matches counts here; its parameters must not leak into
      // c.params.
      Params scratch;
      // The location is built from the target as sent, so percent-encoding survives. The query is
      // cut off here and added back below.
      std::string_view raw = c.req.target;
      raw = raw.substr(0, raw.find('?'));
      if (raw.empty() || raw.front() != '/') raw = path;
      // Only a literal final slash is added or dropped; an encoded one ("%2F") is data.
      if ((raw.back() == '/') == (path.back() == '/') &&
          Match(tree, std::string_view(other).substr(1), scratch)) {
        std::string loc(raw);
        if (loc.back() == '/') {
          loc.pop_back();
        } else {
          loc.push_back('/');
        }
        // Never hand out a scheme-relative location ("//host/...").
        size_t lead = loc.find_first_not_of("/\\");
        if (lead == std::string::npos) {
          loc = "/";
        } else if (lead > 1) {
          // Keeps one leading separator: "//host/a" has lead 2, so one character goes and
          // "/host/a" remains.
          loc.erase(0, lead - 1);
        } else if (lead == 1 && loc.size() > 1 && loc[0] == '/' && loc[1] == '\\') {
          loc.erase(1, 1);
        }
        if (!c.req.raw_query.empty()) {
          loc.push_back('?');
          loc.append(c.req.raw_query);
        }
        // 307 makes the client repeat the same method and body, which 301 does not guarantee for a
        // POST. No chain is run, so global steps do not see redirects.
        c.Redirect(c.req.method == "GET" ? 301 : 307, std::move(loc));
        return;
      }
    }
  }

  c.full_path = {};
  c.SetChain(&impl_->not_found_chain);
  c.Next();
  // Plain fallback for when no step or NoRoute handler has written a response.
  if (!c.res.written) c.String(404, "404 page not found");
}

RouterGroup RouterGroup::Group(std::string_view relative, HandlersChain handlers) {
  // A copy: steps added to this group later do not reach subgroups already made.
  HandlersChain steps = steps_;
  steps.insert(steps.end(), std::make_move_iterator(handlers.begin()),
               std::make_move_iterator(handlers.end()));
  return RouterGroup(router_, JoinPaths(base_, relative), std::move(steps));
}

void RouterGroup::Use(Handler h) { steps_.push_back(std::move(h)); }

void RouterGroup::Handle(std::string_view method, std::string_view relative, HandlersChain handlers) {
  // Also a copy, so a group's Use affects only the routes and subgroups that come after it.
  HandlersChain chain = steps_;
  chain.insert(chain.end(), std::make_move_iterator(handlers.begin()),
               std::make_move_iterator(handlers.end()));
  router_->AddRoute(method, JoinPaths(base_, relative), std::move(chain));
}

}  // namespace http
