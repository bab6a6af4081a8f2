// Fuzz target for route matching: a fixed table shaped like the API's (groups, static
// segments beside parameters, catch-alls, trailing slashes), then any method and
// request target. A match fills the route's pattern with the parameters to give back
// exactly the request path; a redirect stays on this host and leads to a route; all
// else is the plain 404.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/http/router.h"

namespace {

struct Table {
  http::Router router;
  std::set<std::pair<std::string, std::string>> routes;  // method, pattern

  Table() {
    auto echo = [](http::Ctx& c) { c.String(200, std::string(c.full_path)); };
    auto add = [&](std::string method, std::string path) {
      router.Handle(method, path, {echo});
      routes.emplace(method, path);
    };
    for (const char* m : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
      add(m, "/api/v1/areas");
      add(m, "/api/v1/areas/:id");
    }
    add("GET", "/");
    add("GET", "/health");
    add("GET", "/api/v1/areas/new");
    add("GET", "/api/v1/users/:id/roles/:rid");
    add("GET", "/api/v1/users/:id/roles/");
    add("GET", "/api/v1/files/*path");
    add("GET", "/api/v1/a/:x/c");
    add("GET", "/api/v1/a/b/d");
    add("GET", "/api/v1/menus/");
    add("GET", "/swagger/*any");
    add("POST", "/api/v1/current/password");
    add("HEAD", "/api/v1/captcha/:id/image");
  }
};

// The pattern with its parameters put in, as the request path would have to read.
std::string Fill(std::string_view pattern, const http::Ctx& c) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    char ch = pattern[i];
    if (ch == ':' || ch == '*') {
      size_t end = pattern.find('/', i);
      if (end == std::string_view::npos) end = pattern.size();
      std::string_view v = c.Param(pattern.substr(i + 1, end - i - 1));
      if (ch == '*') out.pop_back();  // the catch-all's value starts with the slash
      out.append(v);
      i = end;
    } else {
      out.push_back(ch);
      ++i;
    }
  }
  return out;
}

// A location that a browser resolves against this host: no scheme, not scheme-relative.
bool OnThisHost(std::string_view loc) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (loc.size() > 1 && sep(loc[0]) && sep(loc[1])) return false;
  size_t colon = loc.find(':');
  return colon == std::string_view::npos || loc.find_first_of("/\\?#") < colon;
}

[[noreturn]] void Fail(const char* what, const http::Request& req, const http::Response& res) {
  fprintf(stderr, "%s: %s %s -> %d %s [%s]\n", what, req.method.c_str(), req.target.c_str(), res.status,
          std::string(res.Body()).c_str(), std::string(res.Header("Location")).c_str());
  __builtin_trap();
}

bool Serve(Table& t, std::string method, std::string target, http::Request* req, http::Response* res,
           std::string* filled) {
  req->method = std::move(method);
  req->target = std::move(target);
  std::string_view tv = req->target;
  auto q = tv.find('?');
  if (q != std::string_view::npos) req->raw_query = std::string(tv.substr(q + 1));
  // The server decodes the path the same way and answers 400 when it cannot.
  if (!http::Unescape(tv.substr(0, q), req->path, false)) return false;
  http::Ctx c(*req, *res);
  t.router.Serve(c);
  if (res->status == 200) *filled = Fill(c.full_path, c);
  return true;
}

}  // namespace

// Input: "METHOD TARGET".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Table t;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto sp = in.find(' ');
  if (sp == std::string_view::npos) return 0;
  http::Request req;
  http::Response res;
  std::string filled;
  if (!Serve(t, std::string(in.substr(0, sp)), std::string(in.substr(sp + 1)), &req, &res, &filled)) return 0;

  switch (res.status) {
    case 200:
      if (!t.routes.count({req.method, std::string(res.Body())}))
        Fail("answered by a route not registered", req, res);
      if (filled != req.path) Fail("parameters do not rebuild the path", req, res);
      break;
    case 301:
    case 307: {
      if ((res.status == 301) != (req.method == "GET")) Fail("wrong redirect status", req, res);
      std::string loc(res.Header("Location"));
      if (!OnThisHost(loc)) Fail("redirect off this host", req, res);
      http::Request again;
      http::Response res2;
      std::string unused;
      if (!Serve(t, req.method, loc, &again, &res2, &unused) || res2.status != 200)
        Fail("redirect leads nowhere", req, res);
      break;
    }
    case 404:
      if (res.Body() != "404 page not found") Fail("404 body", req, res);
      break;
    default:
      Fail("unexpected status", req, res);
  }
  return 0;
}
