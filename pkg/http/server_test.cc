#include "pkg/http/server.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "pkg/http/file.h"
#include "pkg/http/router.h"
#include "pkg/http/testing/client.h"

namespace http {
namespace {

using testing::Client;
using testing::Reply;

ServerOptions Loopback() {
  ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.threads = 2;
  return o;
}

// Polls cond for up to 30 s (a loaded machine is slow, never this slow).
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

TEST(ServerTest, ServesKeepAliveAndHead) {
  Router r;
  r.GET("/health", [](Ctx& c) { c.Data(200, "application/json; charset=utf-8", R"({"success":true})"); });
  r.HEAD("/health", [](Ctx& c) { c.Data(200, "application/json; charset=utf-8", R"({"success":true})"); });
  Server s(Loopback(), r);
  ASSERT_FALSE(s.Listen());
  s.Start();
  Client cl(s.Port());
  for (int i = 0; i < 3; ++i) {
    auto res = cl.Do("GET", "/health");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"success":true})");
    EXPECT_TRUE(res.keep_alive);
    EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
  }
  auto head = cl.Do("HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "16");
  auto nf = cl.Do("POST", "/health", {}, "x");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found");
  EXPECT_FALSE(s.Shutdown(std::chrono::seconds(5)));
}

// A kept body is sent as it is, to GET and HEAD alike, and the server lets go of it once
// the answer is written.
TEST(ServerTest, SendsKeptBody) {
  auto kept = std::make_shared<const std::string>(std::string(40000, 'k') + "end");
  Router r;
  auto answer = [&](Ctx& c) {
    c.Data(200, "application/json; charset=utf-8", "");
    c.res.SetKeptBody(kept);
  };
  r.GET("/kept", answer);
  r.HEAD("/kept", answer);
  Server s(Loopback(), r);
  ASSERT_FALSE(s.Listen());
  s.Start();
  {
    Client cl(s.Port());
    for (int i = 0; i < 2; ++i) {
      auto res = cl.Do("GET", "/kept");
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, *kept);
      EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
    }
    auto head = cl.Do("HEAD", "/kept");
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(kept->size()));
    EXPECT_TRUE(head.body.empty());
  }
  EXPECT_FALSE(s.Shutdown(std::chrono::seconds(5)));
  EXPECT_EQ(kept.use_count(), 1);
  EXPECT_EQ(kept->size(), 40003u);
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
  auto res = cl.Do("POST", "/a%20b/c?x=1&y=%2F", {{"X-Thing", "v"}}, "payload");
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "done");
  EXPECT_EQ(res.Header("X-Good"), "ok");
  EXPECT_EQ(res.Count("X-Bad"), 0u);
  EXPECT_EQ(res.Count("Set-Cookie"), 0u);
  EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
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
  EXPECT_EQ(cl.Read().status, 201);
  EXPECT_EQ(seen.body, "abc");
  EXPECT_EQ(seen.content_length, -1);

  // A malformed escape in the path.
  Client bad(s.Port());
  EXPECT_EQ(bad.Do("GET", "/%zz").status, 400);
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
  auto res = cl.Do("POST", "/", {}, std::string(11, 'x'));
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, "too large");
  EXPECT_FALSE(res.keep_alive);

  Client c2(s.Port());
  c2.SendRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto cont = c2.Read();
  EXPECT_EQ(cont.status, 100);
  c2.SendRaw("hello");
  EXPECT_EQ(c2.Read().status, 200);
  EXPECT_EQ(got, "hello");
}

