#pragma once

#include <compare>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// An item identifier: an opaque text naming one item of a domain. The root and
// working-set containers keep the platform's raw texts.
struct ItemIdentifier {
  std::string rawValue;

  static ItemIdentifier rootContainer();
  static ItemIdentifier workingSet();

  bool isRootContainer() const;
  bool isWorkingSet() const;

  auto operator<=>(const ItemIdentifier&) const = default;
};

inline constexpr std::string_view kRootContainerItemIdentifier = "NSFileProviderRootContainerItemIdentifier";
inline constexpr std::string_view kWorkingSetContainerItemIdentifier =
    "NSFileProviderWorkingSetContainerItemIdentifier";

inline ItemIdentifier ItemIdentifier::rootContainer() { return {std::string(kRootContainerItemIdentifier)}; }
inline ItemIdentifier ItemIdentifier::workingSet() { return {std::string(kWorkingSetContainerItemIdentifier)}; }
inline bool ItemIdentifier::isRootContainer() const { return rawValue == kRootContainerItemIdentifier; }
inline bool ItemIdentifier::isWorkingSet() const { return rawValue == kWorkingSetContainerItemIdentifier; }

// A domain identifier: the raw text the host application chose for a domain.
struct DomainIdentifier {
  std::string rawValue;
  auto operator<=>(const DomainIdentifier&) const = default;
};

// A sync anchor: opaque bytes handed to the system and given back later.
struct SyncAnchor {
  std::string bytes;
  auto operator<=>(const SyncAnchor&) const = default;
};

}  // namespace platform

template <>
struct std::hash<platform::ItemIdentifier> {
  std::size_t operator()(const platform::ItemIdentifier& id) const noexcept {
    return std::hash<std::string>{}(id.rawValue);
  }
};
