// Building the global logger from the Logger settings.
#include <chrono>

#include "pkg/logging/core.h"
#include "pkg/logging/logging.h"

namespace logging {

// *cleanup is set and the global logger replaced only on success; a failure leaves both as they
// were. With an empty factory, enabled hooks are passed over.
errors::Err InitWithConfig(const util::Context& ctx, const LoggerConfig& cfg, const HookFactory& factory,
                           CleanupFunc* cleanup) {
  auto core = std::make_shared<Core>();
  if (cfg.Debug) {
    core->min = Level::kDebug;
    core->console = true;
  } else {
    ASSIGN_OR_RETURN(core->min, ParseLevel(cfg.Level));
    core->sampler = std::make_unique<Sampler>(100, 100, std::chrono::seconds(1));
  }

  if (cfg.File.Enable) {
    // Megabytes, with 100 for zero or less: 100 * 1024 * 1024 is 104,857,600 bytes.
    int64_t max_mb = cfg.File.MaxSize > 0 ? cfg.File.MaxSize : 100;
    auto file = std::make_shared<RotatingFile>(cfg.File.Path, max_mb * 1024 * 1024, cfg.File.MaxBackups);
    RETURN_IF_ERROR(file->Open());
    core->file = std::move(file);
    // A file gets every entry as JSON.
    core->console = false;
    core->sampler.reset();
  }

  std::vector<std::shared_ptr<Hook>> hooks;
  auto flush_all = [&hooks] {
    for (auto& h : hooks) h->Flush();
  };
  for (const auto& hc : cfg.Hooks) {
    if (!hc.Enable) continue;
    std::shared_ptr<Hook> hook;
    if (factory) {
      if (auto err = factory(ctx, hc, &hook)) {
        // Hooks made before the failing one already have writer threads; flushing joins them and
        // closes their executors.
        flush_all();
        if (core->file) (void)core->file->Close();
        return err;
      }
    }
    if (!hook) continue;
    auto parsed = ParseLevel(hc.Level);
    // An unreadable hook level falls back to info, whereas an unreadable main level stops the
    // start.
    const Level level = parsed.ok() ? *parsed : Level::kInfo;
    core->hooks.push_back({level, hook});
    hooks.push_back(hook);
  }

  SetGlobal(std::make_shared<const Logger>(core, Fields{}));

  // Captured by value, since the cleanup runs after these locals are gone.
  std::shared_ptr<RotatingFile> file = core->file;
  *cleanup = [file, hooks] {
    if (file) (void)file->Close();
    for (const auto& h : hooks) h->Flush();
  };
  return {};
}

}  // namespace logging
