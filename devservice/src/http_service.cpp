#include "http_service.h"

#include <sys/socket.h>

#include <httplib.h>

#include "control_api.h"
#include "downloads.h"
#include "drive_operations.h"
#include "envelope.h"
#include "fault_injection.h"
#include "json_calls.h"
#include "request_body.h"
#include "request_log_entry.h"
#include "routes.h"
#include "uploads.h"

namespace devservice {
namespace {

// An idle keep-alive connection holds a worker until it times out, so the
// pool is sized for many clients that each keep a few connections open.
constexpr std::size_t kWorkerThreads = 64;
constexpr int kListenBacklog = 512;

}  // namespace

// The listening server, with a deeper accept queue than the library's default
// of five, so that many clients connecting at once are not made to retry. The
// library sets the queue's depth when it builds (a macro of its compiled
// object) and offers no setting, so it is widened again on the listening
// socket, which only a subclass can reach.
class HttpService::Server : public httplib::Server {
 public:
  void widenBacklog() { ::listen(svr_sock_, kListenBacklog); }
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
  server.Post(any, [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    handle(req, res, &reader);
  });
  // POSTs without a body do not reach the content-reader handler.
  server.Post(any, [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(failureEnvelope("Error interno del servicio."), kJsonType);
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
    return platform::fail(
        platform::Error("devservice", 1, "cannot listen on " + options_.host + ":" + std::to_string(options_.port)));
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

void HttpService::handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  const bool controlled = options_.control;
  RequestBody body(req, reader, controlled);
  if (req.path.starts_with(kControlPrefix)) {
    if (!controlled) {
      body.drain();
      return replyUnknownRoute(res);
    }
    return handleControl(control_, req, res, body);
  }

  RequestLogEntry log = controlled ? RequestLogEntry(control_, req) : RequestLogEntry();
  if (controlled && answerWithFault(control_, req, res, body, log)) return;

  if (req.method == "GET" && req.path.starts_with(kDownloadPrefix)) return handleDownload(tokens_, folder_, req, res);
  if (!req.path.starts_with(kApiPrefix) || req.method != "POST") {
    body.drain();
    log.record(body, nullptr);
    return replyUnknownRoute(res);
  }
  if (!authenticated(req)) {
    std::string text;
    body.readText(text);
    log.record(body, req.path == kUploadPath ? nullptr : &text);
    res.status = 401;
    res.set_content(failureEnvelope("No autenticado."), kJsonType);
    return;
  }
  if (req.path == kUploadPath) return handleUpload(folder_, req, res, body, log);
  const DriveOperationContext context{
      folder_, tokens_,
      req.has_header("host") ? req.get_header_value("host") : options_.host + ":" + std::to_string(port_)};
  handleJsonCall(context, controlled ? &control_ : nullptr, req, res, body, log);
}

}  // namespace devservice
