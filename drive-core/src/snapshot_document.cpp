/*
 * Checks a snapshot file in one pass and builds an index of byte ranges and views over it, so that
 * a rewrite can copy unchanged members straight from the original bytes. Parsing stores the bytes
 * first, then a reader descends from the root through paths and histories to single snapshots,
 * filling the document's index as it goes. If any step fails, the index and the bytes are dropped
 * and the document acts as if it had never been loaded. To rewrite, a caller writes the head, its
 * own new member and then the tail.
 */
#include "snapshot_document.h"

#include <unordered_map>

#include "platform/json_decoding.h"
#include "snapshot_json_text.h"

namespace drive_core::snapshot {

using platform::fail;
namespace ondemand = simdjson::ondemand;

namespace {

// Containers inside containers, the top-level object counted. The format
// itself needs six; the rest is room for members it does not name, and the
// limit keeps the recursive walk of those off the end of the stack.
constexpr std::size_t kMaxNesting = 256;

platform::Error nestedTooDeep() {
  return platform::decodingCorrupted("The data nests arrays and objects more than " + std::to_string(kMaxNesting) +
                                     " levels deep.");
}

// A document the decoder cannot read at all is reported as not JSON even when
// the walk below stopped first at a shape error; the full parser decides.
bool isWellFormedJson(std::string_view bytes) {
  // Parses the entire text a second time, which is affordable because it happens only after a
  // failure. The last argument lets the parser copy the input when it lacks padding.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  return !parser.parse(bytes.data(), bytes.size(), true).get(root);
}

}  // namespace

// Walks the document once with the on-demand parser, checking every value and
// recording where each member of "paths" and each snapshot's pieces lie.
class DocumentReader {
 public:
  // The base pointer is taken once, so the target's bytes must not be moved or resized while the
  // reader is in use.
  DocumentReader(SnapshotDocument& target, ondemand::document& doc)
      : target_(target), doc_(doc), base_(target.bytes_.data()) {}

  platform::Status read() {
    ondemand::object root;
    // The parser reports a wrong type separately from broken syntax, and the two become different
    // errors here and in the readers below.
    if (const auto e = doc_.get_object().get(root)) {
      return e == simdjson::INCORRECT_TYPE ? fail(platform::decodingTypeMismatch("", "a dictionary"))
                                           : fail(platform::decodingNotJson());
    }
    bool sawPaths = false;
    for (auto item : root) {
      ondemand::field field;
      if (std::move(item).get(field)) return fail(platform::decodingNotJson());
      std::string_view key;
      if (field.unescaped_key().get(key)) return fail(platform::decodingNotJson());
      if (key == "paths") {
        // If "paths" appears twice, both are checked and the second replaces the first, because
        // readPaths starts by clearing the entries.
        sawPaths = true;
        KESTRO_CHECK(readPaths(field.value()));
      } else {
        // One container, the root object, surrounds this value. The other callers pass their own
        // fixed depth.
        KESTRO_CHECK(checkValue(field.value(), 1));
      }
    }
    if (!sawPaths) return fail(platform::decodingKeyNotFound("paths"));
    // Anything after the top-level object is not JSON.
    const char* trailing;
    // Asking for the location succeeds only while tokens remain, so success here is the failure
    // case.
    if (!doc_.current_location().get(trailing)) return fail(platform::decodingNotJson());
    return platform::ok();
  }

 private:
  std::size_t offsetOf(const char* p) const { return static_cast<std::size_t>(p - base_); }

  // The offset just past the value the walk has finished, found from the next
  // token the parser holds (a "," or the closing bracket of the container).
  platform::Result<std::size_t> endOfFinishedValue() {
    // Call this only after the value has been consumed completely; otherwise the next token still
    // lies inside it. For "[1] ," the comma is found, the space before it is trimmed and the
    // offset is just past the "]".
    const char* next;
    if (doc_.current_location().get(next)) return fail(platform::decodingNotJson());
    return offsetOf(trimTrailingSpace(std::string_view(base_, offsetOf(next))).end());
  }

