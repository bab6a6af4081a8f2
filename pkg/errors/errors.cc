/*
 * Represents an error as a chain of nodes, each with a message or a structured record, perhaps a
 * stack trace, and the error that caused it. An Err without a node means no error. The
 * constructors build their nodes through Err::Make, and Message, Stack, As and Is follow the
 * causes from the outermost node inwards. Parse and FromError go the other way, from an error or
 * its text to a record that JSON can write out.
 */
#include "pkg/errors/errors.h"

#include <boost/json.hpp>
#include <boost/stacktrace.hpp>
#include <sstream>

#include "pkg/encoding/json/writer.h"

namespace errors {

// When record is set, Message uses its JSON and ignores message.
struct Err::Node {
  std::string message;
  Err cause;
  std::optional<Error> record;
  std::optional<boost::stacktrace::stacktrace> stack;
};

// Empty fields and a zero code are left out, so an empty record gives "{}". Parse leaves the
// fields of absent keys at their defaults.
std::string Error::JSON() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  if (!id.empty()) w.Key("id").String(id);
  if (code != 0) w.Key("code").Int(code);
  if (!detail.empty()) w.Key("detail").String(detail);
  if (!status.empty()) w.Key("status").String(status);
  w.EndObject();
  return out;
}

Err Err::Make(std::string message, Err cause, std::optional<Error> record, bool with_stack) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = std::move(cause);
  n->record = std::move(record);
  // Skip this frame and the constructor that called it.
  if (with_stack) n->stack.emplace(2, 64);
  return Err(std::move(n));
}

std::string Err::Message() const {
  if (!node_) return {};
  // Wrapping "no rows" with "load user" gives "load user: no rows". A WithStack node has no text
  // of its own, so it adds neither text nor a colon.
  std::string own = node_->record ? node_->record->JSON() : node_->message;
  if (!node_->cause) return own;
  if (own.empty()) return node_->cause.Message();
  return own + ": " + node_->cause.Message();
}

std::string Err::Stack() const {
  std::string found;
  // Runs to the end of the chain and keeps the last trace found, the one nearest the origin, as a
  // later WithStack only shows where the error passed through.
  for (const Node* n = node_.get(); n; n = n->cause.node_.get()) {
    if (n->stack) {
      std::ostringstream os;
      os << *n->stack;
      found = os.str();
    }
  }
  return found;
}

std::string Err::Verbose() const {
  std::string s = Message();
  std::string st = Stack();
  if (!st.empty()) {
    s.push_back('\n');
    s.append(st);
  }
  return s;
}

// An empty Err has an empty cause, so loops that follow causes end without a special case.
Err Err::Cause() const { return node_ ? node_->cause : Err(); }

// Looks at this node only; As searches the causes too. The pointer leads into the node and must
// not outlive it.
const Error* Err::Record() const { return node_ && node_->record ? &*node_->record : nullptr; }

Err New(std::string message) { return Err::Make(std::move(message), {}, std::nullopt, false); }

// Unlike New, this captures the stack at the call, which Stack and Verbose print later.
Err Errorf(std::string message) { return Err::Make(std::move(message), {}, std::nullopt, true); }

Err Wrap(const Err& err, std::string context) {
  // No error stays no error, so a result can be wrapped without testing it first.
  if (!err) return {};
  return Err::Make(std::move(context), err, std::nullopt, false);
}

Err WithStack(const Err& err) {
  if (!err) return {};
  return Err::Make(std::string(), err, std::nullopt, true);
}

Err FromRecord(Error record) { return Err::Make(std::string(), {}, std::move(record), false); }

std::optional<Error> As(const Err& err) {
  for (Err e = err; e; e = e.Cause()) {
    // The outermost record wins. It is returned as a copy, since e may hold the last reference to
    // the node.
    if (const Error* r = e.Record()) return *r;
  }
  return std::nullopt;
}

bool Is(const Err& err, const Err& target) {
  // An empty target matches only the absence of an error.
  if (!target) return !err;
  for (Err e = err; e; e = e.Cause()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

Error Parse(std::string_view text) {
  Error rec;
  boost::system::error_code ec;
  auto v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  // Text that is not a JSON object, be it plain words, a number or an array, becomes the detail as
  // a whole.
  if (ec || !v.is_object()) {
    rec.detail = std::string(text);
    return rec;
  }
  const auto& o = v.get_object();
  try {
    if (auto* p = o.if_contains("id")) rec.id = std::string(p->as_string());
    if (auto* p = o.if_contains("code")) rec.code = static_cast<int32_t>(p->to_number<int64_t>());
    if (auto* p = o.if_contains("detail")) rec.detail = std::string(p->as_string());
    if (auto* p = o.if_contains("status")) rec.status = std::string(p->as_string());
  } catch (const std::exception&) {
    // A field of the wrong type lands here. For {"id":"x","code":"y"} the id is already read when
    // code throws, so a new record is used to keep half-read fields out.
    Error plain;
    plain.detail = std::string(text);
    return plain;
  }
  return rec;
}

std::optional<Error> FromError(const Err& err) {
  if (!err) return std::nullopt;
  // Only the outermost node's record is taken directly. Otherwise the message is parsed: a record
  // under WithStack comes back from its JSON, while one under Wrap has the context in front, is no
  // longer JSON, and ends up whole in detail.
  if (const Error* r = err.Record()) return *r;
  return Parse(err.Message());
}

Err Make(int32_t code, std::string_view id, std::string detail) {
  Error rec;
  rec.code = code;
  rec.detail = std::move(detail);
  // A code that StatusText does not know gives an empty status, which JSON then omits.
  rec.status = std::string(StatusText(code));
  // A given id wins over the one derived from the code: 404 alone gives "not_found". 500 has no
  // case of its own and takes the default.
  if (id.empty()) {
    switch (code) {
      case 400: rec.id = "bad_request"; break;
      case 401: rec.id = "unauthorized"; break;
      case 403: rec.id = "forbidden"; break;
      case 404: rec.id = "not_found"; break;
      case 405: rec.id = "method_not_allowed"; break;
      case 412: rec.id = "precondition_failed"; break;
      case 413: rec.id = "request_entity_too_large"; break;
      case 429: rec.id = "too_many_requests"; break;
      case 503: rec.id = "service_unavailable"; break;
      default: rec.id = "internal_server_error"; break;
    }
  } else {
    rec.id = std::string(id);
  }
  return FromRecord(std::move(rec));
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace errors
