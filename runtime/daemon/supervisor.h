#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "domain_mount.h"
#include "settings.h"

namespace fpd {

// Follows the domain registry and keeps one DomainMount per domain of this
// provider: a connected domain is mounted at its user-visible root; a
// disconnected one stays mounted read-only (or is mounted so when its store
// exists); a removed one is unmounted and its store and cache deleted. New
// signals of a domain go to its sync engine. The registry's folder is watched
// with inotify (the file is replaced atomically, so a rename into place is
// the event); a domain that failed to mount is tried again every few seconds.
//
// Thread-safe: the watch thread and callers (control requests, main) share
// the mounts under one lock. A domain that cannot start (a bad folder, an
// exception of a library) is failed alone: the others keep running.
class Supervisor {
 public:
  Supervisor(Settings settings, DomainMount::Notify notify);
  ~Supervisor();

  // Mounts what the registry holds now and starts watching it.
  platform::Status start();
  // Stops watching and unmounts everything (the stores and caches stay).
  void stop();

  // {"domains":[...]} as the control socket answers a status request; a
  // domain that could not start shows with "state":"failed" and its reason.
  std::string statusJson();
  // Pins or unpins the item at an absolute path inside one of the mounts, in
  // the background (DomainMount::pin): fails at once only for a path in no
  // mount.
  platform::Status pin(const std::string& path);
  platform::Status unpin(const std::string& path);

  // Reads the registry and brings the mounts in line with it.
  void reconcile();

 private:
  void watch();
  // reconcile(), letting exceptions out.
  void reconcileRegistry();
  void removeDomain(const std::string& identifier);
  // DomainMount::start, with any exception it lets out as an error.
  platform::Result<std::unique_ptr<DomainMount>> startMount(const DomainConfig& config);
  platform::Status pinPath(const std::string& path, bool pinned);

  Settings settings_;
  DomainMount::Notify notify_;
  std::string registryPath_;

  std::mutex mutex_;                                            // guards mounts_, seenSignals_, failed_
  std::map<std::string, std::unique_ptr<DomainMount>> mounts_;  // by domain identifier
  std::map<std::string, std::int64_t> seenSignals_;
  // Domains whose mount failed, with why (shown in status); retried on a timer.
  std::map<std::string, std::string> failed_;

  int stopPipe_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace fpd
