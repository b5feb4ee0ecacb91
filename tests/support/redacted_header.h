#pragma once

// What the development service's request log shows for a header that may
// carry a credential: "[redacted] hmac-sha256:" and the hex HMAC-SHA256 of its
// value under the key tests start the service with (devservice_log_key.h).
// Links with OpenSSL's libcrypto.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <string_view>

#include "devservice_log_key.h"

inline std::string redactedHeader(std::string_view value) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), kDevserviceLogKey, static_cast<int>(std::strlen(kDevserviceLogKey)),
       reinterpret_cast<const unsigned char*>(value.data()), value.size(), mac, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[redacted] hmac-sha256:";
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0xF]);
  }
  return out;
}
