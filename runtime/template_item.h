#pragma once

#include <optional>
#include <string>

#include "platform/file_provider_item.h"

namespace runtime {

// The item fileproviderctl hands to a writing request, as the platform's daemon
// would describe a change made in the file manager: it answers an identifier,
// a parent identifier and a filename, and contentType only when a type was
// given (absent otherwise, like an item that does not answer the optional
// property). It has no size, no date and no capabilities; its version is the
// one given (the base version of a modification, empty for a creation).
// Immutable; any thread.
class TemplateItem final : public platform::FileProviderItem {
 public:
  TemplateItem(platform::ItemIdentifier identifier, platform::ItemIdentifier parent, std::string filename,
               std::optional<platform::UniformType> contentType, platform::ItemVersion version = {});

  platform::ItemIdentifier itemIdentifier() const override { return identifier_; }
  platform::ItemIdentifier parentItemIdentifier() const override { return parent_; }
  std::string filename() const override { return filename_; }
  std::optional<platform::UniformType> contentType() const override { return contentType_; }
  std::optional<std::int64_t> documentSize() const override { return std::nullopt; }
  std::optional<std::chrono::sys_seconds> contentModificationDate() const override { return std::nullopt; }
  platform::ItemVersion itemVersion() const override { return version_; }
  platform::ItemCapabilities capabilities() const override { return {}; }

 private:
  platform::ItemIdentifier identifier_;
  platform::ItemIdentifier parent_;
  std::string filename_;
  std::optional<platform::UniformType> contentType_;
  platform::ItemVersion version_;
};

}  // namespace runtime
