#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/file_provider_enumerator.h"
#include "platform/file_provider_item.h"
#include "platform/file_provider_manager.h"
#include "platform/identifiers.h"
#include "platform/progress.h"
#include "platform/result.h"

namespace platform {

// Details the system passes with every request (who asked, which version of the
// domain it saw). Nothing of it is modelled: the extension never reads it.
struct FileProviderRequest {};

// A set of item fields (raw values of the platform's field bits).
struct ItemFields {
  std::uint64_t rawValue = 0;

  static constexpr std::uint64_t kContents = 1 << 0;
  static constexpr std::uint64_t kFilename = 1 << 1;
  static constexpr std::uint64_t kParentItemIdentifier = 1 << 2;
  static constexpr std::uint64_t kLastUsedDate = 1 << 3;
  static constexpr std::uint64_t kTagData = 1 << 4;
  static constexpr std::uint64_t kFavoriteRank = 1 << 5;
  static constexpr std::uint64_t kCreationDate = 1 << 6;
  static constexpr std::uint64_t kContentModificationDate = 1 << 7;
  static constexpr std::uint64_t kFileSystemFlags = 1 << 8;
  static constexpr std::uint64_t kExtendedAttributes = 1 << 9;
  static constexpr std::uint64_t kTypeAndCreator = 1 << 10;

  bool operator==(const ItemFields&) const = default;
};

// Options of the writing requests (raw values of the platform's option bits).
struct CreateItemOptions {
  std::uint64_t rawValue = 0;
  static constexpr std::uint64_t kMayAlreadyExist = 1 << 0;
  static constexpr std::uint64_t kDeletionConflicted = 1 << 1;
};
struct ModifyItemOptions {
  std::uint64_t rawValue = 0;
  static constexpr std::uint64_t kMayAlreadyExist = 1 << 0;
};
struct DeleteItemOptions {
  std::uint64_t rawValue = 0;
  static constexpr std::uint64_t kRecursive = 1 << 0;
};

// The principal object of a replicated file-provider extension: one per
// domain, created by the plug-in's entry point and sent every request for that
// domain.
//
// Threading: the system calls on threads of its choosing and runs any number of
// requests at once. Each asynchronous request returns its progress object (one
// unit) at once, runs as its own task, calls its completion handler exactly
// once (on another thread), and sets the progress to 1 of 1 after the handler
// has returned. A handler receives either results and no error or no results
// and the error. Destroying the object does not cut requests short: they hold
// what they need and still complete.
class ReplicatedExtension {
 public:
  using ItemCompletion = std::function<void(std::shared_ptr<const FileProviderItem>, std::optional<Error>)>;
  // The file's path (a file the system takes over), the item, or the error.
  using FetchCompletion =
      std::function<void(std::optional<std::string>, std::shared_ptr<const FileProviderItem>, std::optional<Error>)>;
  // The written item, the fields still pending, whether the system should fetch
  // the contents again, or the error.
  using WriteCompletion =
      std::function<void(std::shared_ptr<const FileProviderItem>, ItemFields, bool, std::optional<Error>)>;
  using DeleteCompletion = std::function<void(std::optional<Error>)>;

  virtual ~ReplicatedExtension() = default;

  // The system stops using the object; requests already running continue.
  virtual void invalidate() = 0;

  virtual std::shared_ptr<Progress> item(const ItemIdentifier& identifier, const FileProviderRequest& request,
                                         ItemCompletion completion) = 0;

  // requestedVersion: the version the system wants, or absent for the current one.
  virtual std::shared_ptr<Progress> fetchContents(const ItemIdentifier& identifier,
                                                  const std::optional<ItemVersion>& requestedVersion,
                                                  const FileProviderRequest& request, FetchCompletion completion) = 0;

  // Synchronous: an enumerator for the container, or the error.
  virtual Result<std::shared_ptr<FileProviderEnumerator>> enumerator(const ItemIdentifier& container,
                                                                     const FileProviderRequest& request) = 0;

  // The writing requests. contentsPath: a local file holding the item's
  // contents, or absent. An extension that does not override them refuses
  // them with NSFeatureUnsupportedError, following the same run pattern.
  virtual std::shared_ptr<Progress> createItem(std::shared_ptr<const FileProviderItem> itemTemplate, ItemFields fields,
                                               std::optional<std::string> contentsPath, CreateItemOptions options,
                                               const FileProviderRequest& request, WriteCompletion completion);
  virtual std::shared_ptr<Progress> modifyItem(std::shared_ptr<const FileProviderItem> item, ItemVersion baseVersion,
                                               ItemFields changedFields, std::optional<std::string> contentsPath,
                                               ModifyItemOptions options, const FileProviderRequest& request,
                                               WriteCompletion completion);
  virtual std::shared_ptr<Progress> deleteItem(const ItemIdentifier& identifier, ItemVersion baseVersion,
                                               DeleteItemOptions options, const FileProviderRequest& request,
                                               DeleteCompletion completion);
};

// The plug-in's one entry point, as the platform's extension entry would create
// the principal object: a new extension for `domain`, owned by the caller
// (delete it through its virtual destructor), or null when none could be
// created (no domain, or a failure the plug-in logs). A C function: it never
// lets an exception out. The plug-in exports it under the name
// kFileProviderPluginEntryPoint.
extern "C" {
using FileProviderPluginEntryPoint = ReplicatedExtension* (*)(const FileProviderDomain* domain);
}
inline constexpr const char* kFileProviderPluginEntryPoint = "kestro_file_provider_create";

}  // namespace platform
