// MySQL / MariaDB engine over MariaDB Connector/C, with server-side prepared statements.
#include <mysql.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#include "pkg/datetime/datetime.h"
#include "pkg/dbx/engine.h"
#include "pkg/dbx/stmt_cache.h"

namespace dbx {
namespace {

// Row view that Fetch passes to the row callback. It refers to Fetch's own buffers, so one object
// serves the whole result, and a view returned by Text holds only until the next fetch overwrites
// or replaces that buffer.
class MyRows final : public Rows {
 public:
  MyRows(MYSQL_RES* meta, std::vector<std::string>& bufs, std::vector<unsigned long>& lens,
         std::vector<my_bool>& nulls)
      : meta_(meta), bufs_(bufs), lens_(lens), nulls_(nulls) {}
  int Count() override { return static_cast<int>(mysql_num_fields(meta_)); }
  std::string_view Name(int i) override { return mysql_fetch_field_direct(meta_, i)->name; }
  bool Null(int i) override { return nulls_[i]; }
  // Fetch binds the columns as strings, so integers are parsed from text. Parsing stops at the
  // first character that doesn't fit: "12.5" gives 12, while text with no leading number, or one
  // out of range, gives 0.
  int64_t Int(int i) override {
    auto t = Text(i);
    int64_t v = 0;
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
  }
  uint64_t Uint(int i) override {
    auto t = Text(i);
    uint64_t v = 0;
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
  }
  // strtod needs a terminated string, which a view cut to the value's length does not promise,
  // hence the copy.
  double Double(int i) override { return strtod(std::string(Text(i)).c_str(), nullptr); }
  // The buffer is usually larger than the value, so the length comes from the fetch; zero bytes
  // inside a value are kept.
  std::string_view Text(int i) override { return std::string_view(bufs_[i].data(), lens_[i]); }

 private:
  MYSQL_RES* meta_;
  std::vector<std::string>& bufs_;
  std::vector<unsigned long>& lens_;
  std::vector<my_bool>& nulls_;
};

class MyConn final : public Conn {
 public:
  MyConn(MYSQL* m, ConnOptions o) : m_(m), o_(o), cache_(o.max_cached_statements) {}
  // The connection owns its handle and the cached statements. The statements are closed first,
  // while the link is still there to tell the server to free them.
  ~MyConn() override {
    cache_.Clear([](MYSQL_STMT* s) { mysql_stmt_close(s); });
    mysql_close(m_);
  }
  bool Broken() const override { return broken_; }
  bool PeerClosed() override { return ReadableNow(static_cast<int>(mysql_get_socket(m_))); }
  size_t CachedStatements() const override { return cache_.size(); }

  errors::Err Query(const std::string& sql, std::span<const Value> args, const RowFn& each) override {
    return Run(sql, args, &each, nullptr);
  }
  errors::Err Exec(const std::string& sql, std::span<const Value> args, ExecResult* res) override {
    return Run(sql, args, nullptr, res);
  }

 private:
  // Reads the error from the statement itself, so it must run before that statement is closed.
  // Once set, broken_ stays set for the life of the connection.
  errors::Err StmtFail(MYSQL_STMT* s) {
    unsigned no = mysql_stmt_errno(s);
    if (no == 2006 || no == 2013) broken_ = true;  // server gone / lost connection
    return errors::New(fmt::format("Error {}: {}", no, mysql_stmt_error(s)));
  }

  // The prepared statement for sql: the cached one, or a new one (*cached tells whether the
  // cache now holds it).
  errors::Result<MYSQL_STMT*> Prepare(const std::string& sql, bool* cached) {
    *cached = false;
    if (o_.cache_statements) {
      if (auto* found = cache_.Find(sql)) {
        *cached = true;
        return *found;
      }
    }
    // From here on the caller must close the statement itself unless *cached comes back true.
    MYSQL_STMT* s = mysql_stmt_init(m_);
    if (!s) return errors::New("mysql: out of memory");
    if (mysql_stmt_prepare(s, sql.data(), sql.size())) {
      auto err = StmtFail(s);
      mysql_stmt_close(s);
      return err;
    }
    // Asks mysql_stmt_store_result to work out each column's max_length, which it doesn't do by
    // default; Fetch sizes its buffers from that figure.
    my_bool on = 1;
    mysql_stmt_attr_set(s, STMT_ATTR_UPDATE_MAX_LENGTH, &on);
    if (o_.cache_statements) {
      // A statement dropped from the cache is closed, which frees it on the server too.
      *cached = cache_.Add(sql, s, [s](MYSQL_STMT* old) {
        // s is about to be returned for use, so it must stay open even if the cache hands back s
        // itself.
        if (old != s) mysql_stmt_close(old);
      });
    }
    return s;
  }