  platform::Status readPaths(ondemand::value value) {
    // The position of the opening brace is taken before the object is entered, since the parser
    // moves on from it afterwards.
    const char* open = value.raw_json_token().data();
    ondemand::object paths;
    if (const auto e = value.get_object().get(paths)) {
      return fail(e == simdjson::INCORRECT_TYPE ? platform::decodingTypeMismatch("paths", "a dictionary")
                                                : platform::decodingNotJson());
    }
    target_.entries_.clear();
    target_.pathsBodyBegin_ = offsetOf(open) + 1;
    for (auto item : paths) {
      ondemand::field field;
      if (std::move(item).get(field)) return fail(platform::decodingNotJson());
      PathEntry entry;
      // The raw key starts after its opening quote, so one is subtracted to include the quote in
      // the member's range.
      entry.begin = offsetOf(field.key().raw()) - 1;
      std::string_view key;
      if (field.unescaped_key().get(key)) return fail(platform::decodingNotJson());
      // The decoded key lives in the parser's string buffer, which is reused by a later parse, so
      // the entry keeps its own copy.
      entry.path = key;
      KESTRO_CHECK(readPathSnapshots(field.value(), entry));
      // The range ends before the separator and any white space ahead of it; writeHead supplies
      // its own comma after a copied run.
      entry.end = KESTRO_TRY(endOfFinishedValue());
      target_.entries_.push_back(std::move(entry));
    }
    const std::size_t afterPaths = KESTRO_TRY(endOfFinishedValue());
    // With all members read, the finished value is the "paths" object itself, so its last byte has
    // to be the closing brace. That byte's offset is where writeTail resumes.
    if (afterPaths == 0 || base_[afterPaths - 1] != '}') return fail(platform::decodingNotJson());
    target_.pathsBodyEnd_ = afterPaths - 1;
    return platform::ok();
  }

  platform::Status readPathSnapshots(ondemand::value value, PathEntry& entry) {
    ondemand::object object;
    if (const auto e = value.get_object().get(object)) {
      return fail(e == simdjson::INCORRECT_TYPE ? platform::decodingTypeMismatch("paths", "dictionaries as values")
                                                : platform::decodingNotJson());
    }
    bool sawHistory = false;
    for (auto item : object) {
      ondemand::field field;
      if (std::move(item).get(field)) return fail(platform::decodingNotJson());
      std::string_view key;
      if (field.unescaped_key().get(key)) return fail(platform::decodingNotJson());
      if (key == "history") {
        sawHistory = true;
        // A repeated "history" replaces the earlier one instead of adding to it.
        entry.history.clear();
        KESTRO_CHECK(readHistory(field.value(), entry.history));
      } else {
        // Three containers surround this value: the root, "paths" and this path's object.
        KESTRO_CHECK(checkValue(field.value(), 3));
      }
    }
    if (!sawHistory) return fail(platform::decodingKeyNotFound("history"));
    return platform::ok();
  }

  platform::Status readHistory(ondemand::value value, std::vector<SnapshotRef>& history) {
    ondemand::array array;
    if (const auto e = value.get_array().get(array)) {
      return fail(e == simdjson::INCORRECT_TYPE ? platform::decodingTypeMismatch("history", "an array")
                                                : platform::decodingNotJson());
    }
    for (auto item : array) {
      ondemand::value element;
      if (item.get(element)) return fail(platform::decodingNotJson());
      SnapshotRef snapshot;
      KESTRO_CHECK(readSnapshot(element, snapshot));
      // Snapshots keep the order they have in the file. Copying a reference copies views only, not
      // text.
      history.push_back(snapshot);
    }
    return platform::ok();
  }

  platform::Status readSnapshot(ondemand::value value, SnapshotRef& snapshot) {
    ondemand::object object;
    if (const auto e = value.get_object().get(object)) {
      return fail(e == simdjson::INCORRECT_TYPE ? platform::decodingTypeMismatch("history", "an array of dictionaries")
                                                : platform::decodingNotJson());
    }
    // The flags record presence, since an empty anchor or an empty list is valid while a missing
    // member is not. A repeated member overwrites the earlier value.
    bool sawAnchor = false;
    bool sawIdentifiers = false;
    for (auto item : object) {
      ondemand::field field;
      if (std::move(item).get(field)) return fail(platform::decodingNotJson());
      std::string_view key;
      if (field.unescaped_key().get(key)) return fail(platform::decodingNotJson());
      if (key == "anchor") {
        sawAnchor = true;
        KESTRO_CHECK(readAnchor(field.value(), snapshot));
      } else if (key == "identifiers") {
        sawIdentifiers = true;
        KESTRO_CHECK(readIdentifiers(field.value(), snapshot));
      } else {
        // Five containers surround this value: the three around a path's members, then the history
        // array and the snapshot object.
        KESTRO_CHECK(checkValue(field.value(), 5));
      }
    }
    if (!sawAnchor) return fail(platform::decodingKeyNotFound("anchor"));
    if (!sawIdentifiers) return fail(platform::decodingKeyNotFound("identifiers"));
    return platform::ok();
  }

