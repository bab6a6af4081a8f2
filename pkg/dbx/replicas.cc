/*
 * Keeps the two facts that read routing depends on: whether a replica is fit, and whether a table
 * was written within a recent window. ReplicaWatch runs Check on each replica at an interval;
 * Check measures with ReplicaLag over a pooled connection and passes the verdict to SetReplicaUp.
 * RecentWrites stands apart, with its times guarded by its own mutex.
 */
#include "pkg/dbx/replicas.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "pkg/logging/logging.h"

namespace dbx {

void SetReplicaUp(Replica& r, bool up, const std::string& why) {
  // The exchange returns the former state, so only a change is logged, not each check that
  // confirms it.
  if (r.up.exchange(up) == up) return;
  if (up) {
    logging::L()->Info("replica back: reads go to it again", {logging::String("replica", r.name)});
  } else {
    logging::L()->Warn("replica skipped: reads go to the source",
                       {logging::String("replica", r.name), logging::String("reason", why)});
  }
}

// Seconds behind the source: 0 when level or not a replica, negative when replication has stopped.
// A failed query is an error instead, which Check treats as down.
errors::Result<double> ReplicaLag(Engine e, Conn& c) {
  double seconds = 0;
  switch (e) {
    case Engine::kSQLite:
      return seconds;
    case Engine::kPostgres:
      // Behind only while WAL has arrived that is not applied yet: then by the age of the
      // last transaction applied.
      RETURN_IF_ERROR(c.Query(
          "SELECT CASE WHEN NOT pg_is_in_recovery() OR pg_last_wal_receive_lsn() = pg_last_wal_replay_lsn() "
          "THEN 0 ELSE COALESCE(EXTRACT(EPOCH FROM now() - pg_last_xact_replay_timestamp()), 0) END",
          {}, [&](Rows& rows) {
            seconds = rows.Double(0);
            return errors::Err();
          }));
      return seconds;
    case Engine::kMySQL:
      // No row: no replica. Seconds_Behind_Master is NULL while either replication thread
      // stops (the replica falls behind without bound).
      RETURN_IF_ERROR(c.Query("SHOW SLAVE STATUS", {}, [&](Rows& rows) {
        for (int i = 0; i < rows.Count(); ++i) {
          if (rows.Name(i) != "Seconds_Behind_Master") continue;
          seconds = rows.Null(i) ? -1 : static_cast<double>(rows.Int(i));
        }
        return errors::Err();
      }));
      return seconds;
  }
  return seconds;
}

ReplicaWatch::ReplicaWatch(std::vector<std::shared_ptr<Replica>> replicas, std::chrono::seconds max_lag,
                           std::chrono::milliseconds interval)
    : replicas_(std::move(replicas)), max_lag_(max_lag) {
  runner_.Start(
      interval,
      [this] {
        for (auto& r : replicas_) Check(*r);
      },
      periodic::First::kAtOnce);
}

ReplicaWatch::~ReplicaWatch() { Stop(); }

void ReplicaWatch::Stop() { runner_.Stop(); }

void ReplicaWatch::Check(Replica& r) {
  auto acquired = r.pool->Acquire(util::Background());
  if (!acquired.ok()) {
    r.over = 0;
    SetReplicaUp(r, false, "down: " + acquired.err().Message());
    return;
  }
  std::unique_ptr<Conn> c = std::move(acquired).value();
  auto measured = ReplicaLag(r.pool->engine(), *c);
  const errors::Err err = measured.err();
  const double lag = measured.ok() ? *measured : 0;
  // Comes before the error return below, so the connection is accounted for on both paths: a
  // broken one is destroyed and discarded, a working one goes back to the pool.
  if (c->Broken()) {
    c.reset();
    r.pool->Discard();
  } else {
    r.pool->Release(std::move(c));
  }
  if (err) {
    r.over = 0;
    SetReplicaUp(r, false, "down: " + err.Message());
    return;
  }
  const bool stopped = lag < 0;
  if (stopped || lag > static_cast<double>(max_lag_.count())) {
    // A single slow measurement does not take out a replica that is up. With a bound of 1 s, lags
    // of 1.4 and 1.6 in a row skip it at the second, while 1.4, 0.5, 1.6 does not, since 0.5
    // resets the count.
    if (++r.over >= 2 || stopped || !r.up)
      SetReplicaUp(r, false,
                   stopped
                       ? std::string("replication stopped")
                       : fmt::format("{:.0f} s behind, more than {} s", std::ceil(lag), max_lag_.count()));
    return;
  }
  r.over = 0;
  SetReplicaUp(r, true, "");
}

void RecentWrites::Wrote(std::string_view table) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // A write with no table name counts as a write to every table.
  if (table.empty())
    all_ = now;
  else
    at_[std::string(table)] = now;
}

bool RecentWrites::Recent(std::string_view table) const {
  // With a window of 1500 ms, a write 1000 ms ago is recent and one exactly 1500 ms ago no longer
  // is.
  auto since = std::chrono::steady_clock::now() - window_;
  std::lock_guard lock(mu_);
  if (all_ > since) return true;
  auto it = at_.find(std::string(table));
  return it != at_.end() && it->second > since;
}

}  // namespace dbx
