/*
 * Keeps a policy engine in step with the stored roles and menus. Changes leave a stamp in the
 * cache through SyncToPolicy; Load builds once and starts a ticker, whose Check compares the stamp
 * with what the last build saw. Rebuild reads the enabled roles on a pool, joins their lines,
 * writes the policy file and builds an engine from it. The engine is swapped in only as the last
 * step, so a failed build leaves the previous one in use.
 */
#include "internal/mods/rbac/biz/policy.h"

#include <charconv>
#include <chrono>

#include "pkg/cachex/cachex.h"
#include "pkg/logging/logging.h"
#include "pkg/policy/policy.h"
#include "pkg/policy/text.h"

namespace rbac::biz {

namespace {

// Whole seconds with the fraction cut off, so changes within one second share a stamp; Check
// allows for that.
int64_t NowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// A comma separates the fields of a policy line and a line break ends it, so either one inside a
// field would turn it into further fields or lines.
bool Writable(std::string_view field) { return field.find_first_of(",\r\n") == std::string_view::npos; }

// The published engine as the policy step sees it.
class Published final : public middleware::Enforcer {
 public:
  explicit Published(std::shared_ptr<const policy::Enforcer> e) : e_(std::move(e)) {}
  errors::Err Enforce(std::string_view sub, std::string_view obj, std::string_view act,
                      bool* allowed) const override {
    return e_->Enforce(sub, obj, act, allowed);
  }

