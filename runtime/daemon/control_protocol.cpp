/*
 * Translates between ControlRequest values and their one-line JSON form, and builds the short
 * answers. Decoding checks the command first and the path only for the commands that need one;
 * encoding follows the same split, so a request with an absolute path reads back equal.
 */
#include "daemon/control_protocol.h"

#include <simdjson.h>

#include "platform/json_decoding.h"
#include "platform/json_writer.h"

namespace runtime::daemon {
namespace {

std::string_view commandName(ControlRequest::Command command) {
  switch (command) {
    case ControlRequest::Command::status:
      return "status";
    case ControlRequest::Command::pin:
      return "pin";
    case ControlRequest::Command::unpin:
      return "unpin";
  }
  return "status";
}

}  // namespace

platform::Result<ControlRequest> decodeControlRequest(std::string_view line) {
  // The string views read below point into the parser's own storage, so the parser has to outlive
  // them; the path is copied into the request before returning.
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  if (parser.parse(simdjson::padded_string(line)).get(object)) {
    return platform::fail(platform::jsonSerializationError("request is not a JSON object"));
  }
  std::string_view command;
  // A missing key and a value of another type are told apart, so the client learns which it sent.
  if (auto error = object["command"].get(command)) {
    return platform::fail(error == simdjson::NO_SUCH_FIELD ? platform::decodingKeyNotFound("command")
                                                           : platform::decodingTypeMismatch("command", "string"));
  }
  ControlRequest request;
  // Returns before the path is looked at: a "path" sent along with "status" is ignored.
  if (command == "status") return request;
  if (command == "pin") {
    request.command = ControlRequest::Command::pin;
  } else if (command == "unpin") {
    request.command = ControlRequest::Command::unpin;
  } else {
    return platform::fail(platform::decodingCorrupted("unknown command"));
  }
  std::string_view path;
  if (auto error = object["path"].get(path)) {
    return platform::fail(error == simdjson::NO_SUCH_FIELD ? platform::decodingKeyNotFound("path")
                                                           : platform::decodingTypeMismatch("path", "string"));
  }
  // The empty test comes first because front() on an empty view is undefined.
  if (path.empty() || path.front() != '/') return platform::fail(platform::decodingCorrupted("path is not absolute"));
  request.path = std::string(path);
  return request;
}

std::string encodeControlRequest(const ControlRequest& request) {
  std::string out;
  platform::JsonWriter w(out);
  w.beginObject().key("command").string(commandName(request.command));
  // The path is written unchecked; a relative one is refused only when decoded.
  if (request.command != ControlRequest::Command::status) w.key("path").string(request.path);
  w.endObject();
  return out;
}

std::string controlOkResponse() { return "{\"ok\":true}"; }

std::string controlErrorResponse(std::string_view message) {
  std::string out;
  platform::JsonWriter w(out);
  w.beginObject().key("error").string(message).endObject();
  return out;
}

}  // namespace runtime::daemon
