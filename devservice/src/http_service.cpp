#include "hex_text.h"
#include "http_service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>
#include <simdjson.h>

#include "header_redaction.h"
#include "platform/encoding.h"
#include "platform/json_writer.h"
#include "raw_answer.h"
#include "service_error.h"

namespace devservice {
namespace {

constexpr std::string_view kApiPrefix = "/api/desktop-drive/";
constexpr std::string_view kUploadPath = "/api/desktop-drive/file";
constexpr std::string_view kDownloadPrefix = "/download/";
constexpr std::string_view kControlPrefix = "/_control/";
constexpr std::size_t kMaxJsonBody = 4 << 20;
// A prepared listing answer stands for a folder of some hundred thousand entries.
constexpr std::size_t kMaxPreparedAnswer = std::size_t{256} << 20;
constexpr std::size_t kDownloadChunk = 1 << 20;
constexpr std::int64_t kDirectReadThreshold = 1 << 20;
constexpr std::int64_t kDirectReadChunk = 1 << 20;
constexpr int kDirectReadTimeoutMs = 60000;
// An idle keep-alive connection holds a worker until it times out, so the
// pool is sized for many clients that each keep a few connections open.
constexpr std::size_t kWorkerThreads = 64;
constexpr int kListenBacklog = 512;

constexpr const char* kJson = "application/json";

std::string successEnvelope(std::string_view resultJson) {
  std::string out;
  platform::JsonWriter json(out);
  json.beginObject().key("success").boolean(true).key("result").raw(resultJson).endObject();
  return out;
}

std::string failureEnvelope(std::string_view message, std::string_view code = {}) {
  std::string out;
  platform::JsonWriter json(out);
  json.beginObject().key("success").boolean(false).key("error").string(message);
  if (!code.empty()) json.key("code").string(code);
  json.endObject();
  return out;
}

void replyFailure(httplib::Response& res, const platform::Error& error) {
  const std::string message = error.localizedDescription.value_or("No se pudo completar la operación.");
  if (error.domain != kServiceErrorDomain) {
    res.status = 500;
    res.set_content(failureEnvelope(message), kJson);
    return;
  }
  res.status = error.code == service_error::kInvalidRequest ? 400 : 200;
  res.set_content(failureEnvelope(message, error.code == service_error::kConflict ? kConflictCode : ""), kJson);
}

void replyBadRequest(httplib::Response& res, std::string message = "La solicitud no es válida.") {
  replyFailure(res, serviceError(service_error::kInvalidRequest, std::move(message)));
}

// A flat JSON object of strings, as every JSON call of the API sends.
platform::Result<std::map<std::string, std::string>> parseFlatObject(const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  if (parser.parse(text).get(object)) {
    return platform::fail(serviceError(service_error::kInvalidRequest, "La solicitud no es JSON válido."));
  }
  std::map<std::string, std::string> members;
  for (auto field : object) {
    std::string_view value;
    if (field.value.get_string().get(value)) {
      return platform::fail(serviceError(service_error::kInvalidRequest, "La solicitud no es válida."));
    }
    members[std::string(field.key)] = std::string(value);
  }
  return members;
}

platform::Result<std::string> required(const std::map<std::string, std::string>& members, const std::string& name) {
  auto it = members.find(name);
  if (it == members.end()) {
    return platform::fail(serviceError(service_error::kInvalidRequest, "Falta el campo \"" + name + "\"."));
  }
  return it->second;
}

std::optional<std::string> optionalMember(const std::map<std::string, std::string>& members, const std::string& name) {
  auto it = members.find(name);
  if (it == members.end()) return std::nullopt;
  return it->second;
}

// Sends `answer` as it is, straight from the shared bytes (no copy per request).
void replyVerbatim(httplib::Response& res, std::shared_ptr<const std::string> answer) {
  res.status = 200;
  const std::size_t size = answer->size();
  res.set_content_provider(
      size, kJson,
      [answer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(answer->data() + offset, std::min(length, kDownloadChunk));
      },
      [answer](bool) {});
}

std::string entryJson(const DriveListing& entry) {
  std::string out;
  platform::JsonWriter json(out);
  json.beginObject().key("path").string(entry.path).key("name").string(entry.name);
  json.key("type").string(entry.isDirectory ? "directory" : "file");
  if (!entry.isDirectory) json.key("size").number(entry.size);
  json.key("mediaType").string(entry.mediaType).key("updatedAt").string(entry.updatedAt);
  if (!entry.isDirectory) {
    json.key("vaultFileId").string(entry.fileId).key("vaultFileVersionId").string(entry.versionId);
  }
  json.endObject();
  return out;
}

// The socket of a request's connection, found by its two ends among the
// process's descriptors; -1 when it cannot be found. The library does not
// hand its sockets to handlers, and two things need one: dropping a
// connection on purpose, and reading a large body in large pieces.
int connectionSocket(const httplib::Request& req) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return -1;
  int found = -1;
  while (struct dirent* d = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(d->d_name, &end, 10);
    if (end == d->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
      continue;
    }
    auto portOf = [](const sockaddr_storage& address) -> int {
      if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
      if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
      return -1;
    };
    auto hostOf = [](const sockaddr_storage& address) -> std::string {
      char text[INET6_ADDRSTRLEN] = "";
      if (address.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
      } else if (address.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
      }
      return text;
    };
    if (portOf(local) == req.local_port && portOf(peer) == req.remote_port && hostOf(peer) == req.remote_addr) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(fds);
  return found;
}

// Closes the client's connection without an answer: shuts its socket down, so
// the client sees the stream end before any byte of a response. The server
// then fails to write its answer and closes the socket as after any broken
// connection.
void dropConnection(const httplib::Request& req) {
  if (const int fd = connectionSocket(req); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// The announced length of a body sent whole (not in chunks) and as is (not
// compressed, which the library would undo on its side only), if any.
std::optional<std::int64_t> announcedLength(const httplib::Request& req) {
  if (req.has_header("transfer-encoding") || !req.has_header("content-length")) return std::nullopt;
  if (req.has_header("content-encoding") && req.get_header_value("content-encoding") != "identity") {
    return std::nullopt;
  }
  const std::string text = req.get_header_value("content-length");
  std::int64_t length = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec != std::errc() || end != text.data() + text.size() || length < 0) return std::nullopt;
  return length;
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// The listening server, with a deeper accept queue than the library's default
// of five, so that many clients connecting at once are not made to retry.
class HttpService::Server : public httplib::Server {
 public:
  void widenBacklog() { ::listen(svr_sock_, kListenBacklog); }
};

// A request's body, read once: from the connection through the content
// reader, or already in the request when the library read it. Counts the
// bytes and, when asked, hashes them for the request log.
class HttpService::RequestBody {
 public:
  RequestBody(const httplib::Request& req, const httplib::ContentReader* reader, bool hash)
      : req_(req), reader_(reader) {
    if (hash) {
      digest_ = EVP_MD_CTX_new();
      EVP_DigestInit_ex(digest_, EVP_sha256(), nullptr);
    }
  }
  ~RequestBody() {
    if (digest_) EVP_MD_CTX_free(digest_);
  }
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  // Passes the body to `sink` piece by piece. False when the connection
  // failed or the sink refused a piece (the rest then stays unread).
  bool read(const std::function<bool(const char*, std::size_t)>& sink) {
    if (consumed_) return true;
    consumed_ = true;
    auto receive = [&](const char* data, std::size_t size) {
      size_ += static_cast<std::int64_t>(size);
      if (digest_) EVP_DigestUpdate(digest_, data, size);
      if (sink(data, size)) return true;
      complete_ = false;
      return false;
    };
    if (!reader_) return receive(req_.body.data(), req_.body.size());
    if (!(*reader_)(receive)) complete_ = false;
    return complete_;
  }

  // As read(), for a large body: the library reads a connection four
  // kilobytes at a time, waiting for readiness before each read, which caps
  // an upload well below what loopback carries. So the library hands over
  // the bytes it has already taken from the connection (one piece, after
  // which its own buffer holds none of the body), and the rest is read here
  // from the connection's socket in large pieces. Falls back to read() when
  // the body's length is not announced or the socket cannot be found.
  bool readLarge(const std::function<bool(const char*, std::size_t)>& sink) {
    const std::optional<std::int64_t> length = announcedLength(req_);
    const int fd = reader_ && length && *length > kDirectReadThreshold ? connectionSocket(req_) : -1;
    if (fd < 0 || consumed_) return read(sink);
    consumed_ = true;
    std::int64_t remaining = *length;
    bool sinkRefused = false;
    auto receive = [&](const char* data, std::size_t size) {
      size_ += static_cast<std::int64_t>(size);
      remaining -= static_cast<std::int64_t>(size);
      if (digest_) EVP_DigestUpdate(digest_, data, size);
      if (!sink(data, size)) sinkRefused = true;
      return !sinkRefused;
    };
    bool first = true;
    (*reader_)([&](const char* data, std::size_t size) {
      receive(data, size);
      first = false;
      return false;  // the rest comes straight from the socket
    });
    if (first || sinkRefused) {
      complete_ = false;
      return false;
    }
    std::unique_ptr<char[]> buffer(new char[kDirectReadChunk]);
    while (remaining > 0) {
      pollfd ready{fd, POLLIN, 0};
      const int polled = ::poll(&ready, 1, kDirectReadTimeoutMs);
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) break;
      const ssize_t n = ::recv(fd, buffer.get(), static_cast<std::size_t>(std::min<std::int64_t>(remaining, kDirectReadChunk)), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      if (!receive(buffer.get(), static_cast<std::size_t>(n))) break;
    }
    complete_ = remaining == 0 && !sinkRefused;
    return complete_;
  }

  // Reads the whole body, keeping at most `limit` bytes; false when it was
  // longer or the connection failed.
  bool readText(std::string& text, std::size_t limit = kMaxJsonBody) {
    bool fits = true;
    bool whole = read([&](const char* data, std::size_t size) {
      if (text.size() + size > limit) {
        fits = false;
      } else {
        text.append(data, size);
      }
      return true;
    });
    return whole && fits;
  }

  bool drain() {
    return readLarge([](const char*, std::size_t) { return true; });
  }

  bool complete() const { return complete_; }
  std::int64_t size() const { return size_; }

  std::string sha256Hex() {
    if (!digest_) return {};
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest_, hash, &length);
    return lowerHex(hash, length);
  }

 private:
  const httplib::Request& req_;
  const httplib::ContentReader* reader_;
  EVP_MD_CTX* digest_ = nullptr;
  bool consumed_ = false;
  bool complete_ = true;
  std::int64_t size_ = 0;
};

HttpService::HttpService(DevserviceOptions options, DriveFolder& folder)
    : options_(std::move(options)),
      folder_(folder),
      tokens_(std::chrono::seconds(options_.downloadTtlSeconds)),
      server_(std::make_unique<Server>()) {
  Server& server = *server_;
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  server.set_keep_alive_max_count(100000);
  server.set_read_timeout(60);
  server.set_write_timeout(60);
  server.set_tcp_nodelay(true);
  const std::string any = "/.*";
  server.Get(any, [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); });
  server.Post(any, [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) { handle(req, res, &reader); });
  // POSTs without a body do not reach the content-reader handler.
  server.Post(any, [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(failureEnvelope("Error interno del servicio."), kJson);
  });
}

HttpService::~HttpService() = default;

platform::Result<int> HttpService::bind() {
  int port = options_.port;
  if (port == 0) {
    port = server_->bind_to_any_port(options_.host);
    if (port < 0) port = 0;
  } else if (!server_->bind_to_port(options_.host, port)) {
    port = 0;
  }
  if (port == 0) {
    return platform::fail(platform::Error("devservice", 1, "cannot listen on " + options_.host + ":" +
                                                               std::to_string(options_.port)));
  }
  server_->widenBacklog();
  port_ = port;
  return port;
}

bool HttpService::run() { return server_->listen_after_bind(); }

void HttpService::stop() { server_->stop(); }

bool HttpService::authenticated(const httplib::Request& req) const {
  return req.has_header(options_.authHeaderName) &&
         req.get_header_value(options_.authHeaderName) == options_.authHeaderValue;
}

void HttpService::logBody(std::optional<std::uint64_t> logNumber, RequestBody& body, const std::string* text) {
  if (!logNumber) return;
  if (text && body.complete() && platform::isValidUtf8(*text)) {
    control_.logBody(*logNumber, *text);
  } else {
    control_.logBodyDigest(*logNumber, body.size(), body.sha256Hex());
  }
}

void HttpService::handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  const bool controlled = options_.control;
  RequestBody body(req, reader, controlled);
  if (req.path.starts_with(kControlPrefix)) {
    if (!controlled) {
      body.drain();
      res.status = 404;
      res.set_content(failureEnvelope("Ruta desconocida."), kJson);
      return;
    }
    handleControl(req, res, body);
    return;
  }

