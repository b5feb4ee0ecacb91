#pragma once

#include <optional>
#include <string_view>

namespace platform {

// How far from this machine an address reaches, narrowest first: this
// machine, the local link, a private network, the public internet.
enum class NetworkScope {
  loopback,        // 127.0.0.0/8, ::1, and the unspecified 0.0.0.0 and :: (which reach this machine)
  linkLocal,       // 169.254.0.0/16, fe80::/10
  privateNetwork,  // 10/8, 172.16/12, 192.168/16, 100.64/10, fc00::/7, fec0::/10, multicast, broadcast
  publicInternet,  // every other address
};

// The scope of a numeric IPv4 or IPv6 address ("127.0.0.1", "::ffff:10.0.0.1");
// an IPv4 address mapped into IPv6 counts as the IPv4 address. Nothing for
// text that is not a numeric address (a host name). Pure; any thread.
std::optional<NetworkScope> networkScopeOf(std::string_view numericAddress);

// Whether a transfer limited to `narrowest` may connect to an address of
// `scope`: the same scope or a wider one.
inline bool reaches(NetworkScope narrowest, NetworkScope scope) { return scope >= narrowest; }

}  // namespace platform
