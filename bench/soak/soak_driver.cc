// The soak load: console and mini-program traffic at a steady rate against one running
// server, for a fixed time. It reads the server's resident memory after the first
// minute and at the end, counts the answers by route and status, and passes when the
// memory stayed within the allowed growth and the only refusals were the planned ones.
//
//   soak_driver --port P --pid PID [--seconds 1800] [--rate 60] [--customers 8]
//               [--max-growth 0.05]
//
// The plan: root signs in to the console (captcha check off on the server) and sets up
// an area, a product category and a product costing 10 points; the customers sign in
// through the mini program. Each customer gets 30 points, exchanges three times, is
// refused "积分不足" on the fourth try, and is topped up again by the console. Between
// the exchanges the console lists customers, products and areas and creates, updates
// and deletes an area; the customers browse their lists, the product and themselves.
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/http/testing/client.h"

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using http::testing::Headers;
using http::testing::Reply;

constexpr int kPoints = 30;                                       // each top-up
constexpr int kPrice = 10;                                        // one exchange
const std::string kRootPwd = "21232f297a57a5a743894a0e4a801fc3";  // md5("admin"), as the console sends it

struct Options {
  int port = 0;
  pid_t pid = 0;
  int seconds = 1800;
  double rate = 60;
  int customers = 8;
  double max_growth = 0.05;
};

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

json::value Data(const Reply& r) {
  json::error_code ec;
  auto v = json::parse(r.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("data")) return nullptr;
  return v.as_object().at("data");
}

std::string Detail(const Reply& r) {
  json::error_code ec;
  auto v = json::parse(r.body, ec);
  if (ec || !v.is_object()) return r.error.empty() ? "(no envelope)" : r.error;
  const auto* e = v.as_object().if_contains("error");
  if (!e || !e->is_object() || !e->as_object().contains("detail")) return "";
  return json::value_to<std::string>(e->as_object().at("detail"));
}

class Soak {
 public:
  explicit Soak(const Options& o) : o_(o) { Connect(); }

  bool Setup() {
    if (!ConsoleLogin()) return false;
    area_ = CreateID("/api/v1/areas", R"({"name":"soak","status":"enabled"})");
    uint64_t category =
        CreateID("/api/v1/product-categories", R"({"parentId":0,"name":"soak","status":"enabled"})");
    product_ = CreateID("/api/v1/products",
                        R"({"categoryId":)" + std::to_string(category) +
                            R"(,"name":"soak","type":"product","price":)" + std::to_string(kPrice) +
                            R"(,"stock":1000000000,"maxNum":1000000000,"cover":"https://x/c.png","areaId":)" +
                            std::to_string(area_) + R"(,"status":"enabled"})");
    if (!area_ || !category || !product_) return false;
    for (int i = 0; i < o_.customers; ++i) {
      Customer c;
      c.sign = "soak-" + std::to_string(::getpid()) + "-" + std::to_string(i);
      if (!CustomerLogin(c)) return false;
      auto me = Data(Call("GET", "/api/v1/apps/me", c.token));
      if (!me.is_object()) return false;
      c.id = me.as_object().at("id").to_number<uint64_t>();
      if (!TopUp(c)) return false;
      customers_.push_back(c);
    }
    return true;
  }

  // One step of the plan; the steps run round-robin.
  void Step(uint64_t n) {
    Customer& c = customers_[(n / 16) % customers_.size()];
    const std::string a = std::to_string(area_);
    const std::string p = std::to_string(product_);
    switch (n % 16) {
      case 0:
        Call("GET", "/api/v1/customers?current=1&pageSize=10", root_);
        break;
      case 1:
        Call("GET", "/api/v1/apps/banners?areaId=" + a, c.token);
        break;
      case 2:
        Call("GET", "/api/v1/apps/products?areaId=" + a, c.token);
        break;
      case 3:
        Call("GET", "/api/v1/products?current=1&pageSize=10", root_);
        break;
      case 4:
        Call("GET", "/api/v1/apps/products/" + p, c.token);
        break;
      case 5:
        Exchange(c);
        break;
      case 6:
        Call("GET", "/api/v1/apps/me", c.token);
        break;
      case 7:
        Call("GET", "/api/v1/apps/notices?areaId=" + a, c.token);
        break;
      case 8:
        Call("GET", "/api/v1/areas?current=1&pageSize=10", root_);
        break;
      case 9:
        Call("GET", "/api/v1/apps/me/orders?current=1&pageSize=10", c.token);
        break;
      case 10:
        Call("GET", "/api/v1/apps/me/balances?current=1&pageSize=10", c.token);
        break;
      case 11:
        AreaRoundTrip(n);
        break;  // create, update, delete
      case 12:
        Call("GET", "/api/v1/apps/activities?areaId=" + a, c.token);
        break;
      case 13:
        Call("GET", "/api/v1/apps/questionnaires?areaId=" + a, c.token);
        break;
      case 14:
        Call("GET", "/api/v1/current/user", root_);
        break;
      case 15:
        // Sign-ins now and then: the console's (bcrypt) once in a while, the customer's often.
        if (n % (16 * 64) == 15)
          ConsoleLogin();
        else
          CustomerLogin(c);
        break;
    }
  }

