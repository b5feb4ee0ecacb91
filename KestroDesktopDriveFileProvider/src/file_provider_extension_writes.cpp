// The writing requests of the extension: creation, modification and deletion.
// They work purely from drive paths (the path an item has now comes from its
// identifier, the one it should have from its parent identifier and filename)
// and keep nothing between requests.
#include <utility>

#include "drive_core/drive_paths.h"
#include "file_provider/file_provider_extension.h"
#include "finishing.h"
#include "following.h"
#include "platform/encoding.h"
#include "platform/executor.h"

namespace file_provider {

namespace {

using Fields = FileProviderExtension::Fields;
using platform::Error;
using platform::Result;
using platform::Status;

constexpr const char* kDefaultMediaType = "application/octet-stream";

using WriteFinish = platform::ReplicatedExtension::WriteCompletion;

void failWrite(const WriteFinish& finish, Error error) {
  finish(nullptr, platform::ItemFields{}, false, std::move(error));
}

// Equality with the folder type, not conformance: packages and other
// folder-like types are files, and so is an item that does not answer.
bool isFolder(const platform::FileProviderItem& item) {
  const auto type = item.contentType();
  return type && *type == platform::UniformType::folder();
}

std::string mediaType(const platform::FileProviderItem& item) {
  const auto type = item.contentType();
  if (!type) return kDefaultMediaType;
  return type->preferredMIMEType().value_or(kDefaultMediaType);
}

// The version the service is told to expect. A base version this extension
// did not make may hold any bytes; those that are not text go unchecked
// rather than fail the request.
std::optional<std::string> expectedVersion(const platform::FileProviderItem& item,
                                           const platform::ItemVersion& baseVersion) {
  if (isFolder(item)) return std::nullopt;
  if (!platform::isValidUtf8(baseVersion.contentVersion)) return std::nullopt;
  return baseVersion.contentVersion;
}

// The path an item should have: its parent's path and its file name. A name
// that is no single file name ("", ".", "..", or one holding "/" or NUL, as a
// listed entry may have) would make a path outside the parent, so it is
// refused before anything is sent.
Result<std::string> targetPath(const std::string& parent, const std::string& filename) {
  if (!drive_core::DrivePaths::isFileName(filename)) {
    return platform::fail(Error::cocoa(platform::cocoa_error::kFileWriteInvalidFileName,
                                       "The item\xE2\x80\x99s name cannot be a file name: it is empty, "
                                       "\xE2\x80\x9C.\xE2\x80\x9D or \xE2\x80\x9C..\xE2\x80\x9D, or holds "
                                       "\xE2\x80\x9C/\xE2\x80\x9D or NUL."));
  }
  return drive_core::DrivePaths::joining(parent, filename);
}

Status statusOf(Result<DriveUploadResult> uploaded) {
  if (!uploaded) return platform::fail(std::move(uploaded).error());
  return platform::ok();
}

// The one unit of a write advances with the bytes of its upload.
std::shared_ptr<platform::Progress> bytesOf(platform::Progress& progress) {
  auto bytes = platform::Progress::withTotalUnitCount(0);
  progress.addChild(bytes, 1);
  return bytes;
}

}  // namespace

// Each handler returns the progress at once and runs as one task; the steps
// continue on the service client's completion threads, each started by the
// completion of the one before.

std::shared_ptr<platform::Progress> FileProviderExtension::createItem(
    std::shared_ptr<const platform::FileProviderItem> itemTemplate, platform::ItemFields,
    std::optional<std::string> contentsPath, platform::CreateItemOptions, const platform::FileProviderRequest&,
    WriteCompletion completion) {
  auto progress = platform::Progress::withTotalUnitCount(1);
  WriteFinish finish = finishing(progress, std::move(completion));
  platform::Executor::shared().post(
      [f = fields_, itemTemplate = std::move(itemTemplate), contentsPath = std::move(contentsPath), progress, finish] {
        auto parent = drive_core::DrivePaths::path(itemTemplate->parentItemIdentifier());
        if (!parent) return failWrite(finish, std::move(parent).error());
        auto joined = targetPath(*parent, itemTemplate->filename());
        if (!joined) return failWrite(finish, std::move(joined).error());
        std::string path = std::move(*joined);
        auto report = [f, path, progress, finish](Status written) {
          if (!written) return failWrite(finish, std::move(written).error());
          reportWrittenItem(f, path, finish, progress);
        };
        if (isFolder(*itemTemplate)) return step(progress)->add(f->api->createFolder(path, std::move(report)));
        if (!contentsPath) return failWrite(finish, Error::cocoa(platform::cocoa_error::kFileReadNoSuchFile));
        step(progress)->add(f->api->upload(
            path, *contentsPath, mediaType(*itemTemplate), std::nullopt,
            [report = std::move(report)](Result<DriveUploadResult> uploaded) { report(statusOf(std::move(uploaded))); },
            bytesOf(*progress)));
      });
  return progress;
}

std::shared_ptr<platform::Progress> FileProviderExtension::modifyItem(
    std::shared_ptr<const platform::FileProviderItem> item, platform::ItemVersion baseVersion, platform::ItemFields,
    std::optional<std::string> contentsPath, platform::ModifyItemOptions, const platform::FileProviderRequest&,
    WriteCompletion completion) {
  auto progress = platform::Progress::withTotalUnitCount(1);
  WriteFinish finish = finishing(progress, std::move(completion));
  platform::Executor::shared().post([f = fields_, item = std::move(item), baseVersion = std::move(baseVersion),
                                     contentsPath = std::move(contentsPath), progress, finish] {
    auto current = drive_core::DrivePaths::path(item->itemIdentifier());
    if (!current) return failWrite(finish, std::move(current).error());
    auto parent = drive_core::DrivePaths::path(item->parentItemIdentifier());
    if (!parent) return failWrite(finish, std::move(parent).error());
    auto joined = targetPath(*parent, item->filename());
    if (!joined) return failWrite(finish, std::move(joined).error());
    std::string target = std::move(*joined);
    const std::optional<std::string> expected = expectedVersion(*item, baseVersion);

    // The upload goes to the target path, so it follows a move made first.
    auto uploadThenReport = [f, item, target, contentsPath, expected, progress, finish](Status moved) {
      if (!moved) return failWrite(finish, std::move(moved).error());
      if (!contentsPath) return reportWrittenItem(f, target, finish, progress);
      step(progress)->add(f->api->upload(
          target, *contentsPath, mediaType(*item), expected,
          [f, target, progress, finish](Result<DriveUploadResult> uploaded) {
            if (!uploaded) return failWrite(finish, std::move(uploaded).error());
            reportWrittenItem(f, target, finish, progress);
          },
          bytesOf(*progress)));
    };
    if (*current == target) return uploadThenReport(platform::ok());
    step(progress)->add(f->api->move(std::move(*current), target, expected, std::move(uploadThenReport)));
  });
  return progress;
}

std::shared_ptr<platform::Progress> FileProviderExtension::deleteItem(const platform::ItemIdentifier& identifier,
                                                                      platform::ItemVersion baseVersion,
                                                                      platform::DeleteItemOptions,
                                                                      const platform::FileProviderRequest&,
                                                                      DeleteCompletion completion) {
  auto progress = platform::Progress::withTotalUnitCount(1);
  auto finish = finishing(progress, std::move(completion));
  platform::Executor::shared().post([f = fields_, identifier, baseVersion = std::move(baseVersion), progress, finish] {
    loadItemWith(
        f, identifier,
        [f, identifier, baseVersion, progress, finish](Result<std::shared_ptr<const DriveItem>> item) {
          if (!item) return finish(std::move(item).error());
          auto path = drive_core::DrivePaths::path(identifier);
          if (!path) return finish(std::move(path).error());
          step(progress)->add(
              f->api->remove(std::move(*path), expectedVersion(**item, baseVersion), [finish](Status removed) {
                if (!removed) return finish(std::move(removed).error());
                finish(std::nullopt);
              }));
        },
        progress);
  });
  return progress;
}

void FileProviderExtension::reportWrittenItem(const std::shared_ptr<const Fields>& f, const std::string& path,
                                              const WriteCompletion& finish,
                                              const std::shared_ptr<platform::Progress>& progress) {
  loadItemWith(
      f, drive_core::DrivePaths::identifier(path),
      [finish](Result<std::shared_ptr<const DriveItem>> item) {
        if (!item) return failWrite(finish, std::move(item).error());
        finish(std::move(*item), platform::ItemFields{}, false, std::nullopt);
      },
      progress);
}

}  // namespace file_provider
