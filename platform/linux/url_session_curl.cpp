#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "abandoned_downloads.h"
#include "curl_error.h"
#include "disk_streams.h"
#include "platform/executor.h"
#include "platform/network_scope.h"
#include "platform/url_session.h"
#include "transfer_result.h"

namespace platform {

namespace {

// libcurl takes its proxy from these variables when no option names one.
bool proxyConfigured() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

using linux_impl::TransferStop;
using linux_impl::urlError;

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

struct Transfer;

// What the caller holds of a transfer. `cancelled` may be set from any
// thread; `running` is the loop thread's alone: the transfer while libcurl
// has it, else null (not yet taken, or finished).
struct TaskHandle final : UrlSessionTask, std::enable_shared_from_this<TaskHandle> {
  explicit TaskHandle(std::function<void(std::shared_ptr<TaskHandle>)> requestCancel)
      : requestCancel_(std::move(requestCancel)) {}

  void cancel() override {
    if (cancelled.exchange(true, std::memory_order_acq_rel)) return;
    requestCancel_(shared_from_this());
  }

  std::atomic<bool> cancelled{false};
  Transfer* running = nullptr;

 private:
  std::function<void(std::shared_ptr<TaskHandle>)> requestCancel_;
};

// One transfer from submission to completion. Owned by the session's loop
// thread from the moment it is queued until its completion is posted.
struct Transfer {
  enum class Kind { data, upload, download };

  // Where the transfer is in its life. The submitting thread prepares it and
  // either queues it for the loop thread or fails it at once; the loop
  // thread runs it in libcurl and finishes it when libcurl is done with it
  // (or the loop itself failed); after that only the completion posted to
  // the executor touches it.
  //   preparing -> queued -> running [-> stopping] -> finished
  //   preparing | queued -> finished  (refused, or never taken by libcurl)
  enum class State {
    preparing,
    queued,    // waiting in the session's pending list
    running,   // in libcurl's multi handle, which may hold it paused
    stopping,  // a callback refused a header or the body (see `stop`)
    finished,  // out of libcurl, its completion posted
  };

  Kind kind = Kind::data;
  State state = State::preparing;
  TransferStop stop = TransferStop::none;  // why it went to stopping
  int diskErrno = 0;                       // with TransferStop::diskWriteFailed
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  UrlRequest request;  // keeps the body alive while libcurl reads it
  HttpResponse response;
  std::string body;
  int fileDescriptor = -1;  // the upload's source or the download's target
  off_t uploadSize = 0;
  std::string temporaryFilePath;
  curl_off_t received = 0;  // body bytes taken so far
  curl_off_t sent = 0;      // bytes of an upload's file handed to libcurl so far
  std::function<void(Result<DataResponse>)> dataCompletion;
  std::function<void(Result<DownloadResponse>)> downloadCompletion;
  // The disk side, on threads of their own; they use fileDescriptor.
  std::unique_ptr<linux_impl::DownloadWriter> writer;
  std::unique_ptr<linux_impl::UploadReader> reader;
  std::shared_ptr<TaskHandle> handle;

  // A callback tells libcurl to stop (it returns an error to libcurl) and
  // keeps why; libcurl then ends the transfer with a write error.
  // Set by the open-socket callback when it refused an address outside the
  // request's scope; the transfer then fails as that refusal.
  std::string refusedAddress;

  void stopBecause(TransferStop reason, int error = 0) {
    state = State::stopping;
    stop = reason;
    diskErrno = error;
  }

  ~Transfer() {
    writer.reset();
    reader.reset();
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headerList);
    if (fileDescriptor >= 0) ::close(fileDescriptor);
    if (!temporaryFilePath.empty()) ::unlink(temporaryFilePath.c_str());
  }

  // An upload's file is let go before its caller hears how it ended: the
  // reader's thread is stopped and the descriptor closed.
  void releaseUploadFile() {
    if (kind != Kind::upload) return;
    reader.reset();
    if (fileDescriptor >= 0) ::close(fileDescriptor);
    fileDescriptor = -1;
  }

