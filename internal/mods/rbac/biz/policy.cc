#include "internal/mods/rbac/biz/policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <set>

#include "internal/config/config.h"
#include "pkg/cachex/cachex.h"
#include "pkg/logging/logging.h"
#include "pkg/policy/policy.h"

namespace rbac::biz {

namespace {

int64_t NowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// name under the work directory, joined as a path.
std::string InWorkDir(const std::string& name) {
  const std::string& dir = config::C().General.WorkDir;
  if (dir.empty()) return name;
  return (std::filesystem::path(dir) / std::filesystem::path(name).relative_path())
      .lexically_normal()
      .string();
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool Writable(std::string_view field) { return field.find_first_of(",\r\n") == std::string_view::npos; }

// The published engine as the policy step sees it.
class Published : public middleware::Enforcer {
 public:
  explicit Published(std::shared_ptr<policy::Enforcer> e) : e_(std::move(e)) {}
  errors::Err Enforce(std::string_view sub, std::string_view obj, std::string_view act,
                      bool* allowed) const override {
    return e_->Enforce(sub, obj, act, allowed);
  }

 private:
  std::shared_ptr<policy::Enforcer> e_;
};

// Writes text to path: the file is created with 0666 (less the umask), then made
// read-only.
errors::Err WritePolicyFile(const std::string& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::rename(path, path + ".bak", ec);  // no previous file: nothing to keep
  // Missing directories are made 0755; a failure shows up when the file is opened.
  std::filesystem::path dir;
  for (const auto& part : std::filesystem::path(path).parent_path()) {
    dir /= part;
    ::mkdir(dir.c_str(), 0755);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errors::Errorf("open {}: {}", path, std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return errors::Errorf("write {}: {}", path, std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return errors::Errorf("close {}: {}", path, std::strerror(errno));
  ::chmod(path.c_str(), 0444);
  return {};
}

// One role's resources, handed to a line writer.
struct PolicyQueueItem {
  std::string role_id;
  schema::MenuResources resources;
};

}  // namespace

errors::Err SyncToPolicy(const util::Context& ctx, cachex::Cacher& cache) {
  return cache.Set(ctx, kPolicyStampNS, kPolicyStampKey, std::to_string(NowSeconds()));
}

std::string PolicyLines(std::string_view role_id, const schema::MenuResources& resources,
                        std::vector<std::string>* skipped) {
  std::string out;
  for (const auto& r : resources) {
    std::string_view method = TrimSpace(r->method), path = TrimSpace(r->path);
    if (method.empty() || !path.starts_with('/') || !Writable(method) || !Writable(path)) {
      if (skipped) skipped->push_back(r->id);
      continue;
    }
    out.append("p, ").append(role_id).append(", ").append(r->path).append(", ").append(r->method).append(
        " \n");
  }
  return out;
}

errors::Result<schema::MenuResources> RoleResources(const util::Context& ctx, const dal::Menu& menus_dal,
                                                    const dal::MenuResource& resources,
                                                    const std::string& role_id) {
  schema::MenuQueryParam mp;
  mp.role_id = role_id;
  mp.status = schema::kEnabled;
  auto menus = menus_dal.Query(ctx, mp, {.select_fields = {"id", "parent_id", "parent_path"}});
  if (!menus.ok()) return menus.err();
  if (menus->data.empty()) return schema::MenuResources{};
  // The granted menus and all their ancestors, whatever the ancestors' status.
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::string_view id) {
    if (id.empty() || seen.count(id)) return;
    seen.emplace(id);
    ids.emplace_back(id);
  };
  for (const auto& m : menus->data) {
    if (seen.count(m->id)) continue;
    add(m->id);
    std::string_view path = m->parent_path;
    while (!path.empty()) {
      auto dot = path.find('.');
      add(path.substr(0, dot));
      if (dot == std::string_view::npos) break;
      path.remove_prefix(dot + 1);
    }
  }
  schema::MenuResourceQueryParam rp;
  rp.menu_ids = std::move(ids);
  auto res = resources.Query(ctx, rp);
  if (!res.ok()) return res.err();
  return std::move(res->data);
}

PolicyLoader::PolicyLoader(std::shared_ptr<cachex::Cacher> cache, std::shared_ptr<dal::Menu> menus,
                           std::shared_ptr<dal::MenuResource> resources, std::shared_ptr<dal::Role> roles)
    : cache_(std::move(cache)),
      menus_(std::move(menus)),
      resources_(std::move(resources)),
      roles_(std::move(roles)) {}

// No context here: a loader may outlive the process's background context at exit.
PolicyLoader::~PolicyLoader() { StopTicker(); }

int64_t PolicyLoader::LoadThreads() { return std::max<int64_t>(1, config::C().Middleware.Policy.LoadThread); }

int64_t PolicyLoader::IntervalSeconds() {
  int64_t s = config::C().Middleware.Policy.AutoLoadInterval;
  return s < 1 ? 3 : s;
}

errors::Err PolicyLoader::Load(const util::Context& ctx) {
  const auto& p = config::C().Middleware.Policy;
  if (p.Disable) return {};
  auto log = logging::Context(ctx);
  if (p.LoadThread < 1)
    log->Warn("Policy load threads below 1, using 1", {logging::Int("load_thread", p.LoadThread)});
  if (p.AutoLoadInterval < 1)
    log->Warn("Policy auto load interval below 1 second, using 3",
              {logging::Int("auto_load_interval", p.AutoLoadInterval)});
  if (auto err = Rebuild(ctx)) return err;
  std::lock_guard lock(mu_);
  if (!ticker_.joinable() && !stop_) ticker_ = std::thread([this, ctx] { AutoLoad(ctx); });
  return {};
}

errors::Err PolicyLoader::Release(const util::Context&) {
  StopTicker();
  return {};
}

void PolicyLoader::StopTicker() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    t = std::move(ticker_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

void PolicyLoader::AutoLoad(util::Context ctx) {
  const auto interval = std::chrono::seconds(IntervalSeconds());
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, interval, [this] { return stop_; })) {
    lock.unlock();
    Check(ctx);
    lock.lock();
  }
}

void PolicyLoader::Check(const util::Context& ctx) {
  std::string val;
  bool found = false;
  if (auto err = cache_->Get(ctx, kPolicyStampNS, kPolicyStampKey, &val, &found)) {
    logging::Context(ctx)->Error("Failed to get cache",
                                 {logging::Error(err), logging::String("key", std::string(kPolicyStampKey))});
    return;
  }
  if (!found) return;
  int64_t stamp = 0;
  auto [end, ec] = std::from_chars(val.data(), val.data() + val.size(), stamp);
  if (ec != std::errc() || end != val.data() + val.size() || val.empty()) {
    logging::Context(ctx)->Error(
        "Failed to parse cache value",
        {logging::Error(errors::Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", val)),
         logging::String("val", val)});
    return;
  }
  if (stamp <= last_stamp_.load() && stamp < last_begin_.load()) return;
  int64_t began = 0;
  if (auto err = Rebuild(ctx, &began)) {
    logging::Context(ctx)->Error("Failed to load policy", {logging::Error(err)});
    return;
  }
  last_stamp_.store(stamp);
  last_begin_.store(began);
}

errors::Err PolicyLoader::Rebuild(const util::Context& ctx, int64_t* began) {
  const auto start = std::chrono::steady_clock::now();
  const int64_t begin_second = NowSeconds();
  const auto& cfg = config::C();
  auto log = logging::Context(ctx);

  schema::RoleQueryParam rq;
  rq.status = schema::kEnabled;
  auto roles = roles_->Query(ctx, rq, {.select_fields = {"id"}});
  if (!roles.ok()) return roles.err();

  // Line writers: each formats whole roles into a buffer of its own and appends it to
  // the shared one once, when the queue is closed and drained.
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<PolicyQueueItem> queue;
  bool closed = false;
  std::mutex bmu;
  std::string buffer;
  std::vector<std::string> skipped;
  std::vector<std::thread> writers;
  for (int64_t i = 0; i < LoadThreads(); ++i) {
    writers.emplace_back([&] {
      std::string own;
      std::vector<std::string> own_skipped;
      for (;;) {
        PolicyQueueItem item;
        {
          std::unique_lock lock(qmu);
          qcv.wait(lock, [&] { return closed || !queue.empty(); });
          if (queue.empty()) break;
          item = std::move(queue.front());
          queue.pop_front();
        }
        own += PolicyLines(item.role_id, item.resources, &own_skipped);
      }
      std::lock_guard lock(bmu);
      buffer += own;
      skipped.insert(skipped.end(), own_skipped.begin(), own_skipped.end());
    });
  }
  int64_t total = 0;
  for (const auto& role : roles->data) {
    auto res = RoleResources(ctx, *menus_, *resources_, role->id);
    if (!res.ok()) {
      log->Error("Failed to query role resources",
                 {logging::Error(res.err()), logging::String("role_id", role->id)});
      continue;
    }
    total += static_cast<int64_t>(res->size());
    std::lock_guard lock(qmu);
    queue.push_back({role->id, std::move(*res)});
    qcv.notify_one();
  }
  {
    std::lock_guard lock(qmu);
    closed = true;
  }
  qcv.notify_all();
  for (auto& w : writers) w.join();
  if (!skipped.empty())
    log->Warn("Resources left out of the policy: no method, or a path that is not an absolute path",
              {logging::Strings("resource_ids", skipped)});

  // An empty policy is published too: revoking the last grant must take effect.
  const std::string path = InWorkDir(cfg.Middleware.Policy.GenPolicyFile);
  if (auto err = WritePolicyFile(path, buffer)) {
    log->Error("Failed to write policy file", {logging::Error(err)});
    return err;
  }
  std::shared_ptr<policy::Enforcer> engine;
  policy::Options opts;
  opts.logger = [](std::string_view sub, std::string_view obj, std::string_view act, bool allowed) {
    logging::L()->Debug("Policy decision",
                        {logging::String("sub", std::string(sub)), logging::String("obj", std::string(obj)),
                         logging::String("act", std::string(act)), logging::Bool("allowed", allowed)});
  };
  if (auto err = policy::NewEnforcer(InWorkDir(cfg.Middleware.Policy.ModelFile), path, opts, &engine)) {
    log->Error("Failed to create policy enforcer", {logging::Error(err)});
    return err;
  }
  engine->EnableLog(cfg.General.Debug);
  enforcer_.store(std::make_shared<Published>(std::move(engine)));

  auto cost = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  log->Info("Policy loaded",
            {logging::Double("cost", cost), logging::Int("roles", static_cast<int64_t>(roles->data.size())),
             logging::Int("resources", total), logging::Int("bytes", static_cast<int64_t>(buffer.size()))});
  if (began) *began = begin_second;
  return {};
}

}  // namespace rbac::biz
