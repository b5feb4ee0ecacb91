/*
 * Keeps the file provider domains of the running application in a registry file and manages the
 * folders that belong to them. Changes are posted to the shared executor, where they edit the
 * registry contents inside an update and then report to the completion. Records are looked up by
 * provider and domain identifier together, the provider coming from the bundle this process runs
 * from. A domain's visible folder is created before its record is added, and on removal the record
 * goes before the folders do. The manager objects hold no registry state, so each call works on
 * contents read at that time.
 */
#include <algorithm>
#include <chrono>
#include <thread>

#include "domain_registry.h"
#include "platform/bundle.h"
#include "platform/encoding.h"
#include "platform/executor.h"
#include "platform/file_provider_manager.h"
#include "platform/file_system.h"
#include "registry_file.h"

#ifndef KESTRO_HOST_BUNDLE_IDENTIFIER
#error "KESTRO_HOST_BUNDLE_IDENTIFIER must name the host application's bundle identifier"
#endif

namespace platform {

using linux_impl::RegistryFile;

namespace {

// For downloads handed out on a domain's behalf, which other users must not read.
constexpr std::uint32_t kOwnerOnlyFolder = 0700;
// For the folders users browse themselves.
constexpr std::uint32_t kUserFolder = 0755;
// How long a removed domain's folder may stay mounted before its removal fails.
constexpr std::chrono::seconds kUnmountWait{10};

// The provider string keys the registry records; the bundle folder only supplies the readable name
// used in folder names.
struct ProviderIdentity {
  std::string provider;
  // The host application's bundle folder.
  std::string hostBundleFolder;
};

// Who this process acts for. An extension acts for the application that
// contains it: NAME.app/Contents/PlugIns/EXT.appex.
ProviderIdentity computeIdentity() {
  const Bundle& bundle = Bundle::main();
  ProviderIdentity identity{bundle.identifier.value_or(KESTRO_HOST_BUNDLE_IDENTIFIER), bundle.path};
  // Either sign is enough, so an extension with no identifier in its bundle is still recognised by
  // its folder.
  const bool insideExtension =
      (bundle.identifier && bundle.identifier->ends_with(".file-provider")) || bundle.path.ends_with(".appex");
  if (!insideExtension) return identity;
  // Cuts the last component: com.example.app.file-provider becomes com.example.app. Without a
  // bundle identifier the provider is the built-in host identifier, which already names the
  // application and must stay whole.
  if (bundle.identifier) {
    const auto dot = identity.provider.find_last_of('.');
    if (dot != std::string::npos && dot > 0) identity.provider.resize(dot);
  }
  // For /opt/Name.app/Contents/PlugIns/Ext.appex the two steps give /opt/Name.app/Contents/PlugIns
  // and /opt/Name.app/Contents, and the host folder becomes /opt/Name.app. With another layout the
  // extension's own folder stays.
  const std::string plugIns = deletingLastPathComponent(bundle.path);
  const std::string contents = deletingLastPathComponent(plugIns);
  if (lastPathComponent(plugIns) == "PlugIns" && lastPathComponent(contents) == "Contents")
    identity.hostBundleFolder = deletingLastPathComponent(contents);
  return identity;
}

const ProviderIdentity& identity() {
  // Never destroyed: threads still running at exit may read it.
  static const ProviderIdentity& value = *new ProviderIdentity(computeIdentity());
  return value;
}

// Drops the extension and the spaces: "/opt/My Drive.app" gives "MyDrive". A name whose only dot
// comes first, such as ".app", is kept whole.
std::string providerNameOf(const std::string& bundleFolder) {
  std::string name = lastPathComponent(bundleFolder);
  const auto dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  std::erase(name, ' ');
  return name;
}

Error domainNotFound(const DomainIdentifier& identifier) {
  return Error(kFileProviderErrorDomain, fileprovider_error::kProviderDomainNotFound,
               "The file provider domain \xE2\x80\x9C" + identifier.rawValue + "\xE2\x80\x9D is not registered.");
}

// Checked before a caller's text goes into a registry record; `what` names the offending argument
// in the error.
Status requireUtf8(std::string_view text, std::string_view what) {
  if (isValidUtf8(text)) return ok();
  return fail(Error::cocoa(cocoa_error::kFileWriteInapplicableStringEncoding,
                           "The " + std::string(what) + " is not UTF-8 text."));
}

// Two providers may use the same domain identifier, so both parts must match. The iterator points
// into the caller's vector and is void once records are added or erased.
std::vector<FileProviderDomainRecord>::iterator find(std::vector<FileProviderDomainRecord>& records,
                                                     const std::string& provider, const DomainIdentifier& id) {
  return std::find_if(records.begin(), records.end(), [&](const FileProviderDomainRecord& r) {
    return r.provider == provider && r.domain.identifier == id;
  });
}

// Any identifier becomes one folder name; the empty one too.
std::string folderNameFor(std::string_view text) {
  // The encoding has no slash or dot, so an identifier such as "../x" cannot leave its parent
  // folder. "a" becomes "YQ". The "_" for empty text cannot clash with an encoded name, which is
  // at least two characters long.
  std::string encoded = base64UrlEncodeUnpadded(text);
  return encoded.empty() ? std::string("_") : encoded;
}

// A folder for the new domain that no other registered domain uses.
Result<std::string> newUserVisibleRoot(const FileProviderRegistryContents& contents, const std::string& displayName) {
  // Compares with the roots of every provider's records, not with what is on disk, so a folder
  // left from an earlier domain can be used again. With host "My Drive.app" and display name "a/b"
  // the first candidate is CloudStorage/MyDrive-a:b under the home folder, the next one
  // "MyDrive-a:b 2". The loop ends because the list of records is finite.
  const std::string home = KESTRO_TRY(FileSystem::standard().homeDirectory());
  std::string leaf = providerNameOf(identity().hostBundleFolder) + "-" + displayName;
  // A display name is one folder name: the platform shows "/" as ":".
  std::replace(leaf.begin(), leaf.end(), '/', ':');
  const std::string base = appendPathComponent(appendPathComponent(home, "CloudStorage"), leaf);
  for (int n = 1;; ++n) {
    const std::string candidate = n == 1 ? base : base + " " + std::to_string(n);
    const bool taken = std::any_of(contents.domains.begin(), contents.domains.end(),
                                   [&](const FileProviderDomainRecord& r) { return r.userVisibleRoot == candidate; });
    if (!taken) return candidate;
  }
}

// A folder per provider and domain under the state folder.
Result<std::string> temporaryDirectoryOf(const std::string& provider, const DomainIdentifier& domain) {
  // Both temporaryDirectoryURL() and removeDomain() build the path here; if they differed, removal
  // would leave the downloads behind.
  const std::string state = KESTRO_TRY(RegistryFile::defaultStateDirectory());
  return appendPathComponent(appendPathComponent(appendPathComponent(state, "Temporary"), folderNameFor(provider)),
                             folderNameFor(domain.rawValue));
}

// Hands the path back through the parameter. When that holds an error, the returned registry has
// an empty path and must not be used, so callers test the path first.
RegistryFile defaultRegistry(Result<std::string>& path) {
  path = RegistryFile::defaultPath();
  return RegistryFile(path ? *path : std::string());
}

// Runs one registry change on the executor and reports its outcome.
void updateAsync(std::function<Status(FileProviderRegistryContents&)> change,
                 FileProviderManager::Completion completion) {
  // The completion runs on a worker thread of the executor. An update may run `change` again on a
  // retry, so it must work from the contents it is given and leave its captures unchanged.
  Executor::shared().post([change = std::move(change), completion = std::move(completion)] {
    Result<std::string> path;
    RegistryFile registry = defaultRegistry(path);
    if (!path) return completion(path.error());
    auto status = registry.update(change);
    completion(status ? std::nullopt : std::optional<Error>(status.error()));
  });
}

// The posted tasks capture copies of the domain and provider and not the object itself, so a
// manager may be destroyed while its calls are still pending.
class LinuxFileProviderManager final : public FileProviderManager {
 public:
  LinuxFileProviderManager(FileProviderDomain domain, std::string provider)
      : domain_(std::move(domain)), provider_(std::move(provider)) {}

