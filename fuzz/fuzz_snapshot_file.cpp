// A domain's snapshot file, read back by every enumeration and rewritten by
// every save. Any bytes must either fail every operation with the decoder's
// error and stay as they are, or behave as a store: a save keeps every other
// folder's snapshots and records the new one.
#include <algorithm>
#include <map>

#include "drive_core/drive_enumeration_snapshot_store.h"
#include "fuzz_check.h"
#include "memory_file_system.h"

using drive_core::DriveEnumerationSnapshotStore;
using drive_core::ItemIdentifierSet;

namespace {

constexpr const char* kRoot = "/snapshots";
constexpr std::size_t kFoldersChecked = 8;

struct Fixture {
  MemoryFileSystem fs;
  DriveEnumerationSnapshotStore store{std::string(kRoot)};
  platform::DomainIdentifier domain{"fuzz"};
  std::string file = platform::appendPathComponent(kRoot, DriveEnumerationSnapshotStore::snapshotFileName(domain));
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  auto& store = f.store;
  const std::string bytes(fuzzText(data, size));
  f.fs.put(f.file, bytes);
  const ItemIdentifierSet saved = {platform::ItemIdentifier{"path:YQ=="}, platform::ItemIdentifier{"\"\\\n"}};

  const auto paths = store.trackedPaths(f.domain);
  if (!paths) {
    FUZZ_CHECK(paths.error().domain == platform::kCocoaErrorDomain);
    // A file the store cannot read is never replaced by a save.
    FUZZ_CHECK(!store.save(f.domain, "a", saved).has_value());
    FUZZ_CHECK(!store.seedWorkingSetAnchor(f.domain).has_value());
    FUZZ_CHECK(*f.fs.find(f.file) == bytes);
    return 0;
  }

  // Every tracked folder has a newest anchor, and that anchor finds its identifiers.
  std::map<std::string, std::pair<platform::SyncAnchor, ItemIdentifierSet>> before;
  for (std::size_t i = 0; i < std::min(paths->size(), kFoldersChecked); ++i) {
    const std::string& path = (*paths)[i];
    const auto anchor = store.currentAnchor(f.domain, path);
    FUZZ_CHECK(anchor.has_value());
    if (!*anchor) continue;  // a folder whose history is empty
    const auto identifiers = store.identifiers(f.domain, path, **anchor);
    FUZZ_CHECK(identifiers.has_value() && identifiers->has_value());
    before[path] = {**anchor, **identifiers};
    FUZZ_CHECK(store.workingSetIdentifiers(f.domain, **anchor).has_value());
  }

  // A save rewrites the file: the folder saved gets the new snapshot, every
  // other folder keeps its own.
  const std::string target = paths->empty() ? std::string("new/folder") : paths->front();
  const auto anchor = store.save(f.domain, target, saved);
  FUZZ_CHECK(anchor.has_value());
  const auto after = store.trackedPaths(f.domain);
  FUZZ_CHECK(after.has_value());
  std::vector<std::string> expected = *paths;
  if (paths->empty()) expected.push_back(target);
  std::vector<std::string> got = *after;
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  FUZZ_CHECK(got == expected);
  const auto found = store.identifiers(f.domain, target, *anchor);
  FUZZ_CHECK(found.has_value() && *found == saved);
  for (const auto& [path, snapshot] : before) {
    if (path == target) continue;
    const auto current = store.currentAnchor(f.domain, path);
    FUZZ_CHECK(current.has_value() && *current == snapshot.first);
    const auto identifiers = store.identifiers(f.domain, path, snapshot.first);
    FUZZ_CHECK(identifiers.has_value() && *identifiers == snapshot.second);
  }

  // The working set seeded from the rewritten file is the union of the newest snapshots.
  const auto seeded = store.seedWorkingSetAnchor(f.domain);
  FUZZ_CHECK(seeded.has_value());
  const auto workingSet = store.workingSetIdentifiers(f.domain, *seeded);
  FUZZ_CHECK(workingSet.has_value() && workingSet->has_value());
  for (const auto& identifier : saved) FUZZ_CHECK((*workingSet)->contains(identifier));
  return 0;
}
