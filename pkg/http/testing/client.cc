/*
 * A blocking HTTP/1.1 client over plain TCP or TLS, with every wait on the network bounded by
 * time-outs set on the socket. Connecting happens in the constructor, which records a failure as
 * text instead of throwing; later calls then report that text. A request is written out as one
 * string and sent, and the answer is parsed from a buffer that outlives each read, so bytes beyond
 * one answer serve the next. The free functions open a connection for a single exchange and drop
 * it afterwards.
 */
#include "pkg/http/testing/client.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>

#include "pkg/http/context.h"

namespace http::testing {

namespace bhttp = boost::beast::http;

namespace {

bool SplitAddr(std::string_view addr, std::string* host, std::string* port) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = h.empty() ? "127.0.0.1" : std::string(h);
  *port = std::string(addr.substr(colon + 1));
  return !port->empty();
}

bool HasHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return true;
  }
  return false;
}

// connect(2) bounded by timeout. On a socket with a send time-out the kernel ends a
// blocking connect at any signal the thread is woken for, even one ignored by default
// (the SIGCHLD of a child that another thread waits for in std::system, which blocks it
// meanwhile), while the connection goes on being made: then its outcome is awaited.
// False with errno set when it fails.
bool ConnectWithin(int s, const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  if (::connect(s, addr, len) == 0) return true;
  if (errno != EINTR) return false;
  for (;;) {
    // Rounded up, so that a remaining 0.4 ms still polls for 1 ms instead of counting as expired.
    // Once nothing is left, poll is skipped, because a negative time-out would make it wait
    // without end.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd p{s, POLLOUT, 0};
    const int rc = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return false;
    if (rc == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    // Writable only means that the attempt has ended. SO_ERROR tells how, with 0 for success, and
    // its value goes into errno because the caller builds its message from there.
    int err = 0;
    socklen_t n = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &n) != 0) return false;
    errno = err;
    return err == 0;
  }
}

}  // namespace

std::string Reply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return {};
}

// Counts repeated headers one by one, which works because Read keeps each header line as its own
// entry.
size_t Reply::Count(std::string_view name) const {
  size_t n = 0;
  for (const auto& [k, v] : headers) n += IEquals(k, name) ? 1 : 0;
  return n;
}

// The connection's state. fd is -1 whenever there is no usable connection, and the other methods
// test that first; ctx and ssl are set only once a TLS handshake has been tried.
struct Client::Impl {
  Options opts;
  std::string host_header;
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string pending;  // received, not yet parsed
  std::string error;

