/*
 * Runs a primary and a replica database server as child processes for tests. Pair::Start asks the
 * script whether the programs exist, makes a directory, then starts the primary and after it the
 * replica, which needs the primary's port. Each Server forks a bash that runs the script and then
 * waits for the script's ready command. Tearing down goes the other way round: replica, primary,
 * directory.
 */
#include "pkg/dbx/testing/pairs.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "pkg/dbx/testing/dbtest.h"

namespace dbtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Without the variable the path is relative, so the tests must then run from the source root.
std::string Script() {
  const char* src = std::getenv("QUENDO_SOURCE_DIR");
  return std::string(src ? src : ".") + "/scripts/test-services.sh";
}

// A loopback port nobody listens on, below the range outgoing connections take theirs from.
int FreePort() {
  // Seeded once per process, so the two calls in Pair::Start draw different numbers from one
  // sequence.
  static std::mt19937 rng{std::random_device{}()};
  for (;;) {
    // Gives 20000 to 29999; Linux by default takes outgoing ports from 32768 up.
    int port = 20000 + static_cast<int>(rng() % 10000);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // A successful bind shows that the port is free. The probe never listens and is closed at
    // once, so the server can bind the port itself.
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return port;
  }
}

}  // namespace

int Shell(const std::string& cmd) {
  // system returns a wait status, not the exit code: a command that exits with 3 gives 768, which
  // WEXITSTATUS turns back into 3.
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

bool Server::Start() {
  fs::create_directories(dir_);
  pid_ = ::fork();
  // The child is killed when its parent dies, so a crashed test leaves no server behind. Its own
  // process group keeps a Ctrl-C at the terminal from reaching it directly.
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setpgid(0, 0);
    // Named strings, because the pointers given to execl must stay valid until the call.
    std::string script = Script(), dir = dir_.string(), port = std::to_string(port_),
                primary = primary_ ? std::to_string(primary_) : "";
    ::execl("/bin/bash", "bash", script.c_str(), "serve", name_.c_str(), dir.c_str(), port.c_str(),
            primary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // On failure the child is left as it is; Stop, at the latest from the destructor, ends it.
  return Shell("bash " + Script() + " ready " + name_ + " " + std::to_string(port_) + " >/dev/null") == 0;
}

void Server::Stop() {
  // Covers a server never started or already stopped. A pid of -1 must not reach kill, which would
  // then signal every process it may.
  if (pid_ <= 0) return;
  // PostgreSQL stops at once on SIGINT (its SIGTERM waits for every client to leave).
  ::kill(pid_, name_.starts_with("pg") ? SIGINT : SIGTERM);
  // Waits at most 600 times 50 ms, 30 seconds. The waitpid that sees the exit also reaps the
  // child, so the check below then gets -1, not 0, and skips the SIGKILL.
  for (int i = 0; i < 600 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

Pair::~Pair() {
  // Both servers must be gone before their data directories are removed.
  replica.reset();
  primary.reset();
  std::error_code ec;
  if (!dir.empty()) fs::remove_all(dir, ec);
}

std::unique_ptr<Pair> Pair::Start(const std::string& engine, std::string* why) {
  const std::string svc = engine == "postgres" ? "pg" : "mysql";
  if (Shell("bash " + Script() + " have " + svc + "-replica") != 0) {
    *why = "the " + svc + " server programs are not installed";
    return nullptr;
  }
  // From here on an empty reason tells the caller that the programs exist but a server did not
  // start.
  why->clear();
  auto p = std::make_unique<Pair>();
  p->engine = engine;
  p->dir = fs::temp_directory_path() / ("quendo-replica-" + RandomPrefix());
  fs::create_directories(p->dir);
  // The PostgreSQL servers run as the postgres user.
  fs::permissions(p->dir, fs::perms::all, fs::perm_options::add);
  const int primary_port = FreePort();
  p->primary = std::make_unique<Server>(svc + "-primary", p->dir / "primary", primary_port);
  // Returning early destroys p, which stops what was started and removes the directory.
  if (!p->primary->Start()) return nullptr;
  p->replica = std::make_unique<Server>(svc + "-replica", p->dir / "replica", FreePort(), primary_port);
  if (!p->replica->Start()) return nullptr;
  return p;
}

std::string Pair::DSN(int port, const std::string& dbname) const {
  if (engine == "postgres")
    return "host=127.0.0.1 port=" + std::to_string(port) +
           " user=postgres password=quendo dbname=postgres sslmode=disable";
  return "root:quendo@tcp(127.0.0.1:" + std::to_string(port) + ")/" + dbname +
         "?charset=utf8mb4&parseTime=True";
}

// The shell reads sql inside double quotes, so it must hold no double quotes, dollar signs or
// backticks of its own.
int Pair::AtReplica(const std::string& sql) const {
  if (engine == "postgres")
    return Shell("PGPASSWORD=quendo psql -q -h 127.0.0.1 -p " + std::to_string(replica->port()) +
                 " -U postgres -d postgres -c \"" + sql + "\" >/dev/null 2>&1");
  return Shell("mariadb --no-defaults -uroot -pquendo -h127.0.0.1 -P" + std::to_string(replica->port()) +
               " -e \"" + sql + "\" >/dev/null 2>&1");
}

// PostgreSQL keeps receiving the log but pauses replaying it. MariaDB applies changes 3600 seconds
// late, and its replication has to be stopped while the delay is changed.
bool Pair::Stale(bool on) const {
  if (engine == "postgres")
    return AtReplica(on ? "SELECT pg_wal_replay_pause()" : "SELECT pg_wal_replay_resume()") == 0;
  return AtReplica(std::string("STOP SLAVE; CHANGE MASTER TO MASTER_DELAY=") + (on ? "3600" : "0") +
                   "; START SLAVE") == 0;
}

}  // namespace dbtest
