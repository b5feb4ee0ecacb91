/*
 * Answers create, modify and delete requests with a feature-unsupported error. Each method wraps
 * its completion handler in a callable that takes just the error and passes it to one helper,
 * which posts the answer to the shared executor and returns the progress object.
 */
#include "platform/file_provider_replicated_extension.h"

#include "platform/executor.h"

namespace platform {

namespace {

// Answers a request the extension does not implement, with the run pattern of
// every request: progress at once, the handler from a task, progress after it.
template <typename Call>
std::shared_ptr<Progress> refuse(Call call) {
  auto progress = Progress::withTotalUnitCount(1);
  // The task holds its own reference to the progress and owns the callback, so both last until it
  // runs even if the caller drops the result. The lambda is not mutable, so the callback must be
  // callable as const.
  Executor::shared().post([progress, call = std::move(call)] {
    call(Error::cocoa(cocoa_error::kFeatureUnsupported));
    progress->setCompletedUnitCount(1);
  });
  return progress;
}

}  // namespace

std::shared_ptr<Progress> ReplicatedExtension::createItem(std::shared_ptr<const FileProviderItem>, ItemFields,
                                                          std::optional<std::string>, CreateItemOptions,
                                                          const FileProviderRequest&, WriteCompletion completion) {
  // The handler still expects a full result, so the refusal passes a null item, an empty value and
  // false ahead of the error.
  return refuse([completion = std::move(completion)](Error error) { completion(nullptr, {}, false, error); });
}

std::shared_ptr<Progress> ReplicatedExtension::modifyItem(std::shared_ptr<const FileProviderItem>, ItemVersion,
                                                          ItemFields, std::optional<std::string>, ModifyItemOptions,
                                                          const FileProviderRequest&, WriteCompletion completion) {
  return refuse([completion = std::move(completion)](Error error) { completion(nullptr, {}, false, error); });
}

std::shared_ptr<Progress> ReplicatedExtension::deleteItem(const ItemIdentifier&, ItemVersion, DeleteItemOptions,
                                                          const FileProviderRequest&, DeleteCompletion completion) {
  // A delete handler takes only the error, so there are no placeholder results to fill in.
  return refuse([completion = std::move(completion)](Error error) { completion(error); });
}

}  // namespace platform