  void Run() {
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(o_.seconds);
    const auto minute = start + std::chrono::seconds(std::min(60, o_.seconds));
    const auto interval = std::chrono::duration<double>(1.0 / o_.rate);
    auto next_report = start + std::chrono::seconds(60);
    for (uint64_t n = 0;; ++n) {
      auto due = start + std::chrono::duration_cast<Clock::duration>(interval * static_cast<double>(n));
      // A server slower than the rate leaves the driver behind its plan: the time still ends the run.
      if (due >= end || Clock::now() >= end) break;
      std::this_thread::sleep_until(due);
      if (rss_minute_ < 0 && Clock::now() >= minute) rss_minute_ = RssKiB(o_.pid);
      if (Clock::now() >= next_report) {
        next_report += std::chrono::seconds(60);
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
        std::printf("soak: %llds  %llu requests  rss %ld KiB  unexpected %llu\n",
                    static_cast<long long>(secs), static_cast<unsigned long long>(requests_), RssKiB(o_.pid),
                    static_cast<unsigned long long>(unexpected_));
        std::fflush(stdout);
      }
      Step(n);
    }
    if (rss_minute_ < 0) rss_minute_ = RssKiB(o_.pid);
    rss_end_ = RssKiB(o_.pid);
    elapsed_ = std::chrono::duration<double>(Clock::now() - start).count();
  }

  bool Report() const {
    std::printf("\nsoak summary: %.0f s, %llu requests (%.1f/s)\n", elapsed_,
                static_cast<unsigned long long>(requests_), static_cast<double>(requests_) / elapsed_);
    std::printf("  answers by route and status:\n");
    for (const auto& [k, v] : by_route_)
      std::printf("    %-48s %llu\n", k.c_str(), static_cast<unsigned long long>(v));
    std::printf("  exchanges: %llu made, %llu refused \"积分不足\" as planned; %llu top-ups\n",
                static_cast<unsigned long long>(exchanges_), static_cast<unsigned long long>(refusals_),
                static_cast<unsigned long long>(top_ups_));
    std::printf("  unexpected answers: %llu\n", static_cast<unsigned long long>(unexpected_));
    for (const auto& [k, v] : unexpected_kinds_)
      std::printf("    %-60s %llu\n", k.c_str(), static_cast<unsigned long long>(v));
    double growth =
        rss_minute_ > 0 ? static_cast<double>(rss_end_ - rss_minute_) / static_cast<double>(rss_minute_) : 1;
    std::printf(
        "  resident memory: %ld KiB after the first minute, %ld KiB at the end (%+.2f %%, allowed %+.1f "
        "%%)\n",
        rss_minute_, rss_end_, growth * 100, o_.max_growth * 100);
    bool ok = unexpected_ == 0 && rss_minute_ > 0 && growth <= o_.max_growth && refusals_ > 0;
    std::printf("soak: %s\n", ok ? "PASS" : "FAIL");
    return ok;
  }

 private:
  struct Customer {
    std::string sign, token;
    uint64_t id = 0;
    int exchanges = 0;  // since the last top-up
  };

  void Connect() { client_ = std::make_unique<http::testing::Client>(static_cast<uint16_t>(o_.port)); }

  // One request on the kept-alive connection (a new one when the server closed it).
  Reply Send(const std::string& method, const std::string& target, const std::string& token,
             const std::string& body) {
    Headers h;
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    Reply r = client_->Do(method, target, h, body);
    if (r.status == 0 || !r.keep_alive) {
      Connect();
      if (r.status == 0) r = client_->Do(method, target, h, body);
    }
    ++requests_;
    return r;
  }

