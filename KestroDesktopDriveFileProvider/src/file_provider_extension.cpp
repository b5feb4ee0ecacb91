/*
 * Answers the system's requests for single items, file contents and enumerators. Items and
 * contents are fetched on the shared executor while the caller already holds a progress object,
 * and each request ends through a finish callback tied to that progress. A fetch is a chain in
 * which each step starts the next: find the item in its parent's listing, compare the version, ask
 * for a download source, download to a temporary file and check its size. The steps hold the
 * shared fields and not the extension, so a running request does not need the extension to stay
 * alive.
 */
#include "file_provider/file_provider_extension.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "drive_core/drive_paths.h"
#include "file_provider/drive_enumerator.h"
#include "file_provider/drive_working_set_enumerator.h"
#include "finishing.h"
#include "following.h"
#include "platform/encoding.h"
#include "platform/executor.h"
#include "platform/file_system.h"

namespace file_provider {

namespace {

using Fields = FileProviderExtension::Fields;
using platform::Error;
using platform::Result;

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "Fatal error: %s\n", message);
  // Flushed by hand because abort() need not write out buffered output.
  std::fflush(stderr);
  std::abort();
}

// The downloaded file at `path` holds `size` bytes; otherwise it is removed
// and the fetch fails as a bad answer of the service, to be tried again.
platform::Status checkSize(const std::string& path, std::int64_t size) {
  // The error code overload turns a missing file into a failed check instead of an exception.
  std::error_code error;
  const auto length = std::filesystem::file_size(path, error);
  // The error must be tested first: on failure file_size returns the largest unsigned value, which
  // turns into -1 in the cast and is no real length.
  if (!error && static_cast<std::int64_t>(length) == size) return platform::ok();
  (void)platform::FileSystem::standard().removeItem(path);
  return platform::fail(Error(platform::kURLErrorDomain, platform::url_error::kBadServerResponse,
                              "The download is not the size the service listed for the file (" +
                                  (error ? std::string("unreadable") : std::to_string(length)) + " bytes, not " +
                                  std::to_string(size) + ")."));
}

}  // namespace

// Finds an item by listing its parent folder and searching the result, so the cost grows with the
// size of that folder. An identifier that yields no path fails at once, on the calling thread;
// other outcomes arrive with the listing.
void FileProviderExtension::loadItemWith(const std::shared_ptr<const Fields>& f,
                                         const platform::ItemIdentifier& identifier, LoadCompletion completion,
                                         const std::shared_ptr<platform::Progress>& progress) {
  auto path = drive_core::DrivePaths::path(identifier);
  if (!path) return completion(platform::fail(std::move(path).error()));
  // Taken before the path is moved into the completion below.
  const std::string parent = drive_core::DrivePaths::parent(*path);
  step(progress)->add(f->api->list(parent, [path = std::move(*path), completion = std::move(completion)](
                                               Result<std::vector<drive_core::DriveEntry>> listing) {
    if (!listing) return completion(platform::fail(std::move(listing).error()));
    for (auto& entry : *listing) {
      // The whole path must match exactly, not just the name. The entry is moved out of the
      // listing, which is not used again.
      if (std::string_view(entry.path) == path) return completion(std::make_shared<const DriveItem>(std::move(entry)));
    }
    // The listing worked but does not hold the path, so the item is reported as gone; a failed
    // listing keeps its own error.
    completion(platform::fail(Error::fileProvider(platform::fileprovider_error::kNoSuchItem)));
  }));
}

FileProviderExtension::FileProviderExtension(platform::FileProviderDomain domain)
    : FileProviderExtension(domain, platform::FileProviderManager::managerForDomain(domain)) {}

FileProviderExtension::FileProviderExtension(platform::FileProviderDomain domain,
                                             std::shared_ptr<platform::FileProviderManager> manager) {
  // The identifier is read here because the domain is moved into the fields below.
  auto api = std::make_shared<const DriveApi>(domain.identifier);
  // The process ends without a manager, so fetchContents can use the one in the fields without a
  // null check.
  if (!manager) fatal("Could not create Kestro File Provider manager");
  fields_ = std::make_shared<const Fields>(Fields{std::move(domain), std::move(manager), std::move(api)});
}

void FileProviderExtension::loadItem(const platform::ItemIdentifier& identifier, LoadCompletion completion) const {
  loadItemWith(fields_, identifier, std::move(completion));
}

