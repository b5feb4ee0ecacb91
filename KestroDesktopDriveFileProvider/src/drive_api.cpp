/*
 * Turns each drive operation into one HTTP call: the texts to be sent are checked, the request is
 * built from the stored session, and the answer is decoded into a result for the caller's
 * completion. The JSON calls share sendJson, with mutate on top of it for those that report just a
 * status. An upload sends a file and puts its parameters in headers, while a download is a plain
 * GET of the URL it is given. A failure found before sending reaches the caller through the same
 * completion as a failure of the transport. The object holds the domain identifier and the
 * settings, and asks the config store for the session for each request to the service.
 */
#include "file_provider/drive_api.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include "api_envelope.h"
#include "api_errors.h"
#include "api_list_decoder.h"
#include "drive_core/drive_config_store.h"
#include "platform/executor.h"
#include "platform/file_system.h"
#include "platform/json_decoding.h"
#include "platform/json_writer.h"
#include "platform/url.h"

namespace file_provider {

using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

constexpr std::string_view kListPath = "/api/desktop-drive/list";
constexpr std::string_view kFileUrlPath = "/api/desktop-drive/file-url";
constexpr std::string_view kFolderPath = "/api/desktop-drive/folder";
constexpr std::string_view kDeletePath = "/api/desktop-drive/delete";
constexpr std::string_view kMovePath = "/api/desktop-drive/move";
constexpr std::string_view kUploadPath = "/api/desktop-drive/file";

using Body = std::vector<std::pair<std::string_view, std::string_view>>;

// A refused request: the text says what is wrong, never the offending value.
Error refused(std::string description) {
  // Refusals share one error code, which makeRequest also uses when it gets no URL, so callers can
  // tell them apart by the text alone.
  return Error::cocoa(platform::cocoa_error::kFileReadUnknown, std::move(description));
}

// The search goes by the view's length and not by a terminator, so a NUL in the middle of the text
// is found.
bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A drive path goes into a JSON string (where line breaks are escaped) or into
// the "x-drive-path" header (where they would split the header); NUL is never
// a valid path character.
Status checkPath(std::string_view path, bool goesIntoHeader) {
  if (holdsNul(path) || (goesIntoHeader && !platform::isValidHeaderValue(path))) {
    return fail(refused("The drive path contains a line break or NUL character and cannot be sent."));
  }
  return platform::ok();
}

// The name is checked before the value because the message about a bad value quotes the name. When
// the name itself is bad, the message gives just the origin ("session" or "upload").
Status checkHeader(std::string_view name, std::string_view value, std::string_view origin) {
  if (!platform::isValidHeaderName(name)) {
    return fail(refused("A " + std::string(origin) + " header name is not a valid HTTP header name."));
  }
  if (!platform::isValidHeaderValue(value)) {
    return fail(refused("The " + std::string(origin) + " header \"" + std::string(name) +
                        "\" contains a line break or NUL character."));
  }
  return platform::ok();
}

// Writes the members in the order given, each value as a JSON string. Body holds views, so the
// texts behind it must live until this returns; the result is a copy and needs none of them
// afterwards.
std::string jsonBody(const Body& members) {
  std::string out;
  platform::JsonWriter writer(out);
  writer.beginObject();
  for (const auto& [key, value] : members) writer.key(key).string(value);
  writer.endObject();
  return out;
}

// Every completion runs on the shared executor, also when the call fails
// before anything is sent.
template <typename T>
DriveApi::Task completeLater(std::function<void(Result<T>)> completion, Result<T> result) {
  platform::Executor::shared().post(
      [completion = std::move(completion), result = std::move(result)]() mutable { completion(std::move(result)); });
  // No transfer exists, so the caller gets a null task. Whatever stores the returned tasks has to
  // accept that.
  return nullptr;
}

// A version id that is missing or null leaves the field unset and still counts as success, while
// any other type than a string fails. So {} and {"vaultFileVersionId": null} both decode, and
// {"vaultFileVersionId": 7} does not.
Result<DriveUploadResult> decodeUploadResult(const simdjson::dom::element& value) {
  simdjson::dom::object object;
  if (value.get(object)) return fail(platform::decodingTypeMismatch("result", "a dictionary"));
  DriveUploadResult result;
  simdjson::dom::element version;
  // get() returns an error code, so "not" here means the member was found. The null test must come
  // second, since version refers to nothing until then.
  if (!object["vaultFileVersionId"].get(version) && !version.is_null()) {
    std::string_view text;
    if (version.get(text)) return fail(platform::decodingTypeMismatch("vaultFileVersionId", "a string"));
    // The view points into the parsed document's memory, so the text is copied to outlive it.
    result.vaultFileVersionId = std::string(text);
  }
  return result;
}

}  // namespace

