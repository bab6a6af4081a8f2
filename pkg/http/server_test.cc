#include "pkg/http/server.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "pkg/http/router.h"

namespace http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using Reply = bhttp::response<bhttp::string_body>;

ServerOptions Loopback() {
  ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.threads = 2;
  return o;
}

// A blocking client on one kept-alive connection.
class Client {
 public:
  explicit Client(uint16_t port) : stream_(ioc_) {
    stream_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  }
  Reply Do(bhttp::verb method, const std::string& target, std::string body = {},
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    bhttp::request<bhttp::string_body> req(method, target, 11);
    req.set(bhttp::field::host, "localhost");
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    req.prepare_payload();
    bhttp::write(stream_, req);
    return Read(method == bhttp::verb::head);
  }
  Reply Read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(64 << 20);
    p.skip(head);
    bhttp::read(stream_, buf_, p);
    return p.release();
  }
  void SendRaw(std::string_view raw) { net::write(stream_, net::buffer(raw.data(), raw.size())); }
  // True when the server closed the connection.
  bool Closed() {
    beast::error_code ec;
    char c;
    stream_.socket().read_some(net::buffer(&c, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }

 private:
  net::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
};

TEST(ServerTest, ServesKeepAliveAndHead) {
  Router r;
  r.GET("/health", [](Ctx& c) { c.Data(200, "application/json; charset=utf-8", R"({"success":true})"); });
  r.HEAD("/health", [](Ctx& c) { c.Data(200, "application/json; charset=utf-8", R"({"success":true})"); });
  Server s(Loopback(), r);
  ASSERT_FALSE(s.Listen());
  s.Start();
  Client cl(s.Port());
  for (int i = 0; i < 3; ++i) {
    auto res = cl.Do(bhttp::verb::get, "/health");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), R"({"success":true})");
    EXPECT_TRUE(res.keep_alive());
    EXPECT_EQ(res[bhttp::field::content_type], "application/json; charset=utf-8");
  }
  auto head = cl.Do(bhttp::verb::head, "/health");
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[bhttp::field::content_length], "16");
  auto nf = cl.Do(bhttp::verb::post, "/health", "x");
  EXPECT_EQ(nf.result_int(), 404);
  EXPECT_EQ(nf.body(), "404 page not found");
  EXPECT_FALSE(s.Shutdown(std::chrono::seconds(5)));
}

