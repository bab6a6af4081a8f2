// quendo's HTTP layer with only GET /health, for load runs against the reference.
#include <signal.h>

#include <cstdio>
#include <string>

#include "pkg/answer/response.h"
#include "pkg/http/router.h"
#include "pkg/http/server.h"

// Answers GET /health and gives a not-found error for unknown routes, until SIGINT or SIGTERM
// makes main shut the server down.
int main(int argc, char** argv) {
  http::ServerOptions opts;
  opts.addr = argc > 1 ? argv[1] : "127.0.0.1:18040";
  opts.threads = argc > 2 ? std::stoi(argv[2]) : 0;
  http::Router router;
  router.GET("/health", [](http::Ctx& c) { util::ResOK(c); });
  router.NoRoute({[](http::Ctx& c) { util::ResError(c, errors::NotFound("Not Found")); }});
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must come before Start: threads inherit this mask, and with the signals blocked they stay
  // pending for sigwait instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  http::Server server(opts, router);
  if (auto err = server.Listen()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  server.Start();
  std::printf("listening on %u\n", server.Port());
  std::fflush(stdout);
  int sig;
  sigwait(&set, &sig);
  return server.Shutdown(std::chrono::seconds(2)) ? 1 : 0;
}
