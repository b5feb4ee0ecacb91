/*
 * Streams a request's body piece by piece into a pending file, commits that file after the whole
 * body has arrived and replies with the new version's identifier as JSON.
 */
#include "uploads.h"

#include <optional>
#include <string>

#include <httplib.h>

#include "drive_folder.h"
#include "envelope.h"
#include "platform/json_writer.h"
#include "request_body.h"
#include "request_log_entry.h"
#include "service_error.h"

namespace devservice {

void handleUpload(DriveFolder& folder, const httplib::Request& req, httplib::Response& res, RequestBody& body,
                  RequestLogEntry& log) {
  // For refusals made before reading starts: the body is drained first, so unlike the failures
  // further down these replies do not close the connection.
  auto refuse = [&](const platform::Error& error) {
    body.drain();
    log.record(body, nullptr);
    replyFailure(res, error);
  };
  if (!req.has_header("x-drive-path")) {
    return refuse(serviceError(service_error::kInvalidRequest, "Falta la cabecera \"x-drive-path\"."));
  }
  std::optional<std::string> expected;
  if (req.has_header("x-drive-expected-version-id")) expected = req.get_header_value("x-drive-expected-version-id");
  auto pending = folder.beginUpload(req.get_header_value("x-drive-path"), std::move(expected));
  if (!pending) return refuse(pending.error());

  platform::Status written = platform::ok();
  // The callback answers a failed append with false, and `written` keeps the error for the reply.
  const bool whole = body.readLarge([&](const char* data, std::size_t size) {
    written = (*pending)->append(data, size);
    return written.has_value();
  });
  log.record(body, nullptr);
  // Tested before `whole`, so a failed append is answered with its own error and not as an
  // interrupted upload.
  if (!written) {
    // The rest of the body was left on the connection: it cannot carry another request.
    res.set_header("Connection", "close");
    return replyFailure(res, written.error());
  }
  if (!whole) {
    res.set_header("Connection", "close");
    return replyBadRequest(res, "La subida se interrumpió.");
  }
  // Reached only after a complete body; the returns above drop `pending` uncommitted.
  auto version = (*pending)->commit();
  if (!version) return replyFailure(res, version.error());
  std::string out;
  platform::JsonWriter json(out);
  json.beginObject().key("vaultFileVersionId").string(*version).endObject();
  replySuccess(res, out);
}

}  // namespace devservice
