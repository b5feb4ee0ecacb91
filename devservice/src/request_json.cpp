/*
 * Decodes a request's text into a map of strings and looks members up in it. Keys and values are
 * copied out of the parser, whose memory is freed when parseFlatObject() returns, so the map
 * stands on its own. Failures carry the invalid-request code and a message that can be sent as the
 * reply.
 */
#include "request_json.h"

#include <simdjson.h>

#include "service_error.h"

namespace devservice {

platform::Result<FlatObject> parseFlatObject(const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  if (parser.parse(text).get(object)) {
    return platform::fail(serviceError(service_error::kInvalidRequest, "La solicitud no es JSON válido."));
  }
  FlatObject members;
  for (auto field : object) {
    std::string_view value;
    if (field.value.get_string().get(value)) {
      return platform::fail(serviceError(service_error::kInvalidRequest, "La solicitud no es válida."));
    }
    // A repeated key keeps its last value.
    members[std::string(field.key)] = std::string(value);
  }
  return members;
}

platform::Result<std::string> requiredMember(const FlatObject& members, const std::string& name) {
  auto it = members.find(name);
  // A member holding an empty string counts as present.
  if (it == members.end()) {
    return platform::fail(serviceError(service_error::kInvalidRequest, "Falta el campo \"" + name + "\"."));
  }
  return it->second;
}

std::optional<std::string> optionalMember(const FlatObject& members, const std::string& name) {
  auto it = members.find(name);
  if (it == members.end()) return std::nullopt;
  return it->second;
}

}  // namespace devservice