  const FileProviderDomain& domain() const override { return domain_; }

  void disconnect(std::string reason, Completion completion) override {
    // Checked on the caller's thread but reported through the executor, so the completion does not
    // run inside this call whichever way it ends.
    if (auto utf8 = requireUtf8(reason, "disconnection reason"); !utf8) return reportLater(utf8.error(), completion);
    updateRecord(
        [reason = std::move(reason)](FileProviderDomainRecord& r) {
          r.connected = false;
          r.disconnectReason = reason;
        },
        std::move(completion));
  }

  // Clears the reason along with the flag, so that a connected record does not carry the text of
  // an earlier disconnection.
  void reconnect(Completion completion) override {
    updateRecord(
        [](FileProviderDomainRecord& r) {
          r.connected = true;
          r.disconnectReason.reset();
        },
        std::move(completion));
  }

  void signalEnumerator(ItemIdentifier container, Completion completion) override {
    if (auto utf8 = requireUtf8(container.rawValue, "container identifier"); !utf8) {
      return reportLater(utf8.error(), completion);
    }
    updateRecord(
        [container = std::move(container)](FileProviderDomainRecord& r) {
          // Only the newest kMaxRecordedSignals containers are kept, the oldest going first.
          // signalCount still counts the dropped ones, so it shows that signals arrived even when
          // the list stays the same length.
          r.signals.push_back(container);
          ++r.signalCount;
          if (r.signals.size() > kMaxRecordedSignals) {
            r.signals.erase(r.signals.begin(), r.signals.end() - static_cast<std::ptrdiff_t>(kMaxRecordedSignals));
          }
        },
        std::move(completion));
  }