 private:
  // Shared, so a caller that took this object from GetEnforcer can finish with it after a newer
  // engine is published.
  std::shared_ptr<const policy::Enforcer> e_;
};

void LogDecision(std::string_view sub, std::string_view obj, std::string_view act, bool allowed) {
  logging::L()->Debug("Policy decision",
                      {logging::String("sub", std::string(sub)), logging::String("obj", std::string(obj)),
                       logging::String("act", std::string(act)), logging::Bool("allowed", allowed)});
}

}  // namespace

errors::Err SyncToPolicy(const util::Context& ctx, cachex::Cacher& cache) {
  return cache.Set(ctx, kPolicyStampNS, kPolicyStampKey, std::to_string(NowSeconds()));
}

std::string PolicyLines(std::string_view role_id, const schema::MenuResources& resources,
                        std::vector<std::string>* skipped) {
  std::string out;
  for (const auto& r : resources) {
    // Trimmed for the tests only; the line below takes the stored text. For role r1, GET and
    // /api/users give "p, r1, /api/users, GET \n", while the path "api/users" is skipped.
    std::string_view method = policy::Trim(r->method, " \t"), path = policy::Trim(r->path, " \t");
    if (method.empty() || !path.starts_with('/') || !Writable(method) || !Writable(path)) {
      if (skipped) skipped->push_back(r->id);
      continue;
    }
    out.append("p, ").append(role_id).append(", ").append(r->path).append(", ").append(r->method).append(
        " \n");
  }
  return out;
}

errors::Result<schema::MenuResources> RoleResources(const util::Context& ctx, const dal::Tables& t,
                                                    const std::string& role_id) {
  schema::MenuQueryParam mp;
  mp.role_id = role_id;
  mp.status = schema::kEnabled;
  ASSIGN_OR_RETURN(auto menus,
                   t.menus->Query(ctx, mp, {.select_fields = {"id", "parent_id", "parent_path"}}));
  // The granted menus and all their ancestors, whatever the ancestors' status.
  std::vector<std::string> ids = schema::SplitParentIDs(menus.data);
  // With m3 granted, below m2 and m1, the list holds all three ids. The enabled filter above
  // applied to m3 alone.
  for (const auto& m : menus.data) ids.push_back(m->id);
  return t.menu_resources->OfAll(ctx, ids);
}

// The pool is sized from settings_, which works because settings_ is declared before pool_ and so
// is initialized first.
PolicyLoader::PolicyLoader(std::shared_ptr<const PolicySettings> settings,
                           std::shared_ptr<cachex::Cacher> cache, std::shared_ptr<const dal::Tables> tables)
    : settings_(std::move(settings)),
      cache_(std::move(cache)),
      t_(std::move(tables)),
      pool_(static_cast<size_t>(LoadThreads(*settings_))) {}

// No context here: a loader may outlive the process's background context at exit.
PolicyLoader::~PolicyLoader() { ticker_.Stop(); }

int64_t PolicyLoader::LoadThreads(const PolicySettings& s) { return std::max<int64_t>(1, s.load_thread); }

int64_t PolicyLoader::IntervalSeconds(const PolicySettings& s) {
  return s.auto_load_interval < 1 ? 3 : s.auto_load_interval;
}

errors::Err PolicyLoader::Load(const util::Context& ctx) {
  const auto& p = *settings_;
  if (p.disable) return {};
  auto log = logging::Context(ctx);
  if (p.load_thread < 1)
    log->Warn("Policy load threads below 1, using 1", {logging::Int("load_thread", p.load_thread)});
  if (p.auto_load_interval < 1)
    log->Warn("Policy auto load interval below 1 second, using 3",
              {logging::Int("auto_load_interval", p.auto_load_interval)});
  // The build's start second is dropped here, so last_stamp_ and last_begin_ stay 0 and the first
  // check that finds a stamp builds once more.
  RETURN_IF_ERROR(Rebuild(ctx));
  // The callback uses this loader, so the ticker has to be stopped before the members go; Release
  // and the destructor both do it.
  ticker_.Start(std::chrono::seconds(IntervalSeconds(p)), [this, ctx] { Check(ctx); });
  return {};
}

errors::Err PolicyLoader::Release(const util::Context&) {
  ticker_.Stop();
  return {};
}

void PolicyLoader::Check(const util::Context& ctx) {
  std::string val;
  bool found = false;
  if (auto err = cache_->Get(ctx, kPolicyStampNS, kPolicyStampKey, &val, &found)) {
    logging::Context(ctx)->Error("Failed to get cache",
                                 {logging::Error(err), logging::String("key", std::string(kPolicyStampKey))});
    return;
  }
  // No stamp means that no change was announced, which is not an error.
  if (!found) return;
  int64_t stamp = 0;
  auto [end, ec] = std::from_chars(val.data(), val.data() + val.size(), stamp);
  // The number must fill the whole value: for "12ab" from_chars reads 12 and stops early, so end
  // falls short and the value is refused.
  if (ec != std::errc() || end != val.data() + val.size() || val.empty()) {
    logging::Context(ctx)->Error(
        "Failed to parse cache value",
        {logging::Error(errors::Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", val)),
         logging::String("val", val)});
    return;
  }
  // Suppose a build for stamp 100 began in second 100. The stamp is not newer, but 100 < 100 is
  // false, so it builds again; if that build begins at 103, then 100 < 103 holds and later checks
  // return here.
  if (stamp <= last_stamp_.load() && stamp < last_begin_.load()) return;
  auto began = Rebuild(ctx);
  // Neither value is stored after a failure, so the next check that reads this stamp tries again.
  if (!began.ok()) {
    logging::Context(ctx)->Error("Failed to load policy", {logging::Error(began.err())});
    return;
  }
  last_stamp_.store(stamp);
  last_begin_.store(*began);
}

// The policy, or one role's part of it.
struct PolicyLoader::Lines {
  std::string text;
  std::vector<std::string> skipped;  // the resources left out
  int64_t roles = 0;
  int64_t resources = 0;
};

errors::Result<PolicyLoader::Lines> PolicyLoader::CollectLines(const util::Context& ctx) {
  schema::RoleQueryParam rq;
  rq.status = schema::kEnabled;
  ASSIGN_OR_RETURN(auto roles, t_->roles->Query(ctx, rq, {.select_fields = {"id"}}));
  // One part per role, filled on the pool: the file lists the roles in the order read.
  std::vector<Lines> parts(roles.data.size());
  // Each task writes only to its own element of parts, which has its full size beforehand, so no
  // lock is needed. The merge below relies on Run returning after the last task.
  pool_.Run(parts.size(), [&](size_t i) {
    const std::string& id = roles.data[i]->id;
    auto res = RoleResources(ctx, *t_, id);
    if (res.ok()) {
      // Counts what was read, so the total that Rebuild logs includes resources that PolicyLines
      // leaves out.
      parts[i].resources = static_cast<int64_t>(res->size());
      parts[i].text = PolicyLines(id, *res, &parts[i].skipped);
    } else {
      logging::Context(ctx)->Error("Failed to query role resources",
                                   {logging::Error(res.err()), logging::String("role_id", id)});
    }
  });
  Lines out{.roles = static_cast<int64_t>(parts.size())};
  for (auto& p : parts) {
    out.text += p.text;
    out.resources += p.resources;
    out.skipped.insert(out.skipped.end(), p.skipped.begin(), p.skipped.end());
  }
  if (!out.skipped.empty())
    logging::Context(ctx)->Warn(
        "Resources left out of the policy: no method, or a path that is not an absolute path",
        {logging::Strings("resource_ids", out.skipped)});
  return out;
}

// The file comes first because the engine is built from it. If the engine then fails, the new file
// is already in place while the old engine goes on answering.
errors::Err PolicyLoader::Publish(const util::Context& ctx, const std::string& text) {
  auto log = logging::Context(ctx);
  const PolicySettings& s = *settings_;
  if (auto err = policy::WritePolicyFile(s.policy_file, text)) {
    log->Error("Failed to write policy file", {logging::Error(err)});
    return err;
  }
  std::shared_ptr<policy::Enforcer> engine;
  if (auto err = policy::NewEnforcer(s.model_file, s.policy_file,
                                     {.logger = LogDecision, .log = s.log_decisions}, &engine)) {
    log->Error("Failed to create policy enforcer", {logging::Error(err)});
    return err;
  }
  // One atomic store: a reader gets either the old engine or the new one, fully built.
  enforcer_.store(std::make_shared<Published>(std::move(engine)));
  return {};
}

errors::Result<int64_t> PolicyLoader::Rebuild(const util::Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  // Taken before the first query, so a change stamped while the build is reading is not older than
  // this second and makes Check build again.
  const int64_t began = NowSeconds();
  ASSIGN_OR_RETURN(auto lines, CollectLines(ctx));
  // An empty policy is published too: revoking the last grant must take effect.
  RETURN_IF_ERROR(Publish(ctx, lines.text));
  auto cost = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  logging::Context(ctx)->Info("Policy loaded",
                              {logging::Double("cost", cost), logging::Int("roles", lines.roles),
                               logging::Int("resources", lines.resources),
                               logging::Int("bytes", static_cast<int64_t>(lines.text.size()))});
  return began;
}

}  // namespace rbac::biz
