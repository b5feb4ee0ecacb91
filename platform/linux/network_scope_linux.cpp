/*
 * Sorts numeric address text into network scopes, trying IPv4 first and then IPv6. IPv6 forms that
 * embed an IPv4 address are judged by the IPv4 rules.
 */
#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/network_scope.h"

namespace platform {

namespace {

NetworkScope scopeOfIpv4(const std::array<std::uint8_t, 4>& a) {
  if (a[0] == 127 || a[0] == 0) return NetworkScope::loopback;
  if (a[0] == 169 && a[1] == 254) return NetworkScope::linkLocal;
  // The masks select ranges: 172.20 matches since 20 & 0xF0 is 16, 172.32 does not; 100.100
  // matches since 100 & 0xC0 is 64. Multicast and reserved addresses, 224 and up, count as private
  // too.
  if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
      (a[0] == 100 && (a[1] & 0xC0) == 64) || a[0] >= 224) {
    return NetworkScope::privateNetwork;
  }
  return NetworkScope::publicInternet;
}

NetworkScope scopeOfIpv6(const std::array<std::uint8_t, 16>& a) {
  static constexpr std::array<std::uint8_t, 10> kZeros{};
  const bool firstTenZero = std::memcmp(a.data(), kZeros.data(), kZeros.size()) == 0;
  if (firstTenZero && a[10] == 0xFF && a[11] == 0xFF) return scopeOfIpv4({a[12], a[13], a[14], a[15]});
  if (firstTenZero && a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] <= 1) {
    return NetworkScope::loopback;  // ::1, and :: itself
  }
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return NetworkScope::linkLocal;
  // Unique local fc00::/7, site-local fec0::/10 and multicast ff00::/8.
  if ((a[0] & 0xFE) == 0xFC || (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) || a[0] == 0xFF) {
    return NetworkScope::privateNetwork;
  }
  // NAT64's well-known prefix carries an IPv4 address: that address's scope.
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xFF && a[3] == 0x9B &&
      std::memcmp(a.data() + 4, kZeros.data(), 8) == 0) {
    return scopeOfIpv4({a[12], a[13], a[14], a[15]});
  }
  return NetworkScope::publicInternet;
}

}  // namespace

std::optional<NetworkScope> networkScopeOf(std::string_view numericAddress) {
  // inet_pton needs a terminated string.
  const std::string text(numericAddress);
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return scopeOfIpv4(v4);
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return scopeOfIpv6(v6);
  // Host names end up here, as nothing is resolved.
  return std::nullopt;
}

}  // namespace platform