  // Also runs after a failed handshake, which has closed fd but left ssl and ctx to be freed here.
  // SSL_set_fd does not hand over the descriptor, so it is closed separately.
  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }

  void Connect(std::string_view addr) {
    std::string host, port;
    if (!SplitAddr(addr, &host, &port)) {
      error = "bad address " + std::string(addr);
      return;
    }
    host_header = std::string(addr);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
      error = std::string("resolve: ") + gai_strerror(rc);
      return;
    }
    // Tries the resolved addresses in order and keeps the first that connects. An earlier failure
    // may have left its text in error, hence the clear after the loop.
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (s < 0) continue;
      // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 µs. Set
      // before connecting, so the limits cover the connect, the handshake and all later traffic.
      timeval tv{static_cast<time_t>(opts.timeout.count() / 1000),
                 static_cast<suseconds_t>(opts.timeout.count() % 1000 * 1000)};
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (ConnectWithin(s, ai->ai_addr, ai->ai_addrlen, opts.timeout)) {
        fd = s;
        break;
      }
      error = std::string("connect: ") + std::strerror(errno);
      ::close(s);
    }
    ::freeaddrinfo(res);
    if (fd < 0) return;
    error.clear();
    if (opts.tls) Handshake();
  }

  void Handshake() {
    ctx = SSL_CTX_new(TLS_client_method());
    // The peer's certificate is not verified, so a self-signed one is accepted.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // Capping the version also lowers the client's own floor and security level; otherwise OpenSSL
    // may itself refuse an old version before the server has a say.
    if (opts.tls_max_version) {
      SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx, opts.tls_max_version);
      SSL_CTX_set_security_level(ctx, 0);
    }
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      error = std::string("TLS handshake: ") + buf;
      ::close(fd);
      fd = -1;
    }
  }

  // Loops because one write may take only part of the data. On failure the descriptor stays open,
  // so an answer sent before the peer closed can still be read.
  bool Send(std::string_view data) {
    if (fd < 0) return false;
    while (!data.empty()) {
      ssize_t n;
      if (ssl) {
        n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      } else {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would end the process.
        n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      }
      if (n <= 0) {
        if (!ssl && n < 0 && errno == EINTR) continue;
        error = std::string("send: ") + std::strerror(errno);
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Bytes read, 0 at the end of the stream, -1 on an error or time-out.
  ssize_t Recv(char* buf, size_t size) {
    if (fd < 0) return -1;
    while (true) {
      ssize_t n;
      if (ssl) {
        n = SSL_read(ssl, buf, static_cast<int>(size));
        if (n <= 0) {
          int e = SSL_get_error(ssl, static_cast<int>(n));
          return e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0) ? 0 : -1;
        }
        return n;
      }
      n = ::recv(fd, buf, size, 0);
      if (n < 0 && errno == EINTR) continue;
      // A peer that closes with unread input resets the connection; that counts as the end of the
      // stream too.
      if (n < 0 && errno == ECONNRESET) return 0;
      return n;
    }
  }

  // Parses exactly one answer. Bytes after it stay in pending, as when a 100 and the final answer
  // arrive together: each takes its own call.
  Reply Read(bool head) {
    Reply r;
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(boost::none);
    p.header_limit(1u << 20);
    // An answer to HEAD may declare a Content-Length but carries no body; without this the parser
    // would wait for bytes that never come.
    p.skip(head);
    p.eager(true);
    boost::beast::error_code ec;
    while (!p.is_done()) {
      if (!pending.empty()) {
        size_t used = p.put(boost::asio::buffer(pending.data(), pending.size()), ec);
        pending.erase(0, used);
        // Not a failure: the unconsumed part stays in pending and the next bytes received are
        // appended to it.
        if (ec == bhttp::error::need_more) {
          ec = {};
        } else if (ec) {
          r.error = "parse: " + ec.message();
          return r;
        } else if (used > 0) {
          continue;
        }
      }
      if (p.is_done()) break;
      char buf[16384];
      ssize_t n = Recv(buf, sizeof buf);
      if (n == 0) {
        // Closed before a byte of an answer: the parser would take the end of an empty
        // stream for a complete answer of status 200.
        if (!p.got_some()) {
          r.error = "connection closed without an answer";
          return r;
        }
        p.put_eof(ec);  // an answer delimited by the end of the stream
        if (ec || !p.is_done()) {
          r.error = "connection closed before a complete answer";
          return r;
        }
        break;
      }
      if (n < 0) {
        r.error = std::string("read: ") + (errno == EAGAIN ? "timed out" : std::strerror(errno));
        return r;
      }
      pending.append(buf, static_cast<size_t>(n));
    }
    auto& m = p.get();
    r.status = static_cast<int>(m.result_int());
    r.version = static_cast<int>(m.version());
    for (const auto& f : m) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.keep_alive = m.keep_alive();
    r.body = std::move(m.body());
    return r;
  }
};

Client::Client(std::string_view addr, Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = opts;
  impl_->Connect(addr);
}

Client::Client(uint16_t port, Options opts) : Client("127.0.0.1:" + std::to_string(port), opts) {}

Client::~Client() = default;

bool Client::Connected() const { return impl_->fd >= 0; }
const std::string& Client::Error() const { return impl_->error; }

Reply Client::Do(std::string_view method, std::string_view target, const Headers& headers,
                 std::string_view body) {
  std::string req;
  req.reserve(256 + body.size());
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!HasHeader(headers, "Host")) req.append("Host: ").append(impl_->host_header).append("\r\n");
  for (const auto& [k, v] : headers) req.append(k).append(": ").append(v).append("\r\n");
  // These methods declare a length even for an empty body, giving "Content-Length: 0". A caller
  // who passes Content-Length or Transfer-Encoding does the framing, so a chunked body must come
  // already encoded.
  bool carries_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (carries_body && !HasHeader(headers, "Content-Length") && !HasHeader(headers, "Transfer-Encoding")) {
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  req.append("\r\n").append(body);
  Reply r;
  // A server may answer and close before reading everything: read what it said.
  bool sent = SendRaw(req);
  r = Read(method == "HEAD");
  // Status 0 means no answer was read; the send error then replaces the read error, being the
  // earlier cause.
  if (!sent && r.status == 0) r.error = impl_->error;
  return r;
}

bool Client::SendRaw(std::string_view bytes) { return impl_->Send(bytes); }

Reply Client::Read(bool head) {
  if (impl_->fd < 0) {
    Reply r;
    r.error = impl_->error.empty() ? "not connected" : impl_->error;
    return r;
  }
  return impl_->Read(head);
}

// True when the peer has ended the stream, or when there is no connection at all. Unparsed bytes,
// silence for the whole wait and read errors all give false.
bool Client::Closed(std::chrono::milliseconds wait) {
  if (impl_->fd < 0) return true;
  if (!impl_->pending.empty()) return false;
  // Skipped over TLS, where decrypted bytes may already sit in the SSL object without the socket
  // being readable; there the socket's receive time-out bounds the read instead of wait.
  if (!impl_->ssl) {
    pollfd p{impl_->fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (rc <= 0) return false;  // nothing yet: still open
  }
  char c;
  ssize_t n = impl_->Recv(&c, 1);
  // The probe took a byte of a real answer, so it is put back for the next Read.
  if (n > 0) impl_->pending.push_back(c);
  return n == 0;
}

Reply Do(std::string_view addr, std::string_view method, std::string_view target, const Headers& headers,
         std::string_view body, Options opts) {
  Client c(addr, opts);
  if (!c.Connected()) {
    Reply r;
    r.error = c.Error();
    return r;
  }
  // A Connection header from the caller is left alone; otherwise "close" is added, since the
  // connection is not used again.
  if (HasHeader(headers, "Connection")) return c.Do(method, target, headers, body);
  Headers h = headers;
  h.emplace_back("Connection", "close");
  return c.Do(method, target, h, body);
}

Reply Do(uint16_t port, std::string_view method, std::string_view target, const Headers& headers,
         std::string_view body, Options opts) {
  return Do("127.0.0.1:" + std::to_string(port), method, target, headers, body, opts);
}

std::pair<std::string, std::string> BasicAuth(std::string_view user, std::string_view password) {
  std::string in = std::string(user) + ":" + std::string(password);
  // Base64 makes 4 characters of every 3 bytes begun, and EVP_EncodeBlock adds a NUL: 9 bytes need
  // 4 * 3 + 1 = 13. The returned length, 12, leaves out the NUL, which the resize cuts off.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return {"Authorization", "Basic " + out};
}

}  // namespace http::testing
