#include <curl/curl.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "curl_error.h"
#include "platform/executor.h"
#include "platform/url_session.h"

namespace platform {

namespace {

using linux_impl::urlError;

constexpr std::int64_t kNoPermissionsToReadFile = -1102;
// Reserving from Content-Length is capped so that a server cannot make the
// client commit to an absurd allocation up front; the body still grows past it.
constexpr curl_off_t kMaxReserve = curl_off_t{512} << 20;
// Large buffers get transparent huge pages: first-touch faults dominate the
// cost of receiving a big body on some machines.
constexpr std::size_t kHugePageAdviceThreshold = std::size_t{4} << 20;
// Bigger socket reads and file reads than libcurl's defaults keep the loop
// thread's per-call overhead small on large transfers.
constexpr long kReceiveBufferSize = 256 * 1024;
constexpr long kUploadBufferSize = 512 * 1024;
constexpr long kMaxConnectionsPerHost = 6;

void adviseHugePages(const void* data, std::size_t size) {
  if (size < kHugePageAdviceThreshold) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Checks what the transport requires of a request before any connection: an
// http or https URL with a host, and headers that are single wire lines.
std::optional<Error> refusal(const UrlRequest& request) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  char* scheme = nullptr;
  char* host = nullptr;
  bool supported = false;
  if (url && curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      request.url.find_first_of(std::string_view("\r\n\0 ", 4)) == std::string::npos &&
      curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    supported = (equalsIgnoringCase(scheme, "http") || equalsIgnoringCase(scheme, "https")) && host[0] != '\0';
  }
  curl_free(scheme);
  curl_free(host);
  if (!supported) return urlError(url_error::kUnsupportedURL);
  for (const auto& [name, value] : request.headers) {
    if (!isValidHeaderName(name)) {
      return urlError(url_error::kUnknown, "a request header name is not a valid token or holds a line break or NUL");
    }
    if (!isValidHeaderValue(value)) {
      return urlError(url_error::kUnknown, "the value of request header \"" + name + "\" holds a line break or NUL");
    }
  }
  return std::nullopt;
}

// One transfer from submission to completion. Owned by the session's loop
// thread from the moment it is queued until its completion is posted.
struct Transfer {
  enum class Kind { data, upload, download };

  Kind kind = Kind::data;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  UrlRequest request;  // keeps the body alive while libcurl reads it
  HttpResponse response;
  std::string body;
  int fileDescriptor = -1;  // the upload's source or the download's target
  off_t uploadSize = 0;
  std::string temporaryFilePath;
  int writeErrno = 0;
  bool outOfMemory = false;
  std::function<void(Result<DataResponse>)> dataCompletion;
  std::function<void(Result<DownloadResponse>)> downloadCompletion;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headerList);
    if (fileDescriptor >= 0) ::close(fileDescriptor);
    if (!temporaryFilePath.empty()) ::unlink(temporaryFilePath.c_str());
  }

  void fail(Error error) {
    if (kind == Kind::download) {
      // Gone before the caller hears of the failure.
      if (fileDescriptor >= 0) ::close(fileDescriptor);
      fileDescriptor = -1;
      if (!temporaryFilePath.empty()) ::unlink(temporaryFilePath.c_str());
      temporaryFilePath.clear();
      downloadCompletion(platform::fail(std::move(error)));
    } else {
      dataCompletion(platform::fail(std::move(error)));
    }
  }
};

// libcurl callbacks. They are C entry points: nothing may escape them.

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  try {
    if (line.starts_with("HTTP/")) {
      // A new status line starts a new response (after a 1xx interim one).
      transfer->response.headers.clear();
      return line.size();
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    const auto name = trim(line.substr(0, colon));
    const auto value = trim(line.substr(colon + 1));
    transfer->response.headers.emplace_back(std::string(name), std::string(value));
    if (transfer->kind != Transfer::Kind::download && equalsIgnoringCase(name, "content-length")) {
      curl_off_t length = 0;
      const auto parsed = std::from_chars(value.data(), value.data() + value.size(), length);
      if (parsed.ec == std::errc() && parsed.ptr == value.data() + value.size() && length > 0) {
        transfer->body.reserve(static_cast<std::size_t>(std::min(length, kMaxReserve)) + kResponseBodyPadding);
        adviseHugePages(transfer->body.data(), transfer->body.capacity());
      }
    }
    return line.size();
  } catch (const std::bad_alloc&) {
    transfer->outOfMemory = true;
    return 0;
  }
}

