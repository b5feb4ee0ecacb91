#include "drive_core/drive_enumeration_snapshot_store.h"

#include <algorithm>
#include <cstdint>
#include <deque>

#include <simdjson.h>

#include "drive_core/domain_identifiers.h"
#include "drive_core/drive_support_folder.h"
#include "platform/encoding.h"
#include "platform/file_system.h"
#include "snapshot_document.h"
#include "snapshot_json_text.h"
#include "snapshot_output.h"

namespace drive_core {

using platform::fail;
using snapshot::PathEntry;
using snapshot::SnapshotDocument;
using snapshot::SnapshotOutput;

// Never destroyed: operations still running at exit compare paths with it.
const std::string& DriveEnumerationSnapshotStore::workingSetSnapshotPath = *new std::string("\0working-set", 12);

struct DriveEnumerationSnapshotStore::Parser {
  simdjson::ondemand::parser parser;
};

namespace {

constexpr std::size_t kHistoryLimit = 4;
constexpr const char* kRootFolderName = "EnumerationSnapshots";
// The snapshots name the user's folders: no one else may read them.
constexpr std::uint32_t kOwnerOnlyFile = 0600;
constexpr std::uint32_t kOwnerOnlyFolder = 0700;

platform::Result<std::string> defaultRootDirectory(bool createIfMissing = false) {
  const std::string support = KESTRO_TRY(DriveSupportFolder::directory(createIfMissing));
  return platform::appendPathComponent(support, kRootFolderName);
}

// The lock every read-modify-write of a domain's file holds, in whichever
// process it runs: "<file>.lock" beside the file.
std::string lockPathOf(const std::string& file) { return file + ".lock"; }

// The decoder's error, with the file it could not read named in front: the
// user can then find, and remove, the damaged file.
platform::Error namingFile(platform::Error error, const std::string& path) {
  error.localizedDescription =
      "The snapshot file \xE2\x80\x9C" + path + "\xE2\x80\x9D is damaged. " + error.localizedDescriptionText();
  return error;
}

// Identifier texts gathered from the file: views into the loaded bytes, or
// into `decoded` for the few that were written with escapes.
struct IdentifierTexts {
  std::vector<std::string_view> texts;
  std::deque<std::string> decoded;
  std::string scratch;

  void add(std::string_view arrayJson) {
    snapshot::forEachStringOfValidatedArray(arrayJson, scratch, [this](std::string_view text) {
      if (text.data() == scratch.data()) text = decoded.emplace_back(text);
      texts.push_back(text);
    });
  }

