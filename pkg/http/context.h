// The HTTP request/response pair and the per-request handler chain. This header is
// free of Beast and Asio: the server converts to and from these plain records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/context.h"

namespace http {

class Ctx;
using Handler = std::function<void(Ctx&)>;
using HandlersChain = std::vector<Handler>;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive ASCII comparison of header names.
bool IEquals(std::string_view a, std::string_view b);

struct Request {
  std::string method;
  std::string target;     // request URI as received: path and query
  std::string path;       // URL path, percent-decoded
  std::string raw_query;  // text after '?', undecoded
  HeaderList headers;
  std::string body;
  std::string remote_addr;  // peer "ip:port"
  std::string proto = "HTTP/1.1";
  int64_t content_length = -1;  // declared length; -1 when unknown
  bool tls = false;
  // Takes n more bytes from the server's body budget for this request (until its answer
  // is written): for what a step makes of the body, such as decompressed bytes. False
  // when the budget has no room. Unset (tests, other servers): always room.
  std::function<bool(uint64_t n)> reserve_body;
  bool ReserveBody(uint64_t n) const { return !reserve_body || reserve_body(n); }

  // The first value of the header, or empty.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// An open file descriptor, closed with the last answer that holds it.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }
  // Opens path for reading; empty when it cannot be opened.
  static std::shared_ptr<const OpenFile> Open(const std::string& path);

 private:
  int fd_;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Set when the body is static data that outlives the request (embedded assets), or
  // a kept body that the answer holds (below).
  std::string_view static_body;
  bool use_static = false;
  // A body kept whole elsewhere (a cache) and never changed: the answer holds it and the
  // server sends it in place, without copying it into the answer.
  std::shared_ptr<const std::string> kept_body;
  void SetKeptBody(std::shared_ptr<const std::string> kept) {
    body.clear();
    kept_body = std::move(kept);
    static_body = *kept_body;
    use_static = true;
  }
  bool written = false;  // headers and status committed by an answer
  // A file to send instead of the body: the file opened (and checked) once, and the
  // part of it to send. The server sends from this descriptor and never opens the
  // file again by name, so what was checked is what is sent.
  struct FileBody {
    std::shared_ptr<const OpenFile> file;
    std::string path;  // the name it was opened under, for messages only
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  std::optional<FileBody> file;

  void SetHeader(std::string_view name, std::string value);
  void AddHeader(std::string name, std::string value);
  std::string_view Header(std::string_view name) const;
  void DelHeader(std::string_view name);
  std::string_view Body() const { return use_static ? static_body : std::string_view(body); }
  // Bytes of body written, -1 when no answer was written.
  int64_t Size() const;
};

class Ctx {
 public:
  Ctx(Request& req, Response& res) : req(req), res(res) {}

  Request& req;
  Response& res;
  util::Context ctx;  // the request context, replaced by steps that derive from it

  // Route matching results.
  std::vector<std::pair<std::string_view, std::string>> params;  // name, decoded value
  std::string_view full_path;  // the matched route pattern, empty when none matched
  std::string_view Param(std::string_view name) const;

  // Query string access (decoded values; first value of a key).
  std::optional<std::string> Query(std::string_view key);
  const std::vector<std::pair<std::string, std::string>>& QueryPairs();

  // The client's address: the peer; when the peer is a trusted proxy, the right-most
  // X-Forwarded-For entry that is not one (all trusted: the left-most), else X-Real-IP.
  std::string ClientIP() const;
  std::string_view RemoteIP() const;

  // Values shared between steps ("req-body" and "res-body").
  bool has_req_body = false;  // req.body holds the buffered request body
  bool has_res_body = false;  // res.Body() is the encoded JSON answer

  // Chain control.
  void Next();
  void Abort() { index_ = kAborted; }
  bool IsAborted() const { return index_ >= kAborted; }
  void SetChain(const HandlersChain* chain) {
    chain_ = chain;
    index_ = -1;
  }

  // Answers.
  void Data(int status, std::string_view content_type, std::string body);
  void String(int status, std::string text);  // text/plain; charset=utf-8
  void Redirect(int status, std::string location);
  void AbortWithStatus(int status);

  // Trusted proxy addresses (set once at start-up by the server).
  static void SetTrustedProxies(std::vector<std::string> proxies);

 private:
  static constexpr long kAborted = 1L << 30;
  const HandlersChain* chain_ = nullptr;
  long index_ = -1;
  std::optional<std::vector<std::pair<std::string, std::string>>> query_;
};

// Percent-decoding of a query component ('+' is a space when plus_space).
bool Unescape(std::string_view in, std::string& out, bool plus_space);
// Splits "a=1&b=2" into decoded pairs.
std::vector<std::pair<std::string, std::string>> ParseQueryString(std::string_view raw);

}  // namespace http
