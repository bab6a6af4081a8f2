// The embedded on-disk store on LMDB. Each record is
//   8 bytes expiry (Unix milliseconds, little-endian, 0 = never)
//   1 byte  flag (1 when the key was too long for LMDB and is kept here)
//   [4 bytes key length + the full key, when flagged]
//   the value.
// Keys longer than LMDB allows are stored under a prefix of the key followed by its
// SHA-256, so prefix walks still find them.
#include <lmdb.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "pkg/cachex/cachex.h"
#include "pkg/cachex/local.h"

namespace cachex {
namespace {

constexpr size_t kHeader = 9;
constexpr size_t kInitialMapSize = size_t{1} << 30;

// Expiry times are stored on disk and compared after a restart, so they use the wall clock. A
// steady clock's readings would mean nothing to the next process.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Appends v low byte first, whatever the host's byte order: 0x0102 becomes 02 01 and six zero
// bytes. GetU64 reads it back from the top byte down.
void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint64_t GetU64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A decoded record.
struct Record {
  int64_t expires = 0;
  // Both views point into the memory Decode was given. For LMDB data they hold only until the
  // transaction ends, so callers copy what they keep.
  std::string_view full_key;  // set only for flagged records
  std::string_view value;
  // The expiry instant itself counts as expired: with expires 1000, a record is live at 999 and
  // gone at 1000.
  bool Live(int64_t now) const { return expires == 0 || now < expires; }
};

// Splits a stored record without copying, checking the size before each read, and returns false
// when the record is too short. With a flagged 600-byte key and a 5-byte value, the record has 9 +
// 4 + 600 + 5 = 618 bytes and the value starts at offset 613.
bool Decode(const MDB_val& v, Record* r) {
  auto* p = static_cast<const unsigned char*>(v.mv_data);
  if (v.mv_size < kHeader) return false;
  r->expires = static_cast<int64_t>(GetU64(p));
  size_t off = kHeader;
  if (p[8] == 1) {
    if (v.mv_size < off + 4) return false;
    // The top byte is widened to unsigned before the shift, since a byte of 0x80 or more would
    // otherwise reach the sign bit of an int.
    uint32_t n = p[off] | (p[off + 1] << 8) | (p[off + 2] << 16) | (uint32_t(p[off + 3]) << 24);
    off += 4;
    if (v.mv_size < off + n) return false;
    r->full_key = std::string_view(reinterpret_cast<const char*>(p + off), n);
    off += n;
  } else {
    r->full_key = {};
  }
  r->value = std::string_view(reinterpret_cast<const char*>(p + off), v.mv_size - off);
  return true;
}

// Paths open in this process: LMDB must not open one environment twice in a process.
std::mutex g_open_mu;
std::set<std::string> g_open_paths;

errors::Err MdbError(const char* what, int rc) {
  std::fprintf(stderr, "cachex disk: %s: %s\n", what, mdb_strerror(rc));
  return errors::Errorf("disk cache: {}: {}", what, mdb_strerror(rc));
}

// Operations run in their own LMDB transaction under a shared hold of mu_. Expired records are
// skipped by reads and stay on disk until they are overwritten, deleted or purged by the next
// Open.
class DiskCache final : public LocalCacher {
 public:
  DiskCache(Options o) : opts_(std::move(o)) {}
  ~DiskCache() override { (void)Close(util::Background()); }

  errors::Err Open(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
      std::fprintf(stderr, "cachex disk: create %s: %s\n", path.c_str(), ec.message().c_str());
      return errors::Errorf("disk cache: create {}: {}", path, ec.message());
    }
    // Different spellings of one directory must map to one entry in g_open_paths, or the duplicate
    // check would miss them.
    auto canon = std::filesystem::weakly_canonical(path, ec).string();
    if (ec) canon = path;
    {
      std::lock_guard lock(g_open_mu);
      if (!g_open_paths.insert(canon).second) {
        return errors::Errorf("disk cache: {} is already open in this process", path);
      }
    }
    // Set only once the path has been claimed. A rejected duplicate keeps env_ null, so its
    // destructor returns early from Close and leaves the first owner's claim alone.
    path_ = canon;
    int rc = mdb_env_create(&env_);
    if (rc == 0) rc = mdb_env_set_mapsize(env_, map_size_);
    if (rc == 0) rc = mdb_env_set_maxreaders(env_, 510);
    // Durability of the last writes against a machine crash is traded for speed; the
    // store's integrity is kept. Close flushes.
    if (rc == 0) rc = mdb_env_open(env_, path.c_str(), MDB_NOTLS | MDB_NOSYNC, 0644);
    if (rc == 0) {
      // The database handle belongs to this transaction until it commits; the commit makes it
      // usable by later ones. mdb_txn_commit frees the transaction even when it fails, so abort is
      // called only if the commit was not tried.
      MDB_txn* txn = nullptr;
      rc = mdb_txn_begin(env_, nullptr, 0, &txn);
      if (rc == 0) rc = mdb_dbi_open(txn, nullptr, 0, &dbi_);
      if (rc == 0) {
        rc = mdb_txn_commit(txn);
      } else if (txn) {
        mdb_txn_abort(txn);
      }
    }
    if (rc != 0) {
      auto err = MdbError(("open " + path).c_str(), rc);
      // An environment that was created must be closed even if opening it failed. Clearing env_
      // then keeps Close from closing it again.
      if (env_) mdb_env_close(env_);
      env_ = nullptr;
      Forget();
      return err;
    }
    // StoredKey depends on this limit, so it is read before any record is looked up or written.
    max_key_ = static_cast<size_t>(mdb_env_get_maxkeysize(env_));
    PurgeExpired();
    return {};
  }

