// fileproviderd: serves the user's file-provider domains as folders.
//
//   fileproviderd [--poll-interval SECONDS] [--listing-ttl SECONDS] [--cache-cap BYTES[K|M|G]]
//                 [--request-timeout SECONDS] [--state-dir DIR] [--cache-dir DIR] [--plugin PATH]
//
// Runs in the foreground until SIGTERM or SIGINT, then unmounts everything and
// exits 0. Exit status 2 for a bad command line, 1 when it cannot start.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon_log.h"
#include "settings.h"
#include "supervisor.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto settings = fpd::parseSettings(arguments);
  if (!settings) {
    std::fprintf(stderr, "%s\n%s", settings.error().localizedDescriptionText().c_str(), fpd::kSettingsUsage);
    return 2;
  }
  // Every thread inherits this mask; the signals are taken by sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  fpd::Supervisor supervisor(*settings, [](const std::string& summary, const std::string& body) {
    fpd::logLine("notification: " + summary + ": " + body);
  });
  if (auto started = supervisor.start(); !started) {
    fpd::logLine("cannot start: " + started.error().description());
    return 1;
  }
  fpd::logLine("running");
  int received = 0;
  sigwait(&stopSignals, &received);
  fpd::logLine(std::string("stopping on ") + strsignal(received));
  supervisor.stop();
  fpd::logLine("stopped");
  // Requests of the extension may still be winding down on its threads; the
  // mounts are gone, so the process ends without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(0);
}