  ItemIdentifierSet toSet() const {
    ItemIdentifierSet set;
    set.reserve(texts.size());
    for (const auto text : texts) set.insert(platform::ItemIdentifier{std::string(text)});
    return set;
  }
};

std::optional<ItemIdentifierSet> identifiersUnder(const PathEntry* entry, std::string_view anchor) {
  if (entry == nullptr) return std::nullopt;
  for (auto it = entry->history.rbegin(); it != entry->history.rend(); ++it) {
    if (it->anchor != anchor) continue;
    IdentifierTexts texts;
    texts.add(it->identifiersJson);
    return texts.toSet();
  }
  return std::nullopt;
}

// latestTrackedIdentifiers: the newest identifiers of every folder, as texts
// sorted ascending without repeats.
IdentifierTexts latestTrackedIdentifiers(const SnapshotDocument& doc) {
  IdentifierTexts texts;
  for (const PathEntry* entry : doc.latest()) {
    if (entry->path == DriveEnumerationSnapshotStore::workingSetSnapshotPath || entry->history.empty()) continue;
    texts.add(entry->history.back().identifiersJson);
  }
  std::sort(texts.texts.begin(), texts.texts.end());
  texts.texts.erase(std::unique(texts.texts.begin(), texts.texts.end()), texts.texts.end());
  return texts;
}

// Sorts ascending and drops repeats. The identifiers of one folder share a
// long prefix (the folder's encoded path): the comparisons start past it, on
// the next eight bytes packed into an integer, and read the texts only on a tie.
void sortUnique(std::vector<std::string_view>& texts) {
  if (texts.empty()) return;
  const std::string_view first = texts.front();
  std::size_t common = first.size();
  for (const auto text : texts) {
    common = std::min(common, text.size());
    common = static_cast<std::size_t>(std::mismatch(first.begin(), first.begin() + common, text.begin()).first -
                                      first.begin());
  }
  struct Keyed {
    std::uint64_t key;  // the bytes past the common prefix, big-endian, zero-padded
    std::string_view text;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(texts.size());
  for (const auto text : texts) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      const std::size_t at = common + i;
      key = (key << 8) | (at < text.size() ? static_cast<unsigned char>(text[at]) : 0u);
    }
    keyed.push_back({key, text});
  }
  std::sort(keyed.begin(), keyed.end(), [common](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.text.substr(common) < b.text.substr(common);
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) texts[i] = keyed[i].text;
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

std::vector<std::string_view> sortedTexts(const ItemIdentifierSet& identifiers) {
  std::vector<std::string_view> texts;
  texts.reserve(identifiers.size());
  for (const auto& identifier : identifiers) texts.push_back(identifier.rawValue);
  sortUnique(texts);
  return texts;
}

}  // namespace

DriveEnumerationSnapshotStore::DriveEnumerationSnapshotStore(std::optional<std::string> explicitRootDirectory)
    : explicitRootDirectory_(std::move(explicitRootDirectory)), parser_(std::make_unique<Parser>()) {}

DriveEnumerationSnapshotStore::~DriveEnumerationSnapshotStore() = default;

DriveEnumerationSnapshotStore& DriveEnumerationSnapshotStore::shared() {
  // Never destroyed: an operation may still run on another thread at exit.
  static DriveEnumerationSnapshotStore& instance = *new DriveEnumerationSnapshotStore();
  return instance;
}

std::string DriveEnumerationSnapshotStore::snapshotFileName(const platform::DomainIdentifier& domain) {
  return platform::base64UrlEncodeUnpadded(domain.rawValue) + ".json";
}

platform::Result<std::string> DriveEnumerationSnapshotStore::rootDirectory() const {
  if (explicitRootDirectory_) return *explicitRootDirectory_;
  return defaultRootDirectory();
}

platform::Result<std::string> DriveEnumerationSnapshotStore::filePath(const platform::DomainIdentifier& domain) const {
  KESTRO_CHECK(DomainIdentifiers::check(domain));
  const std::string root = KESTRO_TRY(rootDirectory());
  return platform::appendPathComponent(root, snapshotFileName(domain));
}

// The private steps of the operations; each runs with the store's mutex held.
class DriveEnumerationSnapshotStore::Steps {
 public:
  Steps(DriveEnumerationSnapshotStore& store, const platform::DomainIdentifier& domain)
      : store_(store), domain_(domain) {}

  // load: an absent file leaves the document empty.
  platform::Status load(SnapshotDocument& doc) {
    auto& fs = platform::FileSystem::standard();
    const std::string path = KESTRO_TRY(store_.filePath(domain_));
    if (!fs.fileExists(path)) return platform::ok();
    std::string bytes = KESTRO_TRY(fs.readFile(path, kMaxFileBytes));
    auto parsed = doc.parse(std::move(bytes), store_.parser_->parser);
    if (!parsed) return fail(namingFile(std::move(parsed).error(), path));
    return platform::ok();
  }

  // Appends a snapshot with a new anchor to `key`'s history (keeping the 4
  // newest) and replaces the file with the result; every other member is
  // copied as it was. Returns the new anchor.
  // Creates the folder (owner-only, tightening one that is not) and takes the
  // domain's file lock, which other processes' stores take too; it is held
  // until the returned object goes. Leftovers of writers that died mid-write
  // go first: under the lock no live writer has a temporary file.
  platform::Result<std::unique_ptr<platform::FileLock>> lockForUpdate() {
    auto& fs = platform::FileSystem::standard();
    KESTRO_CHECK(DomainIdentifiers::check(domain_));
    std::string root;
    if (store_.explicitRootDirectory_) {
      root = *store_.explicitRootDirectory_;
    } else {
      root = KESTRO_TRY(defaultRootDirectory(true));
    }
    KESTRO_CHECK(fs.createDirectories(root, kOwnerOnlyFolder));
    KESTRO_CHECK(fs.setPosixPermissions(root, kOwnerOnlyFolder));
    const std::string path = platform::appendPathComponent(root, snapshotFileName(domain_));
    auto lock = KESTRO_TRY(fs.lockFile(lockPathOf(path)));
    KESTRO_CHECK(fs.removeAbandonedAtomicWrites(path));
    return lock;
  }