size_t onBodyToMemory(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  try {
    const auto capacity = transfer->body.capacity();
    transfer->body.append(data, length);
    if (transfer->body.capacity() != capacity) adviseHugePages(transfer->body.data(), transfer->body.capacity());
    return length;
  } catch (const std::bad_alloc&) {
    transfer->outOfMemory = true;
    return 0;
  }
}

size_t onBodyToFile(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t remaining = size * count;
  while (remaining > 0) {
    const ssize_t written = ::write(transfer->fileDescriptor, data, remaining);
    if (written < 0) {
      if (errno == EINTR) continue;
      transfer->writeErrno = errno;
      return 0;
    }
    data += written;
    remaining -= static_cast<std::size_t>(written);
  }
  return size * count;
}

size_t onReadFile(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  for (;;) {
    const ssize_t got = ::read(transfer->fileDescriptor, buffer, size * count);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

int onSeekFile(void* user, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(user);
  return ::lseek(transfer->fileDescriptor, offset, origin) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
}

// The shared session: one multi handle and the one thread that drives it.
// Submitting threads only append to `pending_` (under `mutex_`) and wake the
// loop; every libcurl handle is touched by the loop thread alone afterwards.
class CurlUrlSession final : public UrlSession {
 public:
  CurlUrlSession() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    // As the platform's session does: a few connections per host, reused;
    // further transfers to that host wait in libcurl's queue, not in a thread.
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost);
    // The process-wide session lives as long as the process; the thread is
    // never joined.
    std::thread([this] { run(); }).detach();
  }

  void dataTask(UrlRequest request, std::function<void(Result<DataResponse>)> completion) override {
    auto transfer = std::make_unique<Transfer>();
    transfer->kind = Transfer::Kind::data;
    transfer->request = std::move(request);
    transfer->dataCompletion = std::move(completion);
    submit(std::move(transfer));
  }

  void uploadTask(UrlRequest request, std::string fromFile,
                  std::function<void(Result<DataResponse>)> completion) override {
    auto transfer = std::make_unique<Transfer>();
    transfer->kind = Transfer::Kind::upload;
    transfer->request = std::move(request);
    transfer->request.body.clear();
    transfer->dataCompletion = std::move(completion);
    // O_NONBLOCK: opening a named pipe must not wait for a writer; it is
    // refused below, and reads of a regular file ignore the flag.
    transfer->fileDescriptor = ::open(fromFile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (transfer->fileDescriptor < 0) {
      const int error = errno;
      return failLater(std::move(transfer), urlError(error == EACCES || error == EPERM ? kNoPermissionsToReadFile
                                                                                       : url_error::kFileDoesNotExist));
    }
    struct stat info {};
    if (::fstat(transfer->fileDescriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
      return failLater(std::move(transfer), urlError(url_error::kFileDoesNotExist));
    }
    transfer->uploadSize = info.st_size;
    submit(std::move(transfer));
  }

  void downloadTask(UrlRequest request, std::function<void(Result<DownloadResponse>)> completion) override {
    auto transfer = std::make_unique<Transfer>();
    transfer->kind = Transfer::Kind::download;
    transfer->request = std::move(request);
    transfer->downloadCompletion = std::move(completion);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestro-download-XXXXXX";
    transfer->fileDescriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (transfer->fileDescriptor < 0) {
      return failLater(std::move(transfer), urlError(url_error::kCannotCreateFile, std::strerror(errno)));
    }
    transfer->temporaryFilePath = std::move(pattern);
    submit(std::move(transfer));
  }

 private:
  // Completes on the executor, never on the caller's thread.
  static void failLater(std::unique_ptr<Transfer> transfer, Error error) {
    std::shared_ptr<Transfer> shared(std::move(transfer));
    Executor::shared().post([shared, error = std::move(error)]() mutable { shared->fail(std::move(error)); });
  }

  void submit(std::unique_ptr<Transfer> transfer) {
    if (auto error = refusal(transfer->request)) return failLater(std::move(transfer), std::move(*error));
    if (auto error = configure(*transfer)) return failLater(std::move(transfer), std::move(*error));
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
  }

  static std::optional<Error> configure(Transfer& t) {
    t.easy = curl_easy_init();
    if (!t.easy) return urlError(url_error::kUnknown, "out of memory");
    CURL* e = t.easy;
    const auto& request = t.request;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // An idle timeout, never a total one: a transfer fails only when fewer
    // than one byte per second moved for the whole interval.
    const long seconds = std::max(1L, static_cast<long>(std::ceil(request.timeoutInterval)));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, seconds);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, seconds);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);

    if (t.kind == Transfer::Kind::download) {
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBodyToFile);
    } else {
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBodyToMemory);
    }
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

    if (t.kind == Transfer::Kind::upload) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &onReadFile);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &onSeekFile);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.uploadSize));
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
      if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // The request's headers exactly; libcurl's own defaults that the caller did
    // not ask for are suppressed ("Name:" removes a header, "Name;" sends an
    // empty one).
    auto append = [&t](const std::string& line) {
      curl_slist* next = curl_slist_append(t.headerList, line.c_str());
      if (!next) return false;
      t.headerList = next;
      return true;
    };
    bool appended = true;
    for (const auto& [name, value] : request.headers) {
      appended = appended && append(value.empty() ? name + ";" : name + ": " + value);
    }
    // No 100-continue round trip: the service answers every request at once.
    if (!request.valueForHeader("expect")) appended = appended && append("Expect:");
    if (!request.valueForHeader("content-type") && t.kind != Transfer::Kind::download && request.method != "GET") {
      appended = appended && append("Content-Type:");
    }
    if (!appended) return urlError(url_error::kUnknown, "out of memory");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
    return std::nullopt;
  }

  void run() {
    std::vector<std::unique_ptr<Transfer>> incoming;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        incoming.swap(pending_);
      }
      for (auto& transfer : incoming) {
        Transfer* raw = transfer.release();
        if (curl_multi_add_handle(multi_, raw->easy) != CURLM_OK) {
          complete(std::unique_ptr<Transfer>(raw), CURLE_OUT_OF_MEMORY);
        }
      }
      incoming.clear();

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&transfer));
        const CURLcode result = message->data.result;
        curl_multi_remove_handle(multi_, message->easy_handle);
        complete(std::unique_ptr<Transfer>(transfer), result);
      }
      // Sleeps until a socket is ready, a timer of libcurl is due or a new
      // transfer wakes the loop.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  // Turns a finished transfer into its completion and posts it.
  static void complete(std::unique_ptr<Transfer> transfer, CURLcode result) {
    std::optional<Error> error;
    if (transfer->outOfMemory) {
      error = urlError(url_error::kDataLengthExceedsMaximum, "out of memory");
    } else if (result == CURLE_WRITE_ERROR && transfer->kind == Transfer::Kind::download) {
      error = urlError(url_error::kCannotWriteToFile, std::strerror(transfer->writeErrno));
    } else if (result == CURLE_UNSUPPORTED_PROTOCOL) {
      // The scheme was checked before sending, so this is an answer libcurl
      // would not take as HTTP (an HTTP/0.9 reply, say).
      error = urlError(url_error::kBadServerResponse, curl_easy_strerror(result));
    } else if (result != CURLE_OK) {
      error = urlError(result);
    } else {
      long status = 0;
      curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
      char* effective = nullptr;
      curl_easy_getinfo(transfer->easy, CURLINFO_EFFECTIVE_URL, &effective);
      transfer->response.statusCode = status;
      transfer->response.url = effective ? effective : transfer->request.url;
      if (status <= 0) error = urlError(url_error::kBadServerResponse);
    }
    if (!error && transfer->kind == Transfer::Kind::download) {
      // The file must be complete on disk before its path is handed over.
      if (::close(transfer->fileDescriptor) != 0) error = urlError(url_error::kCannotWriteToFile, std::strerror(errno));
      transfer->fileDescriptor = -1;
    }
    std::shared_ptr<Transfer> shared(std::move(transfer));
    Executor::shared().post([shared, error = std::move(error)]() mutable {
      Transfer& t = *shared;
      if (error) return t.fail(std::move(*error));
      if (t.kind == Transfer::Kind::download) {
        DownloadResponse response{std::move(t.response), std::move(t.temporaryFilePath)};
        t.temporaryFilePath.clear();  // the caller owns the file now
        t.downloadCompletion(std::move(response));
        return;
      }
      // Leave zero-filled padding past the end for in-place parsing.
      const std::size_t size = t.body.size();
      t.body.append(kResponseBodyPadding, '\0');
      t.body.resize(size);
      t.dataCompletion(DataResponse{std::move(t.response), std::move(t.body)});
    });
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;  // guards pending_
  std::vector<std::unique_ptr<Transfer>> pending_;
};

}  // namespace

UrlSession& UrlSession::shared() {
  static UrlSession* instance = new CurlUrlSession();
  return *instance;
}

}  // namespace platform
