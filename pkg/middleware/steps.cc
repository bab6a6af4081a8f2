// Prefix tests, recovery, trace, authentication and policy steps.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <boost/stacktrace.hpp>
#include <chrono>
#include <exception>
#include <sstream>

#include "pkg/answer/response.h"
#include "pkg/auth/auth.h"
#include "pkg/datetime/datetime.h"
#include "pkg/logging/logging.h"
#include "pkg/middleware/middleware.h"

namespace middleware {

// Plain text prefixes, not path segments: "/api" also covers "/apix". An empty list skips nothing.
bool SkippedPathPrefixes(const http::Ctx& c, const Strings& prefixes) {
  const std::string& p = c.req.path;
  for (const auto& s : prefixes) {
    if (p.starts_with(s)) return true;
  }
  return false;
}

// An empty list here means no restriction, so it answers true, the opposite of the empty list in
// SkippedPathPrefixes.
bool AllowedPathPrefixes(const http::Ctx& c, const Strings& prefixes) {
  if (prefixes.empty()) return true;
  const std::string& p = c.req.path;
  for (const auto& s : prefixes) {
    if (p.starts_with(s)) return true;
  }
  return false;
}

// A skipped prefix wins over an allowed one: with allowed "/api" and skipped "/api/login",
// "/api/users" is active and "/api/login" is not.
bool Active(const http::Ctx& c, const Strings& allowed, const Strings& skipped) {
  return AllowedPathPrefixes(c, allowed) && !SkippedPathPrefixes(c, skipped);
}

namespace {

// The request as its lines: request line, then one line per header.
std::vector<std::string> RequestLines(const http::Request& req) {
  std::vector<std::string> lines;
  lines.reserve(req.headers.size() + 1);
  lines.push_back(fmt::format("{} {} {}", req.method, req.target, req.proto));
  for (const auto& [k, v] : req.headers) {
    // The credential is replaced by "*" because these lines end up in the recovery log.
    if (http::IEquals(k, "Authorization"))
      lines.push_back(k + ": *");
    else
      lines.push_back(k + ": " + v);
  }
  return lines;
}
}  // namespace

// Wraps c.Next() in a try block, so it covers just the steps that run inside that call; a step
// placed before this one is outside its reach. The second catch takes thrown values that do not
// derive from std::exception.
http::Handler RecoveryWithConfig(RecoveryConfig cfg) {
  return [cfg](http::Ctx& c) {
    std::string what;
    try {
      c.Next();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown failure";
    }
    auto ctx = util::NewTag(c.ctx, "recovery");
    // A negative Skip is raised to 0 first, since the cast to size_t would turn it into a huge
    // frame count. At most 64 frames are kept.
    boost::stacktrace::stacktrace st(static_cast<size_t>(cfg.Skip > 0 ? cfg.Skip : 0), 64);
    std::ostringstream os;
    os << st;
    logging::Fields fields{logging::Strings("error", {what}), logging::String("stack", os.str())};
    if (cfg.Debug) fields.push_back(logging::Strings("headers", RequestLines(c.req)));
    logging::Context(ctx)->Error(
        fmt::format("[Recovery] {} panic recovered",
                    datetime::Format(std::chrono::system_clock::now(), "%Y/%m/%d - %H:%M:%S")),
        std::move(fields));
    // The caller gets a fixed text; the exception's own message goes to the log alone.
    util::ResError(c, errors::InternalServerError("Internal server error, please try again later"));
  };
}

// Keeps the trace id the request brought, or makes one, and puts it in both the response header
// and the context before the later steps run.
http::Handler TraceWithConfig(TraceConfig cfg) {
  return [cfg](http::Ctx& c) {
    if (!Active(c, cfg.AllowedPathPrefixes, cfg.SkippedPathPrefixes)) {
      c.Next();
      return;
    }
    std::string id(c.req.Header(cfg.RequestHeaderKey));
    if (id.empty()) {
      id = "TRACE-" + util::NewXID();
      // The cast to unsigned char matters: toupper is undefined for negative char values.
      for (auto& ch : id) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    }
    // Must come before the next line, which moves id away.
    c.res.SetHeader(cfg.ResponseTraceKey, id);
    c.ctx = util::NewTraceID(c.ctx, std::move(id));
    c.Next();
  };
}

http::Handler AuthWithConfig(AuthConfig cfg) {
  return [cfg](http::Ctx& c) {
    // The Skipper is asked only for paths that passed the prefix tests.
    if (!Active(c, cfg.AllowedPathPrefixes, cfg.SkippedPathPrefixes) || (cfg.Skipper && cfg.Skipper(c))) {
      c.Next();
      return;
    }
    std::string subject;
    errors::Err err;
    if (cfg.ParseUserID)
      err = cfg.ParseUserID(c, &subject);
    else
      err = errors::New("no token parser");
    // The subject is expected to be a JSON object such as {"id": "u1", "type": "web"}. The
    // error_code form of parse reports bad JSON without throwing, so it becomes an "invalid
    // subject" error here instead of reaching the recovery step.
    std::string id, type;
    if (!err) {
      boost::system::error_code ec;
      auto v = boost::json::parse(subject, ec);
      if (ec || !v.is_object()) {
        err = errors::New("invalid subject");
      } else {
        const auto& o = v.as_object();
        if (auto* p = o.if_contains("id"); p && p->is_string()) id = std::string(p->as_string());
        if (auto* p = o.if_contains("type"); p && p->is_string()) type = std::string(p->as_string());
      }
    }
    if (err) {
      // A parser that could not check the token at all (its store or database failed)
      // says so with a server error: the caller's token may be good, so the answer must
      // not tell it to sign in again.
      if (auto rec = errors::As(err); rec && rec->code >= 500) {
        util::ResError(c, err);
        return;
      }
      util::ResError(c, errors::New("Invalid token"), 401);
      return;
    }
    // Both values are in the context before c.Next(), so later steps can read them.
    c.ctx = util::NewUserID(util::NewUserPlatform(c.ctx, std::move(type)), std::move(id));
    c.Next();
  };
}

// Built once on first use; each call returns a copy of the same error.
errors::Err ErrPolicyDenied() {
  static const errors::Err e = errors::Make(403, "com.policy.denied", "Permission denied");
  return e;
}

http::Handler PolicyWithConfig(PolicyConfig cfg) {
  // The default is filled in before the lambda copies cfg; by default a request is checked under
  // the role ids of its cached user.
  if (!cfg.GetSubjects) {
    cfg.GetSubjects = [](http::Ctx& c) { return auth::FromUserCache(c.ctx).role_ids; };
  }
  return [cfg](http::Ctx& c) {
    if (!Active(c, cfg.AllowedPathPrefixes, cfg.SkippedPathPrefixes) || (cfg.Skipper && cfg.Skipper(c)) ||
        cfg.Disable || auth::FromIsRootUser(c.ctx)) {
      c.Next();
      return;
    }
    // The engine is fetched per request and held through this shared_ptr, so the whole loop uses
    // one engine even if another is published meanwhile.
    std::shared_ptr<const Enforcer> e = cfg.GetEnforcer ? cfg.GetEnforcer() : nullptr;
    if (e) {
      // One allowing subject is enough: for roles A and B, a denial for A moves on to B. An error
      // ends the check at once, without trying the rest.
      for (const auto& sub : cfg.GetSubjects(c)) {
        bool allowed = false;
        if (auto err = e->Enforce(sub, c.req.path, c.req.method, &allowed)) {
          util::ResError(c, err);
          return;
        }
        if (allowed) {
          c.Next();
          return;
        }
      }
    }
    // Reached when there is no engine, no subject, or no subject that is allowed, so the default
    // is to deny.
    util::ResError(c, ErrPolicyDenied());
  };
}

}  // namespace middleware
