#include "header_redaction.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include "hex_text.h"

namespace devservice {
namespace {

// Headers that describe a request and never carry a secret.
constexpr std::array<std::string_view, 12> kShownHeaders{
    "accept", "accept-encoding",   "connection", "content-length",     "content-type", "expect",
    "host",   "transfer-encoding", "user-agent", "x-desktop-platform", "x-drive-path", "x-drive-expected-version-id",
};

// The digests' key: the environment's when given, else random bytes that
// never leave the process. A failed draw leaves no usable key, and then no
// digest is shown at all.
const std::string& logKey() {
  static const std::string key = [] {
    if (const char* given = std::getenv(kLogKeyVariable); given && *given) return std::string(given);
    std::string drawn(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(drawn.data()), static_cast<int>(drawn.size())) != 1)
      return std::string();
    return drawn;
  }();
  return key;
}

}  // namespace

std::string loggedHeaderValue(std::string_view lowerName, std::string_view value) {
  for (const std::string_view shown : kShownHeaders) {
    if (lowerName == shown) return std::string(value);
  }
  const std::string& key = logKey();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (key.empty() || !HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                           reinterpret_cast<const unsigned char*>(value.data()), value.size(), mac, &length)) {
    return "[redacted]";
  }
  return "[redacted] hmac-sha256:" + lowerHex(mac, length);
}

}  // namespace devservice
