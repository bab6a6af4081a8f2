#include "pkg/http/server.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "pkg/http/router.h"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {

// Files up to this size are read whole into the answer; larger ones are streamed.
constexpr uint64_t kInlineFileMax = 256 * 1024;
constexpr size_t kFileChunk = 64 * 1024;
constexpr size_t kReadChunk = 8 * 1024;

// The Date header, formatted at most once a second per thread.
std::string_view DateHeader() {
  thread_local time_t last = 0;
  thread_local char buf[40];
  thread_local size_t len = 0;
  time_t now = time(nullptr);
  if (now != last) {
    struct tm tm;
    gmtime_r(&now, &tm);
    len = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return {buf, len};
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  std::string out;
  if (addr.is_v6()) {
    out = "[" + addr.to_string() + "]";
  } else {
    out = addr.to_string();
  }
  out.push_back(':');
  out.append(std::to_string(ep.port()));
  return out;
}

bool HasCRLF(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A request body kept as a string that grows only as bytes arrive. Beast's string body
// reserves the declared length up front, which would let a client that declares a
// large body and sends nothing hold that much memory.
struct ArrivingBody {
  using value_type = std::string;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t n = 0;
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
        net::const_buffer b = *it;
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace

errors::Err SplitHostPort(std::string_view addr, std::string* host, std::string* port) {
  if (!addr.empty() && addr.front() == '[') {
    auto end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') {
      return errors::Errorf("address {}: missing port in address", addr);
    }
    *host = std::string(addr.substr(1, end - 1));
    *port = std::string(addr.substr(end + 2));
    return {};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return errors::Errorf("address {}: missing port in address", addr);
  if (addr.find(':') != colon) return errors::Errorf("address {}: too many colons in address", addr);
  *host = std::string(addr.substr(0, colon));
  *port = std::string(addr.substr(colon + 1));
  return {};
}

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
  // Closes the connection when its current deadline has passed.
  virtual void CheckDeadline(std::chrono::steady_clock::time_point now) = 0;
};

// The sessions of one I/O thread, swept for expired deadlines a few times a second:
// cheaper than arming a timer around every read and write. Touched only on that
// thread. The set holds weak references: the last owner of a session may let go on
// another thread (a shutdown, the acceptor), so a session never touches the set from
// its destructor; it leaves the set when it closes, and the sweep drops the rest.
struct Shard {
  explicit Shard(net::io_context& ioc) { timer.emplace(ioc); }
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  std::vector<std::shared_ptr<SessionBase>> live;  // the sweep's scratch list
  // Dropped before its io_context is destroyed (the context's services die with it).
  std::optional<net::steady_timer> timer;
  bool stopped = false;

  void Sweep() {
    timer->expires_after(std::chrono::milliseconds(250));
    timer->async_wait([this](beast::error_code ec) {
      if (ec || stopped) return;
      auto now = std::chrono::steady_clock::now();
      for (auto it = sessions.begin(); it != sessions.end();) {
        if (auto s = it->second.lock()) {
          live.push_back(std::move(s));
          ++it;
        } else {
          it = sessions.erase(it);
        }
      }
      for (auto& s : live) s->CheckDeadline(now);
      live.clear();
      Sweep();
    });
  }
};

struct Server::Impl {
  ~Impl() {
    // Pending handlers own sessions: drop them while the registry still exists.
    // Offloaded handlers still running end first, their answers posted to I/O
    // contexts that still exist.
    if (offload_pool) offload_pool->join();
    offload_pool.reset();
    accept_retry.reset();
    acceptor.reset();
    guards.clear();
    for (auto& sh : shards) sh->timer.reset();
    iocs.clear();
    shards.clear();
  }

  ServerOptions opts;
  HandlerFunc handler;

  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::vector<std::unique_ptr<Shard>> shards;  // one per io_context
  std::vector<std::optional<net::executor_work_guard<net::io_context::executor_type>>> guards;
  std::vector<std::thread> threads;
  std::optional<tcp::acceptor> acceptor;
  std::optional<ssl::context> tls;
  size_t next_ioc = 0;
  uint16_t port = 0;
  std::optional<net::steady_timer> accept_retry;
  std::string busy_answer;  // written to connections refused at the cap
  std::optional<net::thread_pool> offload_pool;  // when opts.offload is set

  // Every open session with the executor of its thread. Weak: whoever walks this
  // list (a shutdown) must not become a session's last owner off its thread.
  struct Entry {
    std::weak_ptr<SessionBase> session;
    net::any_io_executor executor;
  };
  mutable std::mutex mu;
  std::condition_variable cv;
  uint64_t next_id = 0;
  std::unordered_map<uint64_t, Entry> sessions;
  std::atomic<bool> shutting{false};
  bool started = false;
  bool stopped = false;
  // Set by the destructor: handlers may use what the owner destroys next, so a
  // shutdown past its deadline still waits for those running instead of leaving them.
  bool wait_for_handlers = false;

  std::atomic<uint64_t> body_bytes{0};

  // Whether the cap of open connections is reached. Only the acceptor adds sessions,
  // so the answer holds until it registers the next one.
  bool Full() const {
    if (opts.max_conns == 0) return false;
    std::lock_guard lk(mu);
    return sessions.size() >= opts.max_conns;
  }
  uint64_t Register(const std::shared_ptr<SessionBase>& s, net::any_io_executor ex) {
    std::lock_guard lk(mu);
    uint64_t id = ++next_id;
    sessions.emplace(id, Entry{s, std::move(ex)});
    return id;
  }
  void Unregister(uint64_t id) {
    if (id == 0) return;
    std::lock_guard lk(mu);
    sessions.erase(id);
    if (sessions.empty()) cv.notify_all();
  }

  // Takes n bytes from the body budget; false when they are not there.
  bool ReserveBody(uint64_t n) {
    uint64_t cur = body_bytes.load(std::memory_order_relaxed);
    do {
      if (opts.body_budget > 0 && (n > opts.body_budget || cur > opts.body_budget - n)) return false;
    } while (!body_bytes.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
  }
  void ReleaseBody(uint64_t n) { body_bytes.fetch_sub(n, std::memory_order_relaxed); }

  // The answer of on_busy (or plain text) as bytes, for connections that are refused
  // before a session exists.
  void PrepareBusyAnswer();
  void Refuse(tcp::socket& sock);

  void DoAccept();
  void OnAccept(beast::error_code ec, tcp::socket sock, size_t shard);

  // The steps of a shutdown (Server::Shutdown).
  static void StopAccepting(const std::shared_ptr<Impl>& self,
                            std::chrono::steady_clock::time_point deadline);
  void CloseSessions(bool force);
  bool Drain(std::chrono::steady_clock::time_point deadline);
  void StopThreads(bool drained);

  // The steps of Listen.
  errors::Err LoadTLS();
  errors::Result<std::vector<tcp::endpoint>> Endpoints(const std::string& host, const std::string& port);
  errors::Err Bind(const std::vector<tcp::endpoint>& eps, bool any_host);
};

namespace {

// Request bodies up to this size keep their buffer for the connection's next request;
// larger ones give their memory back when the request ends.
constexpr size_t kKeptBodyCapacity = 64 * 1024;

void FillBusy(const ServerOptions& opts, Request& req, Response& res) {
  res = Response{};
  if (opts.on_busy) {
    opts.on_busy(req, res);
    if (res.written) return;
  }
  res.status = 503;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = "503 Service Unavailable";
  res.written = true;
}

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(Server::Impl* srv, Shard* shard, tcp::socket&& sock, Args&&... args)
      : srv_(srv), shard_(shard), stream_(std::move(sock), std::forward<Args>(args)...) {
    beast::error_code ec;
    auto ep = Lowest().remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(ep);
    Lowest().set_option(tcp::no_delay(true), ec);
    buffer_.reserve(kReadChunk);
    // Steps may make more of the body (decompressing it): counted like the body, and
    // given back with it. May run on an offload thread while the session waits.
    req_.reserve_body = [this](uint64_t n) {
      if (!srv_->ReserveBody(n)) return false;
      reserved_.fetch_add(n, std::memory_order_relaxed);
      return true;
    };
  }
  // May run on any thread: touches only what is its own or synchronised.
  ~Session() override {
    ReleaseBody();
    srv_->Unregister(id_);
  }

  void CheckDeadline(std::chrono::steady_clock::time_point now) override {
    if (now < deadline_) return;
    if (reading_body_ && !closed_) {
      // A body that does not arrive in time: stop the read, whose handler answers 408.
      deadline_ = kNever;
      body_timed_out_ = true;
      beast::error_code ec;
      Lowest().cancel(ec);
      return;
    }
    Close();
  }

  void SetID(uint64_t id) { id_ = id; }

  void Start() {
    shard_->sessions.insert_or_assign(this, this->weak_from_this());
    in_shard_ = true;
    if constexpr (kTLS) {
      SetDeadline(srv_->opts.read_timeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->Close();
                                self->WaitRequest();
                              });
    } else {
      WaitRequest();
    }
  }

  void CloseIfIdle() override {
    if (!active_ && !RequestWaiting()) Close();
  }
  void ForceClose() override { Close(); }

 private:
  static constexpr bool kTLS = !std::is_same_v<Stream, tcp::socket>;
  static constexpr auto kNever = std::chrono::steady_clock::time_point::max();

  tcp::socket& Lowest() {
    if constexpr (kTLS) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }
  void SetDeadline(std::chrono::seconds d) { deadline_ = std::chrono::steady_clock::now() + d; }

  void Close() {
    if (closed_) return;
    closed_ = true;
    deadline_ = kNever;
    if (in_shard_) {
      shard_->sessions.erase(this);
      in_shard_ = false;
    }
    ReleaseBody();
    file_.reset();
    beast::error_code ec;
    Lowest().shutdown(tcp::socket::shutdown_send, ec);
    Lowest().close(ec);
  }

  // Counts the request body against the server's budget as it arrives: a declared
  // length costs nothing until its bytes are here.
  bool AccountBody() {
    uint64_t want = parser_->get().body().size();
    uint64_t have = reserved_.load(std::memory_order_relaxed);
    if (want <= have) return true;
    if (!srv_->ReserveBody(want - have)) return false;
    reserved_.fetch_add(want - have, std::memory_order_relaxed);
    return true;
  }
  void ReleaseBody() {
    uint64_t n = reserved_.exchange(0, std::memory_order_relaxed);
    if (n != 0) srv_->ReleaseBody(n);
  }

  // Whether bytes of a request have reached the connection and wait to be read. A
  // shutdown answers such a request instead of dropping it unread: the client sent it
  // on a connection that had been accepted.
  bool RequestWaiting() {
    beast::error_code ec;
    return buffer_.size() > 0 || Lowest().available(ec) > 0;
  }

  // Waits for the first bytes of the next request: the idle time-out applies until
  // they arrive (the read time-out on a fresh connection), the read time-out after.
  void WaitRequest() {
    active_ = false;
    if (srv_->shutting.load(std::memory_order_relaxed) && !RequestWaiting()) return Close();
    if (buffer_.size() > 0) return BeginRequest();
    SetDeadline(first_ ? srv_->opts.read_timeout : srv_->opts.idle_timeout);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->BeginRequest();
                            });
  }

  void BeginRequest() {
    active_ = true;
    body_timed_out_ = false;
    if (!first_) SetDeadline(srv_->opts.read_timeout);
    first_ = false;
    parser_.emplace();
    parser_->body_limit(srv_->opts.body_limit);
    parser_->header_limit(srv_->opts.header_limit);
    parser_->eager(true);
    // Parse what is already buffered without another trip through the reactor.
    beast::error_code ec;
    while (!parser_->is_done()) {
      size_t n = parser_->put(buffer_.data(), ec);
      buffer_.consume(n);
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec || n == 0) break;
    }
    if (ec) return OnReadError(ec);
    if (!parser_->is_header_done()) {
      return bhttp::async_read_header(stream_, buffer_, *parser_,
                                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                                        if (ec) return self->OnReadError(ec);
                                        self->OnHeader();
                                      });
    }
    OnHeader();
  }

  void OnHeader() {
    if (!AccountBody()) return Busy();
    if (parser_->is_done()) return OnRequest();
    if (srv_->opts.body_timeout.count() > 0) {
      deadline_ = std::min(deadline_, std::chrono::steady_clock::now() + srv_->opts.body_timeout);
    }
    if (!sent_continue_) {
      auto expect = parser_->get()[bhttp::field::expect];
      if (beast::iequals(expect, "100-continue")) {
        sent_continue_ = true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                         [self = this->shared_from_this()](beast::error_code ec, size_t) {
                           if (ec) return self->Close();
                           self->ReadBody();
                         });
        return;
      }
    }
    ReadBody();
  }

  // Reads the body a piece at a time (at most one read's worth beyond what is counted).
  void ReadBody() {
    reading_body_ = true;
    bhttp::async_read_some(stream_, buffer_, *parser_,
                           [self = this->shared_from_this()](beast::error_code ec, size_t) {
                             self->reading_body_ = false;
                             if (ec) return self->OnReadError(ec);
                             if (!self->AccountBody()) return self->Busy();
                             if (self->parser_->is_done()) return self->OnRequest();
                             if (self->body_timed_out_) return self->BodyTimeout();
                             self->ReadBody();
                           });
  }

  // The body did not arrive in time: answer so, and close.
  void BodyTimeout() {
    ConvertRequest(false);
    SimpleError(408, "408 Request Timeout");
  }

  // The body budget is spent: answer without reading on, and close.
  void Busy() {
    ConvertRequest(false);
    FillBusy(srv_->opts, req_, res_);
    Respond(false, false);
  }

  void OnReadError(beast::error_code ec) {
    if (body_timed_out_ && !closed_ && ec == net::error::operation_aborted) return BodyTimeout();
    if (ec == bhttp::error::body_limit) {
      ConvertRequest(false);
      res_ = Response{};
      if (srv_->opts.on_too_large) {
        srv_->opts.on_too_large(req_, res_);
      } else {
        res_.status = 413;
        res_.SetHeader("Content-Type", "text/plain; charset=utf-8");
        res_.body = "413 Request Entity Too Large";
        res_.written = true;
      }
      return Respond(false, false);
    }
    if (ec == bhttp::error::header_limit) return SimpleError(431, "431 Request Header Fields Too Large");
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return SimpleError(400, "400 Bad Request");
    }
    Close();
  }

  void SimpleError(int status, std::string text) {
    res_ = Response{};
    res_.status = status;
    res_.SetHeader("Content-Type", "text/plain; charset=utf-8");
    res_.body = std::move(text);
    res_.written = true;
    Respond(false, false);
  }

  // Fills req_ from the parsed message. Returns false when the path is malformed.
  bool ConvertRequest(bool with_body) {
    auto& m = parser_->get();
    req_.method.assign(m.method_string());
    req_.target.assign(m.target());
    std::string_view target = req_.target;
    auto q = target.find('?');
    std::string_view raw_path = target.substr(0, q);
    if (q == std::string_view::npos) {
      req_.raw_query.clear();
    } else {
      req_.raw_query.assign(target.substr(q + 1));
    }
    if (!raw_path.empty() && raw_path.front() != '/') {
      // Absolute form: scheme://host/path.
      auto scheme = raw_path.find("://");
      if (scheme != std::string_view::npos) {
        auto slash = raw_path.find('/', scheme + 3);
        raw_path = slash == std::string_view::npos ? std::string_view("/") : raw_path.substr(slash);
      }
    }
    bool ok = Unescape(raw_path, req_.path, false);
    req_.headers.clear();
    for (const auto& f : m) req_.headers.emplace_back(f.name_string(), f.value());
    if (with_body) {
      req_.body = std::move(m.body());
    } else {
      req_.body.clear();
    }
    req_.remote_addr = remote_;
    req_.proto = m.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    if (auto len = parser_->content_length()) {
      req_.content_length = static_cast<int64_t>(*len);
    } else {
      req_.content_length = parser_->chunked() ? -1 : 0;
    }
    req_.tls = kTLS;
    return ok;
  }

  void OnRequest() {
    deadline_ = kNever;
    sent_continue_ = false;
    bool keep_alive = parser_->get().keep_alive();
    if (!ConvertRequest(true)) return SimpleError(400, "400 Bad Request");
    res_ = Response{};
    if (srv_->offload_pool && srv_->opts.offload(req_)) {
      // The session reads nothing until it has answered, so the worker has the request
      // and the answer to itself; the answer is written back on the session's thread,
      // which also stays the session's last owner.
      net::post(*srv_->offload_pool, [self = this->shared_from_this(), keep_alive]() mutable {
        self->RunHandler();
        auto ex = self->stream_.get_executor();
        net::post(ex, [self = std::move(self), keep_alive] {
          self->Respond(keep_alive, self->req_.method == "HEAD");
        });
      });
      return;
    }
    RunHandler();
    Respond(keep_alive, req_.method == "HEAD");
  }

  void RunHandler() {
    try {
      srv_->handler(req_, res_);
    } catch (...) {
      res_ = Response{};
      res_.status = 500;
      res_.SetHeader("Content-Type", "text/plain; charset=utf-8");
      res_.body = "500 Internal Server Error";
      res_.written = true;
    }
  }

  template <class Msg>
  void FillHeader(Msg& msg, bool keep_alive) {
    msg.result(static_cast<unsigned>(res_.status));
    msg.version(parser_ && parser_->get().version() == 10 ? 10 : 11);
    bool has_ct = false, has_date = false;
    for (const auto& [k, v] : res_.headers) {
      if (HasCRLF(k) || HasCRLF(v) || k.empty()) continue;  // no header injection
      if (!has_ct && IEquals(k, "Content-Type")) has_ct = true;
      if (!has_date && IEquals(k, "Date")) has_date = true;
      if (IEquals(k, "Content-Length") || IEquals(k, "Connection") || IEquals(k, "Transfer-Encoding")) {
        continue;  // framing is ours
      }
      msg.insert(k, v);
    }
    if (!has_date) msg.set(bhttp::field::date, DateHeader());
    if (!has_ct && BodyAllowed() && (res_.file || !res_.Body().empty())) {
      msg.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    msg.keep_alive(keep_alive);
  }

  bool BodyAllowed() const {
    int st = res_.status;
    return !(st < 200 || st == 204 || st == 304);
  }

  void Respond(bool keep_alive, bool head) {
    if (srv_->shutting.load(std::memory_order_relaxed)) keep_alive = false;
    keep_alive_ = keep_alive;
    SetDeadline(srv_->opts.write_timeout);

    if (!BodyAllowed()) return WriteHeaderOnly(std::nullopt);
    if (res_.file) {
      auto fb = std::move(*res_.file);
      res_.file.reset();
      if (!fb.file) {
        res_.status = 500;
        res_.headers.clear();
        res_.body = "500 Internal Server Error";
        res_.use_static = false;
        return Respond(false, head);
      }
      if (!head && fb.length > kInlineFileMax) return StreamFile(std::move(fb));
      res_.body.clear();
      res_.use_static = false;
      if (head) return WriteHeaderOnly(fb.length);
      ReadInline(fb);
    }

    if (head) return WriteHeaderOnly(res_.Body().size());

    if (res_.use_static) {
      // Data that outlives the answer (embedded, or shared and kept by res_): sent in place.
      span_.emplace();
      FillHeader(*span_, keep_alive_);
      span_->body() = bhttp::span_body<const char>::value_type(res_.static_body.data(), res_.static_body.size());
      span_->content_length(res_.static_body.size());
      return bhttp::async_write(stream_, *span_,
                                [self = this->shared_from_this()](beast::error_code ec, size_t) {
                                  self->span_.reset();
                                  self->AfterWrite(ec);
                                });
    }
    str_.emplace();
    FillHeader(*str_, keep_alive_);
    str_->body() = std::move(res_.body);
    str_->content_length(str_->body().size());
    bhttp::async_write(stream_, *str_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->str_.reset();
      self->AfterWrite(ec);
    });
  }

  // Reads a small file whole into the body; a file that shrank meanwhile gives what is
  // there, and the connection closes after it.
  void ReadInline(const Response::FileBody& fb) {
    res_.body.resize(fb.length);
    size_t got = 0;
    while (got < fb.length) {
      ssize_t r = ::pread(fb.file->fd(), res_.body.data() + got, fb.length - got,
                          static_cast<off_t>(fb.offset + got));
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got != fb.length) {
      keep_alive_ = false;
      res_.body.resize(got);
    }
  }

  // Writes the header of a large file, then the file in chunks.
  void StreamFile(Response::FileBody fb) {
    file_ = std::move(fb.file);
    file_off_ = fb.offset;
    file_left_ = fb.length;
    empty_.emplace();
    FillHeader(*empty_, keep_alive_);
    empty_->content_length(fb.length);
    bhttp::async_write(stream_, *empty_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->empty_.reset();
      if (ec) return self->AfterWrite(ec);
      self->WriteFileChunk();
    });
  }

  // The header alone: with the length the body would have (HEAD), or none for an answer
  // that has no body.
  void WriteHeaderOnly(std::optional<uint64_t> length) {
    empty_.emplace();
    FillHeader(*empty_, keep_alive_);
    if (length) empty_->content_length(*length);
    bhttp::async_write(stream_, *empty_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->empty_.reset();
      self->AfterWrite(ec);
    });
  }

  void WriteFileChunk() {
    // Closed meanwhile (a deadline passed after the last chunk had been written).
    if (closed_ || !file_) return Close();
    if (file_left_ == 0) {
      file_.reset();
      file_buf_.clear();
      file_buf_.shrink_to_fit();
      return AfterWrite({});
    }
    file_buf_.resize(kFileChunk);
    size_t want = static_cast<size_t>(std::min<uint64_t>(file_left_, kFileChunk));
    ssize_t r = ::pread(file_->fd(), file_buf_.data(), want, static_cast<off_t>(file_off_));
    if (r <= 0) return Close();  // the file shrank: the promised length cannot be kept
    file_off_ += static_cast<uint64_t>(r);
    file_left_ -= static_cast<uint64_t>(r);
    SetDeadline(srv_->opts.write_timeout);
    net::async_write(stream_, net::buffer(file_buf_.data(), static_cast<size_t>(r)),
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->Close();
                       self->WriteFileChunk();
                     });
  }

  void AfterWrite(beast::error_code ec) {
    deadline_ = kNever;
    // The request has ended: its body leaves the budget, and a large one its memory.
    ReleaseBody();
    if (req_.body.capacity() > kKeptBodyCapacity) {
      std::string().swap(req_.body);
    } else {
      req_.body.clear();
    }
    if (ec || !keep_alive_) return Close();
    WaitRequest();
  }

  Server::Impl* srv_;
  Shard* shard_;
  bool in_shard_ = false;
  std::chrono::steady_clock::time_point deadline_ = kNever;
  Stream stream_;
  uint64_t id_ = 0;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<ArrivingBody>> parser_;
  Request req_;
  Response res_;
  std::optional<bhttp::response<bhttp::string_body>> str_;
  std::optional<bhttp::response<bhttp::span_body<const char>>> span_;
  std::optional<bhttp::response<bhttp::empty_body>> empty_;
  std::shared_ptr<const OpenFile> file_;  // the file being streamed
  uint64_t file_off_ = 0, file_left_ = 0;
  std::atomic<uint64_t> reserved_{0};  // body bytes taken from the server's budget
  std::vector<char> file_buf_;
  bool first_ = true;
  bool keep_alive_ = false;
  bool sent_continue_ = false;
  bool closed_ = false;
  bool reading_body_ = false;    // a read of the body is under way
  bool body_timed_out_ = false;  // the body's time ran out; its read was stopped
  std::atomic<bool> active_{false};
};

}  // namespace