  void fail(Error error) {
    releaseUploadFile();
    if (kind == Kind::download) {
      // Gone before the caller hears of the failure.
      writer.reset();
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
        if (transfer->request.maximumResponseLength)
          length = std::min(length, *transfer->request.maximumResponseLength);
        transfer->body.reserve(static_cast<std::size_t>(std::min(length, kMaxReserve)) + kResponseBodyPadding);
        adviseHugePages(transfer->body.data(), transfer->body.capacity());
      }
    }
    return line.size();
  } catch (const std::bad_alloc&) {
    transfer->stopBecause(TransferStop::outOfMemory);
    return 0;
  }
}

// Whether `length` more body bytes stay within the request's limit; when not,
// the transfer stops. libcurl checks only an announced length against its
// own limit.
bool withinLimit(Transfer& transfer, std::size_t length) {
  const auto& limit = transfer.request.maximumResponseLength;
  if (limit && transfer.received + static_cast<curl_off_t>(length) > *limit) {
    transfer.stopBecause(TransferStop::bodyTooLong);
  }
  return transfer.state != Transfer::State::stopping;
}

size_t onBodyToMemory(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!withinLimit(*transfer, length)) return 0;
  try {
    const auto capacity = transfer->body.capacity();
    transfer->body.append(data, length);
    transfer->received += static_cast<curl_off_t>(length);
    if (transfer->request.progress && transfer->kind != Transfer::Kind::upload)
      transfer->request.progress->setCompletedUnitCount(transfer->received);
    if (transfer->body.capacity() != capacity) adviseHugePages(transfer->body.data(), transfer->body.capacity());
    return length;
  } catch (const std::bad_alloc&) {
    transfer->stopBecause(TransferStop::outOfMemory);
    return 0;
  }
}

// The disk is the writer's: a full buffer pauses the transfer, and libcurl
// hands the same bytes again once the writer resumes it.
size_t onBodyToFile(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!withinLimit(*transfer, length)) return 0;
  switch (transfer->writer->offer(data, length)) {
    case linux_impl::DownloadWriter::Offer::taken:
      transfer->received += static_cast<curl_off_t>(length);
      if (transfer->request.progress) transfer->request.progress->setCompletedUnitCount(transfer->received);
      return length;
    case linux_impl::DownloadWriter::Offer::full:
      return CURL_WRITEFUNC_PAUSE;
    case linux_impl::DownloadWriter::Offer::failed:
      break;
  }
  transfer->stopBecause(TransferStop::diskWriteFailed, transfer->writer->error());
  return 0;
}

size_t onReadFile(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t got = transfer->reader->take(buffer, size * count);
  if (got == linux_impl::UploadReader::kPause) return CURL_READFUNC_PAUSE;
  if (got == linux_impl::UploadReader::kFailed) return CURL_READFUNC_ABORT;
  transfer->sent += static_cast<curl_off_t>(got);
  if (transfer->request.progress) transfer->request.progress->setCompletedUnitCount(transfer->sent);
  return got;
}

int onSeekFile(void* user, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || offset > transfer->uploadSize) return CURL_SEEKFUNC_CANTSEEK;
  transfer->reader->seek(static_cast<off_t>(offset));
  transfer->sent = offset;
  return CURL_SEEKFUNC_OK;
}

// Sets the options of one easy handle and keeps the first refusal: a
// transfer with an option libcurl did not take (an old library without the
// protocol restriction, a string past its length limit) is never sent.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* easy) : easy_(easy) {}

  template <typename T>
  void set(CURLoption option, T value, const char* name) {
    if (refused_) return;
    if (const CURLcode result = curl_easy_setopt(easy_, option, value); result != CURLE_OK) {
      refused_ = urlError(url_error::kUnknown,
                          std::string("the transport refused ") + name + ": " + curl_easy_strerror(result));
    }
  }

  std::optional<Error> refusal() && { return std::move(refused_); }

 private:
  CURL* easy_;
  std::optional<Error> refused_;
};

#define KESTRO_SETOPT(setter, option, value) (setter).set(option, value, #option)

// How long the loop waits after libcurl's poll or perform failed before it
// tries again: failing at once again must not spin the thread.
constexpr std::chrono::milliseconds kFirstBackOff{50};
constexpr std::chrono::milliseconds kLongestBackOff{2000};

