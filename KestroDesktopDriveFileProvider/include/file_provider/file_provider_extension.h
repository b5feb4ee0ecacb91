#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "drive_core/drive_enumeration_snapshot_store.h"
#include "file_provider/drive_api.h"
#include "file_provider/drive_item.h"
#include "platform/file_provider_manager.h"
#include "platform/file_provider_replicated_extension.h"

namespace file_provider {

// The extension's principal object: one per domain, sent every request for
// it. It holds the domain, the platform's manager for it (used only for its
// temporary folder) and the domain's service client, all fixed at
// construction, and caches nothing: every lookup lists the item's parent
// folder on the service again.
//
// Run pattern of every asynchronous request: the progress object (one unit) is
// returned at once; the work runs as one task on the shared executor and
// continues on the service client's completion threads, each step after the
// one before; the completion handler is called exactly once; the progress is
// set to 1 of 1 after the handler has returned, on success and failure alike.
// No locks: the tasks share only the immutable fields and the snapshot store,
// which serialises itself. Requests keep the fields alive, so destroying the
// object does not cut them short.
class FileProviderExtension final : public platform::ReplicatedExtension {
 public:
  // Asks the platform for the domain's manager; without one the extension
  // cannot serve the domain, and the process ends with a fatal error.
  explicit FileProviderExtension(platform::FileProviderDomain domain);
  // As above, with the platform's answer already in hand (nullptr: fatal).
  FileProviderExtension(platform::FileProviderDomain domain, std::shared_ptr<platform::FileProviderManager> manager);

  const platform::FileProviderDomain& domain() const { return fields_->domain; }

  void invalidate() override {}

  // The root container is answered with the root item, named after the
  // domain's display name, without any service call; every other identifier
  // (the working set included) goes through loadItem.
  std::shared_ptr<platform::Progress> item(const platform::ItemIdentifier& identifier,
                                           const platform::FileProviderRequest& request,
                                           ItemCompletion completion) override;

  // Looks the item up, refuses a requested version whose content version is not
  // the current one (NSFileProviderErrorVersionNoLongerAvailable, before any
  // download), asks for the download descriptor and downloads the contents to
  // a new file, named by a new UUID, in the manager's temporary folder. The
  // system takes the file over; the item is the one looked up first.
  std::shared_ptr<platform::Progress> fetchContents(const platform::ItemIdentifier& identifier,
                                                    const std::optional<platform::ItemVersion>& requestedVersion,
                                                    const platform::FileProviderRequest& request,
                                                    FetchCompletion completion) override;

  // The working set gets the working-set enumerator; any identifier that maps
  // to a drive path (the root container too) gets a folder enumerator of that
  // path. Fails with NSFileProviderErrorNoSuchItem for identifiers not of the
  // drive's form, and for paths holding a NUL, which no drive path has and
  // which could collide with the snapshot store's reserved working-set key.
  platform::Result<std::shared_ptr<platform::FileProviderEnumerator>> enumerator(
      const platform::ItemIdentifier& container, const platform::FileProviderRequest& request) override;

  using LoadCompletion = std::function<void(platform::Result<std::shared_ptr<const DriveItem>>)>;
  // The single-item lookup of the request handlers: lists the parent folder of
  // the identifier's path and takes the first entry whose path equals it
  // exactly; none gives NSFileProviderErrorNoSuchItem. Completes exactly once,
  // on a service-client thread (or the calling thread for a malformed
  // identifier). Call it from a task, not from the system's thread.
  void loadItem(const platform::ItemIdentifier& identifier, LoadCompletion completion) const;

  struct Fields {
    platform::FileProviderDomain domain;
    std::shared_ptr<platform::FileProviderManager> manager;
    std::shared_ptr<const DriveApi> api;
  };

 private:
  std::shared_ptr<const Fields> fields_;
};

}  // namespace file_provider
