#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace devservice {

// Download capabilities: random tokens that name a drive path for a limited
// time. Whoever holds a token may fetch the file without authentication, so a
// token is 256 random bits. Thread-safe; one mutex guards the table.
class DownloadTokens {
 public:
  using Clock = std::chrono::steady_clock;
  // Where the table reads the time; a test passes a clock it moves itself.
  using Now = std::function<Clock::time_point()>;

  explicit DownloadTokens(std::chrono::seconds lifetime, Now now = Clock::now)
      : lifetime_(lifetime), now_(std::move(now)) {}

  // A new token for `drivePath`, valid for the lifetime from now.
  std::string issue(const std::string& drivePath);
  // The drive path of a token that is known and not yet expired.
  std::optional<std::string> redeem(const std::string& token);

 private:
  struct Grant {
    std::string drivePath;
    Clock::time_point expiry;
  };
  void pruneLocked(Clock::time_point now);

  const std::chrono::seconds lifetime_;
  const Now now_;
  std::mutex mutex_;
  std::unordered_map<std::string, Grant> grants_;
};

}  // namespace devservice
