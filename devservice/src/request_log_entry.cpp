/*
 * Writes one request to the control log in two steps tied by a number: the constructor logs the
 * head and keeps the number it gets, and record() adds the body under it. Headers are joined first
 * and redacted after, so redaction sees the whole joined value. record() has to follow the reading
 * of the body, since it takes the size and digest from what was read.
 */
#include "request_log_entry.h"

#include <algorithm>
#include <cctype>

#include <httplib.h>

#include "control_state.h"
#include "header_redaction.h"
#include "platform/encoding.h"
#include "request_body.h"

namespace devservice {
namespace {

std::string lowerCase(std::string text) {
  // std::tolower() is undefined for negative values other than EOF, so each byte is taken as
  // unsigned char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

RequestLogEntry::RequestLogEntry(ControlState& control, const httplib::Request& req) : control_(&control) {
  LoggedRequest logged;
  logged.method = req.method;
  logged.path = req.path;
  for (const auto& [name, value] : req.headers) {
    std::string lower = lowerCase(name);
    // Headers the library adds for itself are not the client's.
    if (lower == "remote_addr" || lower == "remote_port" || lower == "local_addr" || lower == "local_port") continue;
    // Two "Accept" headers holding "a" and "b" become one "accept" with "a, b", at the place of
    // the first.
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
  number_ = control.logRequest(std::move(logged));
}

void RequestLogEntry::record(RequestBody& body, const std::string* text) {
  if (!control_) return;
  if (text && body.complete() && platform::isValidUtf8(*text)) {
    control_->logBody(number_, *text);
  } else {
    // sha256Hex() ends the hashing, so the digest can be taken once per body.
    control_->logBodyDigest(number_, body.size(), body.sha256Hex());
  }
}

}  // namespace devservice
