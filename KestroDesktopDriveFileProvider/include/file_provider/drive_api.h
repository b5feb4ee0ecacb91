#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive_core/drive_entry.h"
#include "drive_core/drive_file_download.h"
#include "platform/identifiers.h"
#include "platform/network_scope.h"
#include "platform/result.h"
#include "platform/url_session.h"

namespace file_provider {

// Limits of the client's calls. The defaults are generous: they stop only a
// service that misbehaves (an answer without end, a drip that keeps a call
// alive for hours), never a slow but working one.
struct DriveApiSettings {
  // Seconds in which a call must move at least `minimumBytesPerSecond` on
  // average (or connect), else it fails with NSURLErrorTimedOut.
  double idleTimeout = 60;
  std::int64_t minimumBytesPerSecond = 16;
  // Seconds in which a JSON call (listing, descriptor, mutation) must end,
  // else NSURLErrorTimedOut. Uploads and downloads have no total limit.
  double jsonCallDeadline = 600;
  // The most a JSON call's answer may hold; a longer one fails with
  // NSURLErrorDataLengthExceedsMaximum before more of it is kept.
  std::int64_t maximumJsonResponseBytes = std::int64_t{512} << 20;
};

// A file's download descriptor, with how far from this machine the service
// that handed it out is: its download is kept within that scope or wider, so
// that a service on the public internet cannot aim the client at this
// machine or its private network.
struct DriveDownloadSource {
  drive_core::DriveFileDownload descriptor;
  platform::NetworkScope serviceScope = platform::NetworkScope::publicInternet;
};

struct DriveUploadResult {
  std::optional<std::string> vaultFileVersionId;
};

// The extension's client of the document service for one domain. Every call
// reads the domain's session file afresh, sends one request through the shared
// URL session and completes exactly once, on an executor thread. Each call
// returns the request's transfer, to cancel it (its completion then gets
// NSURLErrorCancelled), or null when it completed without sending anything.
// Holds no mutable state: any number of calls may run at once from any thread.
class DriveApi {
 public:
  template <typename T>
  using Completion = std::function<void(platform::Result<T>)>;
  using Done = std::function<void(platform::Status)>;
  using Task = std::shared_ptr<platform::UrlSessionTask>;

  explicit DriveApi(platform::DomainIdentifier domainIdentifier, DriveApiSettings settings = {});

  const platform::DomainIdentifier& domainIdentifier() const { return domainIdentifier_; }

  Task list(std::string path, Completion<std::vector<drive_core::DriveEntry>> completion) const;
  Task file(std::string path, Completion<drive_core::DriveFileDownload> completion) const;
  // `file`, with the scope of the address that answered (the public
  // internet when it cannot be told).
  Task downloadSource(std::string path, Completion<DriveDownloadSource> completion) const;
  Task createFolder(std::string path, Done completion) const;
  Task remove(std::string path, std::optional<std::string> expectedVersionId, Done completion) const;
  Task move(std::string source, std::string destination, std::optional<std::string> expectedVersionId,
            Done completion) const;
  // Streams the file at `contentsPath` as the body; the file is never changed.
  // `progress`, when given, counts the file's bytes sent.
  Task upload(std::string path, std::string contentsPath, std::string mediaType,
              std::optional<std::string> expectedVersionId, Completion<DriveUploadResult> completion,
              std::shared_ptr<platform::Progress> progress = nullptr) const;
  // A plain GET of `url` (no session headers) whose body replaces the file at
  // `toPath` in one step (a rename over it): the old file stays whole until
  // the new one is complete. The body is streamed into a temporary file
  // beside `toPath`; a body longer than `maximumSize` (the descriptor's size)
  // fails with NSURLErrorDataLengthExceedsMaximum. On any failure the file at
  // `toPath` is left untouched and no temporary file remains. `progress`,
  // when given, counts the bytes received. With `narrowestScope`, an address
  // of a narrower scope is never connected to (see UrlRequest): the call
  // fails with NSURLErrorCannotConnectToHost.
  Task download(std::string url, std::int64_t maximumSize, std::string toPath, Done completion,
                std::shared_ptr<platform::Progress> progress = nullptr,
                std::optional<platform::NetworkScope> narrowestScope = std::nullopt) const;

 private:
  using JsonMembers = std::vector<std::pair<std::string_view, std::string_view>>;

  // The request frame: the session's base URL resolved with `apiPath`, POST,
  // the settings' idle timeout and minimum rate, "x-desktop-platform: mac"
  // then the session's headers. Reads the session file on every call.
  platform::Result<platform::UrlRequest> makeRequest(std::string_view apiPath) const;
  // Sends `body` as compact JSON and checks the status for authentication and
  // server failures; the completion gets the response to read the envelope of.
  Task sendJson(std::string_view apiPath, const JsonMembers& body,
                std::function<void(platform::Result<platform::DataResponse>)> completion) const;
  // sendJson, then the untyped reading of the envelope.
  Task mutate(std::string_view apiPath, const JsonMembers& body, Done completion) const;

  platform::DomainIdentifier domainIdentifier_;
  DriveApiSettings settings_;
};

}  // namespace file_provider
