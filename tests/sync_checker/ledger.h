#pragma once

// Which versions must still exist somewhere at quiescence: the last version
// each writer closed of each file, followed through renames, with the
// writer's own later changes superseding it. A version another writer
// changes, deletes or renames over is excused when the service already held
// it then (it reached the service before the other change); otherwise it
// stays owed, wherever it ends up (the file, a conflict copy, the recovery
// folder). Writers are "A", "B" (the computers) and "other" (the client
// writing the service's folder). Not thread-safe; the runner's.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sync_checker {

struct Version {
  Version() = default;
  Version(std::string step, std::vector<std::string> ids) : stepId(std::move(step)), segments(std::move(ids)) {}

  std::string writer;
  std::string stepId;                 // the step that closed it
  std::string path;                   // where it was written
  std::vector<std::string> segments;  // the ids of the segments it must hold, all in one file
};

class Ledger {
 public:
  // The ids of the segments the service's file at a path holds now; nullopt
  // when there is none there (or it is no whole version).
  using ServiceReader = std::function<std::optional<std::vector<std::string>>(const std::string& path)>;

  explicit Ledger(ServiceReader service) : service_(std::move(service)) {}

  // `writer` closed `version` at `path` (a write, a save, a truncation).
  void written(const std::string& writer, const std::string& path, Version version);
  // `writer` removed the file at `path`, or the folder `path` with its files.
  void removed(const std::string& writer, const std::string& path);
  // `writer` renamed `from` to `to`, over `to` when it was there.
  void renamed(const std::string& writer, const std::string& from, const std::string& to);

  // A file held open by `writer` at `path` in slot `slot`, its first segment written.
  void heldOpen(int slot, const std::string& writer, const std::string& path, const std::string& firstSegment);
  // The held file closed after its second segment: the version it leaves.
  // Nothing when it was removed or renamed over meanwhile by its own writer.
  void heldClosed(int slot, const std::string& stepId, const std::string& lastSegment);
  // The held file is closed without a whole second write (a failure).
  void heldDropped(int slot) { held_.erase(slot); }
  // Where the held file of `slot` is now, if any.
  std::optional<std::string> heldPath(int slot) const;

  // Versions that must be found at quiescence.
  std::vector<Version> owed() const;

 private:
  struct Held {
    std::string writer;
    std::string path;
    std::string firstSegment;
    bool cut = false;       // truncated by its writer since: the first segment is gone on purpose
    bool unlinked = false;  // removed or replaced by its writer since
  };

  // The versions at `path` leave it because `writer` replaces or removes
  // the file: the writer's own go, another's go when the service holds them
  // already, and the rest stay owed.
  void displace(const std::string& writer, const std::string& path);

  ServiceReader service_;
  std::multimap<std::string, Version> live_;
  std::vector<Version> displaced_;
  std::map<int, Held> held_;
};

}  // namespace sync_checker
