/*
 * Trades a login code for a session over HTTP. CodeToSession borrows a curl handle from the
 * client's Pool, builds the query, and lets Collect gather the answer into a Sink on its own
 * stack; ParseSession then turns that text into a Session. Transport trouble, a status other than
 * 200 and unreadable text wrap ErrUnavailable, while a refusal by the platform wraps ErrRejected.
 * Concurrent calls share only the pool, whose mutex guards the idle list and is not held during a
 * transfer.
 */
#include "pkg/messenger/messenger.h"

#include <curl/curl.h>

#include <boost/json.hpp>
#include <mutex>
#include <vector>

namespace messenger {

const errors::Err ErrRejected = errors::New("the messenger platform refused the sign-in code");
const errors::Err ErrUnavailable = errors::New("the messenger platform could not be asked");

namespace {

std::once_flag curl_init_once;

// The answer as it arrives. The flag over tells a cut made by Collect from other transfer errors.
struct Sink {
  std::string body;
  size_t limit = 0;
  bool over = false;
};

size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  // An answer of exactly limit bytes still passes; the chunk that would exceed it is not stored at
  // all.
  if (sink->body.size() + len > sink->limit) {
    sink->over = true;
    return 0;  // libcurl stops with a write error
  }
  sink->body.append(data, len);
  return len;
}

// One URL-escaped query value.
std::string Escape(CURL* h, std::string_view v) {
  char* e = curl_easy_escape(h, v.data(), static_cast<int>(v.size()));
  if (!e) return {};
  std::string out(e);
  curl_free(e);
  return out;
}

errors::Err Unavailable(std::string why) { return errors::Wrap(ErrUnavailable, std::move(why)); }

}  // namespace

// Owns the idle handles only. One that was taken belongs to the caller until Give, so no call may
// still be running when the client is destroyed.
struct Client::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;
  size_t max = 0;

  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
  CURL* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        // The handle given back last goes out first, as its connection is the likeliest to be
        // still open.
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  // Back to the pool with its options cleared; its open connections stay for reuse.
  void Give(CURL* h) {
    // The reset also drops the pointer to the finished call's Sink, which lives on that call's
    // stack.
    curl_easy_reset(h);
    std::lock_guard lock(mu);
    if (idle.size() < max) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

Client::Client(Options opts) : opts_(std::move(opts)), pool_(std::make_unique<Pool>()) {
  std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // An unbounded call would hold a request thread for as long as the platform likes.
  if (opts_.timeout <= std::chrono::milliseconds::zero()) opts_.timeout = std::chrono::milliseconds(5000);
  // Left at 0, the limit would make Collect refuse the first byte of any answer; 64 << 10 is 65536
  // bytes.
  if (opts_.max_answer_bytes == 0) opts_.max_answer_bytes = 64 << 10;
  pool_->max = opts_.pool_size;
}

Client::~Client() = default;

errors::Result<Session> ParseSession(std::string_view body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(boost::json::string_view(body.data(), body.size()), ec);
  if (ec || !v.is_object()) return Unavailable("the answer is not a JSON object");
  const auto& o = v.get_object();
  // Checked before the fields, so an answer with both an openid and a nonzero errcode is a
  // refusal. A null errcode counts as absent.
  if (const auto* code = o.if_contains("errcode"); code && !code->is_null()) {
    // A code beyond the int64 range arrives as uint64: it is read as it is, not converted.
    if (code->is_int64() && code->get_int64() != 0)
      return errors::Wrap(ErrRejected, "errcode " + std::to_string(code->get_int64()));
    if (code->is_uint64() && code->get_uint64() != 0)
      return errors::Wrap(ErrRejected, "errcode " + std::to_string(code->get_uint64()));
    // Text and fractions end here; even 0.0 does, since it parses as a double.
    if (!code->is_int64() && !code->is_uint64()) return Unavailable("errcode is not a number");
  }
  Session s;
  for (auto [key, field] : {std::pair{"openid", &s.openid}, std::pair{"unionid", &s.unionid},
                            std::pair{"session_key", &s.session_key}}) {
    const auto* f = o.if_contains(key);
    // A missing or null field stays empty; only openid is required, by the check after the loop.
    if (!f || f->is_null()) continue;
    if (!f->is_string()) return Unavailable(std::string(key) + " is not a text");
    field->assign(f->get_string().data(), f->get_string().size());
  }
  if (s.openid.empty()) return errors::Wrap(ErrRejected, "no openid");
  return s;
}

errors::Result<Session> Client::CodeToSession(std::string_view code) const {
  CURL* h = pool_->Take();
  if (!h) return Unavailable("no HTTP client handle");
  // Gives the handle back on each return path below, and also when an exception leaves the
  // function.
  struct Giver {
    Pool* pool;
    CURL* h;
    ~Giver() { pool->Give(h); }
  } giver{pool_.get(), h};

  std::string url = opts_.session_url;
  // An endpoint that already has a query is extended with '&' instead of a second '?'.
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "appid=" + Escape(h, opts_.app_id) + "&secret=" + Escape(h, opts_.app_secret) +
         "&js_code=" + Escape(h, code) + "&grant_type=authorization_code";

  Sink sink;
  sink.limit = opts_.max_answer_bytes;
  const long ms = static_cast<long>(opts_.timeout.count());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // A redirect is not followed, so the query with the secret is not sent on to another address;
  // the 3xx status then fails the check for 200.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Without this libcurl may use signals for timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Stops early when the announced length is too large; Collect covers answers that announce none.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "quendo");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  CURLcode rc = curl_easy_perform(h);
  // The URL carries the secret and the code: it is wiped before anything else can
  // see it, and no message below names it.
  std::fill(url.begin(), url.end(), '\0');
  // Comes before rc because a cut by Collect also shows up there, as a plain write error that
  // hides the reason.
  if (sink.over) return Unavailable("the answer is larger than " + std::to_string(sink.limit) + " bytes");
  if (rc != CURLE_OK) return Unavailable(curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return Unavailable("HTTP status " + std::to_string(status));
  return ParseSession(sink.body);
}

}  // namespace messenger