std::shared_ptr<platform::Progress> FileProviderExtension::item(const platform::ItemIdentifier& identifier,
                                                                const platform::FileProviderRequest&,
                                                                ItemCompletion completion) {
  auto progress = platform::Progress::withTotalUnitCount(1);
  auto finish = finishing(progress, std::move(completion));
  platform::Executor::shared().post([f = fields_, identifier, progress, finish] {
    // The root appears in no parent's listing, so it is built from the domain's display name
    // without a request.
    if (identifier.isRootContainer()) return finish(DriveItem::root(f->domain.displayName), std::nullopt);
    loadItemWith(
        f, identifier,
        [finish](Result<std::shared_ptr<const DriveItem>> item) {
          if (!item) return finish(nullptr, std::move(item).error());
          finish(std::move(*item), std::nullopt);
        },
        progress);
  });
  return progress;
}

// Finish runs once on each path through the chain: a failing step calls fail and returns without
// starting the next one.
std::shared_ptr<platform::Progress> FileProviderExtension::fetchContents(
    const platform::ItemIdentifier& identifier, const std::optional<platform::ItemVersion>& requestedVersion,
    const platform::FileProviderRequest&, FetchCompletion completion) {
  auto progress = platform::Progress::withTotalUnitCount(1);
  auto finish = finishing(progress, std::move(completion));
  auto fail = [finish](Error error) { finish(std::nullopt, nullptr, std::move(error)); };
  platform::Executor::shared().post([f = fields_, identifier, requestedVersion, progress, finish, fail] {
    auto path = drive_core::DrivePaths::path(identifier);
    if (!path) return fail(std::move(path).error());
    loadItemWith(
        f, identifier,
        [f, path = std::move(*path), requestedVersion, progress, finish,
         fail](Result<std::shared_ptr<const DriveItem>> loaded) {
          if (!loaded) return fail(std::move(loaded).error());
          std::shared_ptr<const DriveItem> item = std::move(*loaded);
          // Tested before a download source is requested, so an outdated request costs just one
          // listing: asked for "v3" while the listing says "v4", it fails here. The metadata
          // version is not compared, and without a requested version the current contents are
          // taken.
          if (requestedVersion && requestedVersion->contentVersion != item->itemVersion().contentVersion)
            return fail(Error::fileProvider(platform::fileprovider_error::kVersionNoLongerAvailable));
          step(progress)->add(
              f->api->downloadSource(path, [f, item, progress, finish, fail](Result<DriveDownloadSource> source) {
                if (!source) return fail(std::move(source).error());
                // Points into source, so it is good only inside this callback; the URL is copied
                // from it for the download.
                const drive_core::DriveFileDownload* descriptor = &source->descriptor;
                auto folder = f->manager->temporaryDirectoryURL();
                if (!folder) return fail(std::move(folder).error());
                // A fresh UUID as the name keeps two fetches of the same file from writing to the
                // same place.
                std::string destination = platform::appendPathComponent(*folder, platform::newUuidText());
                // The contents go out with the item just listed, so they must
                // be the size it says: a longer body is cut off as soon as it
                // passes that size (whatever the descriptor claims), a shorter
                // one is refused below rather than read short.
                const std::int64_t size = item->documentSize().value_or(descriptor->size);
                // The one unit of the fetch advances with the bytes of its download.
                auto bytes = platform::Progress::withTotalUnitCount(size);
                // The child is attached before the download starts, so no bytes go uncounted. With
                // 50 of 200 bytes received, a quarter of the parent's unit is done.
                progress->addChild(bytes, 1);
                step(progress)->add(f->api->download(
                    std::string(descriptor->url), size, destination,
                    [item, size, finish, fail, destination](platform::Status downloaded) {
                      if (!downloaded) return fail(std::move(downloaded).error());
                      if (auto whole = checkSize(destination, size); !whole) return fail(std::move(whole).error());
                      // After success nothing here removes the file; it is left to whoever
                      // receives the completion.
                      finish(destination, item, std::nullopt);
                    },
                    std::move(bytes), source->serviceScope));
              }));
        },
        progress);
  });
  return progress;
}

Result<std::shared_ptr<platform::FileProviderEnumerator>> FileProviderExtension::enumerator(
    const platform::ItemIdentifier& container, const platform::FileProviderRequest&) {
  // Tested first because the working set is no folder and has its own enumerator. Nothing is
  // listed in this method; that starts when the enumerator is used.
  if (container.isWorkingSet())
    return std::make_shared<DriveWorkingSetEnumerator>(fields_->domain.identifier, fields_->api);
  auto path = drive_core::DrivePaths::path(container);
  if (!path) return platform::fail(std::move(path).error());
  // Refused here as an item that does not exist. DriveApi would refuse such a path too, but only
  // during enumeration and with a general read error.
  if (path->find('\0') != std::string::npos)
    return platform::fail(Error::fileProvider(platform::fileprovider_error::kNoSuchItem));
  return std::make_shared<DriveEnumerator>(fields_->domain.identifier, std::move(*path), fields_->api);
}

}  // namespace file_provider