  std::optional<std::uint64_t> logNumber;
  if (controlled) {
    LoggedRequest logged;
    logged.method = req.method;
    logged.path = req.path;
    for (const auto& [name, value] : req.headers) {
      std::string lower = lowerCase(name);
      // Headers the library adds for itself are not the client's.
      if (lower == "remote_addr" || lower == "remote_port" || lower == "local_addr" || lower == "local_port") continue;
      auto same = std::find_if(logged.headers.begin(), logged.headers.end(),
                               [&](const auto& header) { return header.first == lower; });
      if (same != logged.headers.end()) {
        same->second += ", " + value;
      } else {
        logged.headers.emplace_back(std::move(lower), value);
      }
    }
    // Credentials never reach the log, which anyone on the machine may read.
    for (auto& [name, value] : logged.headers) value = loggedHeaderValue(name, value);
    logNumber = control_.logRequest(std::move(logged));

    if (std::optional<Fault> fault = control_.takeFault(req.path)) {
      if (fault->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
      if (fault->drop || fault->status) {
        std::string text;
        body.readText(text);
        logBody(logNumber, body, req.path == kUploadPath ? nullptr : &text);
        if (fault->drop) {
          dropConnection(req);
          res.status = 500;
          return;
        }
        if (needsRawAnswer(*fault)) {
          if (const int fd = connectionSocket(req); fd >= 0) sendRawAnswer(fd, *fault);
          res.status = 500;
          return;
        }
        res.status = *fault->status;
        res.set_content(fault->body, fault->contentType);
        return;
      }
    }
  }

  const bool api = req.path.starts_with(kApiPrefix);
  if (req.method == "GET" && req.path.starts_with(kDownloadPrefix)) {
    handleDownload(req, res);
    return;
  }
  if (!api || req.method != "POST") {
    body.drain();
    logBody(logNumber, body, nullptr);
    res.status = 404;
    res.set_content(failureEnvelope("Ruta desconocida."), kJson);
    return;
  }
  if (!authenticated(req)) {
    std::string text;
    body.readText(text);
    logBody(logNumber, body, req.path == kUploadPath ? nullptr : &text);
    res.status = 401;
    res.set_content(failureEnvelope("No autenticado."), kJson);
    return;
  }
  if (req.path == kUploadPath) {
    handleUpload(req, res, body, logNumber);
  } else {
    handleJsonCall(req, res, body, logNumber);
  }
}

void HttpService::handleJsonCall(const httplib::Request& req, httplib::Response& res, RequestBody& body,
                                 std::optional<std::uint64_t> logNumber) {
  std::string text;
  const bool whole = body.readText(text);
  logBody(logNumber, body, &text);
  if (!whole) {
    if (!body.complete()) return;  // the connection is gone
    res.status = 413;
    res.set_content(failureEnvelope("La solicitud es demasiado grande."), kJson);
    return;
  }
  auto members = parseFlatObject(text);
  if (!members) return replyFailure(res, members.error());
  const std::string operation(std::string_view(req.path).substr(kApiPrefix.size()));
  if (operation == "list" && options_.control) {
    const std::optional<std::string> path = optionalMember(*members, "path");
    if (auto prepared = path ? control_.preparedListing(*path) : nullptr)
      return replyVerbatim(res, std::move(prepared));
  }

  auto run = [&]() -> platform::Result<std::string> {
    if (operation == "list") {
      const std::string path = KESTRO_TRY(required(*members, "path"));
      const std::vector<DriveListing> entries = KESTRO_TRY(folder_.list(path));
      std::string out = "[";
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ',';
        out += entryJson(entries[i]);
      }
      out += ']';
      return out;
    }
    if (operation == "file-url") {
      const std::string path = KESTRO_TRY(required(*members, "path"));
      OpenedFile file = KESTRO_TRY(folder_.openFile(path));
      ::close(file.fd);
      const std::string host =
          req.has_header("host") ? req.get_header_value("host") : options_.host + ":" + std::to_string(port_);
      std::string out;
      platform::JsonWriter json(out);
      json.beginObject()
          .key("url").string("http://" + host + std::string(kDownloadPrefix) + tokens_.issue(path))
          .key("size").number(file.size)
          .key("mediaType").string(file.mediaType)
          .key("updatedAt").string(file.updatedAt)
          .endObject();
      return out;
    }
    if (operation == "folder") {
      const std::string path = KESTRO_TRY(required(*members, "path"));
      KESTRO_CHECK(folder_.createFolder(path));
      return std::string("{}");
    }
    if (operation == "delete") {
      const std::string path = KESTRO_TRY(required(*members, "path"));
      KESTRO_CHECK(folder_.remove(path, optionalMember(*members, "expectedVaultFileVersionId")));
      return std::string("{}");
    }
    if (operation == "move") {
      const std::string source = KESTRO_TRY(required(*members, "sourcePath"));
      const std::string destination = KESTRO_TRY(required(*members, "destinationPath"));
      KESTRO_CHECK(folder_.move(source, destination, optionalMember(*members, "expectedVaultFileVersionId")));
      return std::string("{}");
    }
    return platform::fail(serviceError(service_error::kInvalidRequest, "Operación desconocida."));
  };