void Server::Impl::DoAccept() {
  size_t i = next_ioc;
  next_ioc = (next_ioc + 1) % iocs.size();
  acceptor->async_accept(net::any_io_executor(iocs[i]->get_executor()),
                         [this, i](beast::error_code ec, tcp::socket sock) { OnAccept(ec, std::move(sock), i); });
}

void Server::Impl::OnAccept(beast::error_code ec, tcp::socket sock, size_t shard) {
  if (shutting.load() || ec == net::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors or memory, or worse: report, pause and accept again.
    bool transient = ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
                     ec == net::error::no_memory || ec == net::error::connection_aborted;
    if (!transient && opts.on_serve_error) opts.on_serve_error(errors::Errorf("accept: {}", ec.message()));
    accept_retry.emplace(acceptor->get_executor(), std::chrono::milliseconds(transient ? 50 : 1000));
    accept_retry->async_wait([this](beast::error_code e) {
      if (!e && !shutting.load()) DoAccept();
    });
    return;
  }
  if (Full()) {
    Refuse(sock);
    return DoAccept();
  }
  net::any_io_executor ex(iocs[shard]->get_executor());
  // The session is handed over, not shared: its last owner must be its own thread.
  if (tls) {
    auto ss = std::make_shared<Session<ssl::stream<tcp::socket>>>(this, shards[shard].get(), std::move(sock), *tls);
    ss->SetID(Register(ss, ex));
    net::dispatch(ex, [ss = std::move(ss)] { ss->Start(); });
  } else {
    auto ps = std::make_shared<Session<tcp::socket>>(this, shards[shard].get(), std::move(sock));
    ps->SetID(Register(ps, ex));
    net::dispatch(ex, [ps = std::move(ps)] { ps->Start(); });
  }
  DoAccept();
}

