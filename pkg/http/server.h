// The HTTP/1.1 server: a fixed pool of I/O threads running keep-alive sessions, plain
// or TLS, with read, write and idle time-outs and a graceful shutdown. Handlers run
// synchronously on the I/O threads, except those of requests the options offload.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/errors/errors.h"
#include "pkg/http/context.h"

namespace http {

class Router;

struct ServerOptions {
  std::string addr = ":8040";              // "host:port"; an empty host means every interface
  int threads = 0;                         // I/O threads; 0 means one per core
  std::chrono::seconds read_timeout{60};   // the whole request
  std::chrono::seconds write_timeout{60};  // the whole answer
  std::chrono::seconds idle_timeout{10};   // between requests of a kept-alive connection
  // TLS (1.2 or later) only when both are set.
  std::string cert_file;
  std::string key_file;
  // Largest request body accepted; a larger one is answered by on_too_large
  // (413 plain text when unset) and the connection closed.
  uint64_t body_limit = 64ull << 20;
  uint32_t header_limit = 64u << 10;
  std::function<void(Request&, Response&)> on_too_large;
  // Open connections at most; a connection beyond is answered by on_busy and closed
  // at once. 0: no cap.
  uint64_t max_conns = 10000;
  // Bytes of request bodies that all connections together may hold while they are
  // read and handled: a body is counted as its bytes arrive (never from the length it
  // declares), with what the handler adds through Request::ReserveBody, until its
  // answer is written. A request that would pass it is answered by on_busy and its
  // connection closed. 0: no budget.
  uint64_t body_budget = 256ull << 20;
  // A body must arrive whole within this time once its header is in; one still
  // arriving then is answered 408 and its connection closed. 0: only read_timeout.
  std::chrono::seconds body_timeout{10};
  // The answer when either bound is reached (503 plain text when unset). The request
  // may be empty: a refused connection is answered before it is read.
  std::function<void(Request&, Response&)> on_busy;
  // Called when accepting fails for a reason other than shutdown (accepting resumes
  // after a pause).
  std::function<void(const errors::Err&)> on_serve_error;
  // Requests for which this answers true are handled on a pool of offload_threads
  // threads of their own instead of the I/O thread, which goes on serving its other
  // connections meanwhile: for handlers that wait long on purpose (password hashing).
  std::function<bool(const Request&)> offload;
  int offload_threads = 8;
};

class Server {
 public:
  using HandlerFunc = std::function<void(Request&, Response&)>;

  Server(ServerOptions opts, HandlerFunc handler);
  // Serves through router (which must outlive the server).
  Server(ServerOptions opts, Router& router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listener (and loads the TLS files). Fails when the address cannot be
  // bound or the TLS files cannot be used.
  errors::Err Listen();
  // Starts the I/O threads; returns at once. Listen must have succeeded.
  void Start();
  // Stops accepting, closes idle connections, lets active requests finish until the
  // deadline, then closes the rest and stops the threads. Returns an error when the
  // deadline cut requests short.
  errors::Err Shutdown(std::chrono::steady_clock::duration timeout);

  // The bound port (useful with port 0).
  uint16_t Port() const;
  bool TLS() const;
  // Open connections, and request-body bytes held now (for tests and diagnostics).
  uint64_t OpenConns() const;
  uint64_t BodyBytes() const;

  struct Impl;  // private to server.cc

 private:
  std::shared_ptr<Impl> impl_;
};

// Splits "host:port" ("[v6]:port" allowed); an empty host is returned as empty.
errors::Err SplitHostPort(std::string_view addr, std::string* host, std::string* port);

}  // namespace http