TEST(ServerTest, StreamsLargeFiles) {
  auto path = std::filesystem::temp_directory_path() / ("quendo-big-" + std::to_string(getpid()));
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::ofstream(path, std::ios::binary) << data;
  Server s(Loopback(), [&](Request& req, Response& res) {
    uint64_t off = req.path == "/part" ? 1000 : 0;
    res.file = Response::FileBody{OpenFile::Open(path.string()), path.string(), off,
                                  data.size() - off - (off ? 1000 : 0)};
    res.written = true;
  });
  ASSERT_FALSE(s.Listen());
  s.Start();
  Client cl(s.Port());
  auto all = cl.Do("GET", "/all");
  EXPECT_EQ(all.body.size(), data.size());
  EXPECT_TRUE(all.body == data);
  auto part = cl.Do("GET", "/part");
  EXPECT_TRUE(part.body == data.substr(1000, data.size() - 2000));
  auto head = cl.Do("HEAD", "/all");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(data.size()));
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
  auto reply = std::async(std::launch::async, [&] { return busy.Do("GET", "/slow"); });
  entered.get_future().wait();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.Shutdown(std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  auto res = reply.get();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "finished");
  EXPECT_FALSE(res.keep_alive);  // keep-alives are off during shutdown
  EXPECT_TRUE(idle.Closed());

  EXPECT_FALSE(Client(port).Connected());  // no longer accepting
}

