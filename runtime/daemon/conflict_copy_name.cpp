/*
 * Builds the name for a conflict copy by putting a timestamp, and from ordinal 2 a number, between
 * a name's stem and its extension. conflictCopyName does this without touching the file system,
 * and freeConflictCopyName calls it with rising ordinals until the caller's `taken` function
 * accepts one.
 */
#include "conflict_copy_name.h"

#include <array>
#include <cctype>
#include <cerrno>

namespace fpd {

namespace {

// Counts bytes, not characters.
constexpr std::size_t kNameMax = 255;
// Bounds the search, so a `taken` that keeps saying true still ends in an error.
constexpr unsigned kMostOrdinals = 1000;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool isCompressorExtension(std::string_view extension) {
  constexpr std::array<std::string_view, 8> kCompressors{".gz", ".bz2", ".xz", ".zst", ".lz", ".lz4", ".lzma", ".z"};
  for (const auto compressor : kCompressors) {
    if (equalsIgnoringCase(extension, compressor)) return true;
  }
  return false;
}

// Where the extension starts in `name` (name.size() when it has none).
std::size_t extensionStart(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return name.size();
  const std::string_view stem = name.substr(0, dot);
  // The stem must be longer than ".tar" itself. "backup.tar.gz" has its last dot at 10 and splits
  // at 6, but ".tar.gz" splits before ".gz" only.
  if (isCompressorExtension(name.substr(dot)) && stem.size() > 4 &&
      equalsIgnoringCase(stem.substr(stem.size() - 4), ".tar")) {
    return dot - 4;
  }
  return dot;
}

// The longest prefix of `text` of at most `bytes` bytes that does not end
// inside a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // text[end] is the first byte left out. While it is a continuation byte, the cut would split a
  // character, so it moves back: "aé" cut to 2 bytes becomes "a".
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool isValidName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name.size() <= kNameMax;
}

}  // namespace

std::string conflictCopyName(std::string_view name, std::chrono::system_clock::time_point when, unsigned ordinal,
                             WallClock clock) {
  std::string suffix = " (conflicted copy " + localTimestamp(when, clock);
  if (ordinal >= 2) suffix += " " + std::to_string(ordinal);
  suffix += ")";
  std::size_t split = extensionStart(name);
  // An extension that leaves no room for a stem is treated as part of the stem.
  if (name.size() - split + suffix.size() >= kNameMax) split = name.size();
  const std::string_view extension = name.substr(split);
  // Only the stem gives way. With a 36-byte suffix and ".odt", it may keep 255 - 36 - 4 = 215
  // bytes. Treating an overlong extension as stem keeps the unsigned subtraction from wrapping.
  const std::string_view stem = utf8Prefix(name.substr(0, split), kNameMax - suffix.size() - extension.size());
  std::string result;
  result.reserve(stem.size() + suffix.size() + extension.size());
  result.append(stem).append(suffix).append(extension);
  return result;
}

platform::Result<std::string> freeConflictCopyName(std::string_view name, std::chrono::system_clock::time_point when,
                                                   const std::function<bool(const std::string&)>& taken,
                                                   WallClock clock) {
  // Refused before `taken` is called at all.
  if (!isValidName(name)) {
    return platform::fail(
        platform::Error(platform::kPOSIXErrorDomain, EINVAL, "not a file name: \"" + std::string(name) + "\""));
  }
  for (unsigned ordinal = 1; ordinal <= kMostOrdinals; ++ordinal) {
    std::string candidate = conflictCopyName(name, when, ordinal, clock);
    // Nothing reserves the name; the answer is only as current as `taken`.
    if (!taken(candidate)) return candidate;
  }
  return platform::fail(platform::Error(platform::kPOSIXErrorDomain, EEXIST,
                                        "every conflict copy name of \"" + std::string(name) + "\" is taken"));
}

}  // namespace fpd
