/*
 * Turns JSON listings into entries whose texts point into the response instead of being copied.
 * decodeList for text finds and counts the array, then decodeListInPlace parses it in slices;
 * decodeArrayInPlace follows the caller's parser instead. Both pass each element through decodeOne
 * and keepIfText, with one ListStorage per call that holds the document and the unescaped texts.
 * The entries get their share of that storage in a last step, so none may be handed out before it.
 * The DOM forms go through the constructor, which copies the texts.
 */
#include "drive_core/drive_entry.h"

#include <deque>

#include "drive_core/bundle_identifiers.h"
#include "json_text_as_received.h"
#include "platform/encoding.h"
#include "platform/json_fields.h"
#include "platform/logger.h"

namespace drive_core {

using platform::fail;
namespace ondemand = simdjson::ondemand;

namespace {

// What the entries of one decoded listing share: the response's bytes and the
// unescaped copies of the texts that had escapes in them.
struct ListStorage {
  std::shared_ptr<const std::string> document;
  // A deque, because adding at its end leaves the earlier strings where they are. A vector would
  // move them as it grows, and views into short strings, whose bytes lie inside the string object,
  // would dangle.
  std::deque<std::string> unescaped;
  // The slice being parsed is a copy; a view into it at offset k stands for
  // the document's bytes at sliceOrigin + k.
  const char* sliceBegin = nullptr;
  // Used when sliceBegin is set; a null sliceBegin means the parser runs over the document itself
  // and views need no shift.
  const char* sliceOrigin = nullptr;
  // The parsed bytes are the received ones (false: a parsable copy of
  // received bytes that are not all UTF-8).
  bool strict = true;
};

// Bytes of the array parsed at a time: big enough that per-slice costs vanish,
// small enough that the parser's index is a fraction of the document.
constexpr std::size_t kSliceBytes = std::size_t{1} << 20;

// The order counts: a value is the index of its name in kKeyNames, and the first three are also
// slots of `seen` in decodeOne. `other` has no name, so it stays last and is not passed to textOf.
enum class Key { path, name, type, size, mediaType, updatedAt, vaultFileId, vaultFileVersionId, other };

Key keyOf(ondemand::raw_json_string key) {
  // Keys are compared as written; the service writes them without escapes.
  if (key.unsafe_is_equal("path")) return Key::path;
  if (key.unsafe_is_equal("name")) return Key::name;
  if (key.unsafe_is_equal("type")) return Key::type;
  if (key.unsafe_is_equal("size")) return Key::size;
  if (key.unsafe_is_equal("mediaType")) return Key::mediaType;
  if (key.unsafe_is_equal("updatedAt")) return Key::updatedAt;
  if (key.unsafe_is_equal("vaultFileId")) return Key::vaultFileId;
  if (key.unsafe_is_equal("vaultFileVersionId")) return Key::vaultFileVersionId;
  return Key::other;
}

constexpr std::string_view kKeyNames[] = {"path",      "name",      "type",        "size",
                                          "mediaType", "updatedAt", "vaultFileId", "vaultFileVersionId"};

// A string value: a view into the document when it has no escapes, otherwise
// its unescaped copy in the side storage. Absent for null when `nullable`.
platform::Result<std::optional<std::string_view>> textOf(ondemand::value& value, Key key, bool nullable,
                                                         ListStorage& storage) {
  const std::string_view name = kKeyNames[static_cast<int>(key)];
  ondemand::json_type type;
  if (value.type().get(type)) return fail(platform::decodingNotJson());
  if (type == ondemand::json_type::null && nullable) return std::optional<std::string_view>();
  if (type != ondemand::json_type::string) return fail(platform::decodingTypeMismatch(name, "a string"));
  // The raw token reaches up to the next one, so white space may follow the closing quote.
  std::string_view raw = value.raw_json_token();
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r')) {
    raw.remove_suffix(1);
  }
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return fail(platform::decodingNotJson());
  std::string_view inner = raw.substr(1, raw.size() - 2);
  // Moves the view from the parsed bytes to the same place in the document. The parsed bytes
  // cannot be kept: the next slice overwrites this one, and a parsable copy has '?' where the
  // received bytes were not UTF-8.
  if (storage.sliceBegin)
    inner = std::string_view(storage.sliceOrigin + (inner.data() - storage.sliceBegin), inner.size());
  if (inner.find('\\') == std::string_view::npos) return std::optional<std::string_view>(inner);
  std::string_view unescaped;
  // get() returns an error code, so `!` means success. The result lies in the parser's own buffer,
  // which is reused, hence the copy. When not strict, get_string is passed over, as it would
  // unescape the '?' bytes instead of the received ones.
  if (storage.strict && !value.get_string().get(unescaped)) {
    storage.unescaped.emplace_back(unescaped);
  } else {
    // Not UTF-8 as received (or an escaped surrogate without its pair): the
    // bytes as they came, for the caller to refuse by name.
    auto received = jsonTextAsReceived(inner);
    if (!received) return fail(platform::decodingNotJson());
    storage.unescaped.push_back(std::move(*received));
  }
  return std::optional<std::string_view>(storage.unescaped.back());
}

platform::Result<std::optional<std::int64_t>> sizeOf(ondemand::value& value) {
  ondemand::json_type type;
  if (value.type().get(type)) return fail(platform::decodingNotJson());
  if (type == ondemand::json_type::null) return std::optional<std::int64_t>();
  ondemand::number_type numberType;
  std::int64_t number = 0;
  // simdjson classes 1.0 and 1e3 as floating point and 9223372036854775808 as unsigned, so all
  // three are refused and nothing is rounded. The order matters: numberType is set only once the
  // value is known to be a number.
  if (type != ondemand::json_type::number || value.get_number_type().get(numberType) ||
      numberType != ondemand::number_type::signed_integer || value.get_int64().get(number)) {
    return fail(platform::decodingTypeMismatch("size", "a 64-bit integer"));
  }
  return std::optional<std::int64_t>(number);
}

// Reads the members once, in the order they arrive, as an on-demand parser moves forward. When a
// known key is repeated, the last value stays. The returned entry has no storage_ yet, so its
// views depend on the caller's `storage`.
platform::Result<DriveEntry> decodeOne(ondemand::value element, ListStorage& storage) {
  ondemand::object object;
  if (element.get_object().get(object)) return fail(platform::decodingTypeMismatch("", "a dictionary"));
  DriveEntry entry;
  bool seen[4] = {false, false, false, false};  // path, name, type, mediaType
  for (auto member : object) {
    ondemand::field field;
    if (std::move(member).get(field)) return fail(platform::decodingNotJson());
    const Key key = keyOf(field.key());
    ondemand::value value = field.value();
    switch (key) {
      case Key::path:
      case Key::name:
      case Key::type:
      case Key::mediaType: {
        // With nullable false, null is a type mismatch, so a successful result holds a text and
        // can be dereferenced below.
        auto text = KESTRO_TRY(textOf(value, key, false, storage));
        // path, name and type have the values 0 to 2 and are their own slots; mediaType has the
        // value 4 but takes slot 3.
        const int slot = key == Key::mediaType ? 3 : static_cast<int>(key);
        seen[slot] = true;
        (key == Key::path   ? entry.path
         : key == Key::name ? entry.name
         : key == Key::type ? entry.type
                            : entry.mediaType) = *text;
        break;
      }
      case Key::size:
        entry.size = KESTRO_TRY(sizeOf(value));
        break;
      case Key::updatedAt:
        entry.updatedAt = KESTRO_TRY(textOf(value, key, true, storage));
        break;
      case Key::vaultFileId:
        entry.vaultFileId = KESTRO_TRY(textOf(value, key, true, storage));
        break;
      case Key::vaultFileVersionId:
        entry.vaultFileVersionId = KESTRO_TRY(textOf(value, key, true, storage));
        break;
      case Key::other:
        // The value is left unread; the loop's next step skips it, nested or not.
        break;
    }
  }
  // In the slot order of `seen`; when several keys are missing, the first in this order is
  // reported.
  constexpr std::string_view required[] = {"path", "name", "type", "mediaType"};
  for (int i = 0; i < 4; ++i) {
    if (!seen[i]) return fail(platform::decodingKeyNotFound(required[i]));
  }
  return entry;
}

// An entry whose texts are all UTF-8 joins the list. One that is not (bytes
// that are not UTF-8, an escaped surrogate without its pair) names nothing a
// file system or the service can hold: it is left out, with a log line, and
// the rest of its folder is read.
void keepIfText(DriveEntry entry, std::vector<DriveEntry>& entries) {
  // The seven texts are all tested, so a bad byte in updatedAt alone is enough to leave the entry
  // out. Absent ones pass.
  const std::optional<std::string_view> texts[] = {entry.path,
                                                   entry.name,
                                                   entry.type,
                                                   entry.mediaType,
                                                   entry.updatedAt,
                                                   entry.vaultFileId,
                                                   entry.vaultFileVersionId};
  for (const auto& text : texts) {
    if (text && !platform::isValidUtf8(*text)) {
      static const platform::Logger log(kestroFileProviderBundleIdentifier(), "listing");
      log.error("left out the entry \"" + platform::replacingInvalidUtf8(entry.path) +
                "\" of a listing: its texts are not all UTF-8 text");
      return;
    }
  }
  entries.push_back(std::move(entry));
}

}  // namespace

