// Replication pairs for tests: a primary and a replica that follows it, private servers
// run by scripts/test-services.sh (serve pg-primary/pg-replica, mysql-primary/
// mysql-replica) on free loopback ports, stopped with the test process at the latest.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "pkg/dbx/testing/dbtest.h"

namespace dbtest {

// Runs a shell command; its exit status (-1 when it did not exit).
int Shell(const std::string& cmd);

// One private server run by the script in the foreground.
class Server {
 public:
  Server(std::string name, std::filesystem::path dir, int port, int primary_port = 0)
      : name_(std::move(name)), dir_(std::move(dir)), port_(port), primary_(primary_port) {}
  ~Server() { Stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Starts it and waits (bounded) until it answers (a replica: follows its primary).
  bool Start();
  void Stop();
  int port() const { return port_; }

 private:
  std::string name_;
  std::filesystem::path dir_;
  int port_, primary_, pid_ = -1;
};

struct Pair {
  std::string engine;  // "postgres" or "mysql"
  std::unique_ptr<Server> primary, replica;
  std::filesystem::path dir;
  ~Pair();

  // Starts a pair of engine in a new directory; null with the reason in *why when the
  // server programs are missing (why empty: they did not start).
  static std::unique_ptr<Pair> Start(const std::string& engine, std::string* why);
  // A connection string for the server on port (MariaDB: database dbname).
  std::string DSN(int port, const std::string& dbname = "quendo_replica") const;
  // A statement at the replica through the engine's own client; its exit status.
  int AtReplica(const std::string& sql) const;
  // Stale: the replica receives the primary's changes but does not apply them (yet).
  bool Stale(bool on) const;
};

}  // namespace dbtest

// In a test body or SetUp: starts engine's replication pair into pair (a
// std::unique_ptr<dbtest::Pair>), or skips when its server programs are missing (fails
// in CI); a pair that did not start fails.
#define QUENDO_START_PAIR(engine, pair)                                           \
  do {                                                                            \
    std::string why_;                                                             \
    (pair) = ::dbtest::Pair::Start((engine), &why_);                              \
    if (!(pair) && !why_.empty()) {                                               \
      if (::dbtest::InCI()) FAIL() << why_;                                       \
      GTEST_SKIP() << why_;                                                       \
    }                                                                             \
    ASSERT_TRUE(pair) << "the " << (engine) << " replication pair did not start"; \
  } while (0)