  void getUserVisibleURL(ItemIdentifier item,
                         std::function<void(std::optional<std::string>, std::optional<Error>)> completion) override {
    Executor::shared().post(
        [domain = domain_, provider = provider_, item = std::move(item), completion = std::move(completion)] {
          // The completion gets either a path or an error, with the other argument empty.
          auto root = userVisibleRoot(domain, provider, item);
          if (!root) return completion(std::nullopt, root.error());
          completion(*root, std::nullopt);
        });
  }

  Result<std::string> temporaryDirectoryURL() override {
    // Runs on the caller's thread and does not consult the registry: the path follows from
    // provider and identifier alone. Parent folders that have to be created get the owner-only
    // mode too.
    const std::string dir = KESTRO_TRY(temporaryDirectoryOf(provider_, domain_.identifier));
    KESTRO_CHECK(FileSystem::standard().createDirectories(dir, kOwnerOnlyFolder));
    return dir;
  }

 private:
  static Result<std::string> userVisibleRoot(const FileProviderDomain& domain, const std::string& provider,
                                             const ItemIdentifier& item) {
    const std::string path = KESTRO_TRY(RegistryFile::defaultPath());
    FileProviderRegistryContents contents = KESTRO_TRY(RegistryFile(path).read());
    // The domain is checked before the item, so an unregistered domain is reported as such
    // whatever item was asked for. Of the items, only the root container has a path here.
    const auto record = find(contents.domains, provider, domain.identifier);
    if (record == contents.domains.end()) return fail(domainNotFound(domain.identifier));
    if (!item.isRootContainer()) return fail(Error::fileProvider(fileprovider_error::kNoSuchItem));
    // The platform keeps the folder in place; put it back if the user deleted it.
    KESTRO_CHECK(FileSystem::standard().createDirectories(record->userVisibleRoot, kUserFolder));
    return record->userVisibleRoot;
  }

  // Takes a copy of the completion, because the caller's reference may be gone by the time the
  // task runs.
  static void reportLater(Error error, const Completion& completion) {
    Executor::shared().post([error = std::move(error), completion] { completion(error); });
  }

  void updateRecord(std::function<void(FileProviderDomainRecord&)> change, Completion completion) {
    updateAsync(
        [domain = domain_, provider = provider_,
         change = std::move(change)](FileProviderRegistryContents& contents) -> Status {
          // Looked up inside the update, on the contents being changed, so a domain removed since
          // the manager was made gives domainNotFound and `change` is not run.
          const auto record = find(contents.domains, provider, domain.identifier);
          if (record == contents.domains.end()) return fail(domainNotFound(domain.identifier));
          change(*record);
          return ok();
        },
        std::move(completion));
  }

