// The test client must never take a connection closed without an answer for an answer
// (tests that count confirmed writes rely on it), nor give up a connection because a
// signal came while it was being made.
#include "pkg/http/testing/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace http::testing {
namespace {

// A socket listening on a free loopback port, with its port.
int Listen(int backlog, uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A listener on a free loopback port that answers one connection with the given bytes
// (after reading the request) and closes it.
class OneShot {
 public:
  explicit OneShot(std::string answer) : answer_(std::move(answer)) {
    fd_ = Listen(1, &port_);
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

// Whether thread tid of this process sleeps in connect(2) now.
bool InConnect(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  return static_cast<bool>(in >> nr) && nr == SYS_connect;
}

// The end-to-end tests start servers through std::system while their clients run on other
// threads. std::system blocks SIGCHLD in its own thread until its shell is reaped, so the
// shell's SIGCHLD wakes another thread instead of being dropped: a client in connect then.
TEST(ClientTest, ConnectGoesOnAcrossASignal) {
  // A listener whose queue is full (one connection waiting to be accepted): the kernel
  // drops the client's SYN, and its connect sleeps until it sends the SYN again.
  uint16_t port = 0;
  int l = Listen(0, &port);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int waiting = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  std::atomic<pid_t> tid{0};
  Reply r;
  std::thread client([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    r = Do(port, "GET", "/x");
  });
  bool sleeping = false;
  for (int i = 0; i < 10000 && !sleeping; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sleeping = tid != 0 && InConnect(tid);
  }
  EXPECT_TRUE(sleeping) << "the client never waited in connect";
  EXPECT_EQ(std::system("true"), 0);

  // Room in the queue, then the client's connection answered.
  std::thread server([&] {
    ::close(::accept(l, nullptr, nullptr));
    int c = ::accept(l, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    std::ignore = ::recv(c, buf, sizeof buf, 0);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    std::ignore = ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  client.join();
  ::shutdown(l, SHUT_RDWR);  // wakes the accept of a client that gave up
  server.join();
  ::close(waiting);
  ::close(l);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "ok");
}

}  // namespace
}  // namespace http::testing