// A request that has reached a connection before the shutdown looks at it is answered,
// not dropped unread: here the connection's thread is busy with another request while
// its request arrives and the shutdown begins.
TEST(ServerTest, ShutdownAnswersARequestThatHasArrived) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  Server s(Loopback(), [&](Request& req, Response& res) {
    if (req.path == "/block") {
      entered.set_value();
      released.wait();
    }
    res.body = req.path;
    res.written = true;
  });
  ASSERT_FALSE(s.Listen());
  s.Start();
  uint16_t port = s.Port();

  // Connections go to the two I/O threads in turn: the second and the fourth share one.
  std::vector<std::unique_ptr<Client>> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(Eventually([&] { return s.OpenConns() == static_cast<uint64_t>(i + 1); }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // every session is reading
  auto blocked = std::async(std::launch::async, [&] { return conns[1]->Do("GET", "/block"); });
  entered.get_future().wait();
  ASSERT_TRUE(conns[3]->SendRaw("GET /waiting HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto stopping = std::async(std::launch::async, [&] { return s.Shutdown(std::chrono::seconds(10)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the shutdown is under way
  release.set_value();

  EXPECT_EQ(blocked.get().body, "/block");
  auto waiting = conns[3]->Read();
  EXPECT_EQ(waiting.status, 200) << waiting.error;
  EXPECT_EQ(waiting.body, "/waiting");
  EXPECT_FALSE(waiting.keep_alive);
  EXPECT_FALSE(stopping.get());
  EXPECT_TRUE(conns[0]->Closed());  // idle ones are closed as ever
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
  auto reply = std::async(std::launch::async, [&] { return slow.Do("POST", "/slow", {}, "x"); });
  slow_entered.get_future().wait();
  EXPECT_EQ(fast.Do("GET", "/fast").body, "fast");
  auto r = reply.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "released");
  EXPECT_TRUE(r.keep_alive);
  // The connection goes on after an offloaded answer.
  EXPECT_EQ(slow.Do("GET", "/again").body, "again");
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
  EXPECT_EQ(kept.Do("GET", "/").status, 200);
  EXPECT_TRUE(kept.Closed());  // idle after its answer
}

void Busy(Request&, Response& res) {
  res.status = 503;
  res.SetHeader("Content-Type", "application/json; charset=utf-8");
  res.body = R"({"success":false})";
  res.written = true;
}

TEST(ServerTest, ConnectionsBeyondTheCapAreAnsweredBusy) {
  ServerOptions o = Loopback();
  o.max_conns = 2;
  o.on_busy = Busy;
  Server s(o, [](Request&, Response& res) {
    res.body = "ok";
    res.written = true;
  });
  ASSERT_FALSE(s.Listen());
  s.Start();
  auto a = std::make_unique<Client>(s.Port());
  Client b(s.Port());
  EXPECT_EQ(a->Do("GET", "/").body, "ok");
  EXPECT_EQ(b.Do("GET", "/").body, "ok");

  Client third(s.Port());
  auto refused = third.Do("GET", "/");
  EXPECT_EQ(refused.status, 503) << refused.error;
  EXPECT_EQ(refused.body, R"({"success":false})");
  EXPECT_EQ(refused.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(refused.keep_alive);
  EXPECT_TRUE(third.Closed());
  EXPECT_EQ(s.OpenConns(), 2u);

  // A connection that ends frees its place.
  a.reset();
  ASSERT_TRUE(Eventually([&] { return s.OpenConns() == 1; }));
  Client fourth(s.Port());
  EXPECT_EQ(fourth.Do("GET", "/").body, "ok");
  EXPECT_EQ(b.Do("GET", "/").body, "ok");  // kept-alive connections go on
}

TEST(ServerTest, BodiesBeyondTheBudgetAreAnsweredBusy) {
  ServerOptions o = Loopback();
  o.body_budget = 1000;
  o.on_busy = Busy;
  Server s(o, [](Request& req, Response& res) {
    res.body = std::to_string(req.body.size());
    // A step that makes more of the body (decompressing it) takes from the same budget.
    if (req.path == "/grow") res.body = req.ReserveBody(std::stoull(req.body)) ? "grown" : "no room";
    res.written = true;
  });
  ASSERT_FALSE(s.Listen());
  s.Start();

  // A declared length costs nothing until its bytes arrive: declaring far more than the
  // budget and sending 800 bytes holds 800.
  Client slow(s.Port());
  ASSERT_TRUE(slow.SendRaw("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
                           std::string(800, 'a')));
  ASSERT_TRUE(Eventually([&] { return s.BodyBytes() == 800; })) << s.BodyBytes();
  // Many declared bodies that send nothing hold nothing, and keep nobody out.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<Client>(s.Port()));
    ASSERT_TRUE(idle.back()->SendRaw("POST /idle HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\n"));
  }
  EXPECT_EQ(testing::Do(s.Port(), "POST", "/small", {}, std::string(150, 's')).body, "150");
  EXPECT_TRUE(Eventually([&] { return s.BodyBytes() == 800; })) << s.BodyBytes();

  struct Case {
    const char* name;
    testing::Headers headers;
    std::string body;
  } cases[] = {
      {"declared length", {}, std::string(300, 'b')},
      {"chunked", {{"Transfer-Encoding", "chunked"}}, "12c\r\n" + std::string(300, 'c') + "\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Client cl(s.Port());
    auto r = cl.Do("POST", "/other", c.headers, c.body);
    EXPECT_EQ(r.status, 503) << c.name << " " << r.error;
    EXPECT_EQ(r.body, R"({"success":false})") << c.name;
    EXPECT_FALSE(r.keep_alive) << c.name;
    EXPECT_TRUE(cl.Closed()) << c.name;
  }
  // A request without a body passes; a handler cannot take what is not there.
  EXPECT_EQ(testing::Do(s.Port(), "GET", "/").body, "0");
  EXPECT_EQ(testing::Do(s.Port(), "POST", "/grow", {}, "300").body, "no room");

  // The slow body goes on past the budget: refused, closed, and its bytes returned.
  ASSERT_TRUE(slow.SendRaw(std::string(300, 'a')));
  auto refused = slow.Read();
  EXPECT_EQ(refused.status, 503);
  EXPECT_TRUE(slow.Closed());
  ASSERT_TRUE(Eventually([&] { return s.BodyBytes() == 0; })) << s.BodyBytes();
  for (const auto& c : cases) {
    auto r = testing::Do(s.Port(), "POST", "/other", c.headers, c.body);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, "300") << c.name;
  }
  ASSERT_TRUE(Eventually([&] { return s.BodyBytes() == 0; })) << s.BodyBytes();
  EXPECT_EQ(testing::Do(s.Port(), "POST", "/grow", {}, "500").body, "grown");
  EXPECT_TRUE(Eventually([&] { return s.BodyBytes() == 0; })) << s.BodyBytes();
}

// A body must arrive whole within body_timeout, however steadily it trickles in; its
// connection is answered 408 and closed, and its bytes return to the budget.
TEST(ServerTest, BodiesThatDoNotArriveInTimeAreCut) {
  ServerOptions o = Loopback();
  o.body_timeout = std::chrono::seconds(1);
  Server s(o, [](Request& req, Response& res) {
    res.body = std::to_string(req.body.size());
    res.written = true;
  });
  ASSERT_FALSE(s.Listen());
  s.Start();
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"declared length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n"},
  };
  for (const auto& c : cases) {
    Client cl(s.Port());
    ASSERT_TRUE(cl.SendRaw(c.head + "0123456789"));
    // Keep sending a little now and then, for longer than the time allowed.
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (!cl.SendRaw("x")) break;
    }
    auto r = cl.Read();
    EXPECT_EQ(r.status, 408) << c.name << " " << r.error;
    EXPECT_FALSE(r.keep_alive) << c.name;
    EXPECT_TRUE(cl.Closed()) << c.name;
  }
  EXPECT_TRUE(Eventually([&] { return s.BodyBytes() == 0; })) << s.BodyBytes();
  // A body sent whole is not affected, nor a kept-alive connection's next request.
  Client ok(s.Port());
  EXPECT_EQ(ok.Do("POST", "/", {}, std::string(5000, 'z')).body, "5000");
  EXPECT_EQ(ok.Do("POST", "/", {}, "abc").body, "3");
}

