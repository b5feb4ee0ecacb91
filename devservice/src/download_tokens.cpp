#include "download_tokens.h"

#include <sys/random.h>

#include <array>
#include <cstdlib>

namespace devservice {

std::string DownloadTokens::issue(const std::string& drivePath) {
  std::array<unsigned char, 32> bytes{};
  // The kernel's generator does not fail once seeded; without it there is no
  // sound capability to hand out.
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0xF]);
  }
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  pruneLocked(now);
  grants_[token] = Grant{drivePath, now + lifetime_};
  return token;
}

std::optional<std::string> DownloadTokens::redeem(const std::string& token) {
  std::lock_guard lock(mutex_);
  auto it = grants_.find(token);
  if (it == grants_.end()) return std::nullopt;
  if (now_() >= it->second.expiry) {
    grants_.erase(it);
    return std::nullopt;
  }
  return it->second.drivePath;
}

void DownloadTokens::pruneLocked(Clock::time_point now) {
  // Amortised: issuing is rare next to the work of a download.
  if (grants_.size() < 1024) return;
  std::erase_if(grants_, [now](const auto& item) { return now >= item.second.expiry; });
}

}  // namespace devservice