DriveEntry::DriveEntry(std::string_view path, std::string_view name, std::string_view type,
                       std::optional<std::int64_t> size, std::string_view mediaType,
                       std::optional<std::string_view> updatedAt, std::optional<std::string_view> vaultFileId,
                       std::optional<std::string_view> vaultFileVersionId)
    : size(size) {
  // The string object sits on the heap behind the pointer, so copying or moving the entry does not
  // move the bytes, even those of a text short enough to lie inside the string object.
  auto own = std::make_shared<std::string>();
  // A text field added to the entry must be added to this sum too; otherwise an append could
  // reallocate and leave the earlier views dangling.
  own->reserve(path.size() + name.size() + type.size() + mediaType.size() + updatedAt.value_or("").size() +
               vaultFileId.value_or("").size() + vaultFileVersionId.value_or("").size());
  // The exact reservation keeps the buffer in place, so views taken while
  // appending stay valid.
  auto keep = [&own](std::string_view text) {
    const std::size_t offset = own->size();
    own->append(text);
    return std::string_view(own->data() + offset, text.size());
  };
  auto keepOptional = [&keep](std::optional<std::string_view> text) {
    return text ? std::optional<std::string_view>(keep(*text)) : std::nullopt;
  };
  this->path = keep(path);
  this->name = keep(name);
  this->type = keep(type);
  this->mediaType = keep(mediaType);
  this->updatedAt = keepOptional(updatedAt);
  this->vaultFileId = keepOptional(vaultFileId);
  this->vaultFileVersionId = keepOptional(vaultFileVersionId);
  // The pointer's type is erased because storage_ holds this string here and a ListStorage in the
  // list forms; each is still destroyed as what it is.
  storage_ = std::move(own);
}