  platform::Result<platform::SyncAnchor> save(const SnapshotDocument& doc, std::string_view key,
                                              const std::vector<std::string_view>& sortedIdentifiers) {
    auto& fs = platform::FileSystem::standard();
    const std::string path = KESTRO_TRY(store_.filePath(domain_));
    auto writer = KESTRO_TRY(fs.beginAtomicWrite(path, kOwnerOnlyFile));

    std::string anchor = platform::newUuidText();
    SnapshotOutput out(*writer);
    doc.writeHead(out, key);
    out.appendString(key);
    out.append(":{\"history\":[");
    if (const PathEntry* previous = doc.find(key)) {
      const auto& history = previous->history;
      const std::size_t kept = std::min(history.size(), kHistoryLimit - 1);
      for (std::size_t i = history.size() - kept; i < history.size(); ++i) {
        out.append("{\"anchor\":");
        out.append(history[i].anchorJson);
        out.append(",\"identifiers\":");
        out.append(history[i].identifiersJson);
        out.append("},");
      }
    }
    out.append("{\"anchor\":");
    out.appendString(anchor);
    out.append(",\"identifiers\":[");
    for (std::size_t i = 0; i < sortedIdentifiers.size(); ++i) {
      if (i > 0) out.append(",");
      out.appendString(sortedIdentifiers[i]);
    }
    out.append("]}]}");
    doc.writeTail(out);
    KESTRO_CHECK(out.finish());
    KESTRO_CHECK(writer->commit());
    return platform::SyncAnchor{std::move(anchor)};
  }

