// kestro-devservice: serves the drive API over a folder on disk until SIGINT
// or SIGTERM. Prints "listening http://HOST:PORT" once it accepts connections.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "devservice_options.h"
#include "drive_folder.h"
#include "http_service.h"
#include "media_types.h"

#if defined(__SANITIZE_THREAD__)
// The HTTP library is a prebuilt shared object without the thread sanitizer's
// instrumentation: the sanitizer sees its memory accesses through the libc
// interceptors but not its synchronisation (inline atomics, guard variables of
// its static objects), and reports races that are none.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
#endif

int main(int argc, char** argv) {
  // Every thread inherits this mask: the signals are taken by sigwait below,
  // never delivered into a worker. A client that goes away must not kill us.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto options = devservice::DevserviceOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "kestro-devservice: %s\n%s", options.error().localizedDescriptionText().c_str(),
                 devservice::DevserviceOptions::usage());
    return 2;
  }
  if (const auto& types = devservice::systemMediaTypes(); !types) {
    std::fprintf(stderr, "kestro-devservice: %s (install the media-types package)\n",
                 types.error().localizedDescriptionText().c_str());
    return 1;
  }
  auto folder = devservice::DriveFolder::open(options->root, options->topFolder);
  if (!folder) {
    std::fprintf(stderr, "kestro-devservice: cannot open %s: %s\n", options->root.c_str(),
                 folder.error().description().c_str());
    return 1;
  }
  devservice::HttpService service(*options, **folder);
  auto port = service.bind();
  if (!port) {
    std::fprintf(stderr, "kestro-devservice: %s\n", port.error().localizedDescriptionText().c_str());
    return 1;
  }
  std::printf("listening http://%s:%d\n", options->host.c_str(), *port);
  std::fflush(stdout);

  std::atomic<bool> stopping = false;
  std::thread signalWaiter([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    stopping = true;
    service.stop();
  });
  const bool clean = service.run();
  if (!stopping) {
    // The server ended on its own; wake the waiter so it can be joined.
    pthread_kill(signalWaiter.native_handle(), SIGTERM);
  }
  signalWaiter.join();
  if (auto closed = (*folder)->close(); !closed) {
    std::fprintf(stderr, "kestro-devservice: %s\n", closed.error().description().c_str());
    return 1;
  }
  return clean || stopping ? 0 : 1;
}