std::string DriveEntry::parsableCopy(std::string_view json, std::size_t padding) {
  // The namespace is spelled out because the bare name would find this member function and call it
  // again.
  return drive_core::parsableCopy(json, padding);
}

bool DriveEntry::operator==(const DriveEntry& other) const {
  // Texts are compared by content and storage_ is left out, so an entry from a listing equals one
  // built from the same texts. An absent field differs from an empty one.
  return path == other.path && name == other.name && type == other.type && size == other.size &&
         mediaType == other.mediaType && updatedAt == other.updatedAt && vaultFileId == other.vaultFileId &&
         vaultFileVersionId == other.vaultFileVersionId;
}

platform::Result<DriveEntry> DriveEntry::decode(const simdjson::dom::element& value) {
  simdjson::dom::object object;
  if (value.get(object)) return fail(platform::decodingTypeMismatch("", "a dictionary"));
  const auto path = KESTRO_TRY(platform::json_fields::requiredString(object, "path"));
  const auto name = KESTRO_TRY(platform::json_fields::requiredString(object, "name"));
  const auto type = KESTRO_TRY(platform::json_fields::requiredString(object, "type"));
  const auto size = KESTRO_TRY(platform::json_fields::optionalInt64(object, "size"));
  const auto mediaType = KESTRO_TRY(platform::json_fields::requiredString(object, "mediaType"));
  const auto updatedAt = KESTRO_TRY(platform::json_fields::optionalString(object, "updatedAt"));
  const auto vaultFileId = KESTRO_TRY(platform::json_fields::optionalString(object, "vaultFileId"));
  const auto vaultFileVersionId = KESTRO_TRY(platform::json_fields::optionalString(object, "vaultFileVersionId"));
  // The constructor copies the texts, so the entry does not depend on the DOM parser, whose memory
  // is reused by its next parse.
  return DriveEntry(path, name, type, size, mediaType, updatedAt, vaultFileId, vaultFileVersionId);
}

