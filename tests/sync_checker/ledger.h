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
  // Displaced by a computer's change, which reaches the service some time
  // after the call on the mount: seen on the service later, it reached the
  // service before that change did.
  bool excusedIfSeen = false;
};

class Ledger {
 public:
  // The segment ids of each whole version the service holds now at a path:
  // the file's, or every file's below a folder.
  using ServiceReader = std::function<std::vector<std::vector<std::string>>(const std::string& path)>;

  explicit Ledger(ServiceReader service) : service_(std::move(service)) {}

  // `writer` closed `version` at `path` (a write, a save, a truncation).
  void written(const std::string& writer, const std::string& path, Version version);
  // `writer` cut the file at `path` (truncated or rewrote it): its own owed
  // versions that the file still held then go too. (One it no longer held,
  // in a conflict copy say, is not affected; one the daemon dropped without
  // a copy is a loss the checker then cannot tell from the writer's own.)
  void cut(const std::string& writer, const std::string& path);
  // `writer` removed the file at `path`, or the folder `path` with its
  // files: owed versions whose file was there, in a conflict copy beside it
  // say, are excused too when the service held them, and the writer's own
  // go as with cut().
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

  // The service holds `files` (each file's segment ids) now: owed versions
  // displaced by a computer's change that are among them reached the service
  // before that change did, and are excused.
  void seenOnService(const std::vector<std::vector<std::string>>& files);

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
  // Whether the service holds `version` at `path` (the file, or any file below the folder).
  bool onService(const Version& version, const std::string& path) const;

  ServiceReader service_;
  std::multimap<std::string, Version> live_;
  std::vector<Version> displaced_;
  std::map<int, Held> held_;
};

}  // namespace sync_checker
