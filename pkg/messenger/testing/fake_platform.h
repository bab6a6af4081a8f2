// A stand-in for the messenger platform's code-to-session endpoint on loopback, for
// tests. What it answers depends on the code:
//   "ok-<x>[.<y>]"  openid "o-<x>" the first time, errcode 40163 (code used) after that
//   "refused"    errcode 40029
//   "noopenid"   no errcode and no openid
//   "slow"       nothing until the fake is destroyed
//   "garbage"    a body that is not JSON
//   "e500"       HTTP 500
//   "huge"       a 1 MiB body
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/http/server.h"

namespace messenger::testing {

class FakePlatform {
 public:
  FakePlatform() {
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.threads = 2;
    // The slow answers wait on threads of their own, so that the others go on.
    o.offload = [](const http::Request& q) { return Param(q.raw_query, "js_code") == "slow"; };
    o.offload_threads = 4;
    server_ =
        std::make_unique<http::Server>(o, [this](http::Request& q, http::Response& r) { Answer(q, r); });
    if (!server_->Listen()) server_->Start();
  }
  ~FakePlatform() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    (void)server_->Shutdown(std::chrono::seconds(5));
  }

  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/sns/jscode2session";
  }
  // The raw query texts received, oldest first.
  std::vector<std::string> Queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }
  // The session key the platform hands out with openid "o-<x>".
  static std::string SessionKey(const std::string& x) { return "sk-" + x + "-private"; }

 private:
  static std::string Param(const std::string& query, const std::string& name) {
    size_t pos = 0;
    while (pos <= query.size()) {
      size_t end = query.find('&', pos);
      if (end == std::string::npos) end = query.size();
      std::string pair = query.substr(pos, end - pos);
      if (pair.rfind(name + "=", 0) == 0) {
        std::string value;
        if (!http::Unescape(pair.substr(name.size() + 1), value, true)) return {};
        return value;
      }
      pos = end + 1;
    }
    return {};
  }

  void Answer(http::Request& q, http::Response& r) {
    const std::string code = Param(q.raw_query, "js_code");
    std::unique_lock lock(mu_);
    queries_.push_back(q.raw_query);
    r.SetHeader("Content-Type", "text/plain");
    if (code == "slow") {
      cv_.wait_for(lock, std::chrono::seconds(30), [this] { return closing_; });
      r.body = "{}";
    } else if (code == "refused") {
      r.body = R"({"errcode":40029,"errmsg":"invalid code"})";
    } else if (code == "noopenid") {
      r.body = R"({"session_key":"sk-none"})";
    } else if (code == "garbage") {
      r.body = "<html>busy</html>";
    } else if (code == "e500") {
      r.status = 500;
      r.body = R"({"openid":"o-e500","session_key":"sk"})";
    } else if (code == "huge") {
      r.body = R"({"openid":"o-huge","pad":")" + std::string(1 << 20, 'x') + "\"}";
    } else if (code.rfind("ok-", 0) == 0 && used_.insert(code).second) {
      const std::string x =
          code.substr(3, code.find('.') == std::string::npos ? std::string::npos : code.find('.') - 3);
      r.body =
          R"({"openid":"o-)" + x + R"(","session_key":")" + SessionKey(x) + R"(","unionid":"u-)" + x + "\"}";
    } else {
      r.body = R"({"errcode":40163,"errmsg":"code been used"})";
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::set<std::string> used_;
  std::vector<std::string> queries_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace messenger::testing