TEST(ServerTest, ConvertsRequests) {
  Request seen;
  Server s(Loopback(), [&](Request& req, Response& res) {
    seen = req;
    res.status = 201;
    res.SetHeader("X-Bad", "a\r\nSet-Cookie: evil=1");  // dropped: no header injection
    res.SetHeader("X-Good", "ok");
    res.body = "done";
    res.written = true;
  });
  ASSERT_FALSE(s.Listen());
  s.Start();
  Client cl(s.Port());
  auto res = cl.Do(bhttp::verb::post, "/a%20b/c?x=1&y=%2F", "payload", {{"X-Thing", "v"}});
  EXPECT_EQ(res.result_int(), 201);
  EXPECT_EQ(res.body(), "done");
  EXPECT_EQ(res["X-Good"], "ok");
  EXPECT_EQ(res.count("X-Bad"), 0u);
  EXPECT_EQ(res.count("Set-Cookie"), 0u);
  EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/a%20b/c?x=1&y=%2F");
  EXPECT_EQ(seen.path, "/a b/c");
  EXPECT_EQ(seen.raw_query, "x=1&y=%2F");
  EXPECT_EQ(seen.body, "payload");
  EXPECT_EQ(seen.content_length, 7);
  EXPECT_EQ(seen.proto, "HTTP/1.1");
  EXPECT_EQ(seen.Header("x-thing"), "v");
  EXPECT_EQ(seen.remote_addr.rfind("127.0.0.1:", 0), 0u) << seen.remote_addr;

  // Chunked body: length unknown.
  cl.SendRaw("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(cl.Read().result_int(), 201);
  EXPECT_EQ(seen.body, "abc");
  EXPECT_EQ(seen.content_length, -1);

  // A malformed escape in the path.
  Client bad(s.Port());
  EXPECT_EQ(bad.Do(bhttp::verb::get, "/%zz").result_int(), 400);
}

TEST(ServerTest, BodyLimitAndExpectContinue) {
  ServerOptions o = Loopback();
  o.body_limit = 10;
  o.on_too_large = [](Request&, Response& res) {
    res.status = 413;
    res.body = "too large";
    res.written = true;
  };
  std::string got;
  Server s(o, [&](Request& req, Response& res) {
    got = req.body;
    res.written = true;
  });
  ASSERT_FALSE(s.Listen());
  s.Start();
  Client cl(s.Port());
  auto res = cl.Do(bhttp::verb::post, "/", std::string(11, 'x'));
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_EQ(res.body(), "too large");
  EXPECT_FALSE(res.keep_alive());

  Client c2(s.Port());
  c2.SendRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto cont = c2.Read();
  EXPECT_EQ(cont.result_int(), 100);
  c2.SendRaw("hello");
  EXPECT_EQ(c2.Read().result_int(), 200);
  EXPECT_EQ(got, "hello");
}

TEST(ServerTest, StreamsLargeFiles) {
  auto path = std::filesystem::temp_directory_path() / ("quendo-big-" + std::to_string(getpid()));
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::ofstream(path, std::ios::binary) << data;
  Server s(Loopback(), [&](Request& req, Response& res) {
    uint64_t off = req.path == "/part" ? 1000 : 0;
    res.file = Response::FileBody{path.string(), off, data.size() - off - (off ? 1000 : 0)};
    res.written = true;
  });
  ASSERT_FALSE(s.Listen());
  s.Start();
  Client cl(s.Port());
  auto all = cl.Do(bhttp::verb::get, "/all");
  EXPECT_EQ(all.body().size(), data.size());
  EXPECT_TRUE(all.body() == data);
  auto part = cl.Do(bhttp::verb::get, "/part");
  EXPECT_TRUE(part.body() == data.substr(1000, data.size() - 2000));
  auto head = cl.Do(bhttp::verb::head, "/all");
  EXPECT_EQ(head[bhttp::field::content_length], std::to_string(data.size()));
  std::filesystem::remove(path);
}

TEST(ServerTest, GracefulShutdownFinishesInFlightRequests) {
  std::promise<void> entered;
  std::atomic<bool> once{false};
  Server s(Loopback(), [&](Request&, Response& res) {
    if (!once.exchange(true)) entered.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    res.body = "finished";
    res.written = true;
  });
  ASSERT_FALSE(s.Listen());
  s.Start();
  uint16_t port = s.Port();

  Client idle(port);  // connected, never asks: closed at once by the shutdown
  Client busy(port);
  auto reply = std::async(std::launch::async, [&] { return busy.Do(bhttp::verb::get, "/slow"); });
  entered.get_future().wait();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.Shutdown(std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  auto res = reply.get();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "finished");
  EXPECT_FALSE(res.keep_alive());  // keep-alives are off during shutdown
  EXPECT_TRUE(idle.Closed());

  // No longer accepting.
  net::io_context ioc;
  tcp::socket sock(ioc);
  beast::error_code ec;
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_TRUE(ec);
}

TEST(ServerTest, OffloadedHandlersLeaveTheIOThreadFree) {
  // One I/O thread: /slow waits until /fast has been answered, which only an I/O
  // thread that is not held by /slow can do.
  ServerOptions o = Loopback();
  o.threads = 1;
  o.offload = [](const Request& r) { return r.path == "/slow"; };
  o.offload_threads = 1;
  std::promise<void> fast_done;
  auto fast_seen = fast_done.get_future().share();
  std::promise<void> slow_entered;
  Server s(o, [&](Request& req, Response& res) {
    if (req.path == "/fast") {
      res.body = "fast";
      fast_done.set_value();
    } else if (req.path == "/slow") {
      slow_entered.set_value();
      bool released = fast_seen.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
      res.body = released ? "released" : "stalled";
    } else {
      res.body = "again";
    }
    res.written = true;
  });
  ASSERT_FALSE(s.Listen());
  s.Start();
  Client slow(s.Port()), fast(s.Port());
  auto reply = std::async(std::launch::async, [&] { return slow.Do(bhttp::verb::post, "/slow", "x"); });
  slow_entered.get_future().wait();
  EXPECT_EQ(fast.Do(bhttp::verb::get, "/fast").body(), "fast");
  auto r = reply.get();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), "released");
  EXPECT_TRUE(r.keep_alive());
  // The connection goes on after an offloaded answer.
  EXPECT_EQ(slow.Do(bhttp::verb::get, "/again").body(), "again");
  EXPECT_FALSE(s.Shutdown(std::chrono::seconds(10)));
}

TEST(ServerTest, ShutdownDeadlineCutsSlowRequests) {
  static std::atomic<bool> entered{false};
  entered = false;
  ServerOptions o = Loopback();
  auto s = std::make_unique<Server>(o, [](Request&, Response& res) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    res.written = true;
  });
  ASSERT_FALSE(s->Listen());
  s->Start();
  Client busy(s->Port());
  busy.SendRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto err = s->Shutdown(std::chrono::milliseconds(200));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "context deadline exceeded");
}

