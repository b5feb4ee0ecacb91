// A listing's array of drive entries, decoded in place as listings are, then
// turned into the items the system is shown. Entries keep views into shared
// storage: copies must outlive the list they came from.
#include "drive_core/drive_entry.h"
#include "drive_core/drive_paths.h"
#include "file_provider/drive_item.h"
#include "fuzz_check.h"
#include "platform/encoding.h"

using drive_core::DriveEntry;

namespace {

void readEveryProperty(const file_provider::DriveItem& item) {
  const auto path = drive_core::DrivePaths::path(item.itemIdentifier());
  FUZZ_CHECK(path.has_value() && *path == item.entry().path);
  FUZZ_CHECK(drive_core::DrivePaths::path(item.parentItemIdentifier()).has_value());
  (void)item.filename();
  (void)item.contentType();
  (void)item.documentSize();
  (void)item.contentModificationDate();
  (void)item.itemVersion();
  (void)item.capabilities();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzText(data, size);
  std::optional<DriveEntry> kept;
  {
    auto entries = DriveEntry::decodeList(text);
    if (!entries) {
      FUZZ_CHECK(entries.error().domain == platform::kCocoaErrorDomain);
      return 0;
    }
    // Not checked: that the text is JSON throughout. The on-demand decoder
    // skips members it does not know without validating their values, so
    // {"x":01} inside an entry passes.
    for (const auto& entry : *entries) {
      FUZZ_CHECK(platform::isValidUtf8(entry.path) && platform::isValidUtf8(entry.name));
    }
    if (!entries->empty()) kept = entries->back();
    for (const auto& item : file_provider::DriveItem::makeItems(std::move(*entries))) readEveryProperty(*item);
  }
  if (kept) readEveryProperty(file_provider::DriveItem(*kept));
  return 0;
}
