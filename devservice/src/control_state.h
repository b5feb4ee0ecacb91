#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace devservice {

// A behaviour that replaces the normal handling of the next requests to one
// path: a delay (alone, the request is then handled normally), a canned
// answer (a body without a status answers 200), or a connection closed
// without an answer. Answers with a wrong length, cut short or dripped are
// written by the service itself (see raw_answer.h).
struct Fault {
  std::string path;  // exact, or a prefix followed by '*'
  std::optional<int> status;
  std::string body;
  std::string contentType = "application/json";
  bool drop = false;
  std::int64_t delayMs = 0;
  std::int64_t count = 1;
  std::optional<std::int64_t> contentLength;  // announced instead of the body's size
  std::optional<std::int64_t> sendBytes;      // body bytes sent before `then`
  std::string then = "close";                 // "close", "reset" or "stall"
  std::int64_t stallMs = 0;
  std::int64_t dripMs = 0;  // between single body bytes
};

// One request as the service received it.
struct LoggedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, loggedHeaderValue
  std::optional<std::string> body;                           // JSON calls
  std::optional<std::int64_t> bodySize;                      // uploads
  std::optional<std::string> bodySha256;                     // uploads, lower-case hex
};

// What the control interface sets and reads: the pending faults, the prepared
// listing answers and the log of requests in the order they arrived.
// Thread-safe; one mutex guards all three.
class ControlState {
 public:
  void addFault(Fault fault);
  // Takes one use of the fault set for `path`, if any: the one set for that
  // exact path, else one whose pattern ("prefix*") matches it.
  std::optional<Fault> takeFault(const std::string& path);
  // Clears the faults, the prepared listings and the log.
  void reset();

  // Sets the answer, kept verbatim, to every later listing request of the
  // drive path `path` (until reset() or another answer for that path).
  void prepareListing(std::string path, std::shared_ptr<const std::string> answer);
  // The answer prepared for listing `path`, or null.
  std::shared_ptr<const std::string> preparedListing(const std::string& path);

  // Appends a request to the log; returns its number, for the body to follow.
  std::uint64_t logRequest(LoggedRequest request);
  void logBody(std::uint64_t number, std::string body);
  void logBodyDigest(std::uint64_t number, std::int64_t size, std::string sha256);

  // The log as a JSON array of {"method","path","headers":{...},"body" | "bodySize","bodySha256"}.
  std::string requestsJson();

 private:
  LoggedRequest* findLocked(std::uint64_t number);

  std::mutex mutex_;
  std::map<std::string, Fault> faults_;
  // Shared with the answers being sent, so a replacement never frees bytes in flight.
  std::map<std::string, std::shared_ptr<const std::string>> preparedListings_;
  std::deque<LoggedRequest> log_;
  std::uint64_t firstNumber_ = 0;  // number of log_.front()
};

}  // namespace devservice
