// Read replicas behind the resolver: which are fit to read from, and which tables were
// written through this handle so recently that their reads must go to a source.
// Only pkg/dbx includes this.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/dbx/pool.h"
#include "pkg/periodic/periodic.h"

namespace dbx {

struct Replica {
  std::shared_ptr<Pool> pool;
  std::string name;  // where it is configured, for the log: "Resolver[0].Replicas[1]"
  std::atomic<bool> up{true};
  int over = 0;  // checks in a row that found it behind (the watch's thread only)
};

// Marks the replica fit or unfit to read from; a change is logged once.
void SetReplicaUp(Replica& r, bool up, const std::string& why);

// Seconds the server behind c is behind its source (0 when it is no replica); a negative
// value when it does not follow its source at all (replication stopped).
errors::Result<double> ReplicaLag(Engine e, Conn& c);

// Looks at every replica each interval on a thread of its own: one that cannot be reached
// is unfit at once; one behind by more than max_lag on two looks in a row (a single look
// can catch a replica that has just received a write it has not applied yet) is unfit
// until a look finds it within the bound again.
class ReplicaWatch {
 public:
  ReplicaWatch(std::vector<std::shared_ptr<Replica>> replicas, std::chrono::seconds max_lag,
               std::chrono::milliseconds interval);
  ~ReplicaWatch();
  void Stop();

 private:
  void Check(Replica& r);

  std::vector<std::shared_ptr<Replica>> replicas_;
  std::chrono::seconds max_lag_;
  periodic::Runner runner_;  // the first look at once, then one each interval
};

// The tables written through this handle within the window (empty name: every table).
class RecentWrites {
 public:
  explicit RecentWrites(std::chrono::steady_clock::duration window) : window_(window) {}
  void Wrote(std::string_view table);
  bool Recent(std::string_view table) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> at_;
  std::chrono::steady_clock::time_point all_{};
  std::chrono::steady_clock::duration window_;
};

}  // namespace dbx
