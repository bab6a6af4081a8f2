// The policy loader: turns roles, their granted menus and the menus' resources into
// policy lines, builds the policy engine from the model file and the generated policy
// file, and publishes it for the policy step. Menu and role changes write a change
// stamp into the cache; a periodic check rebuilds when it sees one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/mods/rbac/biz/grant.h"
#include "internal/mods/rbac/settings.h"
#include "pkg/middleware/enforcer.h"
#include "pkg/periodic/periodic.h"
#include "pkg/workers/workers.h"

namespace rbac::biz {

// Cache namespace and key of the policy change stamp (Unix seconds of the last change).
inline constexpr std::string_view kPolicyStampNS = "role";
inline constexpr std::string_view kPolicyStampKey = "sync:policy";

// Writes the change stamp (now, no expiry). Called inside the transaction of every
// change that alters the policy, so that a failure rolls the change back.
errors::Err SyncToPolicy(const util::Context& ctx, cachex::Cacher& cache);

// The policy lines of one role: "p, <role>, <path>, <method> \n" per resource. A
// resource that cannot be written as a line (an empty method, a path that does not
// start with '/', a comma or line break in either) is left out and reported in
// *skipped: leaving it out only ever withholds a right.
std::string PolicyLines(std::string_view role_id, const schema::MenuResources& resources,
                        std::vector<std::string>* skipped = nullptr);

// The resources that the policy gives a role: those of its enabled menus and of all
// their ancestors, whatever the ancestors' status. The role's own status is not read.
errors::Result<schema::MenuResources> RoleResources(const util::Context& ctx, const dal::Tables& t,
                                                    const std::string& role_id);

class PolicyLoader {
 public:
  // settings is read on every build (the paths, the log switch).
  PolicyLoader(std::shared_ptr<const PolicySettings> settings, std::shared_ptr<cachex::Cacher> cache,
               std::shared_ptr<const dal::Tables> tables);
  ~PolicyLoader();
  PolicyLoader(const PolicyLoader&) = delete;
  PolicyLoader& operator=(const PolicyLoader&) = delete;

  // Unless the policy step is disabled: builds and publishes the policy once (its
  // failure is returned), then starts the periodic check.
  errors::Err Load(const util::Context& ctx);
  // The published engine, or none before the first build.
  std::shared_ptr<const middleware::Enforcer> GetEnforcer() const { return enforcer_.load(); }
  // Stops the periodic check.
  errors::Err Release(const util::Context& ctx);

  // One run of the periodic check: rebuilds when the stamp is newer than the one the
  // last build saw, or falls at or after the second in which that build began (a
  // change in that same second may not have been visible to it).
  void Check(const util::Context& ctx);
  // Builds the policy from the database, writes the policy file (the previous one kept
  // as ".bak") and publishes the engine. With no enabled role or no line it publishes
  // an engine that refuses everything. Answers the Unix second the build began.
  errors::Result<int64_t> Rebuild(const util::Context& ctx);

  // The Unix second in which the last build run by Check began (0 before any).
  int64_t LastBuildBegan() const { return last_begin_.load(); }

  // The effective settings: load_thread below 1 is 1, auto_load_interval below 1 is 3.
  static int64_t LoadThreads(const PolicySettings& s);
  static int64_t IntervalSeconds(const PolicySettings& s);

 private:
  struct Lines;
  // The policy lines of the enabled roles, read load_thread roles at a time.
  errors::Result<Lines> CollectLines(const util::Context& ctx);
  // Writes the policy file, builds the engine from it and publishes the engine.
  errors::Err Publish(const util::Context& ctx, const std::string& text);

  std::shared_ptr<const PolicySettings> settings_;
  std::shared_ptr<cachex::Cacher> cache_;
  std::shared_ptr<const dal::Tables> t_;
  std::atomic<std::shared_ptr<const middleware::Enforcer>> enforcer_;
  // Reads the roles' resources during builds, load_thread at a time.
  workers::Pool pool_;

  // The periodic check and its state.
  periodic::Runner ticker_;
  std::atomic<int64_t> last_stamp_{0};  // the stamp the last successful build was run for
  std::atomic<int64_t> last_begin_{0};  // the second in which that build began
};

}  // namespace rbac::biz
