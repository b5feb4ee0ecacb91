#pragma once

#include <cstddef>
#include <string>

namespace devservice {

// Bytes as lower-case hexadecimal text, two characters a byte (digests in the
// request log and in upload records).
inline std::string lowerHex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

}  // namespace devservice
