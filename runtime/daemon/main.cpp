// fileproviderd: serves the user's file-provider domains as folders.
//
//   fileproviderd [--poll-interval SECONDS] [--listing-ttl SECONDS] [--cache-cap BYTES[K|M|G]]
//                 [--request-timeout SECONDS] [--state-dir DIR] [--cache-dir DIR] [--plugin PATH]
//                 [--write-back-delay MILLISECONDS] [--parallel-uploads N] [--help]
//
// Runs in the foreground until SIGTERM or SIGINT, then unmounts everything and
// exits 0. Exit status 2 for a bad command line, 1 when it cannot start (also
// when another fileproviderd of the user answers on the control socket).
// Status, pin and unpin requests come over the control socket (see
// control_socket_path.h); notifications go to the session bus when there is one.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/control_protocol.h"
#include "daemon/control_server.h"
#include "daemon/control_socket_path.h"
#include "daemon/notifier.h"
#include "daemon_log.h"
#include "settings.h"
#include "supervisor.h"

namespace {

std::string answerControlRequest(fpd::Supervisor& supervisor, std::string_view line) {
  using runtime::daemon::ControlRequest;
  const auto request = runtime::daemon::decodeControlRequest(line);
  if (!request) return runtime::daemon::controlErrorResponse(request.error().localizedDescriptionText());
  if (request->command == ControlRequest::Command::status) return supervisor.statusJson();
  const auto done = request->command == ControlRequest::Command::pin ? supervisor.pin(request->path)
                                                                     : supervisor.unpin(request->path);
  return done ? runtime::daemon::controlOkResponse()
              : runtime::daemon::controlErrorResponse(done.error().localizedDescriptionText());
}

platform::Result<std::unique_ptr<runtime::daemon::ControlServer>> startControlServer(fpd::Supervisor& supervisor) {
  const std::string path = KESTRO_TRY(runtime::daemon::prepareControlSocketPath());
  return runtime::daemon::ControlServer::start(
      path, [&supervisor](std::string_view line) { return answerControlRequest(supervisor, line); });
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto commandLine = fpd::parseCommandLine(arguments);
  if (!commandLine) {
    std::fprintf(stderr, "%s\n%s", commandLine.error().localizedDescriptionText().c_str(), fpd::kSettingsUsage);
    return 2;
  }
  if (commandLine->help) {
    std::fputs(commandLine->help->c_str(), stdout);
    return 0;
  }
  const fpd::Settings& settings = commandLine->settings;
  // Every thread inherits this mask; the signals are taken by sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const auto notifier = runtime::daemon::Notifier::connect();
  fpd::Supervisor supervisor(settings, [&notifier](const std::string& summary, const std::string& body) {
    fpd::logLine("notification: " + summary + ": " + body);
    notifier->notify(summary, body);
  });
  // The control socket comes first: a second daemon of the same user finds it
  // answering and stops before it mounts anything.
  auto control = startControlServer(supervisor);
  if (!control) {
    fpd::logLine("cannot start: " + control.error().localizedDescriptionText());
    return 1;
  }
  if (auto started = supervisor.start(); !started) {
    fpd::logLine("cannot start: " + started.error().description());
    return 1;
  }
  fpd::logLine("running");
  int received = 0;
  sigwait(&stopSignals, &received);
  fpd::logLine(std::string("stopping on ") + strsignal(received));
  control->reset();  // no requests while the mounts go; the socket file goes with it
  supervisor.stop();
  fpd::logLine("stopped");
  // Requests of the extension may still be winding down on its threads; the
  // mounts are gone, so the process ends without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(0);
}
