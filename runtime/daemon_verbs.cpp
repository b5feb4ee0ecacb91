/*
 * Carries one control verb to the daemon as a single exchange: the request is built and encoded,
 * sent to the control socket, and the reply parsed only to tell an answer from an error before its
 * original text is printed. The failures it detects go through one helper, which writes the reason
 * and supplies the exit status.
 */
#include "daemon_verbs.h"

#include <simdjson.h>

#include <chrono>
#include <filesystem>

#include "daemon/control_client.h"
#include "daemon/control_protocol.h"
#include "daemon/control_socket_path.h"
#include "platform/standard_streams.h"

namespace runtime::DaemonVerbs {
namespace {

// A status request waits on the daemon's thread that answers every client;
// this is ample for a live daemon and short enough for a wedged one.
constexpr std::chrono::milliseconds kAnswerTimeout{10000};

int failWith(const std::string& line) {
  (void)platform::StandardStreams::writeError("fileproviderctl: " + line + "\n");
  return 1;
}

// Resolved here because a relative path has meaning only in this process's working folder. The
// cleanup is textual, so symbolic links are not followed: `/a/b/../c/` becomes `/a/c`, while `/`
// keeps its slash through the size check.
std::string absolutePath(const std::string& path) {
  std::error_code ec;
  std::string out = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) out = path;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

int run(daemon::ControlRequest::Command command, const std::string& path) {
  daemon::ControlRequest request;
  request.command = command;
  if (command != daemon::ControlRequest::Command::status) request.path = absolutePath(path);
  const auto socketPath = daemon::controlSocketPath();
  if (!socketPath) return failWith(socketPath.error().localizedDescriptionText());
  const auto answer = daemon::sendControlRequest(*socketPath, daemon::encodeControlRequest(request), kAnswerTimeout);
  if (!answer) return failWith(answer.error().localizedDescriptionText());

  simdjson::dom::parser parser;
  simdjson::dom::object object;
  // A nonzero code covers both malformed JSON and valid JSON of another kind, such as an array.
  if (parser.parse(simdjson::padded_string(*answer)).get(object)) {
    return failWith("fileproviderd gave an answer that is not a JSON object: " + answer->substr(0, 200));
  }
  std::string_view error;
  // Zero means success in simdjson, hence the negation: the branch needs an "error" member that is
  // a string.
  if (!object["error"].get(error)) return failWith("fileproviderd: " + std::string(error));
  (void)platform::StandardStreams::writeOutput(*answer + "\n");
  return 0;
}

}  // namespace runtime::DaemonVerbs
