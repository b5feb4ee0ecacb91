#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/identifiers.h"
#include "platform/result.h"

namespace platform {

// A file-provider domain: an identifier and the name the user sees.
struct FileProviderDomain {
  DomainIdentifier identifier;
  std::string displayName;

  bool operator==(const FileProviderDomain&) const = default;
};

// One domain as the registry records it.
struct FileProviderDomainRecord {
  // The bundle identifier of the host application that registered the domain.
  std::string provider;
  FileProviderDomain domain;
  bool connected = true;
  // The text the user is shown while the domain is disconnected; absent when connected.
  std::optional<std::string> disconnectReason;
  // The domain's folder as the user sees it: ~/CloudStorage/<provider name>-<display name>.
  std::string userVisibleRoot;
  // The containers signalled since the domain was added, oldest first (at most
  // kMaxRecordedSignals, the newest kept), and how many were signalled in all,
  // so that a reader that saw N signals knows which ones are new.
  std::vector<ItemIdentifier> signals;
  std::int64_t signalCount = 0;

  bool operator==(const FileProviderDomainRecord&) const = default;
};

// Everything the registry holds, for every provider.
struct FileProviderRegistryContents {
  std::vector<FileProviderDomainRecord> domains;
  // The domains removed most recently (at most kMaxRemovedDomains, oldest
  // first), as they were at the moment of removal, with the reason they were
  // disconnected with. This is how the reason shown to the user stays visible
  // after the domain is gone.
  std::vector<FileProviderDomainRecord> removedDomains;

  bool operator==(const FileProviderRegistryContents&) const = default;
};

// The file-provider manager stand-in. Domains live in a registry shared by the
// host tool and the runtime: one JSON file in the user's state folder
// ($XDG_STATE_HOME/kestro-fileprovider/domains.json, or ~/.local/state/... when
// XDG_STATE_HOME is unset or relative), replaced atomically, with every
// read-modify-write done under an exclusive lock of a sidecar lock file, so
// concurrent processes and threads never lose an update.
//
// Domains belong to a provider: the bundle identifier of the calling host
// application. Inside an extension bundle (an identifier ending in
// ".file-provider", or a bundle folder ending in ".appex") it is the
// identifier of the containing application (the last dot-component dropped); a
// process outside any bundle acts for the configured host application.
//
// Every asynchronous call runs on a thread of Executor::shared() and calls its
// completion handler exactly once, on that thread, never on the caller's.
// Failures: registry files that cannot be read or written give the file
// system's Cocoa error; a registry file that does not parse gives
// NSFileReadCorruptFileError (259); text that is not UTF-8 gives
// NSFileWriteInapplicableStringEncodingError (517); a call on the manager of a
// domain that is not registered gives NSFileProviderErrorProviderDomainNotFound.
class FileProviderManager {
 public:
  using Completion = std::function<void(std::optional<Error>)>;

  static constexpr std::size_t kMaxRecordedSignals = 256;
  static constexpr std::size_t kMaxRemovedDomains = 32;

  // The domains registered for this provider, in the order they were added.
  static void getDomains(std::function<void(Result<std::vector<FileProviderDomain>>)> completion);
  // Registers the domain and creates its user-visible root
  // (~/CloudStorage/<provider name>-<display name>; a "/" in the display name
  // becomes ":", and a folder another domain already uses gets " 2", " 3"...
  // appended). The domain starts connected with no signals. Adding an
  // identifier that is already registered updates its display name only.
  static void addDomain(const FileProviderDomain& domain, Completion completion);
  // Unregisters the domain (matched by identifier); once that is written,
  // removes the domain's temporary folder with everything in it, and its
  // user-visible root when that folder is empty (one that is not stays, and
  // is no error). Removing an unregistered domain succeeds (its temporary
  // folder still goes). A folder that cannot be removed fails the call with
  // the file system's error, the domain already unregistered.
  static void removeDomain(const FileProviderDomain& domain, Completion completion);
  // The manager of a domain. Always gives one, registered or not, as the
  // platform does; calls on it then report whether the domain exists.
  static std::shared_ptr<FileProviderManager> managerForDomain(const FileProviderDomain& domain);

  // The provider this process acts for, and the provider name that starts its
  // user-visible roots: the host bundle folder's name without its extension
  // and without spaces ("Kestro Desktop.app" gives "KestroDesktop").
  static std::string currentProvider();
  static std::string currentProviderName();

  // The registry file's path. Synchronous, any thread; the whole registry is
  // read through linux/runtime/domain_registry.h.
  static Result<std::string> registryPath();

  virtual ~FileProviderManager() = default;

  virtual const FileProviderDomain& domain() const = 0;
  // Marks the domain disconnected and keeps the reason for the user.
  virtual void disconnect(std::string reason, Completion completion) = 0;
  // Marks the domain connected and clears the reason.
  virtual void reconnect(Completion completion) = 0;
  // Records a request to enumerate the container again.
  virtual void signalEnumerator(ItemIdentifier container, Completion completion) = 0;
  // The user-visible folder of the root container (re-created when it was
  // deleted); other items give NSFileProviderErrorNoSuchItem.
  virtual void getUserVisibleURL(ItemIdentifier item,
                                 std::function<void(std::optional<std::string>, std::optional<Error>)> completion) = 0;
  // A writable folder for this domain's temporary files, created (owner-only)
  // when missing: a folder per provider and domain under the state folder.
  // Synchronous; any thread.
  virtual Result<std::string> temporaryDirectoryURL() = 0;
};

}  // namespace platform