  auto result = run();
  if (!result) {
    if (result.error().is(kServiceErrorDomain, service_error::kInvalidRequest) &&
        result.error().localizedDescription == "Operación desconocida.") {
      res.status = 404;
      res.set_content(failureEnvelope("Ruta desconocida."), kJson);
      return;
    }
    return replyFailure(res, result.error());
  }
  res.status = 200;
  res.set_content(successEnvelope(*result), kJson);
}

void HttpService::handleUpload(const httplib::Request& req, httplib::Response& res, RequestBody& body,
                               std::optional<std::uint64_t> logNumber) {
  auto refuse = [&](const platform::Error& error) {
    body.drain();
    logBody(logNumber, body, nullptr);
    replyFailure(res, error);
  };
  if (!req.has_header("x-drive-path")) {
    return refuse(serviceError(service_error::kInvalidRequest, "Falta la cabecera \"x-drive-path\"."));
  }
  std::optional<std::string> expected;
  if (req.has_header("x-drive-expected-version-id")) expected = req.get_header_value("x-drive-expected-version-id");
  auto pending = folder_.beginUpload(req.get_header_value("x-drive-path"), std::move(expected));
  if (!pending) return refuse(pending.error());

  platform::Status written = platform::ok();
  const bool whole = body.readLarge([&](const char* data, std::size_t size) {
    written = (*pending)->append(data, size);
    return written.has_value();
  });
  logBody(logNumber, body, nullptr);
  if (!written) {
    // The rest of the body was left on the connection: it cannot carry another request.
    res.set_header("Connection", "close");
    return replyFailure(res, written.error());
  }
  if (!whole) {
    res.set_header("Connection", "close");
    return replyBadRequest(res, "La subida se interrumpió.");
  }
  auto version = (*pending)->commit();
  if (!version) return replyFailure(res, version.error());
  std::string out;
  platform::JsonWriter json(out);
  json.beginObject().key("vaultFileVersionId").string(*version).endObject();
  res.status = 200;
  res.set_content(successEnvelope(out), kJson);
}

void HttpService::handleDownload(const httplib::Request& req, httplib::Response& res) {
  const std::string token = req.path.substr(kDownloadPrefix.size());
  std::optional<std::string> path = tokens_.redeem(token);
  if (!path) {
    res.status = 404;
    res.set_content("unknown or expired download\n", "text/plain");
    return;
  }
  auto opened = folder_.openFile(*path);
  if (!opened) {
    res.status = 404;
    res.set_content("file not found\n", "text/plain");
    return;
  }
  struct Source {
    explicit Source(int fd) : fd(fd) {}
    ~Source() { ::close(fd); }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    int fd;
    std::unique_ptr<char[]> buffer{new char[kDownloadChunk]};
  };
  auto source = std::make_shared<Source>(opened->fd);
  res.status = 200;
  res.set_content_provider(
      static_cast<std::size_t>(opened->size), opened->mediaType,
      [source](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        const std::size_t want = std::min(length, kDownloadChunk);
        ssize_t n;
        do {
          n = ::pread(source->fd, source->buffer.get(), want, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        // A file cut short while it is sent ends the connection, never a short body.
        if (n <= 0) return false;
        return sink.write(source->buffer.get(), static_cast<std::size_t>(n));
      },
      [source](bool) {});
}

void HttpService::handlePrepareListing(const httplib::Request& req, httplib::Response& res, RequestBody& body) {
  auto answer = std::make_shared<std::string>();
  if (const std::optional<std::int64_t> length = announcedLength(req);
      length && static_cast<std::size_t>(*length) <= kMaxPreparedAnswer) {
    answer->reserve(static_cast<std::size_t>(*length));
  }
  if (!body.readText(*answer, kMaxPreparedAnswer)) {
    if (!body.complete()) return;  // the connection is gone
    res.status = 413;
    res.set_content(failureEnvelope("La respuesta preparada es demasiado grande."), kJson);
    return;
  }
  if (!req.has_header("x-drive-path")) return replyBadRequest(res, "Falta la cabecera \"x-drive-path\".");
  control_.prepareListing(req.get_header_value("x-drive-path"), std::move(answer));
  res.status = 200;
  res.set_content("{\"success\":true}", kJson);
}

void HttpService::handleControl(const httplib::Request& req, httplib::Response& res, RequestBody& body) {
  if (req.method == "POST" && req.path == "/_control/listing") return handlePrepareListing(req, res, body);
  std::string text;
  body.readText(text);
  if (req.method == "GET" && req.path == "/_control/requests") {
    res.status = 200;
    res.set_content(control_.requestsJson(), kJson);
    return;
  }
  if (req.method == "POST" && req.path == "/_control/reset") {
    control_.reset();
    res.status = 200;
    res.set_content("{\"success\":true}", kJson);
    return;
  }
  if (req.method == "POST" && req.path == "/_control/fault") {
    simdjson::dom::parser parser;
    simdjson::dom::object object;
    Fault fault;
    std::string_view path;
    if (parser.parse(text).get(object) || object["path"].get_string().get(path)) {
      return replyBadRequest(res, "El fallo necesita \"path\".");
    }
    fault.path = std::string(path);
    std::int64_t number = 0;
    std::string_view string;
    bool flag = false;
    if (!object["status"].get_int64().get(number)) fault.status = static_cast<int>(number);
    if (!object["body"].get_string().get(string)) {
      fault.body = std::string(string);
      // A canned body without a status is a successful answer.
      if (!fault.status) fault.status = 200;
    }
    if (!object["contentType"].get_string().get(string)) fault.contentType = std::string(string);
    if (!object["drop"].get_bool().get(flag)) fault.drop = flag;
    if (!object["delayMs"].get_int64().get(number)) fault.delayMs = std::max<std::int64_t>(number, 0);
    if (!object["count"].get_int64().get(number)) fault.count = number;
    if (!object["contentLength"].get_int64().get(number)) fault.contentLength = std::max<std::int64_t>(number, 0);
    if (!object["sendBytes"].get_int64().get(number)) fault.sendBytes = std::max<std::int64_t>(number, 0);
    if (!object["stallMs"].get_int64().get(number)) fault.stallMs = std::max<std::int64_t>(number, 0);
    if (!object["dripMs"].get_int64().get(number)) fault.dripMs = std::max<std::int64_t>(number, 0);
    if (!object["then"].get_string().get(string)) fault.then = std::string(string);
    if (fault.then != "close" && fault.then != "reset" && fault.then != "stall") {
      return replyBadRequest(res, "\"then\" debe ser close, reset o stall.");
    }
    if (needsRawAnswer(fault) && !fault.status) fault.status = 200;
    if (fault.count < 1) return replyBadRequest(res, "\"count\" debe ser al menos 1.");
    if (fault.status && (*fault.status < 100 || *fault.status > 599)) {
      return replyBadRequest(res, "\"status\" no es un estado HTTP.");
    }
    control_.addFault(std::move(fault));
    res.status = 200;
    res.set_content("{\"success\":true}", kJson);
    return;
  }
  res.status = 404;
  res.set_content(failureEnvelope("Ruta desconocida."), kJson);
}

}  // namespace devservice