void Server::Impl::PrepareBusyAnswer() {
  Request req;
  Response res;
  FillBusy(opts, req, res);
  std::string_view reason = errors::StatusText(res.status);
  busy_answer = "HTTP/1.1 " + std::to_string(res.status) + " " + std::string(reason) + "\r\n";
  for (const auto& [k, v] : res.headers) {
    if (k.empty() || HasCRLF(k) || HasCRLF(v) || IEquals(k, "Content-Length") || IEquals(k, "Connection") ||
        IEquals(k, "Transfer-Encoding")) {
      continue;
    }
    busy_answer += k + ": " + v + "\r\n";
  }
  std::string_view body = res.Body();
  busy_answer += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  busy_answer.append(body);
}

void Server::Impl::Refuse(tcp::socket& sock) {
  beast::error_code ec;
  if (!tls) {
    // Take in what the client has sent already, so that closing does not reset the
    // connection under the answer; never wait for more.
    sock.non_blocking(true, ec);
    char sink[4096];
    for (int i = 0; i < 16; ++i) {
      size_t n = sock.read_some(net::buffer(sink), ec);
      if (ec || n == 0) break;
    }
    net::write(sock, net::buffer(busy_answer), ec);
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

Server::Server(ServerOptions opts, HandlerFunc handler) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
  impl_->handler = std::move(handler);
}

Server::Server(ServerOptions opts, Router& router)
    : Server(std::move(opts), [&router](Request& req, Response& res) { router.ServeHTTP(req, res); }) {}

Server::~Server() {
  if (!impl_ || impl_->stopped) return;
  impl_->wait_for_handlers = true;
  std::ignore = Shutdown(std::chrono::seconds(0));  // nothing left to report to
}

uint16_t Server::Port() const { return impl_->port; }
bool Server::TLS() const { return impl_->tls.has_value(); }

uint64_t Server::OpenConns() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sessions.size();
}

