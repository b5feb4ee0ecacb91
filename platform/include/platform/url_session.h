#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/network_scope.h"
#include "platform/progress.h"
#include "platform/result.h"

namespace platform {

// A request of the URL loading system.
struct UrlRequest {
  std::string url;
  std::string method = "GET";
  // Header names keep the case they were set with; setting a header replaces
  // any earlier value of the same name (compared without case).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The idle timeout: a transfer fails with NSURLErrorTimedOut only when no
  // byte moved for this long (or the connection could not be made in this
  // time), so a long transfer that keeps moving is never cut.
  double timeoutInterval = 60;
  // A transfer that moves fewer than this many bytes per second, on average
  // over the idle timeout, fails with NSURLErrorTimedOut: a server dripping a
  // byte now and then cannot keep it alive for ever.
  std::int64_t minimumBytesPerSecond = 1;
  // When above zero, the whole transfer must end within this many seconds,
  // else it fails with NSURLErrorTimedOut.
  double resourceTimeout = 0;
  // When set, a response body longer than this fails the transfer with
  // NSURLErrorDataLengthExceedsMaximum as soon as the announced length or the
  // bytes received pass it; no more of it is kept.
  std::optional<std::int64_t> maximumResponseLength;
  // When set, the transfer connects only to addresses of this scope or a
  // wider one; an address of a narrower scope (a private, link-local or
  // loopback address for a transfer limited to the public internet) is never
  // connected to, and the transfer fails with NSURLErrorCannotConnectToHost.
  // The check is made on the very address each connection is opened to,
  // after the name was resolved, so a name that resolves differently from one
  // moment to the next cannot slip past it. Not set: any address.
  std::optional<NetworkScope> narrowestScope;
  // When set, its completed unit count follows the body bytes received; for
  // an upload task, the bytes of the file sent, out of a total set to the
  // file's size when the task starts.
  std::shared_ptr<Progress> progress;

  void setValue(std::string_view value, std::string_view header);
  const std::string* valueForHeader(std::string_view header) const;
};

// Whether `name` is an HTTP header name (an RFC 9110 token) and `value` holds
// no line break or NUL, i.e. the pair can go on the wire as one header line.
bool isValidHeaderName(std::string_view name);
bool isValidHeaderValue(std::string_view value);

struct HttpResponse {
  long statusCode = 0;
  std::string url;  // the URL that answered (redirects are not followed)
  // The numeric address of the peer that answered ("127.0.0.1", "::1").
  std::string remoteAddress;
  // In the order received; names as the server wrote them.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The body of a data or upload task keeps at least this many readable bytes
// of capacity past its end (zero-filled), so a parser that reads ahead in
// blocks can run on it in place, without a copy.
inline constexpr std::size_t kResponseBodyPadding = 64;

struct DataResponse {
  HttpResponse response;
  std::string body;
};

struct DownloadResponse {
  HttpResponse response;
  std::string temporaryFilePath;  // the body, in a new file the caller now owns
};

// How long a download's temporary file must have been left unchanged, and
// unheld, before another download into its folder removes it.
inline constexpr double kAbandonedDownloadAge = 600;

// One transfer of the session, held by its caller to stop it.
class UrlSessionTask {
 public:
  virtual ~UrlSessionTask() = default;
  // Stops the transfer unless it has completed already: it leaves the
  // transport (its connection is closed, whatever it had sent or received is
  // dropped) and its completion is called with NSURLErrorCancelled. Returns at
  // once; the completion follows on an executor thread, as always exactly
  // once. Any thread, any number of times.
  virtual void cancel() = 0;
};

// The shared URL session. All transfers are driven by one event-loop thread,
// so a waiting transfer holds no thread of its own. Each completion is called
// exactly once, on a thread of Executor::shared(), never on the loop thread and
// never on the caller's thread during the call.
//
// Policy, the same for every task:
// - Only http and https URLs are fetched; anything else completes with
//   NSURLErrorUnsupportedURL before any connection is made.
// - TLS peers are verified against the system's certificate authorities.
// - Redirects are not followed: a 3xx response is handed back as it is, so no
//   header of a request ever reaches an origin other than the request's own.
// - A header whose name is not a token, or whose name or value holds CR, LF or
//   NUL, makes the task complete with an NSURLErrorDomain error (code
//   NSURLErrorUnknown) before anything is sent. Header values never appear in
//   an error or a log.
// - Every option of the transfer must be accepted by the transport library
//   (the protocol restriction included), else the task completes with
//   NSURLErrorUnknown before anything is sent.
// - Transport failures complete with an NSURLErrorDomain error; an HTTP status
//   of any value is a response, not a failure.
// - Files are read and written off the loop thread, so a slow disk holds up
//   only the transfers that use it.
// - An upload's file is closed (no descriptor of the session holds it, no
//   thread of the session reads it) before its completion is called, however
//   it ended: a caller that has its completion may change or reuse the file.
// - Every task returns its handle at once (never null), for cancel().
// Thread-safe.
class UrlSession {
 public:
  virtual ~UrlSession() = default;
  static UrlSession& shared();

  // Sends the request with its body and collects the response body in memory.
  virtual std::shared_ptr<UrlSessionTask> dataTask(UrlRequest request,
                                                   std::function<void(Result<DataResponse>)> completion) = 0;
  // Sends the file at `fromFile` as the body, streamed from disk (never held in
  // memory whole; the file is not changed). The request's own body is ignored.
  // A file that is missing or not a regular file completes with
  // NSURLErrorFileDoesNotExist, an unreadable one with
  // NSURLErrorNoPermissionsToReadFile.
  virtual std::shared_ptr<UrlSessionTask> uploadTask(UrlRequest request, std::string fromFile,
                                                     std::function<void(Result<DataResponse>)> completion) = 0;
  // Streams the response body into a new temporary file in `folder`, whatever
  // the status; the file is named "kestro-download-XXXXXX" and held locked
  // while it is written. On failure no temporary file is left behind. Before
  // it starts, files of that name in `folder` that no transfer holds and that
  // have not changed for kAbandonedDownloadAge (left by a killed process) are
  // removed. A folder that cannot hold the file completes with
  // NSURLErrorCannotCreateFile.
  virtual std::shared_ptr<UrlSessionTask> downloadTask(UrlRequest request, std::string folder,
                                                       std::function<void(Result<DownloadResponse>)> completion) = 0;
  // As above, in $TMPDIR (else /tmp).
  std::shared_ptr<UrlSessionTask> downloadTask(UrlRequest request,
                                               std::function<void(Result<DownloadResponse>)> completion);
};

}  // namespace platform