DriveApi::DriveApi(platform::DomainIdentifier domainIdentifier, DriveApiSettings settings)
    : domainIdentifier_(std::move(domainIdentifier)), settings_(settings) {}

// Builds the part that the JSON calls and the upload have in common: address, method, timeouts and
// session headers. The caller adds its own headers and body. Any failure here means that nothing
// was sent.
Result<platform::UrlRequest> DriveApi::makeRequest(std::string_view apiPath) const {
  const auto session = KESTRO_TRY(drive_core::DriveConfigStore::read(domainIdentifier_));
  // A base that does not parse is no base: the path then stands alone and the
  // transport refuses it as an unsupported URL.
  const auto url = platform::resolveUrl(std::optional<std::string_view>(session.baseUrl), apiPath);
  if (!url) return fail(Error::cocoa(platform::cocoa_error::kFileReadUnknown));

  // The limits are checked before any session header is copied into the request.
  KESTRO_CHECK(session.checkHeaderLimits());

  platform::UrlRequest request;
  request.url = *url;
  request.method = "POST";
  request.timeoutInterval = settings_.idleTimeout;
  request.minimumBytesPerSecond = settings_.minimumBytesPerSecond;
  // A later header replaces an earlier one of the same name in any case: the
  // map finds it without a scan of the headers set so far.
  std::map<std::string, std::size_t> positions;
  // Keeps one header per name, compared in lower case. The first spelling and position stay and
  // the last value wins: a session header "X-Desktop-Platform" would overwrite the value "mac" set
  // below, not add a second header. The stored positions hold because headers are only appended.
  auto set = [&](std::string_view name, std::string_view value) {
    std::string key(name);
    // The parameter is an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold.
    std::ranges::transform(key, key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The size is taken before the append, so it is the index the new header is about to get: 0
    // for the first, 1 for the second. For a known name the map keeps the old index and "added" is
    // false.
    const auto [at, added] = positions.try_emplace(std::move(key), request.headers.size());
    if (added) {
      request.headers.emplace_back(std::string(name), std::string(value));
    } else {
      request.headers[at->second].second.assign(value);
    }
  };
  set("x-desktop-platform", "mac");
  // One malformed session header fails the whole request; it is not dropped, and the request does
  // not go out with part of the session.
  for (const auto& [name, value] : session.authHeaders) {
    KESTRO_CHECK(checkHeader(name, value, "session"));
    set(name, value);
  }
  return request;
}

// Sends one JSON call and hands the raw response on. The body is serialized before this returns,
// so the views in it may point at the caller's parameters. Of the response, only the
// authentication is judged here; the envelope is left to the completion's decoder.
DriveApi::Task DriveApi::sendJson(std::string_view apiPath, const Body& body,
                                  std::function<void(Result<platform::DataResponse>)> completion) const {
  auto request = makeRequest(apiPath);
  if (!request) return completeLater(std::move(completion), Result<platform::DataResponse>(fail(request.error())));
  request->setValue("application/json", "content-type");
  request->body = jsonBody(body);
  // A deadline and a size cap apply to JSON calls on top of the idle timeout from makeRequest. The
  // upload uses makeRequest too but sets neither of them.
  request->resourceTimeout = settings_.jsonCallDeadline;
  request->maximumResponseLength = settings_.maximumJsonResponseBytes;
  return platform::UrlSession::shared().dataTask(
      std::move(*request), [completion = std::move(completion)](Result<platform::DataResponse> response) {
        // Authentication is judged before the body is decoded, so a rejected session is reported
        // as that and not as an envelope that cannot be read. A transport failure skips the check
        // and is passed on as it is.
        if (response) {
          if (auto valid = api_errors::validateAuthentication(response->response); !valid) {
            return completion(fail(valid.error()));
          }
        }
        completion(std::move(response));
      });
}

// For calls whose caller needs to know only whether they worked: the envelope is decoded without a
// typed result.
DriveApi::Task DriveApi::mutate(std::string_view apiPath, const Body& body, Done completion) const {
  return sendJson(apiPath, body, [completion = std::move(completion)](Result<platform::DataResponse> response) {
    if (!response) return completion(fail(response.error()));
    completion(api_envelope::decodeUntyped(response->body));
  });
}

DriveApi::Task DriveApi::list(std::string path, Completion<std::vector<drive_core::DriveEntry>> completion) const {
  if (auto valid = checkPath(path, false); !valid) {
    return completeLater(std::move(completion), Result<std::vector<drive_core::DriveEntry>>(fail(valid.error())));
  }
  return sendJson(kListPath, {{"path", path}},
                  [completion = std::move(completion)](Result<platform::DataResponse> response) {
                    if (!response) return completion(fail(response.error()));
                    // The body is moved, not copied, because the entries' texts may point into it.
                    // Nothing may read response->body after this.
                    completion(api_list_decoder::decodeListEnvelope(std::move(response->body)));
                  });
}

DriveApi::Task DriveApi::file(std::string path, Completion<drive_core::DriveFileDownload> completion) const {
  if (auto valid = checkPath(path, false); !valid) {
    return completeLater(std::move(completion), Result<drive_core::DriveFileDownload>(fail(valid.error())));
  }
  return sendJson(
      kFileUrlPath, {{"path", path}}, [completion = std::move(completion)](Result<platform::DataResponse> response) {
        if (!response) return completion(fail(response.error()));
        completion(api_envelope::decodeTyped<drive_core::DriveFileDownload>(
            response->body,
            [](const simdjson::dom::element& value) { return drive_core::DriveFileDownload::decode(value); }));
      });
}

// Makes the same call as file(), but also reports the network scope of the address that answered,
// which fetchContents hands to download().
DriveApi::Task DriveApi::downloadSource(std::string path, Completion<DriveDownloadSource> completion) const {
  if (auto valid = checkPath(path, false); !valid) {
    return completeLater(std::move(completion), Result<DriveDownloadSource>(fail(valid.error())));
  }
  return sendJson(
      kFileUrlPath, {{"path", path}}, [completion = std::move(completion)](Result<platform::DataResponse> response) {
        if (!response) return completion(fail(response.error()));
        auto descriptor = api_envelope::decodeTyped<drive_core::DriveFileDownload>(
            response->body,
            [](const simdjson::dom::element& value) { return drive_core::DriveFileDownload::decode(value); });
        if (!descriptor) return completion(fail(descriptor.error()));
        // If the remote address yields no scope, publicInternet is used, so the caller always has
        // a scope to pass on.
        completion(
            DriveDownloadSource{std::move(*descriptor), platform::networkScopeOf(response->response.remoteAddress)
                                                            .value_or(platform::NetworkScope::publicInternet)});
      });
}

DriveApi::Task DriveApi::createFolder(std::string path, Done completion) const {
  if (auto valid = checkPath(path, false); !valid) return completeLater(std::move(completion), valid);
  return mutate(kFolderPath, {{"path", path}, {"platform", "mac"}}, std::move(completion));
}

DriveApi::Task DriveApi::remove(std::string path, std::optional<std::string> expectedVersionId, Done completion) const {
  if (auto valid = checkPath(path, false); !valid) return completeLater(std::move(completion), valid);
  Body body{{"path", path}, {"platform", "mac"}};
  // Without an expected version the member is left out altogether, neither null nor empty. A
  // version that is present but empty is still sent. The view points into the parameter, which
  // outlives the call to mutate.
  if (expectedVersionId) body.emplace_back("expectedVaultFileVersionId", *expectedVersionId);
  return mutate(kDeletePath, body, std::move(completion));
}

DriveApi::Task DriveApi::move(std::string source, std::string destination, std::optional<std::string> expectedVersionId,
                              Done completion) const {
  // Both paths are checked before anything is sent, and the first bad one ends the call.
  for (const auto* path : {&source, &destination}) {
    if (auto valid = checkPath(*path, false); !valid) return completeLater(std::move(completion), valid);
  }
  Body body{{"sourcePath", source}, {"destinationPath", destination}, {"platform", "mac"}};
  if (expectedVersionId) body.emplace_back("expectedVaultFileVersionId", *expectedVersionId);
  return mutate(kMovePath, body, std::move(completion));
}

DriveApi::Task DriveApi::upload(std::string path, std::string contentsPath, std::string mediaType,
                                std::optional<std::string> expectedVersionId, Completion<DriveUploadResult> completion,
                                std::shared_ptr<platform::Progress> progress) const {
  // The checks and the building run in a lambda called on the spot, so that each step can leave
  // early and all failures are handled once below. The progress is moved into the request only
  // after every check has passed.
  auto request = [&]() -> Result<platform::UrlRequest> {
    // The path travels in a header here, so the stricter check applies: "a\nb" is accepted by
    // list(), where JSON escapes the break, and refused here.
    KESTRO_CHECK(checkPath(path, true));
    KESTRO_CHECK(checkHeader("content-type", mediaType, "upload"));
    if (expectedVersionId) KESTRO_CHECK(checkHeader("x-drive-expected-version-id", *expectedVersionId, "upload"));
    auto built = KESTRO_TRY(makeRequest(kUploadPath));
    built.setValue(path, "x-drive-path");
    built.setValue(mediaType, "content-type");
    if (expectedVersionId) built.setValue(*expectedVersionId, "x-drive-expected-version-id");
    built.progress = std::move(progress);
    return built;
  }();
  if (!request) return completeLater(std::move(completion), Result<DriveUploadResult>(fail(request.error())));
  return platform::UrlSession::shared().uploadTask(
      std::move(*request), std::move(contentsPath),
      [completion = std::move(completion)](Result<platform::DataResponse> response) {
        if (!response) return completion(fail(response.error()));
        // The upload does not pass through sendJson, so it needs its own authentication check
        // before decoding.
        if (auto valid = api_errors::validateAuthentication(response->response); !valid) {
          return completion(fail(valid.error()));
        }
        completion(api_envelope::decodeTyped<DriveUploadResult>(response->body, &decodeUploadResult));
      });
}

DriveApi::Task DriveApi::download(std::string url, std::int64_t maximumSize, std::string toPath, Done completion,
                                  std::shared_ptr<platform::Progress> progress,
                                  std::optional<platform::NetworkScope> narrowestScope) const {
  auto& files = platform::FileSystem::standard();
  // The temporary file goes beside the destination, so that it can replace it
  // with a rename, and so that clearing that folder takes any a killed
  // process left.
  std::string folder = std::filesystem::path(toPath).parent_path().string();
  // A bare file name has no parent path: "report.pdf" gives an empty folder, which is then read as
  // the current directory.
  if (folder.empty()) folder = ".";
  // Checked before the request goes out, so no bytes are transferred that would have nowhere to
  // go.
  if (!files.directoryExists(folder)) {
    return completeLater(
        std::move(completion),
        Status(fail(Error::cocoa(platform::cocoa_error::kFileNoSuchFile,
                                 "The folder of the download's destination does not exist: " + folder))));
  }
  // Built by hand and not by makeRequest: the URL is complete already, and the session's headers
  // are not sent to it.
  platform::UrlRequest request;
  request.url = std::move(url);
  request.method = "GET";
  request.timeoutInterval = settings_.idleTimeout;
  request.minimumBytesPerSecond = settings_.minimumBytesPerSecond;
  // A negative size is raised to zero, so -5 gives 0, and the transport never sees a negative
  // limit.
  request.maximumResponseLength = std::max<std::int64_t>(0, maximumSize);
  request.progress = std::move(progress);
  request.narrowestScope = narrowestScope;
  return platform::UrlSession::shared().downloadTask(
      std::move(request), std::move(folder),
      [toPath = std::move(toPath), completion = std::move(completion)](Result<platform::DownloadResponse> response) {
        if (!response) return completion(fail(response.error()));
        auto& files = platform::FileSystem::standard();
        const std::string temporary = std::move(response->temporaryFilePath);
        // A response here means only that the transfer ended. An error page arrives as a temporary
        // file too, so the status must be validated before the file may replace the destination.
        Status outcome = api_errors::validateSuccess(response->response);
        // One rename: the old file is whole until the new one takes its name.
        if (outcome) outcome = files.replaceItem(temporary, toPath);
        // The temporary file is ours until moved; never leave it behind.
        if (!outcome) (void)files.removeItem(temporary);
        // The outcome still holds the refusal or the failed rename; a failure to remove the
        // temporary file is not reported.
        completion(std::move(outcome));
      });
}

}  // namespace file_provider
