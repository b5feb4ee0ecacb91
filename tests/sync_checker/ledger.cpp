/*
 * Keeps account of which written versions must still be found once syncing settles. live_ holds
 * the version now expected at each path, displaced_ those another writer's change took away before
 * they were seen on the service, and held_ the files still open. Writes, removals and renames pass
 * through displace(), which reads the service during the call: called after the service already
 * has the change, it would find the old version gone and keep it owed. owed() joins live_ and
 * displaced_.
 */
#include "ledger.h"

#include <algorithm>

namespace sync_checker {
namespace {

bool within(const std::string& path, const std::string& folder) {
  // The added slash keeps "subway/x" out of "sub".
  return path == folder || path.rfind(folder + "/", 0) == 0;
}

bool holdsAll(const std::vector<std::string>& file, const std::vector<std::string>& wanted) {
  // Order and repeats do not matter, and an empty `wanted` is held by any file.
  return std::all_of(wanted.begin(), wanted.end(),
                     [&](const std::string& id) { return std::find(file.begin(), file.end(), id) != file.end(); });
}

}  // namespace

bool Ledger::onService(const Version& version, const std::string& path) const {
  for (const auto& file : service_(path)) {
    if (holdsAll(file, version.segments)) return true;
  }
  return false;
}

void Ledger::displace(const std::string& writer, const std::string& path) {
  auto [first, last] = live_.equal_range(path);
  for (auto it = first; it != last; ++it) {
    const Version& version = it->second;
    if (version.writer == writer || onService(version, path)) continue;
    displaced_.push_back(version);
    // A change by "other" lands on the service itself, so a later sighting cannot show that the
    // version was there first.
    displaced_.back().excusedIfSeen = writer != "other";
  }
  live_.erase(path);
}

void Ledger::written(const std::string& writer, const std::string& path, Version version) {
  // displace() empties the path first, so live_ keeps at most one version for each path.
  displace(writer, path);
  version.writer = writer;
  version.path = path;
  live_.emplace(path, std::move(version));
  for (auto& [slot, held] : held_) {
    if (held.path == path && held.writer == writer) held.cut = true;
  }
}

void Ledger::cut(const std::string& writer, const std::string& path) {
  std::erase_if(displaced_, [&](const Version& version) { return version.writer == writer && version.path == path; });
}

void Ledger::removed(const std::string& writer, const std::string& path) {
  std::erase_if(displaced_,
                [&](const Version& version) { return version.writer == writer && within(version.path, path); });
  // The paths are collected first because displace() erases from live_, which would break a loop
  // running over it.
  std::vector<std::string> paths;
  for (const auto& [at, version] : live_)
    if (within(at, path)) paths.push_back(at);
  for (const auto& at : paths) displace(writer, at);
  // Here the service is asked about the whole removed folder, so a version found below it under
  // another name counts too.
  std::erase_if(displaced_, [&](const Version& version) {
    return version.writer != writer && within(version.path, path) && path != version.path && onService(version, path);
  });
  for (auto& [slot, held] : held_) {
    if (within(held.path, path) && held.writer == writer) held.unlinked = true;
  }
}

void Ledger::renamed(const std::string& writer, const std::string& from, const std::string& to) {
  cut(writer, to);
  displace(writer, to);
  // An owed version not on the service lives in the writer's own file: it
  // follows the writer's renames only.
  for (auto& version : displaced_) {
    if (version.path == from && version.writer == writer) version.path = to;
  }
  // Marked before the held files at `from` take the name `to` below; the other way round, the file
  // just renamed would count as replaced.
  for (auto& [slot, held] : held_) {
    if (held.path == to && held.writer == writer) held.unlinked = true;
  }
  auto [first, last] = live_.equal_range(from);
  std::vector<Version> moving;
  for (auto it = first; it != last; ++it) moving.push_back(it->second);
  live_.erase(from);
  for (auto& version : moving) live_.emplace(to, std::move(version));
  for (auto& [slot, held] : held_) {
    if (held.path == from) held.path = to;
  }
}

void Ledger::heldOpen(int slot, const std::string& writer, const std::string& path, const std::string& firstSegment) {
  held_[slot] = Held{writer, path, firstSegment};
}

void Ledger::heldClosed(int slot, const std::string& stepId, const std::string& lastSegment) {
  const auto it = held_.find(slot);
  if (it == held_.end()) return;
  const Held held = it->second;
  held_.erase(it);
  if (held.unlinked) return;
  Version version(stepId, {});
  // The version must hold {first, last} as a rule, but only {last} after a cut, which removed the
  // first segment on purpose.
  if (!held.cut) version.segments.push_back(held.firstSegment);
  version.segments.push_back(lastSegment);
  written(held.writer, held.path, std::move(version));
}

std::optional<std::string> Ledger::heldPath(int slot) const {
  const auto it = held_.find(slot);
  if (it == held_.end()) return std::nullopt;
  return it->second.path;
}

void Ledger::seenOnService(const std::vector<std::vector<std::string>>& files) {
  std::erase_if(displaced_, [&](const Version& version) {
    return version.excusedIfSeen && std::any_of(files.begin(), files.end(), [&](const std::vector<std::string>& file) {
             return holdsAll(file, version.segments);
           });
  });
}

std::vector<Version> Ledger::owed() const {
  std::vector<Version> out = displaced_;
  for (const auto& [path, version] : live_) out.push_back(version);
  return out;
}

}  // namespace sync_checker
