/*
 * Carries the process from start-up to exit: SignalWait blocks four signals, runs the start
 * callback, then waits with sigwait for one that ends the run and calls the cleanup and exit_fn.
 */
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <chrono>
#include <thread>

#include "internal/bootstrap/http.h"
#include "pkg/logging/logging.h"

namespace bootstrap {
namespace {

sigset_t WaitedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
  }
  const char* d = sigdescr_np(sig);
  return d ? d : "signal " + std::to_string(sig);
}

}  // namespace

void BlockSignals() {
  sigset_t set = WaitedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

errors::Err SignalWait(const util::Context& ctx, const StartFunc& start,
                       const std::function<void(int)>& exit_fn) {
  // Threads that start creates inherit this mask, so the signals stay pending for sigwait rather
  // than ending the process by their default action.
  BlockSignals();  // subscribe before starting anything
  CleanupFunc cleanup;
  RETURN_IF_ERROR(start(&cleanup));

  auto log = logging::Context(ctx);
  sigset_t set = WaitedSignals();
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    log->Info("Received signal", {logging::String("signal", SignalName(sig))});
    // SIGHUP is logged and the wait goes on; the other three end it.
    if (sig != SIGHUP) break;
  }
  if (cleanup) cleanup();
  log->Info("Server exit, bye...");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  exit_fn(0);
  return {};
}

}  // namespace bootstrap