uint64_t Server::BodyBytes() const { return impl_->body_bytes.load(std::memory_order_relaxed); }

errors::Err Server::Impl::LoadTLS() {
  if (opts.cert_file.empty() || opts.key_file.empty()) return {};
  try {
    ssl::context ctx(ssl::context::tls_server);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    ctx.use_certificate_chain_file(opts.cert_file);
    ctx.use_private_key_file(opts.key_file, ssl::context::pem);
    tls.emplace(std::move(ctx));
  } catch (const std::exception& e) {
    return errors::Errorf("load TLS certificate {} and key {}: {}", opts.cert_file, opts.key_file, e.what());
  }
  return {};
}

// The addresses to bind: every interface (v6 and v4) when host is empty.
errors::Result<std::vector<tcp::endpoint>> Server::Impl::Endpoints(const std::string& host,
                                                                   const std::string& port) {
  tcp::resolver res(*iocs[0]);
  std::vector<tcp::endpoint> eps;
  beast::error_code ec;
  if (host.empty()) {
    for (const char* any : {"::", "0.0.0.0"}) {
      auto r = res.resolve(any, port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
      if (!ec) {
        for (const auto& e : r) eps.push_back(e.endpoint());
      }
    }
  } else {
    auto r = res.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) return errors::Errorf("listen tcp {}: {}", opts.addr, ec.message());
    for (const auto& e : r) eps.push_back(e.endpoint());
  }
  if (eps.empty()) return errors::Errorf("listen tcp {}: no address to bind", opts.addr);
  return eps;
}