// A shutdown with many connections: it closes the idle ones at once and waits for
// those with a request under way, which end by their read time-out. Every session
// must end on its own I/O thread, whose sweeps go on meanwhile: the thread sanitizer
// build shows it when one ends on the shutting-down thread instead.
TEST(ServerTest, ShutdownWithManyConnections) {
  for (int round = 0; round < 3; ++round) {
    ServerOptions o = Loopback();
    o.read_timeout = std::chrono::seconds(1);
    Server s(o, [](Request&, Response& res) { res.written = true; });
    ASSERT_FALSE(s.Listen());
    s.Start();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 500; ++i) {
      clients.push_back(std::make_unique<Client>(s.Port()));
      if (i % 5 == 0) {
        EXPECT_EQ(clients.back()->Do("GET", "/").status, 200);  // idle, kept alive
      } else {
        clients.back()->SendRaw("GET / HTTP/1.1\r\n");  // a request under way
      }
    }
    ASSERT_TRUE(Eventually([&] { return s.OpenConns() == clients.size(); }));
    EXPECT_FALSE(s.Shutdown(std::chrono::seconds(60)));
    EXPECT_EQ(s.OpenConns(), 0u);
  }
}

// The file answer checks a path and hands over the open file: what is sent is what
// was checked, even when the name points elsewhere by the time the answer is sent.
TEST(ServerTest, FileAnswerSendsTheFileThatWasChecked) {
  auto base = std::filesystem::temp_directory_path() / ("quendo-swap-" + std::to_string(getpid()));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base / "root");
  std::ofstream(base / "secret.txt") << "secret";
  std::string big(300 * 1024, 'p');  // streamed in chunks rather than read whole
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {{"small.txt", "public"}, {"big.txt", big}};
  for (const auto& c : cases) std::ofstream(base / "root" / c.name) << c.data;

  Router r;
  r.NoRoute({[&](Ctx& c) {
    ServeFile(c, (base / "root").string(), c.req.path);
    // The name now leads out of the root.
    auto name = base / "root" / c.req.path.substr(1);
    std::filesystem::remove(name);
    std::filesystem::create_symlink(base / "secret.txt", name);
  }});
  Server s(Loopback(), r);
  ASSERT_FALSE(s.Listen());
  s.Start();
  for (const auto& c : cases) {
    auto res = testing::Do(s.Port(), "GET", std::string("/") + c.name);
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(res.body.size(), c.data.size()) << c.name;
    EXPECT_TRUE(res.body == c.data) << c.name << ": " << res.body.substr(0, 20);
  }
  std::filesystem::remove_all(base);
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
  static Reply Get(uint16_t port, int max_version) {
    return testing::Do(port, "GET", "/x", {}, {}, {.tls = true, .tls_max_version = max_version});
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
  auto secure = Get(s.Port(), 0);
  EXPECT_EQ(secure.body, "secure") << secure.error;
  auto old = Get(s.Port(), TLS1_1_VERSION);
  EXPECT_EQ(old.status, 0);  // TLS 1.1 is refused
  EXPECT_NE(old.error.find("TLS handshake"), std::string::npos) << old.error;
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
  EXPECT_EQ(cl.Do("GET", "/").body, "plain");
}

}  // namespace
}  // namespace http