  errors::Err Close(const util::Context&) override {
    // The exclusive lock waits for running transactions, which must all have ended before the
    // environment is closed. Later operations find env_ null and report the store closed.
    std::unique_lock lock(mu_);
    if (!env_) return {};
    mdb_env_sync(env_, 1);
    mdb_env_close(env_);
    env_ = nullptr;
    // The claim is dropped only after the environment is closed, so another Open of this path
    // cannot overlap with it.
    Forget();
    return {};
  }

  errors::Err Delete(const util::Context&, std::string_view ns, std::string_view key) override {
    auto full = JoinKey(ns, opts_.delimiter, key);
    auto stored = StoredKey(full);
    return Write([&](MDB_txn* txn) {
      MDB_val k{stored.size(), stored.data()};
      int rc = mdb_del(txn, dbi_, &k, nullptr);
      // Deleting a missing key counts as success.
      return rc == MDB_NOTFOUND ? 0 : rc;
    });
  }

  errors::Result<Entries> Live(std::string_view ns) override {
    auto prefix = JoinKey(ns, opts_.delimiter, "");
    Entries items;
    {
      std::shared_lock lock(mu_);
      if (!env_) return ErrClosed();
      MDB_txn* txn = nullptr;
      int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
      if (rc != 0) return MdbError("begin", rc);
      MDB_cursor* cur = nullptr;
      rc = mdb_cursor_open(txn, dbi_, &cur);
      if (rc != 0) {
        mdb_txn_abort(txn);
        return MdbError("cursor", rc);
      }
      // Prefixes longer than LMDB's key limit match only shortened keys.
      std::string seek = prefix.size() > max_key_ ? prefix.substr(0, max_key_) : prefix;
      MDB_val k{seek.size(), seek.data()}, v{};
      auto now = NowMillis();
      // LMDB keeps keys in byte order, so those sharing a prefix are adjacent: the walk starts at
      // the first key not below seek and stops at the first one that no longer matches.
      for (rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE); rc == 0;
           rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
        std::string_view sk(static_cast<const char*>(k.mv_data), k.mv_size);
        if (sk.substr(0, seek.size()) != seek) break;
        Record r;
        if (!Decode(v, &r) || !r.Live(now)) continue;
        // A shortened key ends in a hash, so the real key comes from the record.
        std::string_view full = r.full_key.empty() ? sk : r.full_key;
        if (full.substr(0, prefix.size()) != prefix) continue;
        // Key and value are copied into strings here, as the views die with the transaction below.
        items.emplace_back(full.substr(prefix.size()), r.value);
      }
      mdb_cursor_close(cur);
      mdb_txn_abort(txn);
      if (rc != 0 && rc != MDB_NOTFOUND) return MdbError("walk", rc);
    }
    return items;
  }

  errors::Err Set(const util::Context&, std::string_view ns, std::string_view key, std::string_view value,
                  std::optional<Duration> ttl) override {
    auto full = JoinKey(ns, opts_.delimiter, key);
    auto stored = StoredKey(full);
    std::string rec;
    // Any key that StoredKey changed must be kept whole in the record, or Lookup could not verify
    // it and Live could not return it.
    bool flagged = stored.size() != full.size() || stored != full;
    rec.reserve(kHeader + (flagged ? 4 + full.size() : 0) + value.size());
    // The count is added to a millisecond clock. A missing, zero or negative ttl writes 0, which
    // means no expiry.
    PutU64(rec, ttl && ttl->count() > 0 ? static_cast<uint64_t>(NowMillis() + ttl->count()) : 0);
    rec.push_back(flagged ? 1 : 0);
    if (flagged) {
      auto n = static_cast<uint32_t>(full.size());
      for (int i = 0; i < 4; ++i) rec.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
      rec.append(full);
    }
    rec.append(value);
    return Write([&](MDB_txn* txn) {
      MDB_val k{stored.size(), stored.data()};
      MDB_val v{rec.size(), rec.data()};
      return mdb_put(txn, dbi_, &k, &v, 0);
    });
  }

