/*
 * Maps slash-separated drive paths to the platform's item identifiers and back, and splits, joins
 * and checks paths as plain text. An identifier carries the whole path in itself as a prefix plus
 * Base64, so no lookup table is needed to turn it back. The empty path stands for the root in both
 * directions.
 */
#include "drive_core/drive_paths.h"

#include <vector>

#include "platform/encoding.h"

namespace drive_core::DrivePaths {

namespace {
constexpr std::string_view kPrefix = "path:";
}

platform::ItemIdentifier identifier(std::string_view path) {
  if (path.empty()) return platform::ItemIdentifier::rootContainer();
  platform::ItemIdentifier identifier;
  // Base64 turns each started group of three bytes into four characters: a 4-byte path reserves 5
  // + (4 + 2) / 3 * 4 = 13.
  identifier.rawValue.reserve(kPrefix.size() + (path.size() + 2) / 3 * 4);
  identifier.rawValue.append(kPrefix);
  platform::appendBase64(identifier.rawValue, path);
  return identifier;
}

platform::Result<std::string> path(const platform::ItemIdentifier& identifier) {
  // The working set also gives the empty path, so turning that result back yields the root
  // container.
  if (identifier.isRootContainer() || identifier.isWorkingSet()) return std::string();
  const std::string_view raw = identifier.rawValue;
  if (raw.starts_with(kPrefix)) {
    auto bytes = platform::base64DecodeStrict(raw.substr(kPrefix.size()));
    if (bytes && platform::isValidUtf8(*bytes)) return std::move(*bytes);
  }
  return platform::fail(platform::Error::fileProvider(platform::fileprovider_error::kNoSuchItem));
}

std::string parent(std::string_view path) {
  // A path without empty pieces (no leading, trailing or doubled "/"), as
  // listings give them, is its parent, a "/" and its last piece.
  if (!path.empty() && path.front() != '/' && path.back() != '/' && path.find("//") == std::string_view::npos) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
  }
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // "<=" lets a trailing "/" end the loop through the break; "/a//b/" gives the pieces "a" and
  // "b", so the result is "a".
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) pieces.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!pieces.empty()) pieces.pop_back();
  std::string out;
  for (const auto piece : pieces) {
    if (!out.empty()) out.push_back('/');
    out.append(piece);
  }
  return out;
}

std::string joining(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string out(parent);
  out.push_back('/');
  out.append(name);
  return out;
}

// Accepts a single path piece; joining does not check this itself.
bool isFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace drive_core::DrivePaths
