#include "pkg/dbx/dsn.h"

#include <utility>
#include <vector>

namespace dbx {
namespace {

constexpr std::string_view kMask = "******";

using Range = std::pair<size_t, size_t>;  // [begin, end) of a secret in the DSN

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool SecretKey(std::string_view key) { return EqualFold(key, "password") || EqualFold(key, "sslpassword"); }

// The DSN with each non-empty range replaced by the mask.
std::string Replace(std::string_view dsn, const std::vector<Range>& secrets) {
  std::string out;
  size_t at = 0;
  for (auto [b, e] : secrets) {
    if (b >= e) continue;
    out.append(dsn.substr(at, b - at)).append(kMask);
    at = e;
  }
  out.append(dsn.substr(at));
  return out;
}

// postgres://user:password@host:port/db?password=…&…
bool URIForm(std::string_view dsn, std::vector<Range>& secrets) {
  size_t start = 0;
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (dsn.size() >= scheme.size() && EqualFold(dsn.substr(0, scheme.size()), scheme)) {
      start = scheme.size();
      break;
    }
  }
  if (start == 0) return false;
  size_t query = dsn.find('?', start);
  size_t auth_end = dsn.find_first_of("/?#", start);
  // The last '@' of the authority; an unescaped '/' in the password moves it further.
  size_t at = dsn.substr(0, auth_end).rfind('@');
  if (at == std::string_view::npos || at < start) at = dsn.substr(0, query).rfind('@');
  if (at != std::string_view::npos && at >= start) {
    size_t colon = dsn.find(':', start);
    if (colon < at) secrets.emplace_back(colon + 1, at);
    if (query != std::string_view::npos && query < at) query = dsn.find('?', at);
  }
  if (query == std::string_view::npos) return true;
  for (size_t p = query + 1; p < dsn.size();) {
    size_t amp = dsn.find_first_of("&#", p);
    if (amp == std::string_view::npos) amp = dsn.size();
    std::string_view param = dsn.substr(p, amp - p);
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && SecretKey(param.substr(0, eq))) secrets.emplace_back(p + eq + 1, amp);
    if (amp < dsn.size() && dsn[amp] == '#') break;
    p = amp + 1;
  }
  return true;
}

// host=… user=… password='…' …: values are plain or single-quoted, with backslash escapes.
bool KeyValueForm(std::string_view dsn, std::vector<Range>& secrets) {
  size_t i = 0, n = dsn.size();
  auto skip_spaces = [&] {
    while (i < n && IsSpace(dsn[i])) ++i;
  };
  bool first = true;
  for (;;) {
    skip_spaces();
    if (i >= n) return true;
    size_t key_start = i;
    while (i < n && IsKeyChar(dsn[i])) ++i;
    std::string_view key = dsn.substr(key_start, i - key_start);
    skip_spaces();
    if (key.empty() || i >= n || dsn[i] != '=') {
      if (first) return false;  // another form
      // Text that does not read as key=value may hold the rest of a password: hidden.
      secrets.emplace_back(key_start, n);
      return true;
    }
    first = false;
    ++i;
    skip_spaces();
    size_t value_start = i, value_end;
    if (i < n && dsn[i] == '\'') {
      value_start = ++i;
      while (i < n && dsn[i] != '\'') i += dsn[i] == '\\' && i + 1 < n ? 2 : 1;
      value_end = i;
      if (i < n) ++i;  // the closing quote
    } else {
      while (i < n && !IsSpace(dsn[i])) i += dsn[i] == '\\' && i + 1 < n ? 2 : 1;
      value_end = i;
    }
    if (SecretKey(key)) secrets.emplace_back(value_start, value_end);
  }
}

// MySQL's [user[:password]@][net[(addr)]]/dbname[?params]. The credentials end at the
// last '@' that a network name with its address or the slash before the database
// name follows; the password starts after the first ':' before it.
void MySQLForm(std::string_view dsn, std::vector<Range>& secrets) {
  for (size_t at = dsn.rfind('@'); at != std::string_view::npos;
       at = at ? dsn.rfind('@', at - 1) : dsn.npos) {
    size_t j = at + 1;
    while (j < dsn.size() && ((dsn[j] >= 'a' && dsn[j] <= 'z') || (dsn[j] >= 'A' && dsn[j] <= 'Z'))) ++j;
    if (j >= dsn.size() || (dsn[j] != '(' && dsn[j] != '/')) continue;
    size_t colon = dsn.find(':');
    if (colon < at) secrets.emplace_back(colon + 1, at);
    return;
  }
}

}  // namespace

std::string MaskDSN(std::string_view dsn) {
  std::vector<Range> secrets;
  if (!URIForm(dsn, secrets) && !KeyValueForm(dsn, secrets)) MySQLForm(dsn, secrets);
  return Replace(dsn, secrets);
}

}  // namespace dbx
