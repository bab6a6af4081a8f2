// The reference: a minimal Boost.Beast HTTP/1.1 server (one io_context per thread,
// asynchronous keep-alive sessions) answering GET /health with the same body.
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Serves keep-alive HTTP sessions, spread over several io_contexts. main accepts connections on
// the first context and hands each new socket, in turn, to a context of its own choosing; a
// Session then alternates between Read and Write until an error or a request without keep-alive.
// The pending callback holds the shared_ptr that keeps the Session and its buffers alive, so a
// Session must be owned by a shared_ptr before Read is called.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket&& s) : stream_(std::move(s)) {}
  void Read() {
    // The request is emptied but buf_ is not: bytes read past the end of one request already
    // belong to the next.
    req_ = {};
    http::async_read(stream_, buf_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        return;
      }
      self->Write();
    });
  }

 private:
  void Write() {
    res_ = {};
    res_.version(req_.version());
    res_.keep_alive(req_.keep_alive());
    if (req_.target() == "/health") {
      res_.result(http::status::ok);
      res_.body() = R"({"success":true})";
    } else {
      res_.result(http::status::not_found);
      res_.body() = "not found";
    }
    res_.set(http::field::content_type, "application/json; charset=utf-8");
    // Derives Content-Length from the body, so it must follow the body assignments.
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      // Returning without a new read drops the last reference, which destroys the Session and
      // closes its socket.
      if (ec || !self->res_.keep_alive()) return;
      self->Read();
    });
  }
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

int main(int argc, char** argv) {
  unsigned short port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 18041);
  int threads = argc > 2 ? std::atoi(argv[2]) : 0;
  if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<net::io_context>> iocs;
  for (int i = 0; i < threads; ++i) iocs.push_back(std::make_unique<net::io_context>(1));
  tcp::acceptor acc(*iocs[0], tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  size_t next = 0;
  std::function<void()> accept = [&] {
    // Round robin: with 4 contexts, connections go to 0, 1, 2, 3, then 0 again. The accept handler
    // runs on the first context, so the counter needs no lock.
    auto& ioc = *iocs[next++ % iocs.size()];
    acc.async_accept(net::any_io_executor(ioc.get_executor()), [&](beast::error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true), ec);
        auto ex = s.get_executor();
        auto session = std::make_shared<Session>(std::move(s));
        // The accept handler is on the first context's thread; posting starts the session on its
        // own context, where its later callbacks also run.
        net::post(ex, [session] { session->Read(); });
      }
      accept();
    });
  };
  accept();
  net::signal_set sigs(*iocs[0], SIGINT, SIGTERM);
  sigs.async_wait([&](beast::error_code, int) {
    for (auto& ioc : iocs) ioc->stop();
  });
  std::printf("listening on %u\n", port);
  std::fflush(stdout);
  std::vector<std::thread> ts;
  for (int i = 1; i < threads; ++i) ts.emplace_back([&, i] { iocs[i]->run(); });
  // Keep the other contexts alive while idle.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& ioc : iocs) guards.push_back(net::make_work_guard(*ioc));
  iocs[0]->run();
  for (auto& ioc : iocs) ioc->stop();
  for (auto& t : ts) t.join();
  return 0;
}
