// A blocking HTTP/1.1 client for tests: one request on a fresh connection, or several
// on one kept-alive connection; plain or TLS; raw bytes for malformed requests. Every
// read and write is bounded by a time-out, so a server that never answers fails the
// test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;  // 0 when no answer could be read (see error)
  int version = 11;
  Headers headers;  // in the order received
  std::string body;
  bool keep_alive = false;
  std::string error;  // why no (complete) answer was read

  // The first value of the header (names compared without letter case), or empty.
  std::string Header(std::string_view name) const;
  size_t Count(std::string_view name) const;
};

struct Options {
  std::chrono::milliseconds timeout{30000};  // for each read and write
  bool tls = false;                          // no certificate check
  int tls_max_version = 0;                   // an OpenSSL version constant; 0: the library's own
};

class Client {
 public:
  // Connects to addr, "host:port" or a loopback port. A failed connection answers
  // every request with status 0.
  explicit Client(std::string_view addr, Options opts = {});
  explicit Client(uint16_t port, Options opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const;
  const std::string& Error() const;

  // Sends one request (with Host and, when there is a body or the method carries one,
  // Content-Length added unless given) and reads its answer.
  Reply Do(std::string_view method, std::string_view target, const Headers& headers = {},
           std::string_view body = {});
  // Sends bytes as they are. False when they could not all be written.
  bool SendRaw(std::string_view bytes);
  // Reads one answer (an interim 100 answer counts as one); head: the answer has no body.
  Reply Read(bool head = false);
  // Whether the server has closed the connection, waiting at most wait for it to.
  // Meant for connections that expect no more data.
  bool Closed(std::chrono::milliseconds wait = std::chrono::milliseconds(30000));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection ("Connection: close" unless a Connection header
// is given).
Reply Do(std::string_view addr, std::string_view method, std::string_view target, const Headers& headers = {},
         std::string_view body = {}, Options opts = {});
Reply Do(uint16_t port, std::string_view method, std::string_view target, const Headers& headers = {},
         std::string_view body = {}, Options opts = {});

// "Authorization: Basic ..." for user and password.
std::pair<std::string, std::string> BasicAuth(std::string_view user, std::string_view password);

}  // namespace http::testing