 private:
  DriveEnumerationSnapshotStore& store_;
  const platform::DomainIdentifier& domain_;
};

platform::Result<platform::SyncAnchor> DriveEnumerationSnapshotStore::save(const platform::DomainIdentifier& domain,
                                                                           std::string_view path,
                                                                           const ItemIdentifierSet& identifiers) {
  std::lock_guard lock(mutex_);
  Steps steps(*this, domain);
  const auto fileLock = KESTRO_TRY(steps.lockForUpdate());
  SnapshotDocument doc;
  KESTRO_CHECK(steps.load(doc));
  return steps.save(doc, path, sortedTexts(identifiers));
}

platform::Result<platform::SyncAnchor> DriveEnumerationSnapshotStore::saveTexts(
    const platform::DomainIdentifier& domain, std::string_view path, std::vector<std::string_view> identifiers) {
  sortUnique(identifiers);
  std::lock_guard lock(mutex_);
  Steps steps(*this, domain);
  const auto fileLock = KESTRO_TRY(steps.lockForUpdate());
  SnapshotDocument doc;
  KESTRO_CHECK(steps.load(doc));
  return steps.save(doc, path, identifiers);
}

platform::Result<std::optional<ItemIdentifierSet>> DriveEnumerationSnapshotStore::identifiers(
    const platform::DomainIdentifier& domain, std::string_view path, const platform::SyncAnchor& anchor) {
  if (!platform::isValidUtf8(anchor.bytes)) return std::optional<ItemIdentifierSet>();
  std::lock_guard lock(mutex_);
  SnapshotDocument doc;
  KESTRO_CHECK(Steps(*this, domain).load(doc));
  return identifiersUnder(doc.find(path), anchor.bytes);
}

platform::Result<std::optional<platform::SyncAnchor>> DriveEnumerationSnapshotStore::currentAnchor(
    const platform::DomainIdentifier& domain, std::string_view path) {
  std::lock_guard lock(mutex_);
  SnapshotDocument doc;
  KESTRO_CHECK(Steps(*this, domain).load(doc));
  const PathEntry* entry = doc.find(path);
  if (entry == nullptr || entry->history.empty()) return std::optional<platform::SyncAnchor>();
  return std::optional<platform::SyncAnchor>(platform::SyncAnchor{std::string(entry->history.back().anchor)});
}

platform::Result<std::vector<std::string>> DriveEnumerationSnapshotStore::trackedPaths(
    const platform::DomainIdentifier& domain) {
  std::lock_guard lock(mutex_);
  SnapshotDocument doc;
  KESTRO_CHECK(Steps(*this, domain).load(doc));

  struct Tracked {
    std::size_t depth;
    std::string_view path;
  };
  std::vector<Tracked> tracked;
  for (const PathEntry* entry : doc.latest()) {
    if (entry->path == workingSetSnapshotPath) continue;
    std::size_t depth = 0;
    bool inPiece = false;
    for (const char c : entry->path) {
      if (c == '/') {
        inPiece = false;
      } else if (!inPiece) {
        inPiece = true;
        ++depth;
      }
    }
    tracked.push_back({depth, entry->path});
  }
  std::sort(tracked.begin(), tracked.end(), [](const Tracked& a, const Tracked& b) {
    return a.depth != b.depth ? a.depth < b.depth : a.path < b.path;
  });
  std::vector<std::string> paths;
  paths.reserve(tracked.size());
  for (const auto& t : tracked) paths.emplace_back(t.path);
  return paths;
}

platform::Result<platform::SyncAnchor> DriveEnumerationSnapshotStore::saveWorkingSet(
    const platform::DomainIdentifier& domain, const ItemIdentifierSet& identifiers) {
  return save(domain, workingSetSnapshotPath, identifiers);
}

platform::Result<std::optional<ItemIdentifierSet>> DriveEnumerationSnapshotStore::workingSetIdentifiers(
    const platform::DomainIdentifier& domain, const platform::SyncAnchor& anchor) {
  if (!platform::isValidUtf8(anchor.bytes)) return std::optional<ItemIdentifierSet>();
  std::lock_guard lock(mutex_);
  // One load serves both lookups: the operation runs alone, so a second read
  // of the file would see the same document.
  SnapshotDocument doc;
  KESTRO_CHECK(Steps(*this, domain).load(doc));
  if (auto found = identifiersUnder(doc.find(workingSetSnapshotPath), anchor.bytes)) return found;

  for (const PathEntry* entry : doc.latest()) {
    if (entry->path == workingSetSnapshotPath) continue;
    for (const auto& snapshot : entry->history) {
      if (snapshot.anchor == anchor.bytes)
        return std::optional<ItemIdentifierSet>(latestTrackedIdentifiers(doc).toSet());
    }
  }
  return std::optional<ItemIdentifierSet>();
}

platform::Result<std::optional<platform::SyncAnchor>> DriveEnumerationSnapshotStore::currentWorkingSetAnchor(
    const platform::DomainIdentifier& domain) {
  return currentAnchor(domain, workingSetSnapshotPath);
}

platform::Result<platform::SyncAnchor> DriveEnumerationSnapshotStore::seedWorkingSetAnchor(
    const platform::DomainIdentifier& domain) {
  std::lock_guard lock(mutex_);
  Steps steps(*this, domain);
  const auto fileLock = KESTRO_TRY(steps.lockForUpdate());
  SnapshotDocument doc;
  KESTRO_CHECK(steps.load(doc));
  const IdentifierTexts union_ = latestTrackedIdentifiers(doc);
  return steps.save(doc, workingSetSnapshotPath, union_.texts);
}

platform::Status DriveEnumerationSnapshotStore::removePersisted(const platform::DomainIdentifier& domain,
                                                                const std::optional<std::string>& rootDirectory) {
  KESTRO_CHECK(DomainIdentifiers::check(domain));
  const std::string root = rootDirectory ? *rootDirectory : KESTRO_TRY(defaultRootDirectory());
  const std::string path = platform::appendPathComponent(root, snapshotFileName(domain));
  auto& fs = platform::FileSystem::standard();
  if (!fs.directoryExists(root)) return platform::ok();
  // Under the lock, so no save in flight writes the removed snapshots back,
  // and its abandoned temporary files go with the file.
  const auto fileLock = KESTRO_TRY(fs.lockFile(lockPathOf(path)));
  KESTRO_CHECK(fs.removeAbandonedAtomicWrites(path));
  if (!fs.fileExists(path)) return platform::ok();
  return fs.removeItem(path);
}

}  // namespace drive_core
