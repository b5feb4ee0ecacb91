#pragma once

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
};

// The file-provider manager stand-in. Domains live in a registry shared by the
// host tool and the runtime: one JSON file in the user's state folder
// ($XDG_STATE_HOME, else ~/.local/state), replaced atomically under a file lock
// so concurrent processes never lose an update. Domains belong to the provider
// of the calling bundle. Completion handlers are called exactly once, on
// another thread than the caller's.
class FileProviderManager {
 public:
  using Completion = std::function<void(std::optional<Error>)>;

  // The domains registered for this provider.
  static void getDomains(std::function<void(Result<std::vector<FileProviderDomain>>)> completion);
  // Registers the domain and creates its user-visible root
  // (~/CloudStorage/<provider name>-<display name>).
  static void addDomain(const FileProviderDomain& domain, Completion completion);
  static void removeDomain(const FileProviderDomain& domain, Completion completion);
  // The manager of a domain, or nullptr when the platform cannot give one.
  static std::shared_ptr<FileProviderManager> managerForDomain(const FileProviderDomain& domain);

  virtual ~FileProviderManager() = default;

  virtual void disconnect(std::string reason, Completion completion) = 0;
  virtual void reconnect(Completion completion) = 0;
  virtual void signalEnumerator(ItemIdentifier container, Completion completion) = 0;
  virtual void getUserVisibleURL(ItemIdentifier item,
                                 std::function<void(std::optional<std::string>, std::optional<Error>)> completion) = 0;
  // A writable folder for this domain's temporary files.
  virtual Result<std::string> temporaryDirectoryURL() = 0;
};

}  // namespace platform
