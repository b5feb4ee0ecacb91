/*
 * Holds the faults, prepared listings and request log behind one mutex. Methods that take the lock
 * hand out copies or shared pointers, so a later reset cannot pull data away from a caller. A
 * logged request is known by a number that keeps rising across trimming and reset, which lets its
 * body or digest be added after logRequest has returned.
 */
#include "control_state.h"

#include <algorithm>

#include "platform/json_writer.h"

namespace devservice {
namespace {
// A long benchmark run with the control interface on must not grow without end.
constexpr std::size_t kMaxLoggedRequests = 100000;
}  // namespace

void ControlState::addFault(Fault fault) {
  std::lock_guard lock(mutex_);
  std::string path = fault.path;
  // A fault for a path already present replaces the earlier one, its remaining count included.
  faults_[path] = std::move(fault);
}

std::optional<Fault> ControlState::takeFault(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = faults_.find(path);
  if (it == faults_.end()) {
    // A pattern ending in "*" stands for every path that starts with the rest
    // (a download URL's token is not known in advance).
    it = std::find_if(faults_.begin(), faults_.end(), [&](const auto& item) {
      const std::string& pattern = item.first;
      return !pattern.empty() && pattern.back() == '*' &&
             path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    });
  }
  if (it == faults_.end()) return std::nullopt;
  // Copied before the count drops, because erase destroys the entry. With a count of 2, two calls
  // answer the fault and the second removes it.
  Fault fault = it->second;
  if (--it->second.count <= 0) faults_.erase(it);
  return fault;
}

void ControlState::reset() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  preparedListings_.clear();
  // Numbering goes on after the cleared entries: with firstNumber_ 5 and 3 entries the next
  // request gets 8, so a late logBody for 6 finds nothing instead of a newer request.
  firstNumber_ += log_.size();
  log_.clear();
}

void ControlState::prepareListing(std::string path, std::shared_ptr<const std::string> answer) {
  std::lock_guard lock(mutex_);
  preparedListings_[std::move(path)] = std::move(answer);
}

std::shared_ptr<const std::string> ControlState::preparedListing(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = preparedListings_.find(path);
  return it == preparedListings_.end() ? nullptr : it->second;
}

std::uint64_t ControlState::logRequest(LoggedRequest request) {
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(request));
  // Dropping the oldest entry must move firstNumber_ along, or the remaining numbers would point
  // one entry too far.
  if (log_.size() > kMaxLoggedRequests) {
    log_.pop_front();
    ++firstNumber_;
  }
  return firstNumber_ + log_.size() - 1;
}

LoggedRequest* ControlState::findLocked(std::uint64_t number) {
  // With firstNumber_ 8 and 2 entries, 8 and 9 are found, 7 and 10 are not. The pointer holds only
  // while the caller keeps the mutex, since another thread could then drop the entry.
  if (number < firstNumber_ || number - firstNumber_ >= log_.size()) return nullptr;
  return &log_[number - firstNumber_];
}

void ControlState::logBody(std::uint64_t number, std::string body) {
  std::lock_guard lock(mutex_);
  if (LoggedRequest* request = findLocked(number)) request->body = std::move(body);
}

void ControlState::logBodyDigest(std::uint64_t number, std::int64_t size, std::string sha256) {
  std::lock_guard lock(mutex_);
  if (LoggedRequest* request = findLocked(number)) {
    request->bodySize = size;
    request->bodySha256 = std::move(sha256);
  }
}

std::string ControlState::requestsJson() {
  // Held for the whole build, so the log cannot change under the loop; requests to be logged wait
  // meanwhile.
  std::lock_guard lock(mutex_);
  std::string out;
  platform::JsonWriter json(out);
  json.beginArray();
  for (const LoggedRequest& request : log_) {
    json.beginObject().key("method").string(request.method).key("path").string(request.path);
    json.key("headers").beginObject();
    for (const auto& [name, value] : request.headers) json.key(name).string(value);
    json.endObject();
    // A body or digest that was not recorded has its key left out, not written as null.
    if (request.body) json.key("body").string(*request.body);
    if (request.bodySize) json.key("bodySize").number(*request.bodySize);
    if (request.bodySha256) json.key("bodySha256").string(*request.bodySha256);
    json.endObject();
  }
  json.endArray();
  return out;
}

}  // namespace devservice
