#pragma once

#include <memory>
#include <string>

#include "control_state.h"
#include "devservice_options.h"
#include "download_tokens.h"
#include "drive_folder.h"
#include "platform/result.h"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace devservice {

// The HTTP face of the service: the drive API under /api/desktop-drive/, the
// download capabilities under /download/, and, when enabled, the control
// interface under /_control/ (routes.h). Requests run on a pool of worker
// threads; the handlers share only the folder, the tokens and the control
// state, each thread-safe on its own. This class owns the server and sends
// each request to the part that answers it.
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

  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  bool authenticated(const httplib::Request& req) const;

  const DevserviceOptions options_;
  DriveFolder& folder_;
  DownloadTokens tokens_;
  ControlState control_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

}  // namespace devservice