 private:
  static errors::Err ErrClosed() { return errors::Errorf("disk cache: closed"); }

  void Forget() {
    std::lock_guard lock(g_open_mu);
    g_open_paths.erase(path_);
  }

  // The key under which LMDB keeps full.
  std::string StoredKey(const std::string& full) const {
    // With a limit of 511, a key of 511 bytes is kept as it is; one of 600 becomes its first 479
    // bytes plus the 32-byte digest, again 511.
    if (full.size() <= max_key_) return full;
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(full.data()), full.size(), md);
    std::string k = full.substr(0, max_key_ - SHA256_DIGEST_LENGTH);
    k.append(reinterpret_cast<const char*>(md), SHA256_DIGEST_LENGTH);
    return k;
  }

  errors::Err Lookup(const util::Context&, std::string_view ns, std::string_view key, std::string* value,
                     bool* found) override {
    auto full = JoinKey(ns, opts_.delimiter, key);
    auto stored = StoredKey(full);
    *found = false;
    // Exists passes a null value, so it is checked before each use.
    if (value) value->clear();
    std::shared_lock lock(mu_);
    if (!env_) return ErrClosed();
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) return MdbError("begin", rc);
    MDB_val k{stored.size(), stored.data()}, v{};
    rc = mdb_get(txn, dbi_, &k, &v);
    if (rc == 0) {
      Record r;
      // A flagged record counts as a hit only if its full key equals the one asked for, which
      // rules out a different key stored under the same shortened form.
      if (Decode(v, &r) && r.Live(NowMillis()) && (r.full_key.empty() || r.full_key == full)) {
        *found = true;
        if (value) value->assign(r.value);
      }
    }
    mdb_txn_abort(txn);
    if (rc != 0 && rc != MDB_NOTFOUND) return MdbError("get", rc);
    return {};
  }

  // Runs op in a write transaction, growing the map once it is full.
  template <typename Op>
  errors::Err Write(Op&& op) {
    // A full map makes the transaction fail; after growth op runs again in a new one, so op must
    // be repeatable. The shared lock is released before Grow, which needs the exclusive one and
    // would otherwise wait for this thread forever.
    for (;;) {
      int rc;
      {
        std::shared_lock lock(mu_);
        if (!env_) return ErrClosed();
        MDB_txn* txn = nullptr;
        rc = mdb_txn_begin(env_, nullptr, 0, &txn);
        if (rc != 0) return MdbError("begin", rc);
        rc = op(txn);
        if (rc == 0) {
          rc = mdb_txn_commit(txn);
        } else {
          mdb_txn_abort(txn);
        }
      }
      if (rc == 0) return {};
      if (rc != MDB_MAP_FULL || !Grow()) return MdbError("write", rc);
    }
  }

  bool Grow() {
    // LMDB allows resizing only while this process has no active transaction, which the exclusive
    // lock ensures.
    std::unique_lock lock(mu_);
    if (!env_) return false;
    MDB_envinfo info;
    mdb_env_info(env_, &info);
    // Sizes up to and including 2^40 bytes are still doubled, so growth ends at 2^41 when starting
    // from 2^30. Past that, Write returns the map-full error.
    if (info.me_mapsize > (size_t{1} << 40)) return false;
    return mdb_env_set_mapsize(env_, info.me_mapsize * 2) == 0;
  }

  void PurgeExpired() {
    auto now = NowMillis();
    (void)Write([&](MDB_txn* txn) {
      MDB_cursor* cur = nullptr;
      int rc = mdb_cursor_open(txn, dbi_, &cur);
      if (rc != 0) return rc;
      MDB_val k{}, v{};
      for (rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
        Record r;
        if (Decode(v, &r) && !r.Live(now)) {
          rc = mdb_cursor_del(cur, 0);
          if (rc != 0) break;
        }
      }
      mdb_cursor_close(cur);
      // MDB_NOTFOUND is the normal end of the walk. Any other error aborts the transaction,
      // undoing all its deletions.
      return rc == MDB_NOTFOUND ? 0 : rc;
    });
  }

  Options opts_;
  std::shared_mutex mu_;  // shared for operations, exclusive for close and map growth
  // Null before Open succeeds and after Close; operations test it under mu_.
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  // Used only when opening. Grow asks the environment for its current size instead.
  size_t map_size_ = kInitialMapSize;
  size_t max_key_ = 511;
  std::string path_;
};

}  // namespace

errors::Result<std::shared_ptr<Cacher>> NewDiskCache(const std::string& path,
                                                     const std::vector<Option>& opts) {
  Options o;
  for (const auto& f : opts) f(o);
  auto c = std::make_shared<DiskCache>(std::move(o));
  // If Open fails, c is destroyed here and its Close finds env_ null, so nothing is released
  // twice.
  RETURN_IF_ERROR(c->Open(path));
  return std::shared_ptr<Cacher>(std::move(c));
}

}  // namespace cachex
