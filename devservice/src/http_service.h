#pragma once

#include <memory>
#include <string>

#include "control_state.h"
#include "devservice_options.h"
#include "download_tokens.h"
#include "drive_folder.h"
#include "platform/result.h"

namespace httplib {
class Request;
class Response;
class ContentReader;
}  // namespace httplib

namespace devservice {

// The HTTP face of the service: the drive API under /api/desktop-drive/, the
// download capabilities under /download/, and, when enabled, the control
// interface under /_control/. Requests run on a pool of worker threads; the
// handlers share only the folder, the tokens and the control state, each
// thread-safe on its own.
class HttpService {
 public:
  HttpService(DevserviceOptions options, DriveFolder& folder);
  ~HttpService();

  // Binds the listening socket; returns the port (the chosen one for port 0).
  platform::Result<int> bind();
  // Serves until stop(); returns whether it ended cleanly.
  bool run();
  // Any thread; run() returns once the requests in progress end.
  void stop();

 private:
  class Server;
  class RequestBody;

  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  void handleControl(const httplib::Request& req, httplib::Response& res, RequestBody& body);
  void handlePrepareListing(const httplib::Request& req, httplib::Response& res, RequestBody& body);
  void handleJsonCall(const httplib::Request& req, httplib::Response& res, RequestBody& body,
                      std::optional<std::uint64_t> logNumber);
  void handleUpload(const httplib::Request& req, httplib::Response& res, RequestBody& body,
                    std::optional<std::uint64_t> logNumber);
  void handleDownload(const httplib::Request& req, httplib::Response& res);
  bool authenticated(const httplib::Request& req) const;
  void logBody(std::optional<std::uint64_t> logNumber, RequestBody& body, const std::string* text);

  const DevserviceOptions options_;
  DriveFolder& folder_;
  DownloadTokens tokens_;
  ControlState control_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

}  // namespace devservice
