#include "header_redaction.h"
#include "hex_text.h"

#include <array>

#include <openssl/evp.h>

namespace devservice {
namespace {

// Headers that describe a request and never carry a secret.
constexpr std::array<std::string_view, 12> kShownHeaders{
    "accept", "accept-encoding",   "connection", "content-length",     "content-type", "expect",
    "host",   "transfer-encoding", "user-agent", "x-desktop-platform", "x-drive-path", "x-drive-expected-version-id",
};

std::string sha256Hex(std::string_view bytes) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), hash, &length, EVP_sha256(), nullptr);
  return lowerHex(hash, length);
}

}  // namespace

std::string loggedHeaderValue(std::string_view lowerName, std::string_view value) {
  for (const std::string_view shown : kShownHeaders) {
    if (lowerName == shown) return std::string(value);
  }
  return "[redacted] sha256:" + sha256Hex(value);
}

}  // namespace devservice
