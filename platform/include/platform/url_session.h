#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // byte moved for this long, so a long transfer that keeps moving is never cut.
  double timeoutInterval = 60;

  void setValue(std::string_view value, std::string_view header);
  const std::string* valueForHeader(std::string_view header) const;
};

struct HttpResponse {
  long statusCode = 0;
  std::string url;  // the final URL, after redirects
  std::vector<std::pair<std::string, std::string>> headers;
};

struct DataResponse {
  HttpResponse response;
  std::string body;
};

struct DownloadResponse {
  HttpResponse response;
  std::string temporaryFilePath;  // the body, in a file the caller now owns
};

// The shared URL session. Transfers run concurrently without a thread each;
// each completion is called exactly once, on a thread of the shared executor,
// never on the caller's thread during the call. Transport failures complete
// with an NSURLErrorDomain error. Only http and https URLs are fetched;
// authentication headers are not sent to another origin after a redirect.
// Thread-safe.
class UrlSession {
 public:
  virtual ~UrlSession() = default;
  static UrlSession& shared();

  // Sends the request with its body and collects the response body in memory.
  virtual void dataTask(UrlRequest request, std::function<void(Result<DataResponse>)> completion) = 0;
  // Sends the file at `fromFile` as the body, streamed from disk.
  virtual void uploadTask(UrlRequest request, std::string fromFile,
                          std::function<void(Result<DataResponse>)> completion) = 0;
  // Streams the response body into a new temporary file.
  virtual void downloadTask(UrlRequest request, std::function<void(Result<DownloadResponse>)> completion) = 0;
};

}  // namespace platform