// Listens on the first of eps that can be bound.
errors::Err Server::Impl::Bind(const std::vector<tcp::endpoint>& eps, bool any_host) {
  beast::error_code ec, last;
  for (const auto& ep : eps) {
    tcp::acceptor acc(*iocs[0]);
    acc.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    acc.set_option(net::socket_base::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6() && any_host) acc.set_option(net::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      last = ec;
      continue;
    }
    port = acc.local_endpoint(ec).port();
    acceptor.emplace(std::move(acc));
    return {};
  }
  return errors::Errorf("listen tcp {}: {}", opts.addr, last.message());
}

errors::Err Server::Listen() {
  auto& im = *impl_;
  int n = im.opts.threads > 0 ? im.opts.threads : static_cast<int>(std::thread::hardware_concurrency());
  if (n <= 0) n = 1;
  for (int i = 0; i < n; ++i) {
    im.iocs.push_back(std::make_unique<net::io_context>(1));
    im.shards.push_back(std::make_unique<Shard>(*im.iocs.back()));
  }
  RETURN_IF_ERROR(im.LoadTLS());

  std::string host, port;
  RETURN_IF_ERROR(SplitHostPort(im.opts.addr, &host, &port));
  if (port.empty()) port = "0";
  if (port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535)) {
    return errors::Errorf("listen tcp {}: invalid port", im.opts.addr);
  }
  ASSIGN_OR_RETURN(auto eps, im.Endpoints(host, port));
  return im.Bind(eps, host.empty());
}

