/*
 * Implements the request and response records and the Ctx that carries them through a handler
 * chain. Handlers read headers, query pairs and the client's address from the Ctx and answer by
 * filling res, whose written flag tells that an answer exists. Next and Abort steer the chain
 * through one shared index. The trusted proxy list is shared by the whole process, while the rest
 * belongs to a single request.
 */
#include "pkg/http/context.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "pkg/http/hex.h"

namespace http {
namespace {
// No lock guards this list, so it must be set before other threads start calling ClientIP.
std::vector<std::string>& TrustedProxies() {
  static std::vector<std::string> p;
  return p;
}
}  // namespace

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The view points into headers and dies when that entry changes. An absent header and an empty one
// look alike here; HasHeader tells them apart.
std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (IEquals(h.first, name)) return true;
  }
  return false;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<const OpenFile> OpenFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_shared<const OpenFile>(fd);
}

// Replaces the first match and keeps the spelling of its name; further entries of the same name
// stay. AddHeader is the way to repeat a name.
void Response::SetHeader(std::string_view name, std::string value) {
  for (auto& [k, v] : headers) {
    if (IEquals(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::AddHeader(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

std::string_view Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return {};
}

void Response::DelHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return IEquals(h.first, name); });
}

// A file takes precedence over the body, and -1 keeps "no answer" apart from an empty one, which
// is 0.
int64_t Response::Size() const {
  if (!written) return -1;
  if (file) return static_cast<int64_t>(file->length);
  return static_cast<int64_t>(Body().size());
}

std::string_view Ctx::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

// On failure out keeps what was decoded before the bad escape, so callers must check the result
// before using it.
bool Unescape(std::string_view in, std::string& out, bool plus_space) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must be present: "%4" fails, while "%41" gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= in.size()) return false;
      int h = HexDigit(in[i + 1]), l = HexDigit(in[i + 2]);
      if (h < 0 || l < 0) return false;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plus_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> ParseQueryString(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    // Moves on before any continue below, so a skipped part cannot stall the loop.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    // Splits at the first '=': "a=b=c" gives "a" and "b=c", and a bare "a" gets an empty value. A
    // pair that fails to decode is dropped and the others are kept.
    auto eq = part.find('=');
    std::string k, v;
    if (!Unescape(part.substr(0, eq), k, true)) continue;
    if (eq != std::string_view::npos && !Unescape(part.substr(eq + 1), v, true)) continue;
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

const std::vector<std::pair<std::string, std::string>>& Ctx::QueryPairs() {
  // Parsed on first use and kept, so a later change to raw_query goes unnoticed.
  if (!query_) query_ = ParseQueryString(req.raw_query);
  return *query_;
}

std::optional<std::string> Ctx::Query(std::string_view key) {
  for (const auto& [k, v] : QueryPairs()) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string_view Ctx::RemoteIP() const {
  std::string_view a = req.remote_addr;
  if (!a.empty() && a.front() == '[') {  // [v6]:port
    auto end = a.find(']');
    // For "[::1]:80" the bracket is found at 4, and the 3 characters from 1 give "::1".
    return end == std::string_view::npos ? a : a.substr(1, end - 1);
  }
  auto colon = a.rfind(':');
  // Only a lone colon is taken as the port separator; a bare v6 address has several and is
  // returned whole.
  if (colon != std::string_view::npos && a.find(':') == colon) return a.substr(0, colon);
  return a;
}

namespace {
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

std::string Ctx::ClientIP() const {
  std::string_view peer = RemoteIP();
  const auto& trusted = TrustedProxies();
  auto is_trusted = [&trusted](std::string_view a) {
    return std::find(trusted.begin(), trusted.end(), a) != trusted.end();
  };
  // Forwarding headers count only when the direct peer is one of our proxies; otherwise any client
  // could choose its own address.
  if (trusted.empty() || !is_trusted(peer)) return std::string(peer);
  // Each proxy appends the address it was reached from, so only the right end of the
  // chain is vouched for: walk it from the right, past our own proxies. Entries further
  // left were written by the client and are never believed.
  std::string_view leftmost;
  // Repeated header lines form one list in order, hence the reverse walk over them too. With P and
  // Q trusted and "A, B, Q" received, Q is passed over, B is returned and A is never read.
  for (auto h = req.headers.rbegin(); h != req.headers.rend(); ++h) {
    if (!IEquals(h->first, "X-Forwarded-For")) continue;
    std::string_view list = h->second;
    while (!list.empty()) {
      auto comma = list.rfind(',');
      std::string_view entry = TrimSpace(comma == std::string_view::npos ? list : list.substr(comma + 1));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
      if (entry.empty()) continue;
      if (!is_trusted(entry)) return std::string(entry);
      leftmost = entry;
    }
  }
  // A chain of our own proxies only: the first of them is the client.
  if (!leftmost.empty()) return std::string(leftmost);
  std::string_view real = TrimSpace(req.Header("X-Real-IP"));
  if (!real.empty()) return std::string(real);
  return std::string(peer);
}

void Ctx::SetTrustedProxies(std::vector<std::string> proxies) {
  TrustedProxies() = std::move(proxies);
}

// A handler may call this to run the rest of the chain and then resume. The index is shared with
// the outer loop: in a chain of three, the first handler's call runs 1 and 2 and leaves it at 3,
// so the outer loop ends instead of repeating them. Returning without calling Next does not stop
// the chain; Abort does, by moving the index past the end.
void Ctx::Next() {
  ++index_;
  while (chain_ && index_ < static_cast<long>(chain_->size())) {
    (*chain_)[static_cast<size_t>(index_)](*this);
    ++index_;
  }
}

void Ctx::Data(int status, std::string_view content_type, std::string body) {
  res.status = status;
  res.SetHeader("Content-Type", std::string(content_type));
  res.body = std::move(body);
  // A static body or a file left from an earlier answer would otherwise be preferred to the new
  // body.
  res.use_static = false;
  res.file.reset();
  res.written = true;
}

void Ctx::String(int status, std::string text) {
  Data(status, "text/plain; charset=utf-8", std::move(text));
}

void Ctx::Redirect(int status, std::string location) {
  res.status = status;
  res.SetHeader("Location", std::move(location));
  res.written = true;
}

// Stops later handlers only: the calling handler runs on until it returns.
void Ctx::AbortWithStatus(int status) {
  res.status = status;
  res.written = true;
  Abort();
}

}  // namespace http
