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
// Cancelling the returned progress cancels the transfer of the step under
// way: the request then completes with NSURLErrorCancelled, once that
// transfer has left the transport (an upload's file is closed by then).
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

  // The writing requests carry a change made by the user to the service and
  // confirm it by looking the written item up again (loadItem of its path
  // after the write); that fresh item is what the handler receives, with an
  // empty set of pending fields and false for fetching the contents again. A
  // failure hands over no item, the empty set, false and the error. Nothing
  // is retried or rolled back, and the contents file is never changed or
  // removed.
  //
  // An item counts as a folder when it answers contentType with exactly
  // public.folder. Folders are written without an expected version; any other
  // item sends the UTF-8 text of the base version's content version (none when
  // it is not UTF-8), which the service checks (a conflict gives
  // NSFileProviderErrorCannotSynchronize).

  // Creates the folder, or uploads the contents file with the preferred MIME
  // type of the template's type ("application/octet-stream" without one), at
  // the template's parent path joined with its filename. A file without
  // contents fails with NSFileReadNoSuchFileError (260) and sends nothing.
  std::shared_ptr<platform::Progress> createItem(std::shared_ptr<const platform::FileProviderItem> itemTemplate,
                                                 platform::ItemFields fields, std::optional<std::string> contentsPath,
                                                 platform::CreateItemOptions options,
                                                 const platform::FileProviderRequest& request,
                                                 WriteCompletion completion) override;

  // Moves the item when its parent identifier and filename name another path
  // than its identifier, then uploads the contents file (when given) to the
  // new path, each step after the one before; a failed move uploads nothing,
  // a failed upload leaves the move made. A change of anything else sends only
  // the confirming lookup. The item handed back carries the new path's
  // identifier.
  std::shared_ptr<platform::Progress> modifyItem(std::shared_ptr<const platform::FileProviderItem> item,
                                                 platform::ItemVersion baseVersion, platform::ItemFields changedFields,
                                                 std::optional<std::string> contentsPath,
                                                 platform::ModifyItemOptions options,
                                                 const platform::FileProviderRequest& request,
                                                 WriteCompletion completion) override;

  // Looks the item up first (an item the service no longer lists fails with
  // NSFileProviderErrorNoSuchItem and sends no delete request), then deletes
  // its path with one request, folders included, whatever the options say.
  std::shared_ptr<platform::Progress> deleteItem(const platform::ItemIdentifier& identifier,
                                                 platform::ItemVersion baseVersion, platform::DeleteItemOptions options,
                                                 const platform::FileProviderRequest& request,
                                                 DeleteCompletion completion) override;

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
  // loadItem on fields a task holds, so that it needs no living object; its
  // listing follows `progress` (see following.h) when one is given.
  static void loadItemWith(const std::shared_ptr<const Fields>& fields, const platform::ItemIdentifier& identifier,
                           LoadCompletion completion, const std::shared_ptr<platform::Progress>& progress = nullptr);
  // Completes a write with the item now listed at `path`, or the lookup's error.
  static void reportWrittenItem(const std::shared_ptr<const Fields>& fields, const std::string& path,
                                const WriteCompletion& completion, const std::shared_ptr<platform::Progress>& progress);

  std::shared_ptr<const Fields> fields_;
};

}  // namespace file_provider