  // The buffers of one execution: the parameters' binds and the values they point to
  // (texts are the arguments' own), the result's binds and the columns of one row. The
  // connection keeps them between executions, so that once grown a statement allocates
  // nothing for them; a row callback that runs another statement on this connection
  // meanwhile gets a fresh set.
  struct Scratch {
    static constexpr size_t kKeptColumnBytes = 64 << 10;
    struct Slot {
      int64_t i = 0;
      double d = 0;
      signed char tiny = 0;
      std::string time;
    };
    std::vector<MYSQL_BIND> binds;
    std::vector<Slot> slots;
    std::vector<MYSQL_BIND> rb;
    std::vector<std::string> bufs;
    std::vector<unsigned long> lens;
    std::vector<my_bool> nulls, errs;

    void BindParams(std::span<const Value> args) {
      binds.assign(args.size(), MYSQL_BIND{});
      if (slots.size() < args.size()) slots.resize(args.size());
      for (size_t i = 0; i < args.size(); ++i) std::visit([&](const auto& x) { Bind(i, x); }, args[i]);
    }

    template <typename T>
    void Bind(size_t i, const T& x) {
      MYSQL_BIND& b = binds[i];
      Slot& v = slots[i];
      if constexpr (std::is_same_v<T, std::nullptr_t>) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
        v.i = static_cast<int64_t>(x);
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &v.i;
        b.is_unsigned = std::is_same_v<T, uint64_t>;
      } else if constexpr (std::is_same_v<T, double>) {
        v.d = x;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &v.d;
      } else if constexpr (std::is_same_v<T, bool>) {
        v.tiny = x ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &v.tiny;
      } else {
        const std::string* text = &v.time;
        if constexpr (std::is_same_v<T, std::string>) {
          text = &x;  // the client only reads a parameter's buffer
        } else {
          v.time.clear();  // in the kept buffer
          datetime::AppendDB(v.time, x);
        }
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(text->data());
        b.buffer_length = text->size();
      }
    }

    // Result binds for the n columns of meta, each buffer at least as long as the column's
    // longest value. Buffers up to kKeptColumnBytes only grow: a statement of fewer or
    // narrower columns leaves them for the next.
    void BindResult(MYSQL_RES* meta, unsigned n) {
      rb.assign(n, MYSQL_BIND{});
      if (bufs.size() < n) bufs.resize(n);
      lens.assign(n, 0);
      nulls.assign(n, 0);
      errs.assign(n, 0);
      for (unsigned i = 0; i < n; ++i) {
        MYSQL_FIELD* f = mysql_fetch_field_direct(meta, i);
        const size_t need = std::max<unsigned long>(f->max_length, 64) + 1;
        if (bufs[i].size() < need)
          bufs[i].resize(need);
        else if (bufs[i].size() > kKeptColumnBytes && need <= kKeptColumnBytes)
          bufs[i] = std::string(need, '\0');  // a long value's buffer is not kept
        rb[i].buffer_type = MYSQL_TYPE_STRING;
        rb[i].buffer = bufs[i].data();
        rb[i].buffer_length = bufs[i].size();
        rb[i].length = &lens[i];
        rb[i].is_null = &nulls[i];
        rb[i].error = &errs[i];
      }
    }
  };

