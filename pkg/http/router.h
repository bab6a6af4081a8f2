// Routing: a tree of path segments with route groups, path parameters (":name" and
// a final "*name"), per-route handler chains, trailing-slash redirects and a not-found
// chain. Global steps added with Use apply to routes registered after them and to the
// not-found chain.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/http/context.h"

namespace http {

class Router;

// Debug mode of the HTTP layer (steps may log more in it). Off by default.
void SetDebugMode(bool on);
bool DebugMode();

class RouterGroup {
 public:
  // A subgroup: its path is this group's path joined with relative; its steps are this
  // group's steps followed by handlers.
  RouterGroup Group(std::string_view relative, HandlersChain handlers = {});
  void Use(Handler h);

  void Handle(std::string_view method, std::string_view relative, HandlersChain handlers);
  void GET(std::string_view p, Handler h) { Handle("GET", p, {std::move(h)}); }
  void HEAD(std::string_view p, Handler h) { Handle("HEAD", p, {std::move(h)}); }
  void POST(std::string_view p, Handler h) { Handle("POST", p, {std::move(h)}); }
  void PUT(std::string_view p, Handler h) { Handle("PUT", p, {std::move(h)}); }
  void PATCH(std::string_view p, Handler h) { Handle("PATCH", p, {std::move(h)}); }
  void DELETE(std::string_view p, Handler h) { Handle("DELETE", p, {std::move(h)}); }

  const std::string& BasePath() const { return base_; }

 protected:
  RouterGroup(Router* r, std::string base, HandlersChain steps)
      : router_(r), base_(std::move(base)), steps_(std::move(steps)) {}
  Router* router_;
  std::string base_;
  HandlersChain steps_;
};

class Router : public RouterGroup {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // The root group's Use: also rebuilds the not-found chain.
  void Use(Handler h);
  // The last handlers of the not-found chain (after the global steps).
  void NoRoute(HandlersChain handlers);

  // Dispatches one request: match, redirect, or the not-found chain.
  void ServeHTTP(Request& req, Response& res);
  // The same with a caller-made Ctx (whose req/res are the request's).
  void Serve(Ctx& c);

  // Registers a route: the global steps in place now, followed by chain (the group's
  // steps and the handlers). Registering the same method and path twice is a
  // programming error and throws std::logic_error at start-up.
  void AddRoute(std::string_view method, std::string path, HandlersChain chain);

  // The global steps installed so far.
  const HandlersChain& GlobalSteps() const;
  // Every route registered (method, pattern), in registration order.
  const std::vector<std::pair<std::string, std::string>>& Routes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
