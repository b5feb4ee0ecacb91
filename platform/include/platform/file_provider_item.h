#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/identifiers.h"
#include "platform/uniform_type.h"

namespace platform {

// An item's version: two opaque byte strings. A change of the content version
// means new contents; a change of the metadata version means new attributes.
struct ItemVersion {
  std::string contentVersion;
  std::string metadataVersion;

  bool operator==(const ItemVersion&) const = default;
};

// What the system may do with an item: a bit set with the platform's raw
// values, which are fixed (they reach the metadata version of drive items).
struct ItemCapabilities {
  std::uint64_t rawValue = 0;

  static constexpr std::uint64_t kAllowsReading = 1 << 0;
  static constexpr std::uint64_t kAllowsContentEnumerating = kAllowsReading;
  static constexpr std::uint64_t kAllowsWriting = 1 << 1;
  static constexpr std::uint64_t kAllowsAddingSubItems = kAllowsWriting;
  static constexpr std::uint64_t kAllowsReparenting = 1 << 2;
  static constexpr std::uint64_t kAllowsRenaming = 1 << 3;
  static constexpr std::uint64_t kAllowsTrashing = 1 << 4;
  static constexpr std::uint64_t kAllowsDeleting = 1 << 5;
  static constexpr std::uint64_t kAllowsEvicting = 1 << 6;
  static constexpr std::uint64_t kAllowsExcludingFromSync = 1 << 7;

  bool contains(std::uint64_t bits) const { return (rawValue & bits) == bits; }
  bool operator==(const ItemCapabilities&) const = default;
};

// The platform's raw values, which must never change.
static_assert(ItemCapabilities::kAllowsReading == 1 && ItemCapabilities::kAllowsContentEnumerating == 1);
static_assert(ItemCapabilities::kAllowsWriting == 2 && ItemCapabilities::kAllowsAddingSubItems == 2);
static_assert(ItemCapabilities::kAllowsReparenting == 4);
static_assert(ItemCapabilities::kAllowsRenaming == 8);
static_assert(ItemCapabilities::kAllowsTrashing == 16);
static_assert(ItemCapabilities::kAllowsDeleting == 32);
static_assert(ItemCapabilities::kAllowsEvicting == 64);
static_assert(ItemCapabilities::kAllowsExcludingFromSync == 128);

// One file or folder of a domain as the system sees it. Implementations are
// immutable: the system reads the properties at any time, from any thread.
class FileProviderItem {
 public:
  virtual ~FileProviderItem() = default;

  virtual ItemIdentifier itemIdentifier() const = 0;
  virtual ItemIdentifier parentItemIdentifier() const = 0;
  virtual std::string filename() const = 0;
  // Optional in the protocol: absent when the item does not answer it (items
  // the system hands in may not); the extension's own items always answer.
  virtual std::optional<UniformType> contentType() const = 0;
  virtual std::optional<std::int64_t> documentSize() const = 0;
  virtual std::optional<std::chrono::sys_seconds> contentModificationDate() const = 0;
  virtual ItemVersion itemVersion() const = 0;
  virtual ItemCapabilities capabilities() const = 0;
};

// A batch of items handed to an observer; items are shared, never copied.
using ItemList = std::vector<std::shared_ptr<const FileProviderItem>>;

}  // namespace platform