void Server::Start() {
  auto& im = *impl_;
  if (!im.acceptor || im.started) return;
  im.started = true;
  im.PrepareBusyAnswer();
  if (im.opts.offload) im.offload_pool.emplace(static_cast<size_t>(std::max(1, im.opts.offload_threads)));
  for (auto& ioc : im.iocs) im.guards.emplace_back(net::make_work_guard(*ioc));
  net::post(im.acceptor->get_executor(), [p = impl_.get()] { p->DoAccept(); });
  for (size_t i = 0; i < im.iocs.size(); ++i) {
    net::post(*im.iocs[i], [sh = im.shards[i].get()] { sh->Sweep(); });
  }
  for (auto& ioc : im.iocs) {
    im.threads.emplace_back([keep = impl_, io = ioc.get()] { io->run(); });
  }
}

void Server::Impl::StopAccepting(const std::shared_ptr<Impl>& self,
                                 std::chrono::steady_clock::time_point deadline) {
  // Shared with the posted task: when its I/O thread is busy past the deadline the task
  // runs after this call has returned. It holds the server weakly: a task that never runs
  // stays queued in an I/O context the server owns, and must not keep it alive.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  net::post(self->acceptor->get_executor(), [weak = std::weak_ptr<Impl>(self), done] {
    if (auto keep = weak.lock()) {
      beast::error_code ec;
      keep->acceptor->close(ec);
      if (keep->accept_retry) keep->accept_retry->cancel();
    }
    done->set_value();
  });
  fut.wait_until(deadline);
}