// The shared session: one multi handle and the one thread that drives it.
// Submitting threads only append to `pending_` (under `mutex_`) and wake the
// loop; every libcurl handle is touched by the loop thread alone afterwards.
class CurlUrlSession final : public UrlSession {
 public:
  CurlUrlSession() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    if (!multi_) return;  // every task then fails before sending
    // As the platform's session does: a few connections per host, reused;
    // further transfers to that host wait in libcurl's queue, not in a thread.
    // Without the limit transfers still run, on more connections.
    (void)curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost);
    // The process-wide session lives as long as the process; the thread is
    // never joined.
    std::thread([this] { run(); }).detach();
  }

  std::shared_ptr<UrlSessionTask> dataTask(UrlRequest request,
                                           std::function<void(Result<DataResponse>)> completion) override {
    auto transfer = newTransfer(Transfer::Kind::data);
    auto handle = transfer->handle;
    transfer->request = std::move(request);
    transfer->dataCompletion = std::move(completion);
    submit(std::move(transfer));
    return handle;
  }

  std::shared_ptr<UrlSessionTask> uploadTask(UrlRequest request, std::string fromFile,
                                             std::function<void(Result<DataResponse>)> completion) override {
    auto transfer = newTransfer(Transfer::Kind::upload);
    std::shared_ptr<UrlSessionTask> handle = transfer->handle;
    transfer->request = std::move(request);
    transfer->request.body.clear();
    transfer->dataCompletion = std::move(completion);
    // O_NONBLOCK: opening a named pipe must not wait for a writer; it is
    // refused below, and reads of a regular file ignore the flag.
    transfer->fileDescriptor = ::open(fromFile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (transfer->fileDescriptor < 0) {
      const int error = errno;
      failLater(std::move(transfer), urlError(error == EACCES || error == EPERM ? url_error::kNoPermissionsToReadFile
                                                                                : url_error::kFileDoesNotExist));
      return handle;
    }
    struct stat info {};
    if (::fstat(transfer->fileDescriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
      failLater(std::move(transfer), urlError(url_error::kFileDoesNotExist));
      return handle;
    }
    transfer->uploadSize = info.st_size;
    if (transfer->request.progress) transfer->request.progress->setTotalUnitCount(info.st_size);
    try {
      transfer->reader =
          std::make_unique<linux_impl::UploadReader>(transfer->fileDescriptor, info.st_size, resumer(transfer.get()));
    } catch (const std::exception& e) {  // no thread could be started
      failLater(std::move(transfer), urlError(url_error::kUnknown, e.what()));
      return handle;
    }
    submit(std::move(transfer));
    return handle;
  }

  std::shared_ptr<UrlSessionTask> downloadTask(UrlRequest request, std::string folder,
                                               std::function<void(Result<DownloadResponse>)> completion) override {
    auto transfer = newTransfer(Transfer::Kind::download);
    std::shared_ptr<UrlSessionTask> handle = transfer->handle;
    transfer->request = std::move(request);
    transfer->downloadCompletion = std::move(completion);
    linux_impl::removeAbandonedDownloads(folder,
                                         std::chrono::seconds(static_cast<std::int64_t>(kAbandonedDownloadAge)));
    auto created = createLockedFile(folder);
    if (!created) {
      failLater(std::move(transfer), std::move(created).error());
      return handle;
    }
    transfer->fileDescriptor = created->first;
    transfer->temporaryFilePath = std::move(created->second);
    try {
      transfer->writer =
          std::make_unique<linux_impl::DownloadWriter>(transfer->fileDescriptor, resumer(transfer.get()));
    } catch (const std::exception& e) {  // no thread could be started
      failLater(std::move(transfer), urlError(url_error::kUnknown, e.what()));
      return handle;
    }
    submit(std::move(transfer));
    return handle;
  }

 private:
  std::unique_ptr<Transfer> newTransfer(Transfer::Kind kind) {
    auto transfer = std::make_unique<Transfer>();
    transfer->kind = kind;
    transfer->handle = std::make_shared<TaskHandle>([this](std::shared_ptr<TaskHandle> handle) {
      {
        std::lock_guard lock(mutex_);
        cancels_.push_back(std::move(handle));
      }
      if (multi_) curl_multi_wakeup(multi_);
    });
    return transfer;
  }

  // A new download file in `folder`, locked for as long as it stays open. A
  // file that a sweep of abandoned downloads removed between its creation
  // and the lock is made again.
  static Result<std::pair<int, std::string>> createLockedFile(const std::string& folder) {
    for (;;) {
      std::string path = folder + "/" + std::string(linux_impl::kDownloadFilePrefix) + "XXXXXX";
      const int fd = ::mkostemp(path.data(), O_CLOEXEC);
      if (fd < 0) return platform::fail(urlError(url_error::kCannotCreateFile, std::strerror(errno)));
      struct stat info {};
      int locked;
      do {
        locked = ::flock(fd, LOCK_EX);
      } while (locked != 0 && errno == EINTR);
      if (locked == 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0) return std::pair(fd, std::move(path));
      const int error = errno;
      ::close(fd);
      if (locked != 0) {
        ::unlink(path.c_str());
        return platform::fail(urlError(url_error::kCannotCreateFile, std::strerror(error)));
      }
    }
  }

  // What a disk thread calls to have the loop resume `transfer`, which it
  // paused on a full (download) or empty (upload) buffer. The pointer is only
  // compared with the transfers in flight, never followed, so a transfer that
  // has ended meanwhile is no harm.
  std::function<void()> resumer(Transfer* transfer) {
    return [this, transfer] {
      {
        std::lock_guard lock(mutex_);
        resumes_.push_back(transfer);
      }
      curl_multi_wakeup(multi_);
    };
  }

  // Completes on the executor, never on the caller's thread.
  static void failLater(std::unique_ptr<Transfer> transfer, Error error) {
    transfer->state = Transfer::State::finished;
    std::shared_ptr<Transfer> shared(std::move(transfer));
    Executor::shared().post([shared, error = std::move(error)]() mutable { shared->fail(std::move(error)); });
  }

  void submit(std::unique_ptr<Transfer> transfer) {
    if (auto error = refusal(transfer->request)) return failLater(std::move(transfer), std::move(*error));
    if (!multi_) return failLater(std::move(transfer), urlError(url_error::kUnknown, "the transport did not start"));
    if (auto error = configure(*transfer)) return failLater(std::move(transfer), std::move(*error));
    transfer->state = Transfer::State::queued;
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
  }

  static std::optional<Error> configure(Transfer& t) {
    t.easy = curl_easy_init();
    if (!t.easy) return urlError(url_error::kUnknown, "out of memory");
    OptionSetter options(t.easy);
    const auto& request = t.request;
    KESTRO_SETOPT(options, CURLOPT_PRIVATE, &t);
    KESTRO_SETOPT(options, CURLOPT_URL, request.url.c_str());
    KESTRO_SETOPT(options, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
    KESTRO_SETOPT(options, CURLOPT_PROTOCOLS_STR, "http,https");
    KESTRO_SETOPT(options, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    KESTRO_SETOPT(options, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    KESTRO_SETOPT(options, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    KESTRO_SETOPT(options, CURLOPT_FOLLOWLOCATION, 0L);
    KESTRO_SETOPT(options, CURLOPT_SSL_VERIFYPEER, 1L);
    KESTRO_SETOPT(options, CURLOPT_SSL_VERIFYHOST, 2L);
    // An idle timeout: a transfer fails when it moved less than the minimum
    // rate, on average, over the whole interval. A total limit only when the
    // request sets one.
    const long seconds = std::max(1L, static_cast<long>(std::ceil(request.timeoutInterval)));
    KESTRO_SETOPT(options, CURLOPT_CONNECTTIMEOUT, seconds);
    KESTRO_SETOPT(options, CURLOPT_LOW_SPEED_LIMIT,
                  static_cast<long>(std::max<std::int64_t>(1, request.minimumBytesPerSecond)));
    KESTRO_SETOPT(options, CURLOPT_LOW_SPEED_TIME, seconds);
    if (request.resourceTimeout > 0) {
      KESTRO_SETOPT(options, CURLOPT_TIMEOUT_MS,
                    std::max(1L, static_cast<long>(std::ceil(request.resourceTimeout * 1000))));
    }
    if (request.maximumResponseLength) {
      KESTRO_SETOPT(options, CURLOPT_MAXFILESIZE_LARGE,
                    static_cast<curl_off_t>(std::max<std::int64_t>(0, *request.maximumResponseLength)));
    }
    if (request.narrowestScope && !proxyConfigured()) {
      // Every connection of the transfer is opened here, to the address
      // libcurl resolved: the address checked is the address used. Behind a
      // configured proxy the connection is the proxy's, which then decides
      // what the transfer may reach: a network that reaches the service only
      // through it keeps its downloads.
      KESTRO_SETOPT(options, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
      KESTRO_SETOPT(options, CURLOPT_OPENSOCKETDATA, &t);
    }
    KESTRO_SETOPT(options, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    KESTRO_SETOPT(options, CURLOPT_HEADERFUNCTION, &onHeader);
    KESTRO_SETOPT(options, CURLOPT_HEADERDATA, &t);

    if (t.kind == Transfer::Kind::download) {
      KESTRO_SETOPT(options, CURLOPT_WRITEFUNCTION, &onBodyToFile);
    } else {
      KESTRO_SETOPT(options, CURLOPT_WRITEFUNCTION, &onBodyToMemory);
    }
    KESTRO_SETOPT(options, CURLOPT_WRITEDATA, &t);

    if (t.kind == Transfer::Kind::upload) {
      KESTRO_SETOPT(options, CURLOPT_POST, 1L);
      KESTRO_SETOPT(options, CURLOPT_READFUNCTION, &onReadFile);
      KESTRO_SETOPT(options, CURLOPT_READDATA, &t);
      KESTRO_SETOPT(options, CURLOPT_SEEKFUNCTION, &onSeekFile);
      KESTRO_SETOPT(options, CURLOPT_SEEKDATA, &t);
      KESTRO_SETOPT(options, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.uploadSize));
      KESTRO_SETOPT(options, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
      if (request.method != "POST") KESTRO_SETOPT(options, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
      KESTRO_SETOPT(options, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      KESTRO_SETOPT(options, CURLOPT_NOBODY, 1L);
    } else {
      KESTRO_SETOPT(options, CURLOPT_POST, 1L);
      KESTRO_SETOPT(options, CURLOPT_POSTFIELDS, request.body.data());
      KESTRO_SETOPT(options, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      if (request.method != "POST") KESTRO_SETOPT(options, CURLOPT_CUSTOMREQUEST, request.method.c_str());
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
    KESTRO_SETOPT(options, CURLOPT_HTTPHEADER, t.headerList);
    return std::move(options).refusal();
  }

  // libcurl's open-socket callback, for transfers limited to a scope: opens
  // the socket only for an address within it.
  static curl_socket_t onOpenSocket(void* data, curlsocktype, curl_sockaddr* address) {
    auto& transfer = *static_cast<Transfer*>(data);
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (address->family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr;
    } else if (address->family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr;
    }
    const auto scope =
        raw && ::inet_ntop(address->family, raw, text, sizeof text) ? networkScopeOf(text) : std::nullopt;
    if (!scope || !reaches(*transfer.request.narrowestScope, *scope)) {
      transfer.refusedAddress = raw && *text ? text : "an address of another family";
      return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  void run() {
    std::vector<std::unique_ptr<Transfer>> incoming;
    std::vector<Transfer*> resumes;
    std::vector<std::shared_ptr<TaskHandle>> cancels;
    std::chrono::milliseconds backOff{0};
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        incoming.swap(pending_);
        resumes.swap(resumes_);
        cancels.swap(cancels_);
      }
      for (Transfer* transfer : resumes) {
        // Unpausing hands libcurl's held bytes to the callbacks at once. A
        // transfer that cannot be resumed would wait for ever: it fails.
        if (!active_.contains(transfer)) continue;
        if (const CURLcode resumed = curl_easy_pause(transfer->easy, CURLPAUSE_CONT); resumed != CURLE_OK) {
          curl_multi_remove_handle(multi_, transfer->easy);
          active_.erase(transfer);
          complete(std::unique_ptr<Transfer>(transfer), resumed);
        }
      }
      resumes.clear();
      for (auto& transfer : incoming) {
        Transfer* raw = transfer.release();
        if (raw->handle->cancelled.load(std::memory_order_acquire)) {
          complete(std::unique_ptr<Transfer>(raw), CURLE_OK, urlError(url_error::kCancelled));
        } else if (curl_multi_add_handle(multi_, raw->easy) != CURLM_OK) {
          complete(std::unique_ptr<Transfer>(raw), CURLE_OUT_OF_MEMORY);
        } else {
          raw->state = Transfer::State::running;
          raw->handle->running = raw;
          active_.insert(raw);
        }
      }
      incoming.clear();
      // A cancelled transfer leaves libcurl at once (its connection is closed,
      // never reused half-sent); one not yet taken was seen above.
      for (const auto& handle : cancels) {
        Transfer* transfer = handle->running;
        if (!transfer) continue;
        curl_multi_remove_handle(multi_, transfer->easy);
        active_.erase(transfer);
        complete(std::unique_ptr<Transfer>(transfer), CURLE_OK, urlError(url_error::kCancelled));
      }
      cancels.clear();

      int running = 0;
      CURLMcode status = curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&transfer));
        const CURLcode result = message->data.result;
        curl_multi_remove_handle(multi_, message->easy_handle);
        active_.erase(transfer);
        complete(std::unique_ptr<Transfer>(transfer), result);
      }
      // Sleeps until a socket is ready, a timer of libcurl is due or a new
      // transfer wakes the loop.
      if (status == CURLM_OK) status = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      if (status == CURLM_OK) {
        backOff = std::chrono::milliseconds(0);
        continue;
      }
      // The loop can no longer tell which transfer may go on: each one in
      // flight fails, and the loop waits before it tries again.
      failActive(urlError(url_error::kUnknown,
                          std::string("the transport's event loop failed: ") + curl_multi_strerror(status)));
      backOff = std::min(kLongestBackOff, std::max(kFirstBackOff, backOff * 2));
      std::this_thread::sleep_for(backOff);
    }
  }

  void failActive(const Error& error) {
    for (Transfer* transfer : active_) {
      curl_multi_remove_handle(multi_, transfer->easy);
      complete(std::unique_ptr<Transfer>(transfer), CURLE_OK, error);
    }
    active_.clear();
  }

  // Turns a finished transfer into its completion and posts it.
  static void complete(std::unique_ptr<Transfer> transfer, CURLcode result, std::optional<Error> error = std::nullopt) {
    transfer->state = Transfer::State::finished;
    transfer->handle->running = nullptr;
    if (!error) {
      linux_impl::TransferEnd end{result, transfer->stop, transfer->diskErrno,
                                  transfer->kind == Transfer::Kind::download};
      if (result == CURLE_OK) {
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &end.httpStatus);
        char* effective = nullptr;
        curl_easy_getinfo(transfer->easy, CURLINFO_EFFECTIVE_URL, &effective);
        transfer->response.statusCode = end.httpStatus;
        transfer->response.url = effective ? effective : transfer->request.url;
        char* peer = nullptr;
        curl_easy_getinfo(transfer->easy, CURLINFO_PRIMARY_IP, &peer);
        transfer->response.remoteAddress = peer ? peer : "";
      }
      if (result != CURLE_OK && !transfer->refusedAddress.empty()) {
        error = urlError(url_error::kCannotConnectToHost,
                         "the address " + transfer->refusedAddress + " is outside what the request may reach");
      } else {
        error = linux_impl::transferError(end);
      }
    }
    std::shared_ptr<Transfer> shared(std::move(transfer));
    Executor::shared().post([shared, error = std::move(error)]() mutable {
      Transfer& t = *shared;
      if (!error && t.kind == Transfer::Kind::download) {
        // The file must be complete before its path is handed over: the
        // writer's last bytes, then the close, which reports what the system
        // kept back. Off the loop thread, since both wait on the disk.
        if (const int failed = t.writer->finish(); failed != 0) {
          error = urlError(url_error::kCannotWriteToFile, std::strerror(failed));
        } else if (::close(std::exchange(t.fileDescriptor, -1)) != 0) {
          error = urlError(url_error::kCannotWriteToFile, std::strerror(errno));
        }
      }
      if (error) return t.fail(std::move(*error));
      t.releaseUploadFile();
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
  std::mutex mutex_;  // guards pending_, resumes_ and cancels_
  std::vector<std::unique_ptr<Transfer>> pending_;
  std::vector<Transfer*> resumes_;                    // asked for by disk threads
  std::vector<std::shared_ptr<TaskHandle>> cancels_;  // asked for by callers
  std::set<Transfer*> active_;                        // added to multi_; the loop thread's alone
};

#undef KESTRO_SETOPT

}  // namespace

std::shared_ptr<UrlSessionTask> UrlSession::downloadTask(UrlRequest request,
                                                         std::function<void(Result<DownloadResponse>)> completion) {
  const char* tmp = std::getenv("TMPDIR");
  return downloadTask(std::move(request), tmp && *tmp ? tmp : "/tmp", std::move(completion));
}

UrlSession& UrlSession::shared() {
  static UrlSession* instance = new CurlUrlSession();
  return *instance;
}

}  // namespace platform
