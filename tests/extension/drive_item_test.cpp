/*
 * Checks how a DriveItem presents a DriveEntry to the system: identifiers, name, type, size, date,
 * capabilities and versions. Two builders supply typical entries, and the tests then vary single
 * fields or run tables of cases. The metadata version joins path, name, update text and capability
 * number with "|", so many expected strings end in a number that the capability tests also check.
 * Everything is built in memory, and no test depends on another.
 */
#include "file_provider/drive_item.h"

#include <gtest/gtest.h>

#include "drive_core/drive_paths.h"
#include "folder_policy_cases.h"
#include "platform/iso8601.h"

namespace {

using drive_core::DriveEntry;
using file_provider::DriveItem;

// The name is the last path component, "C" for "T/Clientes/C", or the whole path when it has no
// slash, as for "T". Size and version are absent, while the date is fixed so that metadata
// versions can be written out in full.
DriveEntry folder(std::string path) {
  const auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return DriveEntry(path, name, "directory", std::nullopt, "httpd/unix-directory", "2024-05-01T10:00:00Z", std::nullopt,
                    std::nullopt);
}

// The name is passed apart from the path so that the two can disagree, as when the rules table
// gives a folder's path the name "x.pdf". The last argument is the version that comes back as the
// content version.
DriveEntry file(std::string path, std::string name) {
  return DriveEntry(std::move(path), std::move(name), "file", 12, "application/pdf", "2024-05-01T10:00:00Z", "vf-1",
                    "vfv-1");
}

// A folder's capabilities follow the drive's folder rules; a file has the same
// capabilities wherever it lies.
TEST(DriveItem, FolderCapabilitiesFollowTheFolderRulesTable) {
  using platform::ItemCapabilities;
  for (const FolderPolicyCase& c : kFolderPolicyCases) {
    SCOPED_TRACE(c.path);
    // Reading and enumerating are granted to every folder; each rule in the row can only add to
    // them.
    std::uint64_t expected = ItemCapabilities::kAllowsReading | ItemCapabilities::kAllowsContentEnumerating;
    if (c.acceptsChildren) expected |= ItemCapabilities::kAllowsAddingSubItems;
    if (c.renamable) expected |= ItemCapabilities::kAllowsRenaming;
    if (c.deletable) expected |= ItemCapabilities::kAllowsDeleting;
    EXPECT_EQ(DriveItem(folder(c.path)).capabilities().rawValue, expected);
    // The row's flags play no part here: the same path, taken as a file, gives 43 in every row.
    EXPECT_EQ(DriveItem(file(c.path, "x.pdf")).capabilities().rawValue, 43u);
  }
}

// The capability bits as the system reads them, for one folder of each kind.
TEST(DriveItem, FolderCapabilityValues) {
  // Literal numbers pin the bit values, which the table test cannot do because it builds its
  // expectation from the same constants. Each line adds one bit to the line before: 1, 1+2, 1+2+8,
  // 1+2+8+32.
  EXPECT_EQ(DriveItem(folder("T/Otros")).capabilities().rawValue, 1u);
  EXPECT_EQ(DriveItem(folder("T/Mis archivos")).capabilities().rawValue, 3u);
  EXPECT_EQ(DriveItem(folder("T/Clientes/C")).capabilities().rawValue, 11u);
  EXPECT_EQ(DriveItem(folder("T/Biblioteca/E/a")).capabilities().rawValue, 43u);
}

TEST(DriveItem, RootItem) {
  const auto root = DriveItem::root("Kestro Drive");
  EXPECT_TRUE(root->itemIdentifier().isRootContainer());
  // The root is its own parent, so code that walks up through parents must stop at the root
  // container and not wait for a missing parent.
  EXPECT_TRUE(root->parentItemIdentifier().isRootContainer());
  EXPECT_EQ(root->filename(), "Kestro Drive");
  EXPECT_EQ(root->contentType(), platform::UniformType::folder());
  EXPECT_EQ(root->documentSize(), std::nullopt);
  EXPECT_EQ(root->contentModificationDate(), std::nullopt);
  EXPECT_EQ(root->capabilities().rawValue, 1u);
  EXPECT_EQ(root->itemVersion().contentVersion, "");
  // The path and the date are both empty, which leaves the leading "|" and the "||" before the
  // capability number 1.
  EXPECT_EQ(root->itemVersion().metadataVersion, "|Kestro Drive||1");
  EXPECT_EQ(std::string_view(root->entry().mediaType), "httpd/unix-directory");
}

TEST(DriveItem, FileProperties) {
  const DriveItem item(file("T/Mis archivos/a.pdf", "a.pdf"));
  EXPECT_EQ(item.itemIdentifier(), drive_core::DrivePaths::identifier("T/Mis archivos/a.pdf"));
  EXPECT_EQ(item.parentItemIdentifier(), drive_core::DrivePaths::identifier("T/Mis archivos"));
  EXPECT_EQ(item.filename(), "a.pdf");
  EXPECT_EQ(item.contentType(), platform::UniformType("com.adobe.pdf"));
  EXPECT_EQ(item.documentSize(), 12);
  EXPECT_EQ(item.contentModificationDate(), platform::parseIso8601Date("2024-05-01T10:00:00Z"));
  EXPECT_EQ(item.itemVersion().contentVersion, "vfv-1");
  EXPECT_EQ(item.itemVersion().metadataVersion, "T/Mis archivos/a.pdf|a.pdf|2024-05-01T10:00:00Z|43");
}

// "T" has no slash and so hangs directly below the root, while "T/report.pdf" is one level deeper
// and has "T" as its parent.
TEST(DriveItem, DepthOneItemHasTheRootAsParent) {
  EXPECT_TRUE(DriveItem(folder("T")).parentItemIdentifier().isRootContainer());
  EXPECT_TRUE(DriveItem(file("T/report.pdf", "report.pdf")).parentItemIdentifier() ==
              drive_core::DrivePaths::identifier("T"));
}

// An absent optional and an empty string are different inputs here, and the table has rows for
// both.
struct VersionCase {
  std::optional<std::string> versionId;
  std::optional<std::string> updatedAt;
  const char* content;
  const char* metadata;
};

class ItemVersions : public testing::TestWithParam<VersionCase> {};

// The content version is the version id if present, else the update text, else the path. Presence
// decides, not emptiness: an id of "" gives "" even though a date is there to fall back on.
TEST_P(ItemVersions, ContentVersionByPresence) {
  const auto& c = GetParam();
  const DriveItem item(
      DriveEntry("T/Mis archivos/n.txt", "n.txt", "file", std::nullopt, "text/plain", c.updatedAt, "vf", c.versionId));
  EXPECT_EQ(item.itemVersion().contentVersion, c.content);
  EXPECT_EQ(item.itemVersion().metadataVersion, c.metadata);
}

// With no version id, an absent date gives the path as content version but an empty date gives "".
// Their metadata versions are equal, both ending in "||43", so only the content version tells
// these two rows apart.
INSTANTIATE_TEST_SUITE_P(
    Table, ItemVersions,
    testing::Values(
        VersionCase{"v9", "2024-05-01T10:00:00Z", "v9", "T/Mis archivos/n.txt|n.txt|2024-05-01T10:00:00Z|43"},
        VersionCase{std::nullopt, "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z",
                    "T/Mis archivos/n.txt|n.txt|2024-05-01T10:00:00Z|43"},
        VersionCase{std::nullopt, std::nullopt, "T/Mis archivos/n.txt", "T/Mis archivos/n.txt|n.txt||43"},
        VersionCase{"", "2024-05-01T10:00:00Z", "", "T/Mis archivos/n.txt|n.txt|2024-05-01T10:00:00Z|43"},
        VersionCase{std::nullopt, "", "", "T/Mis archivos/n.txt|n.txt||43"},
        // Fractional seconds: no date, but the text still enters the metadata version.
        VersionCase{"v1", "2024-05-01T10:00:00.5Z", "v1", "T/Mis archivos/n.txt|n.txt|2024-05-01T10:00:00.5Z|43"}));

// The last field is the capability number, 11 against 3, so a change in the folder rules changes
// the version even when the entry itself stays the same.
TEST(DriveItem, MetadataVersionIncludesFolderCapabilities) {
  EXPECT_EQ(DriveItem(folder("T/Clientes/C")).itemVersion().metadataVersion, "T/Clientes/C|C|2024-05-01T10:00:00Z|11");
  EXPECT_EQ(DriveItem(folder("T/Mis archivos")).itemVersion().metadataVersion,
            "T/Mis archivos|Mis archivos|2024-05-01T10:00:00Z|3");
}

// A text that does not parse gives no date rather than an error, just as an absent one does.
TEST(DriveItem, ModificationDates) {
  auto entry = file("T/a.pdf", "a.pdf");
  entry.updatedAt = "2024-05-01T10:00:00.123Z";
  EXPECT_EQ(DriveItem(entry).contentModificationDate(), std::nullopt);
  // Noon at two hours ahead of UTC is 10:00Z, so the offset has to be applied and not dropped.
  entry.updatedAt = "2024-05-01T12:00:00+02:00";
  EXPECT_EQ(DriveItem(entry).contentModificationDate(), platform::parseIso8601Date("2024-05-01T10:00:00Z"));
  entry.updatedAt = "yesterday";
  EXPECT_EQ(DriveItem(entry).contentModificationDate(), std::nullopt);
  entry.updatedAt = std::nullopt;
  EXPECT_EQ(DriveItem(entry).contentModificationDate(), std::nullopt);
}

struct TypeCase {
  const char* name;
  const char* type;
  const char* expected;
};

class ContentTypes : public testing::TestWithParam<TypeCase> {};

// Every row carries the media type "image/png", yet no row expects a PNG type, so an item that
// used it would fail throughout.
TEST_P(ContentTypes, FromTheNameNotTheMediaType) {
  const auto& c = GetParam();
  const DriveItem item(DriveEntry(std::string("T/Mis archivos/") + c.name, c.name, c.type, 1, "image/png", std::nullopt,
                                  std::nullopt, std::nullopt));
  EXPECT_EQ(item.contentType()->identifier(), c.expected) << c.name << " " << c.type;
}

// The extension is matched without regard to case ("a.TXT"), and a missing or unknown one falls
// back to "public.data". For a directory the extension is ignored, so "docs.pdf" is still a
// folder.
INSTANTIATE_TEST_SUITE_P(
    Table, ContentTypes,
    testing::Values(TypeCase{"a.pdf", "file", "com.adobe.pdf"}, TypeCase{"a.TXT", "file", "public.plain-text"},
                    TypeCase{"photo.jpeg", "file", "public.jpeg"}, TypeCase{"README", "file", "public.data"},
                    TypeCase{"a.unknownext", "file", "public.data"}, TypeCase{"Tool.app", "file", "public.data"},
                    TypeCase{"docs.pdf", "directory", "public.folder"},
                    // Only the exact type "directory" marks a folder.
                    TypeCase{"x.pdf", "Directory", "com.adobe.pdf"}, TypeCase{"notes", "folder", "public.data"}));

// The path is one whose real folder has capabilities 3; getting 43 shows that the type text alone
// decides, not the path.
TEST(DriveItem, OtherTypeTextsAreFiles) {
  EXPECT_EQ(DriveItem(DriveEntry("T/Mis archivos", "Mis archivos", "Directory", std::nullopt, "x", std::nullopt,
                                 std::nullopt, std::nullopt))
                .capabilities()
                .rawValue,
            43u);
}

TEST(DriveItem, SizeIsPassedThrough) {
  auto entry = file("T/a.pdf", "a.pdf");
  entry.size = std::nullopt;
  EXPECT_EQ(DriveItem(entry).documentSize(), std::nullopt);
  // Zero is a known size and must not turn into an absent one.
  entry.size = 0;
  EXPECT_EQ(DriveItem(entry).documentSize(), 0);
  // Larger than 32 bits can hold (4,294,967,295), so a narrowing anywhere on the way would show.
  entry.size = 9'000'000'000;
  EXPECT_EQ(DriveItem(entry).documentSize(), 9'000'000'000);
}

TEST(DriveItem, NamesAndPathsArePassedThroughUnchanged) {
  // Listed names are outside input: the item shows them as they are and never
  // makes a file of them; the identifier carries the path as Base64.
  const std::string nul("a\0b", 3);
  // The name with the NUL is built with an explicit length of 3; from a plain literal it would end
  // at "a" and test nothing.
  for (const std::string& name : {std::string("../x"), std::string("a/b"), std::string(".."), nul}) {
    const DriveItem item(file("T/Mis archivos/" + name, name));
    EXPECT_EQ(item.filename(), name);
    // The path must survive the round trip through the identifier byte for byte; resolving the
    // ".." in "T/Mis archivos/../x" would name another item.
    EXPECT_EQ(drive_core::DrivePaths::path(item.itemIdentifier()).value(), "T/Mis archivos/" + name);
  }
}

TEST(DriveItem, MakeItemsKeepsOrderAndShares) {
  auto items = DriveItem::makeItems({file("T/b.pdf", "b.pdf"), folder("T/a"), file("T/c.txt", "c.txt")});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]->filename(), "b.pdf");
  EXPECT_EQ(items[1]->capabilities().rawValue, 1u);
  EXPECT_EQ(items[2]->contentType(), platform::UniformType("public.plain-text"));
  // An item outlives the rest of its listing.
  const auto kept = items[2];
  // `kept` is a copy of the pointer, not a reference into the list, so it still holds its item
  // after the list is emptied.
  items.clear();
  EXPECT_EQ(kept->filename(), "c.txt");
}

}  // namespace
