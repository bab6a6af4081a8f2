/*
 * Sends commands to a Redis server over connections that are borrowed for one command and then
 * kept for the next. Both forms of Do end in Run, which gets a connection from Acquire, sends the
 * command and hands the connection back through Release. Acquire prefers an idle connection and
 * dials when none is usable. The mutex guards the idle list and the closed flag but is not held
 * during network calls, so one slow command does not hold up the other threads. Script sits on top
 * and goes through Do.
 */
#include "pkg/redisx/redisx.h"

#include <hiredis/hiredis.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/time.h>

#include <charconv>

namespace redisx {

namespace {

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  // The remainder is in milliseconds and the field in microseconds: 1500 ms gives 1 s and 500000
  // us.
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

std::string ReplyText(const redisReply* r) { return std::string(r->str, r->len); }

}  // namespace

void ReplyDeleter::operator()(redisReply* r) const {
  if (r) freeReplyObject(r);
}

void Pool::ContextDeleter::operator()(redisContext* c) const {
  if (c) redisFree(c);
}

Pool::Pool(Options opts) : opts_(std::move(opts)) {
  // The last colon splits the address: "cache:6380" gives host cache and port 6380. The text after
  // it must be a number to its very end, so "cache:" and "cache:63x" keep the host and fall back
  // to 6379.
  auto colon = opts_.server.Addr.rfind(':');
  if (colon == std::string::npos) {
    host_ = opts_.server.Addr;
  } else {
    host_ = opts_.server.Addr.substr(0, colon);
    int port = 0;
    const char* p = opts_.server.Addr.data() + colon + 1;
    const char* end = opts_.server.Addr.data() + opts_.server.Addr.size();
    auto [ptr, ec] = std::from_chars(p, end, port);
    port_ = ec == std::errc() && ptr == end && port > 0 ? port : 6379;
  }
  if (host_.empty()) host_ = "127.0.0.1";
}

Pool::~Pool() { Close(); }

void Pool::Close() {
  // Declared before the lock and so destroyed after it: the connections are closed with the mutex
  // already free.
  std::vector<Conn> idle;
  std::lock_guard lock(mu_);
  closed_ = true;
  idle.swap(idle_);
}

errors::Err Pool::Do(std::initializer_list<std::string_view> args, Reply* out) {
  return Do(std::vector<std::string_view>(args), out);
}

errors::Err Pool::Do(const std::vector<std::string_view>& args, Reply* out) {
  std::vector<const char*> argv(args.size());
  std::vector<size_t> lens(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    lens[i] = args[i].size();
  }
  return Run(args.size(), argv.data(), lens.data(), out);
}

errors::Err Pool::Run(size_t argc, const char** argv, const size_t* lens, Reply* out) {
  Conn c;
  RETURN_IF_ERROR(Acquire(&c));
  out->reset(static_cast<redisReply*>(redisCommandArgv(c.get(), static_cast<int>(argc), argv, lens)));
  if (!*out)
    return errors::Errorf("redis: {}", c->errstr[0] ? c->errstr : "connection lost");  // c is not pooled
  errors::Err err;
  if ((*out)->type == REDIS_REPLY_ERROR) err = errors::Errorf("redis: {}", ReplyText(out->get()));
  Release(std::move(c));
  return err;
}

errors::Err Pool::Acquire(Conn* out) {
  // The connection returned last is tried first. One that fails the poll is closed at the end of
  // its turn. On an empty list, break also releases the lock, so dialing happens without it.
  for (;;) {
    Conn c;
    {
      std::lock_guard lock(mu_);
      if (closed_) return errors::Errorf("redis: client is closed");
      if (idle_.empty()) break;
      c = std::move(idle_.back());
      idle_.pop_back();
    }
    // Nothing arrives unasked on an idle connection: data or the end of the stream
    // there means the server has closed it (a restart, a time-out), and a command on it
    // would fail.
    pollfd p{c->fd, POLLIN, 0};
    // A zero timeout makes this a look, not a wait. A failed poll gives -1 and discards the
    // connection too.
    if (::poll(&p, 1, 0) == 0) {
      *out = std::move(c);
      return {};
    }
  }
  Conn c(redisConnectWithTimeout(host_.c_str(), port_, ToTimeval(opts_.dial_timeout)));
  if (!c) return errors::Errorf("redis: cannot allocate a connection");
  if (c->err) return errors::Errorf("redis: dial {}: {}", opts_.server.Addr, c->errstr);
  redisSetTimeout(c.get(), ToTimeval(opts_.io_timeout));
  // Run would call Acquire again, so these commands go straight to the new connection. An error
  // return destroys c, which keeps a half-prepared connection out of the pool.
  auto setup = [&](std::string_view what, std::initializer_list<std::string_view> args) -> errors::Err {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (auto a : args) argv.push_back(a.data()), lens.push_back(a.size());
    Reply r(static_cast<redisReply*>(
        redisCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lens.data())));
    if (!r) return errors::Errorf("redis: {}: {}", what, c->errstr);
    if (r->type == REDIS_REPLY_ERROR) return errors::Errorf("redis: {}: {}", what, ReplyText(r.get()));
    return {};
  };
  // AUTH goes before SELECT, because a server that requires a password refuses SELECT until then.
  if (!opts_.server.Password.empty()) {
    auto err = opts_.server.Username.empty()
                   ? setup("auth", {"AUTH", opts_.server.Password})
                   : setup("auth", {"AUTH", opts_.server.Username, opts_.server.Password});
    if (err) return err;
  }
  // A new connection starts in database 0.
  if (opts_.server.DB != 0) {
    std::string db = std::to_string(opts_.server.DB);
    RETURN_IF_ERROR(setup("select", {"SELECT", db}));
  }
  *out = std::move(c);
  return {};
}

// Holding c by value means an early return closes it. max_idle limits the connections kept, not
// those open at once.
void Pool::Release(Conn c) {
  if (c->err) return;
  std::lock_guard lock(mu_);
  if (closed_ || idle_.size() >= opts_.max_idle) return;
  idle_.push_back(std::move(c));
}

Script::Script(std::string source) : source_(std::move(source)) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(source_.data()), source_.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : md) {
    // High half first: 0xA7 gives "a7".
    sha1_.push_back(kHex[b >> 4]);
    sha1_.push_back(kHex[b & 15]);
  }
}

errors::Err Script::Run(Pool& pool, const std::vector<std::string_view>& keys,
                        const std::vector<std::string_view>& args, Reply* out) const {
  std::string nkeys = std::to_string(keys.size());
  // The key count tells the server where keys end and arguments begin: one of each gives EVALSHA,
  // digest, 1, key, argument.
  std::vector<std::string_view> argv{"EVALSHA", sha1_, nkeys};
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  auto err = pool.Do(argv, out);
  // A connection lost during the command leaves no reply to look at, hence the test of *out. EVAL
  // takes the same layout, so just the first two entries change.
  if (err && *out && (*out)->type == REDIS_REPLY_ERROR && ReplyText(out->get()).starts_with("NOSCRIPT")) {
    argv[0] = "EVAL";
    argv[1] = source_;
    err = pool.Do(argv, out);
  }
  return err;
}

}  // namespace redisx
