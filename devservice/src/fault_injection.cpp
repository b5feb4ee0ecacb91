/*
 * Reads fault descriptions sent as JSON and applies them to incoming requests, so that a chosen
 * path can be made slow, broken or answered with canned content. parseFault checks and completes a
 * Fault; answerWithFault later takes one from ControlState for the request's path and carries it
 * out. Its return value tells the caller whether the request still needs normal handling.
 */
#include "fault_injection.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <httplib.h>
#include <simdjson.h>

#include "connection_socket.h"
#include "raw_answer.h"
#include "request_body.h"
#include "request_log_entry.h"
#include "routes.h"
#include "service_error.h"

namespace devservice {
namespace {

platform::Error badFault(std::string message) {
  return serviceError(service_error::kInvalidRequest, std::move(message));
}

}  // namespace

platform::Result<Fault> parseFault(const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  Fault fault;
  std::string_view path;
  // simdjson's get() returns an error code, so a true value means failure. Below, "!" therefore
  // reads "present and of the right type", and an optional member of another type is ignored,
  // leaving the default.
  if (parser.parse(text).get(object) || object["path"].get_string().get(path)) {
    return platform::fail(badFault("El fallo necesita \"path\"."));
  }
  fault.path = std::string(path);
  std::int64_t number = 0;
  std::string_view string;
  bool flag = false;
  // Status is read before body so that an explicit one wins: a body alone gives 200, while a body
  // with status 503 stays 503.
  if (!object["status"].get_int64().get(number)) fault.status = static_cast<int>(number);
  if (!object["body"].get_string().get(string)) {
    fault.body = std::string(string);
    // A canned body without a status is a successful answer.
    if (!fault.status) fault.status = 200;
  }
  if (!object["contentType"].get_string().get(string)) fault.contentType = std::string(string);
  if (!object["drop"].get_bool().get(flag)) fault.drop = flag;
  // Negative durations and sizes are raised to 0, so a delayMs of -50 means no delay.
  if (!object["delayMs"].get_int64().get(number)) fault.delayMs = std::max<std::int64_t>(number, 0);
  if (!object["count"].get_int64().get(number)) fault.count = number;
  if (!object["contentLength"].get_int64().get(number)) fault.contentLength = std::max<std::int64_t>(number, 0);
  if (!object["sendBytes"].get_int64().get(number)) fault.sendBytes = std::max<std::int64_t>(number, 0);
  if (!object["stallMs"].get_int64().get(number)) fault.stallMs = std::max<std::int64_t>(number, 0);
  if (!object["dripMs"].get_int64().get(number)) fault.dripMs = std::max<std::int64_t>(number, 0);
  if (!object["then"].get_string().get(string)) fault.then = std::string(string);
  if (fault.then != "close" && fault.then != "reset" && fault.then != "stall") {
    return platform::fail(badFault("\"then\" debe ser close, reset o stall."));
  }
  // This default has to come before answerWithFault sees the fault, since a fault with neither
  // status nor drop is treated there as a mere delay.
  if (needsRawAnswer(fault) && !fault.status) fault.status = 200;
  if (fault.count < 1) return platform::fail(badFault("\"count\" debe ser al menos 1."));
  if (fault.status && (*fault.status < 100 || *fault.status > 599)) {
    return platform::fail(badFault("\"status\" no es un estado HTTP."));
  }
  return fault;
}

bool answerWithFault(ControlState& control, const httplib::Request& req, httplib::Response& res, RequestBody& body,
                     RequestLogEntry& log) {
  std::optional<Fault> fault = control.takeFault(req.path);
  if (!fault) return false;
  if (fault->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
  // A fault that only delays ends here. The body has not been read yet, so the normal handler can
  // still consume it.
  if (!fault->drop && !fault->status) return false;

  std::string text;
  body.readText(text);
  // An upload's text is withheld from the log entry; for other paths it is passed along.
  log.record(body, req.path == kUploadPath ? nullptr : &text);
  // Drop is tested first, so it wins over a status or a raw answer set in the same fault.
  if (fault->drop) {
    dropConnection(req);
    res.status = 500;
    return true;
  }
  if (needsRawAnswer(*fault)) {
    // The raw answer is written directly to the socket, outside httplib. Without a descriptor that
    // step is skipped, and the request still counts as answered.
    if (const int fd = connectionSocket(req); fd >= 0) sendRawAnswer(fd, *fault);
    res.status = 500;
    return true;
  }
  res.status = *fault->status;
  res.set_content(fault->body, fault->contentType);
  return true;
}

}  // namespace devservice