  static std::string Route(const std::string& method, const std::string& target) {
    std::string path = target.substr(0, target.find('?'));
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
      size_t j = path.find('/', i + 1);
      std::string seg = path.substr(i, j == std::string::npos ? std::string::npos : j - i);
      out += seg.size() > 1 && seg.find_first_not_of("/0123456789") == std::string::npos ? "/:id" : seg;
      if (j == std::string::npos) break;
      i = j;
    }
    return method + " " + out;
  }

  // A request whose answer must be 2xx.
  Reply Call(const std::string& method, const std::string& target, const std::string& token,
             const std::string& body = "") {
    Reply r = Send(method, target, token, body);
    Count(method, target, r, r.status >= 200 && r.status < 300);
    return r;
  }

  void Count(const std::string& method, const std::string& target, const Reply& r, bool expected) {
    std::string route = Route(method, target);
    ++by_route_[route + " " + std::to_string(r.status)];
    if (!expected) {
      ++unexpected_;
      ++unexpected_kinds_[route + " " + std::to_string(r.status) + " " + Detail(r)];
    }
  }

  uint64_t CreateID(const std::string& path, const std::string& body) {
    auto d = Data(Call("POST", path, root_, body));
    return d.is_object() && d.as_object().contains("id") ? d.as_object().at("id").to_number<uint64_t>() : 0;
  }

  bool ConsoleLogin() {
    auto d = Data(
        Call("POST", "/api/v1/login", "",
             R"({"username":"admin","password":")" + kRootPwd + R"(","captcha_id":"-","captcha_code":"-"})"));
    if (!d.is_object()) return false;
    root_ = json::value_to<std::string>(d.as_object().at("access_token"));
    return true;
  }

  bool CustomerLogin(Customer& c) {
    auto d = Data(Call("POST", "/api/v1/apps/login", "", R"({"wxSign":")" + c.sign + R"("})"));
    if (!d.is_object()) return false;
    c.token = json::value_to<std::string>(d.as_object().at("access_token"));
    return true;
  }

  // The console sets the customer's points (the form replaces the editable fields).
  bool TopUp(Customer& c) {
    Reply r = Call("PUT", "/api/v1/customers/" + std::to_string(c.id), root_,
                   R"({"name":"soak","wxSign":")" + c.sign + R"(","balance":)" + std::to_string(kPoints) +
                       R"(,"status":"enabled"})");
    c.exchanges = 0;
    ++top_ups_;
    return r.status == 200;
  }

  // The fourth exchange after a top-up must be refused for want of points.
  void Exchange(Customer& c) {
    const std::string target = "/api/v1/apps/products/" + std::to_string(product_) + "/exchange";
    Reply r = Send("POST", target, c.token, R"({"quantity":1})");
    if (c.exchanges < kPoints / kPrice) {
      Count("POST", target, r, r.status == 200);
      ++exchanges_;
      ++c.exchanges;
      return;
    }
    bool refused = r.status == 400 && Detail(r) == "积分不足";
    Count("POST", target, r, refused);
    if (refused) ++refusals_;
    TopUp(c);
  }

  void AreaRoundTrip(uint64_t n) {
    uint64_t id =
        CreateID("/api/v1/areas", R"({"name":"soak-)" + std::to_string(n) + R"(","status":"enabled"})");
    if (!id) return;
    const std::string path = "/api/v1/areas/" + std::to_string(id);
    Call("PUT", path, root_, R"({"name":"soak-)" + std::to_string(n) + R"(-b","status":"disabled"})");
    Call("GET", path, root_);
    Call("DELETE", path, root_);
  }

  Options o_;
  std::unique_ptr<http::testing::Client> client_;
  std::string root_;
  uint64_t area_ = 0, product_ = 0;
  std::vector<Customer> customers_;
  uint64_t requests_ = 0, unexpected_ = 0, exchanges_ = 0, refusals_ = 0, top_ups_ = 0;
  std::map<std::string, uint64_t> by_route_, unexpected_kinds_;
  long rss_minute_ = -1, rss_end_ = -1;
  double elapsed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--port")
      o.port = std::atoi(v);
    else if (k == "--pid")
      o.pid = std::atoi(v);
    else if (k == "--seconds")
      o.seconds = std::atoi(v);
    else if (k == "--rate")
      o.rate = std::atof(v);
    else if (k == "--customers")
      o.customers = std::atoi(v);
    else if (k == "--max-growth")
      o.max_growth = std::atof(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (o.port <= 0 || o.pid <= 0 || o.seconds <= 0 || o.rate <= 0 || o.customers <= 0) {
    std::fprintf(stderr, "usage: soak_driver --port P --pid PID [--seconds S] [--rate R] [--customers N]\n");
    return 2;
  }
  Soak s(o);
  if (!s.Setup()) {
    std::fprintf(stderr, "soak: set-up failed\n");
    s.Report();
    return 1;
  }
  s.Run();
  return s.Report() ? 0 : 1;
}
