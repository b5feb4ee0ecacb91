#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace httplib {
struct Request;
}  // namespace httplib

namespace devservice {

class ControlState;
class RequestBody;

// Where one request's entry in the control interface's log is written: its
// head when it arrives, its body once read. Writes nothing when the service
// runs without the control interface.
class RequestLogEntry {
 public:
  // No log: record() does nothing.
  RequestLogEntry() = default;
  // Logs the request's method, path and headers (names in lower case,
  // repeated headers joined with ", ", credentials redacted).
  RequestLogEntry(ControlState& control, const httplib::Request& req);

  // Records the body: as text when `text` holds the whole body and it is
  // UTF-8, otherwise as its size and digest.
  void record(RequestBody& body, const std::string* text);

 private:
  ControlState* control_ = nullptr;
  std::uint64_t number_ = 0;
};

}  // namespace devservice