  FileProviderDomain domain_;
  std::string provider_;
};

}  // namespace

std::string FileProviderManager::currentProvider() { return identity().provider; }

std::string FileProviderManager::currentProviderName() { return providerNameOf(identity().hostBundleFolder); }

Result<std::string> FileProviderManager::registryPath() { return RegistryFile::defaultPath(); }

// Leaves out other providers' domains, which share the same registry. The completion runs on the
// executor.
void FileProviderManager::getDomains(std::function<void(Result<std::vector<FileProviderDomain>>)> completion) {
  Executor::shared().post([completion = std::move(completion)] {
    auto contents = linux_impl::DomainRegistry::contents();
    if (!contents) return completion(fail(contents.error()));
    std::vector<FileProviderDomain> domains;
    for (const auto& r : contents->domains) {
      if (r.provider == currentProvider()) domains.push_back(r.domain);
    }
    completion(std::move(domains));
  });
}

void FileProviderManager::addDomain(const FileProviderDomain& domain, Completion completion) {
  updateAsync(
      [domain, provider = currentProvider()](FileProviderRegistryContents& contents) -> Status {
        KESTRO_CHECK(requireUtf8(domain.identifier.rawValue, "domain identifier"));
        KESTRO_CHECK(requireUtf8(domain.displayName, "display name"));
        // Adding a registered domain again only renames it. The folder keeps its first path: a
        // domain added as "Work" and then as "Office" still lives in the folder ending in "-Work".
        if (const auto existing = find(contents.domains, provider, domain.identifier);
            existing != contents.domains.end()) {
          existing->domain.displayName = domain.displayName;
          return ok();
        }
        FileProviderDomainRecord record;
        record.provider = provider;
        record.domain = domain;
        record.userVisibleRoot = KESTRO_TRY(newUserVisibleRoot(contents, domain.displayName));
        // Made before the record is added, so a folder that cannot be created fails the change and
        // no record points to it.
        KESTRO_CHECK(FileSystem::standard().createDirectories(record.userVisibleRoot, kUserFolder));
        contents.domains.push_back(std::move(record));
        return ok();
      },
      std::move(completion));
}

void FileProviderManager::removeDomain(const FileProviderDomain& domain, Completion completion) {
  Executor::shared().post([identifier = domain.identifier, provider = currentProvider(),
                           completion = std::move(completion)] {
    Result<std::string> path;
    RegistryFile registry = defaultRegistry(path);
    if (!path) return completion(path.error());
    std::optional<std::string> removedRoot;
    auto status = registry.update([&](FileProviderRegistryContents& contents) -> Status {
      // An unregistered domain is no error and leaves this empty: the visible folder is then
      // skipped, but the temporary folder below is still cleared. Repeating a removal that failed
      // there therefore finishes that part.
      removedRoot.reset();  // a retried change starts afresh
      const auto record = find(contents.domains, provider, identifier);
      if (record == contents.domains.end()) return ok();
      // Copied before the record is moved from on the next line.
      removedRoot = record->userVisibleRoot;
      contents.removedDomains.push_back(std::move(*record));
      contents.domains.erase(record);
      auto& removed = contents.removedDomains;
      // Keeps the newest kMaxRemovedDomains entries, dropping from the front, so the history stays
      // bounded.
      if (removed.size() > kMaxRemovedDomains) {
        removed.erase(removed.begin(), removed.end() - static_cast<std::ptrdiff_t>(kMaxRemovedDomains));
      }
      return ok();
    });
    if (!status) return completion(status.error());
    // Folders go only once the registry no longer names the domain: a failed
    // write leaves the domain registered with its folder in place.
    auto& files = FileSystem::standard();
    // Downloads handed out for the domain (and any a killed fetch left) are
    // the signed-out account's data.
    if (auto temporary = temporaryDirectoryOf(provider, identifier); temporary && files.directoryExists(*temporary)) {
      status = files.removeItem(*temporary);
      if (!status) return completion(status.error());
    }
    // Only an empty folder goes: whatever the user left there stays theirs.
    // A running fileproviderd unmounts the folder once it sees the registry
    // change; until then the folder is a mount point and cannot go, so its
    // removal is retried for a while before the failure counts.
    if (removedRoot) {
      // removeDirectoryIfEmpty() reports a mount point as kFileLocking, the one error that is
      // retried: every 50 ms for 10 s, or about 200 tries. A folder with content counts as success
      // and ends the loop at once. The wait holds one executor worker.
      const auto deadline = std::chrono::steady_clock::now() + kUnmountWait;
      while (!(status = files.removeDirectoryIfEmpty(*removedRoot)) &&
             status.error().is(kCocoaErrorDomain, cocoa_error::kFileLocking) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!status) return completion(status.error());
    }
    completion(std::nullopt);
  });
}

// Does not look in the registry: for an unregistered domain the manager is still made, and its
// registry calls then report domainNotFound.
std::shared_ptr<FileProviderManager> FileProviderManager::managerForDomain(const FileProviderDomain& domain) {
  return std::make_shared<LinuxFileProviderManager>(domain, currentProvider());
}

}  // namespace platform