  platform::Status readAnchor(ondemand::value value, SnapshotRef& snapshot) {
    // Looking at the raw token does not consume the value; the enclosing loop skips it when it
    // moves to the next member.
    const std::string_view token = value.raw_json_token();
    if (token.empty() || token.front() != '"') return fail(platform::decodingTypeMismatch("anchor", "a string"));
    const std::string_view content = stringContent(token);
    snapshot.anchorJson = trimTrailingSpace(token);
    // Without a backslash the written text is already the final text, so the anchor can be a view
    // into the file's bytes.
    if (content.find('\\') == std::string_view::npos) {
      snapshot.anchor = content;
      return platform::ok();
    }
    // The deque leaves existing strings in place when it grows, so views of earlier decoded
    // anchors stay valid. A vector could move its strings and break the views of short ones, whose
    // text is stored inside the string object.
    std::string& decoded = target_.decodedAnchors_.emplace_back();
    if (!appendUnescaped(content, decoded)) return fail(platform::decodingNotJson());
    snapshot.anchor = decoded;
    return platform::ok();
  }

  // The hot loop of the walk: a large file is mostly identifier strings. The
  // first stage of the parser has already checked their UTF-8 and that they
  // hold no raw control character, so only escapes are left to check, and
  // nothing is copied.
  platform::Status readIdentifiers(ondemand::value value, SnapshotRef& snapshot) {
    const char* open = value.raw_json_token().data();
    ondemand::array array;
    if (const auto e = value.get_array().get(array)) {
      return fail(e == simdjson::INCORRECT_TYPE ? platform::decodingTypeMismatch("identifiers", "an array of strings")
                                                : platform::decodingNotJson());
    }
    for (auto item : array) {
      ondemand::value element;
      if (item.get(element)) return fail(platform::decodingNotJson());
      const std::string_view token = element.raw_json_token();
      if (token.empty() || token.front() != '"') {
        return fail(platform::decodingTypeMismatch("identifiers", "an array of strings"));
      }
      // The scratch string is shared by the whole walk, so its storage is reused for each
      // identifier that has escapes.
      if (!hasValidEscapes(stringContent(token), scratch_)) return fail(platform::decodingNotJson());
    }
    const std::size_t end = KESTRO_TRY(endOfFinishedValue());
    snapshot.identifiersJson = std::string_view(open, end - offsetOf(open));
    // Run before the range can be used, because later scans pair up quotes without checking
    // structure again.
    if (!isArrayOfClosedStrings(snapshot.identifiersJson)) return fail(platform::decodingNotJson());
    return platform::ok();
  }

  // A member the format does not name: only its JSON is checked. `enclosing`
  // counts the containers around the value.
  platform::Status checkValue(ondemand::value value, std::size_t enclosing) {
    // Each value has to be read through a typed getter, because the parser validates scalars only
    // when they are asked for. The recursion adds one level per container.
    ondemand::json_type type;
    if (value.type().get(type)) return fail(platform::decodingNotJson());
    const bool container = type == ondemand::json_type::object || type == ondemand::json_type::array;
    // A container with 255 around it is the 256th level and is accepted; with 256 around it, it is
    // refused before being entered.
    if (container && enclosing >= kMaxNesting) return fail(nestedTooDeep());
    switch (type) {
      case ondemand::json_type::object: {
        ondemand::object object;
        if (value.get_object().get(object)) return fail(platform::decodingNotJson());
        for (auto item : object) {
          ondemand::field field;
          if (std::move(item).get(field)) return fail(platform::decodingNotJson());
          std::string_view key;
          if (field.unescaped_key().get(key)) return fail(platform::decodingNotJson());
          KESTRO_CHECK(checkValue(field.value(), enclosing + 1));
        }
        return platform::ok();
      }
      case ondemand::json_type::array: {
        ondemand::array array;
        if (value.get_array().get(array)) return fail(platform::decodingNotJson());
        for (auto item : array) {
          ondemand::value element;
          if (item.get(element)) return fail(platform::decodingNotJson());
          KESTRO_CHECK(checkValue(element, enclosing + 1));
        }
        return platform::ok();
      }
      case ondemand::json_type::string: {
        std::string_view text;
        // Reading the text makes the parser check its escapes; the result is discarded.
        if (value.get_string().get(text)) return fail(platform::decodingNotJson());
        return platform::ok();
      }
      case ondemand::json_type::number: {
        // As a double, so that integers beyond 64 bits count as the valid JSON they are.
        double number;
        if (value.get_double().get(number)) return fail(platform::decodingNotJson());
        return platform::ok();
      }
      case ondemand::json_type::boolean: {
        bool flag;
        if (value.get_bool().get(flag)) return fail(platform::decodingNotJson());
        return platform::ok();
      }
      case ondemand::json_type::null: {
        bool isNull = false;
        if (value.is_null().get(isNull) || !isNull) return fail(platform::decodingNotJson());
        return platform::ok();
      }
    }
    // Reached when the type is none of the six handled above.
    return fail(platform::decodingNotJson());
  }

