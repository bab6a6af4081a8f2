// The test client must never take a connection closed without an answer for an answer:
// tests that count confirmed writes rely on it.
#include "pkg/http/testing/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace http::testing {
namespace {

// A listener on a free loopback port that answers one connection with the given bytes
// (after reading the request) and closes it.
class OneShot {
 public:
  explicit OneShot(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::ignore = ::recv(c, buf, sizeof buf, 0);
      if (!answer_.empty()) std::ignore = ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~OneShot() {
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  std::string answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(ClientTest, ConnectionClosedEarlyIsNoAnswer) {
  struct Case {
    std::string sent;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"", 0, ""},                                                // closed without a byte
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nok", 0, ""},  // cut short
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
      {"HTTP/1.1 200 OK\r\n\r\nuntil the end", 200, "until the end"},  // delimited by the close
  };
  for (const auto& c : cases) {
    OneShot server(c.sent);
    auto r = Do(server.port(), "POST", "/x", {}, "{}");
    EXPECT_EQ(r.status, c.status) << c.sent;
    EXPECT_EQ(r.body, c.body) << c.sent;
    EXPECT_EQ(r.error.empty(), c.status != 0) << c.sent;
  }
}

}  // namespace
}  // namespace http::testing