  errors::Err Run(const std::string& sql, std::span<const Value> args, const RowFn* each, ExecResult* res) {
    bool cached = false;
    ASSIGN_OR_RETURN(MYSQL_STMT * s, Prepare(sql, &cached));
    // A kept statement is ready for its next execution once its stored rows are freed:
    // no cursor is opened and no long data is sent, so there is nothing to reset on the
    // server (a reset would cost one more round trip per statement).
    struct Done {
      MyConn* conn;
      MYSQL_STMT* s;
      bool cached;
      std::unique_ptr<Scratch> scratch;
      ~Done() {
        mysql_stmt_free_result(s);
        if (!cached) mysql_stmt_close(s);
        conn->spare_ = std::move(scratch);
      }
    } done{this, s, cached, spare_ ? std::move(spare_) : std::make_unique<Scratch>()};
    Scratch& sc = *done.scratch;

    sc.BindParams(args);
    if (!args.empty() && mysql_stmt_bind_param(s, sc.binds.data())) return StmtFail(s);
    if (mysql_stmt_execute(s)) return StmtFail(s);

    MYSQL_RES* meta = mysql_stmt_result_metadata(s);
    if (!meta) {
      if (res) {
        res->affected = static_cast<int64_t>(mysql_stmt_affected_rows(s));
        res->last_id = static_cast<int64_t>(mysql_stmt_insert_id(s));
      }
      return {};
    }
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> hold(meta, mysql_free_result);
    if (mysql_stmt_store_result(s)) return StmtFail(s);
    if (!each) {
      // Exec of a statement that returns rows: the rows are dropped with the result.
      if (res) res->affected = static_cast<int64_t>(mysql_stmt_num_rows(s));
      return {};
    }
    return Fetch(s, meta, sc, *each);
  }

  // Reads every stored row of s, growing a column's buffer when a value still does not
  // fit.
  errors::Err Fetch(MYSQL_STMT* s, MYSQL_RES* meta, Scratch& sc, const RowFn& each) {
    unsigned n = mysql_num_fields(meta);
    sc.BindResult(meta, n);
    if (mysql_stmt_bind_result(s, sc.rb.data())) return StmtFail(s);
    MyRows rows(meta, sc.bufs, sc.lens, sc.nulls);
    for (;;) {
      int rc = mysql_stmt_fetch(s);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return StmtFail(s);
      if (rc == MYSQL_DATA_TRUNCATED) {
        for (unsigned i = 0; i < n; ++i) {
          if (!sc.errs[i]) continue;
          std::string big(sc.lens[i] + 1, '\0');
          MYSQL_BIND one{};
          one.buffer_type = MYSQL_TYPE_STRING;
          one.buffer = big.data();
          one.buffer_length = big.size();
          one.length = &sc.lens[i];
          if (mysql_stmt_fetch_column(s, &one, i, 0)) return StmtFail(s);
          sc.bufs[i] = std::move(big);
          sc.rb[i].buffer = sc.bufs[i].data();
          sc.rb[i].buffer_length = sc.bufs[i].size();
          mysql_stmt_bind_result(s, sc.rb.data());
        }
      }
      RETURN_IF_ERROR(each(rows));
    }
    return {};
  }

  MYSQL* m_;
  ConnOptions o_;
  bool broken_ = false;
  StmtCache<MYSQL_STMT*> cache_;
  std::unique_ptr<Scratch> spare_;
};

// On success the caller owns the handle and must close it; on failure it is closed here, after its
// error has been read.
errors::Result<MYSQL*> Connect(const MySQLDSN& d, bool with_db) {
  MYSQL* m = mysql_init(nullptr);
  if (!m) return errors::New("mysql: out of memory");
  std::string charset = "utf8mb4";
  // The value may be a comma-separated list, of which only the first entry is used. If the key is
  // repeated, the last non-empty one wins.
  for (const auto& [k, v] : d.params)
    if (k == "charset" && !v.empty()) charset = v.substr(0, v.find(','));
  mysql_options(m, MYSQL_SET_CHARSET_NAME, charset.c_str());
  unsigned timeout = 10;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  std::string host = "127.0.0.1", sock;
  unsigned port = 3306;
  if (d.net == "unix") {
    sock = d.addr;
    // The client library uses the socket path only when the host is "localhost" or null.
    host = "localhost";
  } else if (!d.addr.empty()) {
    // The last colon separates the port, so "[::1]:3307" splits into "[::1]" and 3307, and the
    // brackets are then stripped to leave "::1".
    auto colon = d.addr.rfind(':');
    if (colon == std::string::npos) {
      host = d.addr;
    } else {
      host = d.addr.substr(0, colon);
      port = static_cast<unsigned>(std::stoul(d.addr.substr(colon + 1)));
    }
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  }
  if (!mysql_real_connect(m, host.c_str(), d.user.c_str(), d.password.c_str(),
                          with_db && !d.dbname.empty() ? d.dbname.c_str() : nullptr, port,
                          sock.empty() ? nullptr : sock.c_str(), 0)) {
    auto err = errors::Errorf("Error {}: {}", mysql_errno(m), mysql_error(m));
    mysql_close(m);
    return err;
  }
  return m;
}

}  // namespace