  SnapshotDocument& target_;
  ondemand::document& doc_;
  const char* base_;
  std::string scratch_;
};

// May be called again on the same document. Views and entry pointers obtained earlier are then
// invalid, whether or not the new parse succeeds.
platform::Status SnapshotDocument::parse(std::string bytes, ondemand::parser& parser) {
  // Stays false until the walk has succeeded.
  loaded_ = false;
  entries_.clear();
  decodedAnchors_.clear();
  bytes_ = std::move(bytes);
  // The parser reads a little past the end of the text; the file's buffer
  // usually has the room already, otherwise it is grown once.
  if (bytes_.capacity() < bytes_.size() + simdjson::SIMDJSON_PADDING) {
    // Growing may move the buffer, so it has to happen before the reader stores a base pointer or
    // any view.
    bytes_.reserve(bytes_.size() + simdjson::SIMDJSON_PADDING);
  }
  ondemand::document doc;
  platform::Status status;
  if (parser.iterate(simdjson::padded_string_view(bytes_.data(), bytes_.size(), bytes_.capacity())).get(doc)) {
    status = fail(platform::decodingNotJson());
  } else {
    status = DocumentReader(*this, doc).read();
  }
  if (!status) {
    entries_.clear();
    decodedAnchors_.clear();
    // The second parse needs the bytes, so it runs before they are cleared.
    const bool wellFormed = isWellFormedJson(bytes_);
    bytes_.clear();
    bytes_.shrink_to_fit();
    // The error found first is kept only if the whole text is valid JSON. A file holding
    // {"paths":[] with no closing brace fails first for its type, yet is reported as not JSON.
    return wellFormed ? status : fail(platform::decodingNotJson());
  }
  loaded_ = true;
  return platform::ok();
}

const PathEntry* SnapshotDocument::find(std::string_view path) const {
  // Searching from the back makes the last of several equal names win. The cost is linear in the
  // number of entries.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->path == path) return &*it;
  }
  return nullptr;
}

std::vector<const PathEntry*> SnapshotDocument::latest() const {
  std::vector<const PathEntry*> result;
  result.reserve(entries_.size());
  // Maps each path to its slot in the result. The keys are views of the entries' own strings,
  // which do not change during the call.
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(entries_.size());
  for (const auto& entry : entries_) {
    const auto [it, inserted] = position.try_emplace(entry.path, result.size());
    if (inserted) {
      result.push_back(&entry);
    } else {
      // A repeated path keeps its first slot but points to the newer entry: a, b, a gives the
      // second a, then b.
      result[it->second] = &entry;
    }
  }
  return result;
}

// The output so far ends in "{" or ",", so the caller must write exactly one or more members
// before calling writeTail; nothing in between would leave a dangling comma.
void SnapshotDocument::writeHead(SnapshotOutput& out, std::string_view path) const {
  if (!loaded_) {
    out.append("{\"paths\":{");
    return;
  }
  const std::string_view all(bytes_);
  out.append(all.substr(0, pathsBodyBegin_));
  // Neighbouring members that stay are copied as one run, separators included.
  std::size_t i = 0;
  while (i < entries_.size()) {
    if (entries_[i].path == path) {
      ++i;
      continue;
    }
    std::size_t last = i;
    while (last + 1 < entries_.size() && entries_[last + 1].path != path) ++last;
    // For the members a, b, c and the path b, this writes a and a comma, then c and a comma. With
    // a path that is not present, all three go out in a single append.
    out.append(all.substr(entries_[i].begin, entries_[last].end - entries_[i].begin));
    out.append(",");
    i = last + 1;
  }
}

// Call it on the same document as writeHead, with no parse in between, so that both use the same
// offsets.
void SnapshotDocument::writeTail(SnapshotOutput& out) const {
  if (!loaded_) {
    out.append("}}");
    return;
  }
  // Starts at the closing brace of "paths", so members that follow it in the root object are kept.
  out.append(std::string_view(bytes_).substr(pathsBodyEnd_));
}

}  // namespace drive_core::snapshot
