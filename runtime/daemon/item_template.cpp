/*
 * Presents a stored ReportedItem as a read-only FileProviderItem. itemTemplate copies the record
 * into the object and the getters answer from that copy, so later changes to the caller's record
 * do not show.
 */
#include "item_template.h"

namespace fpd {

namespace {

class TemplateItem final : public platform::FileProviderItem {
 public:
  explicit TemplateItem(ReportedItem item) : item_(std::move(item)) {}
  platform::ItemIdentifier itemIdentifier() const override { return {item_.identifier}; }
  platform::ItemIdentifier parentItemIdentifier() const override { return {item_.parentIdentifier}; }
  std::string filename() const override { return item_.name; }
  std::optional<platform::UniformType> contentType() const override {
    // Decided before the extension is looked at, so a directory named "photos.jpg" is still a
    // folder. A file whose extension gives no type falls back to plain data.
    if (item_.isDirectory) return platform::UniformType::folder();
    const auto extension = platform::pathExtension(item_.name);
    return platform::UniformType::typeWithFilenameExtension(extension, platform::UniformType::data())
        .value_or(platform::UniformType::data());
  }
  std::optional<std::int64_t> documentSize() const override { return item_.size; }
  // The value counts whole seconds, unlike the nanoseconds of the local attributes.
  std::optional<std::chrono::sys_seconds> contentModificationDate() const override {
    return std::chrono::sys_seconds(std::chrono::seconds(item_.modified));
  }
  platform::ItemVersion itemVersion() const override { return {item_.contentVersion, item_.metadataVersion}; }
  platform::ItemCapabilities capabilities() const override { return {item_.capabilities}; }

 private:
  ReportedItem item_;
};

}  // namespace

std::shared_ptr<const platform::FileProviderItem> itemTemplate(const ReportedItem& item) {
  return std::make_shared<const TemplateItem>(item);
}

}  // namespace fpd
