#pragma once

// What the development service's request log shows for a header that may
// carry a credential: "[redacted] sha256:" and the hex digest of its value.
// Links with OpenSSL's libcrypto.

#include <openssl/evp.h>

#include <string>
#include <string_view>

inline std::string redactedHeader(std::string_view value) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(value.data(), value.size(), hash, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[redacted] sha256:";
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[hash[i] >> 4]);
    out.push_back(kHex[hash[i] & 0xF]);
  }
  return out;
}
