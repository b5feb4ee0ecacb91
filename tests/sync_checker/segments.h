#pragma once

// Every byte the checker writes, through a mount or on the service, is made
// of segments, one a line: the token "[SEED/STEP/NAME]" repeated, then "\n".
// A step writes one segment of its own, so any file's bytes say which
// writes made them, and a version cut or mixed on the way is recognisable: a
// line that is not exactly a segment some step wrote.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sync_checker {

inline std::string segmentText(std::uint64_t seed, const std::string& stepId, const std::string& name, int repeats) {
  const std::string token = "[" + std::to_string(seed) + "/" + stepId + "/" + name + "]";
  std::string text;
  text.reserve(token.size() * static_cast<std::size_t>(repeats) + 1);
  for (int i = 0; i < repeats; ++i) text += token;
  return text + "\n";
}

// Every segment written so far, by the id of the step that wrote it. Not
// thread-safe; the runner's.
using SegmentBook = std::map<std::string, std::string>;

// The ids of the segments `bytes` is made of, in order; nullopt when some
// part is not a whole segment of `book` (a cut or mixed version), with
// `where` set to the offset of that part.
inline std::optional<std::vector<std::string>> segmentIds(std::string_view bytes, const SegmentBook& book,
                                                          std::size_t* where = nullptr) {
  std::vector<std::string> ids;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto end = bytes.find('\n', at);
    const std::string_view line =
        bytes.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at + 1);
    const auto firstSlash = line.find('/');
    const auto secondSlash = firstSlash == std::string_view::npos ? firstSlash : line.find('/', firstSlash + 1);
    const auto known = secondSlash == std::string_view::npos
                           ? book.end()
                           : book.find(std::string(line.substr(firstSlash + 1, secondSlash - firstSlash - 1)));
    if (end == std::string_view::npos || line.empty() || line.front() != '[' || known == book.end() ||
        known->second != line) {
      if (where) *where = at;
      return std::nullopt;
    }
    ids.push_back(known->first);
    at = end + 1;
  }
  return ids;
}

}  // namespace sync_checker