// Splits user:password@net(addr)/dbname?key=value&key=value. The parameters are cut off first so
// that a slash in them isn't taken for the one before the database name.
errors::Result<MySQLDSN> ParseMySQLDSN(std::string_view dsn) {
  MySQLDSN d;
  auto q = dsn.find('?');
  std::string_view params = q == std::string_view::npos ? std::string_view() : dsn.substr(q + 1);
  std::string_view main = dsn.substr(0, q);
  // The last slash counts, since a socket path has slashes of its own: "unix(/tmp/m.sock)/shop"
  // gives the name "shop".
  auto slash = main.rfind('/');
  if (slash == std::string_view::npos) return errors::New("invalid DSN: missing the slash separating the database name");
  d.dbname = std::string(main.substr(slash + 1));
  std::string_view head = main.substr(0, slash);
  // Searching for the last '@' but the first ':' lets a password contain both:
  // "u:a@b:c@tcp(db:3307)/shop" gives user "u" and password "a@b:c".
  auto at = head.rfind('@');
  std::string_view cred = at == std::string_view::npos ? std::string_view() : head.substr(0, at);
  std::string_view addr = at == std::string_view::npos ? head : head.substr(at + 1);
  auto colon = cred.find(':');
  d.user = std::string(cred.substr(0, colon));
  if (colon != std::string_view::npos) d.password = std::string(cred.substr(colon + 1));
  auto paren = addr.find('(');
  if (paren != std::string_view::npos) {
    if (addr.back() != ')') return errors::New("invalid DSN: network address not terminated (missing closing brace)");
    d.net = std::string(addr.substr(0, paren));
    // For "tcp(db:3307)" the parenthesis is at 3 and the size is 12, so 7 characters from position
    // 4 give "db:3307".
    d.addr = std::string(addr.substr(paren + 1, addr.size() - paren - 2));
  } else if (!addr.empty()) {
    d.net = std::string(addr);
  }
  if (d.net != "tcp" && d.net != "unix") return errors::Errorf("invalid DSN: unknown network {}", d.net);
  while (!params.empty()) {
    auto amp = params.find('&');
    auto kv = params.substr(0, amp);
    auto eq = kv.find('=');
    // Pieces without '=' are skipped. Keys and values are stored as written, without
    // percent-decoding, in their original order and with repeats kept.
    if (eq != std::string_view::npos) d.params.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    params = params.substr(amp + 1);
  }
  return d;
}

errors::Err EnsureMySQLDatabase(const std::string& dsn) {
  ASSIGN_OR_RETURN(const MySQLDSN d, ParseMySQLDSN(dsn));
  // With no database named there is nothing to create, so this succeeds without connecting.
  if (d.dbname.empty()) return {};
  // The name goes into the statement as a quoted identifier.
  if (d.dbname.size() > 64 || d.dbname.find('\0') != std::string::npos)
    return errors::Errorf("invalid database name {:?}", d.dbname);
  std::string quoted;
  for (char c : d.dbname) {
    // A backtick inside a quoted identifier is written twice; a single one would end the name
    // early.
    if (c == '`') quoted.push_back('`');
    quoted.push_back(c);
  }
  // Connects without selecting a database, because the server refuses a connection that names one
  // that doesn't exist yet.
  ASSIGN_OR_RETURN(MYSQL * m, Connect(d, false));
  std::string sql = fmt::format("CREATE DATABASE IF NOT EXISTS `{}` DEFAULT CHARACTER SET = `utf8mb4`;", quoted);
  errors::Err err;
  if (mysql_real_query(m, sql.data(), sql.size())) err = errors::Errorf("Error {}: {}", mysql_errno(m), mysql_error(m));
  mysql_close(m);
  return err;
}

errors::Result<std::unique_ptr<Conn>> OpenMySQL(const std::string& dsn, const ConnOptions& o) {
  ASSIGN_OR_RETURN(const MySQLDSN d, ParseMySQLDSN(dsn));
  ASSIGN_OR_RETURN(MYSQL * m, Connect(d, true));
  // MyConn takes over the handle and closes it in its destructor.
  return std::unique_ptr<Conn>(std::make_unique<MyConn>(m, o));
}

}  // namespace dbx