platform::Result<std::vector<DriveEntry>> DriveEntry::decodeList(const simdjson::dom::element& value) {
  simdjson::dom::array array;
  if (value.get(array)) return fail(platform::decodingTypeMismatch("", "an array"));
  std::vector<DriveEntry> entries;
  // simdjson's size() stops at 0xFFFFFF, but it only sizes the reservation here: a longer array is
  // still decoded in full.
  entries.reserve(array.size());
  for (auto element : array) entries.push_back(KESTRO_TRY(decode(element)));
  return entries;
}

platform::Result<std::vector<DriveEntry>> DriveEntry::decodeList(std::string_view json) {
  auto document = std::make_shared<std::string>();
  // The parser may read past the end of the text. assign stays within this reservation, and the
  // capacity passed to iterate shows that the padding is there.
  document->reserve(json.size() + simdjson::SIMDJSON_PADDING);
  document->assign(json);
  std::string_view arrayJson;
  std::size_t count = 0;
  {
    // This parser only finds and counts the array. arrayJson outlives it because it is a view into
    // the document.
    ondemand::parser parser;
    ondemand::document doc;
    if (parser.iterate(document->data(), document->size(), document->capacity()).get(doc))
      return fail(platform::decodingNotJson());
    ondemand::array array;
    if (auto error = doc.get_array().get(array)) {
      return fail(error == simdjson::INCORRECT_TYPE ? platform::decodingTypeMismatch("", "an array")
                                                    : platform::decodingNotJson());
    }
    // Counting comes first because it rewinds the array, whereas raw_json consumes it and leaves
    // the parser just behind the closing bracket, where the next test needs it.
    if (array.count_elements().get(count) || array.raw_json().get(arrayJson)) return fail(platform::decodingNotJson());
    // The parser leaves unmatched closing brackets after the array to the
    // caller: anything there is not JSON.
    const char* trailing;
    // An error is the good outcome here: the location cannot be had at the end of the document. In
    // "[]]" it can, so that text is refused.
    if (!doc.current_location().get(trailing)) return fail(platform::decodingNotJson());
  }
  // Moving the shared pointer leaves the bytes in place, so arrayJson stays valid.
  return decodeListInPlace(arrayJson, std::move(document), count);
}

platform::Result<std::vector<DriveEntry>> DriveEntry::decodeArrayInPlace(ondemand::array& array,
                                                                         std::shared_ptr<const std::string> document,
                                                                         std::size_t expectedCount,
                                                                         const std::string* parsed) {
  auto storage = std::make_shared<ListStorage>();
  if (parsed) {
    // The whole copy acts as one slice: offset k in it is offset k in the document, which holds
    // because both have the same length. The document's address must be taken before the pointer
    // is moved away below.
    storage->sliceBegin = parsed->data();
    storage->sliceOrigin = document->data();
    storage->strict = false;
  }
  storage->document = std::move(document);
  std::vector<DriveEntry> entries;
  entries.reserve(expectedCount);
  for (auto element : array) {
    ondemand::value value;
    if (std::move(element).get(value)) return fail(platform::decodingNotJson());
    keepIfText(KESTRO_TRY(decodeOne(value, *storage)), entries);
  }
  std::shared_ptr<const void> shared = storage;
  // Up to here only the local `storage` keeps the views valid; from now on each entry shares it.
  for (auto& entry : entries) entry.storage_ = shared;
  return entries;
}