// Asks every session, on its own thread, to close when idle (or at once when force).
void Server::Impl::CloseSessions(bool force) {
  // Weak references only: a session must end on its own thread, never here.
  std::vector<Entry> live;
  {
    std::lock_guard lk(mu);
    live.reserve(sessions.size());
    for (auto& [id, e] : sessions) live.push_back(e);
  }
  for (auto& e : live) {
    net::post(e.executor, [w = std::move(e.session), force] {
      if (auto s = w.lock()) force ? s->ForceClose() : s->CloseIfIdle();
    });
  }
}

// Closes idle connections; active ones close after their answer. The sweep repeats while
// waiting, for connections that turned idle meanwhile. True when all closed in time.
bool Server::Impl::Drain(std::chrono::steady_clock::time_point deadline) {
  while (true) {
    CloseSessions(false);
    std::unique_lock lk(mu);
    auto step = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    if (cv.wait_until(lk, step, [&] { return sessions.empty(); })) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

void Server::Impl::StopThreads(bool drained) {
  for (size_t i = 0; i < iocs.size(); ++i) {
    net::post(*iocs[i], [sh = shards[i].get()] {
      sh->stopped = true;
      sh->timer->cancel();
    });
  }
  // Offloaded handlers end before the I/O threads do, so that their answers find them.
  if (offload_pool) {
    if (drained)
      offload_pool->join();
    else
      offload_pool->stop();
  }
  for (auto& g : guards) g.reset();
  if (drained) {
    for (auto& t : threads) t.join();
  } else {
    // Handlers still running cannot be interrupted; let them end on their own.
    for (auto& ioc : iocs) ioc->stop();
    for (auto& t : threads) wait_for_handlers ? t.join() : t.detach();
  }
  threads.clear();
}

errors::Err Server::Shutdown(std::chrono::steady_clock::duration timeout) {
  auto& im = *impl_;
  if (im.stopped) return {};
  im.stopped = true;
  im.shutting.store(true);
  auto deadline = std::chrono::steady_clock::now() + timeout;

  if (!im.started) {
    im.acceptor.reset();
    return {};
  }
  Impl::StopAccepting(impl_, deadline);
  errors::Err err;
  bool drained = im.Drain(deadline);
  if (!drained) {
    err = errors::New("context deadline exceeded");
    im.CloseSessions(true);
  }
  im.StopThreads(drained);
  return err;
}

}  // namespace http