TEST(ServerTest, TimeOutsCloseSilentAndSlowConnections) {
  ServerOptions o = Loopback();
  o.read_timeout = std::chrono::seconds(1);
  o.idle_timeout = std::chrono::seconds(1);
  Server s(o, [](Request&, Response& res) { res.written = true; });
  ASSERT_FALSE(s.Listen());
  s.Start();
  Client silent(s.Port());
  EXPECT_TRUE(silent.Closed());
  Client slow(s.Port());
  slow.SendRaw("GET / HTTP/1.1\r\nHost: x\r\n");  // never finishes its headers
  EXPECT_TRUE(slow.Closed());
  Client kept(s.Port());
  EXPECT_EQ(kept.Do(bhttp::verb::get, "/").result_int(), 200);
  EXPECT_TRUE(kept.Closed());  // idle after its answer
}

TEST(ServerTest, ListenFailures) {
  Server a(Loopback(), [](Request&, Response&) {});
  ASSERT_FALSE(a.Listen());
  ServerOptions o = Loopback();
  o.addr = "127.0.0.1:" + std::to_string(a.Port());
  Server b(o, [](Request&, Response&) {});
  auto err = b.Listen();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("in use"), std::string::npos) << err.Message();

  for (std::string addr : {"127.0.0.1", "127.0.0.1:99999", "1:2:3"}) {
    ServerOptions bad = Loopback();
    bad.addr = addr;
    Server s(bad, [](Request&, Response&) {});
    EXPECT_TRUE(s.Listen()) << addr;
  }

  ServerOptions tls = Loopback();
  tls.cert_file = "/nonexistent/cert.pem";
  tls.key_file = "/nonexistent/key.pem";
  Server t(tls, [](Request&, Response&) {});
  EXPECT_TRUE(t.Listen());
}

TEST(SplitHostPortTest, Forms) {
  std::string h, p;
  ASSERT_FALSE(SplitHostPort(":8040", &h, &p));
  EXPECT_EQ(h, "");
  EXPECT_EQ(p, "8040");
  ASSERT_FALSE(SplitHostPort("[::1]:80", &h, &p));
  EXPECT_EQ(h, "::1");
  EXPECT_EQ(p, "80");
  EXPECT_TRUE(SplitHostPort("localhost", &h, &p));
}

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quendo-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    cert_ = (dir_ / "cert.pem").string();
    key_ = (dir_ / "key.pem").string();
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
                      key_ + " -out " + cert_ + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // One GET over TLS; max_version limits the client (0 = library default).
  static std::string Get(uint16_t port, int max_version, beast::error_code* hs_ec) {
    net::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    if (max_version) {
      SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx.native_handle(), max_version);
      SSL_CTX_set_security_level(ctx.native_handle(), 0);
    }
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    beast::get_lowest_layer(stream).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    stream.handshake(ssl::stream_base::client, *hs_ec);
    if (*hs_ec) return {};
    bhttp::request<bhttp::empty_body> req(bhttp::verb::get, "/x", 11);
    req.set(bhttp::field::host, "localhost");
    bhttp::write(stream, req);
    beast::flat_buffer buf;
    Reply res;
    bhttp::read(stream, buf, res);
    return res.body();
  }

  std::filesystem::path dir_;
  std::string cert_, key_;
};

TEST_F(TLSTest, ServesTLS12AndLaterOnly) {
  ServerOptions o = Loopback();
  o.cert_file = cert_;
  o.key_file = key_;
  Server s(o, [](Request& req, Response& res) {
    res.body = req.tls ? "secure" : "plain";
    res.written = true;
  });
  ASSERT_FALSE(s.Listen());
  EXPECT_TRUE(s.TLS());
  s.Start();
  beast::error_code ec;
  EXPECT_EQ(Get(s.Port(), 0, &ec), "secure");
  EXPECT_FALSE(ec);
  Get(s.Port(), TLS1_1_VERSION, &ec);
  EXPECT_TRUE(ec);  // TLS 1.1 is refused
}

TEST_F(TLSTest, CertWithoutKeyIsPlainHTTP) {
  ServerOptions o = Loopback();
  o.cert_file = cert_;
  Server s(o, [](Request& req, Response& res) {
    res.body = req.tls ? "secure" : "plain";
    res.written = true;
  });
  ASSERT_FALSE(s.Listen());
  EXPECT_FALSE(s.TLS());
  s.Start();
  Client cl(s.Port());
  EXPECT_EQ(cl.Do(bhttp::verb::get, "/").body(), "plain");
}

}  // namespace
}  // namespace http