platform::Result<std::vector<DriveEntry>> DriveEntry::decodeListInPlace(std::string_view arrayJson,
                                                                        std::shared_ptr<const std::string> document,
                                                                        std::size_t expectedCount) {
  // raw_json() can include white space after the array, while the checks and innerEnd below need
  // the bracket to be the last byte.
  while (!arrayJson.empty() && std::string_view(" \t\r\n").find(arrayJson.back()) != std::string_view::npos) {
    arrayJson.remove_suffix(1);
  }
  if (arrayJson.size() < 2 || arrayJson.front() != '[' || arrayJson.back() != ']') {
    return fail(platform::decodingTypeMismatch("", "an array"));
  }
  auto storage = std::make_shared<ListStorage>();
  storage->document = std::move(document);
  std::vector<DriveEntry> entries;
  entries.reserve(expectedCount);

  ondemand::parser parser;
  std::string slice;
  // A slice runs on to the end of its element, hence the extra half. A longer one makes the string
  // grow, so sliceBegin is set afresh for each slice.
  slice.reserve(kSliceBytes + kSliceBytes / 2 + simdjson::SIMDJSON_PADDING);
  // Parses the elements in arrayJson[begin, end) as one array of their own.
  auto decodeSlice = [&](std::size_t begin, std::size_t end) -> platform::Status {
    slice.assign("[");
    slice.append(arrayJson.substr(begin, end - begin));
    slice.append("]");
    // Comes before data() is taken, since making room for the padding may move the buffer.
    slice.reserve(slice.size() + simdjson::SIMDJSON_PADDING);
    storage->sliceBegin = slice.data();
    // The added "[" shifts everything by one: slice[1] is arrayJson[begin], so slice[0] stands for
    // arrayJson[begin - 1]. begin is at least 1, which keeps this inside the array.
    storage->sliceOrigin = arrayJson.data() + begin - 1;
    ondemand::document doc;
    ondemand::array array;
    if (parser.iterate(slice.data(), slice.size(), slice.capacity()).get(doc) || doc.get_array().get(array)) {
      return fail(platform::decodingNotJson());
    }
    // Counted apart from `entries`, which does not grow when keepIfText leaves an element out.
    std::size_t elements = 0;
    for (auto element : array) {
      ondemand::value value;
      if (std::move(element).get(value)) return fail(platform::decodingNotJson());
      keepIfText(KESTRO_TRY(decodeOne(value, *storage)), entries);
      ++elements;
    }
    // A slice between two commas must hold an element ("[1,,2]", "[1,]").
    if (elements == 0) return fail(platform::decodingNotJson());
    return platform::ok();
  };

  // Cut the array at top-level commas, outside strings, about every kSliceBytes.
  const std::size_t innerEnd = arrayJson.size() - 1;
  // First byte of the slice being gathered; 1 steps over the opening bracket.
  std::size_t begin = 1;
  // Braces and brackets share one count, which is enough because the array must already be well
  // formed.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 1; i < innerEnd; ++i) {
    const char c = arrayJson[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 0 && i - begin >= kSliceBytes) {
      // With begin at 1, a top-level comma at 1048577 is the earliest that cuts. The comma belongs
      // to neither slice.
      KESTRO_CHECK(decodeSlice(begin, i));
      begin = i + 1;
    }
  }
  const bool onlySpace =
      arrayJson.substr(begin, innerEnd - begin).find_first_not_of(" \t\r\n") == std::string_view::npos;
  // "[]" needs no parsing and gives an empty list. After a cut the rest is parsed even when blank,
  // so that a comma before the closing bracket fails for want of an element.
  if (!onlySpace || begin > 1) KESTRO_CHECK(decodeSlice(begin, innerEnd));

  std::shared_ptr<const void> shared = storage;
  for (auto& entry : entries) entry.storage_ = shared;
  return entries;
}

}  // namespace drive_core
