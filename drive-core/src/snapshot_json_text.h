#pragma once

#include <cstring>
#include <string>
#include <string_view>

// Small pieces of JSON text handling for the snapshot file: the parser has
// already checked the document's structure, its UTF-8 and that no string holds
// a raw control character; what is left is to check escapes and to turn string
// tokens into text without going through the parser's own string buffer.
namespace drive_core::snapshot {

// Decodes the content of a JSON string (the bytes between its quotes) and
// appends the text to `out`. Returns false for a malformed escape: an unknown
// escape letter, a short or non-hexadecimal \u, or a lone UTF-16 surrogate.
bool appendUnescaped(std::string_view content, std::string& out);

// Whether the content of a JSON string has only well-formed escapes.
inline bool hasValidEscapes(std::string_view content, std::string& scratch) {
  if (std::memchr(content.data(), '\\', content.size()) == nullptr) return true;
  scratch.clear();
  return appendUnescaped(content, scratch);
}

// The bytes between the quotes of a string token as the parser hands it out:
// the opening quote, the content, the closing quote and any white space after it.
inline std::string_view stringContent(std::string_view token) {
  std::size_t last = token.size() - 1;
  while (token[last] != '"') --last;
  return token.substr(1, last - 1);
}

// Drops the white space at the end of a piece of JSON.
inline std::string_view trimTrailingSpace(std::string_view json) {
  std::size_t n = json.size();
  while (n > 0 && (json[n - 1] == ' ' || json[n - 1] == '\n' || json[n - 1] == '\r' || json[n - 1] == '\t')) --n;
  return json.substr(0, n);
}

// The end of the string token whose opening quote is at `open`: the byte after
// its closing quote, or nullptr when no quote closes it before `end`.
inline const char* endOfString(const char* open, const char* end) {
  const char* const start = open + 1;
  const char* p = start;
  for (;;) {
    p = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (p == nullptr) return nullptr;
    // A quote preceded by an odd run of backslashes is part of the text.
    const char* q = p;
    while (q > start && q[-1] == '\\') --q;
    if (((p - q) & 1) == 0) return p + 1;
    ++p;
  }
}

// Whether `arrayJson` is exactly a JSON array of string tokens, each closed by
// its own quote. The parser's structural checks see a backslash outside a
// string as escaping the quote after it, so they can accept text whose string
// tokens do not pair up; the scan below must never start from such text.
inline bool isArrayOfClosedStrings(std::string_view arrayJson) {
  const char* p = arrayJson.data();
  const char* const end = p + arrayJson.size();
  auto skipSpace = [&] {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  };
  skipSpace();
  if (p == end || *p != '[') return false;
  ++p;
  skipSpace();
  if (p < end && *p == ']') {
    ++p;
  } else {
    for (;;) {
      if (p == end || *p != '"') return false;
      p = endOfString(p, end);
      if (p == nullptr) return false;
      skipSpace();
      if (p == end) return false;
      if (*p == ']') {
        ++p;
        break;
      }
      if (*p != ',') return false;
      ++p;
      skipSpace();
    }
  }
  skipSpace();
  return p == end;
}

// Calls f(text) for each string of a JSON array of strings that has already
// been validated (see isArrayOfClosedStrings). Texts without escapes are views into `arrayJson`; the others
// are decoded into `scratch`, so a view is valid only during its call.
template <typename F>
void forEachStringOfValidatedArray(std::string_view arrayJson, std::string& scratch, F&& f) {
  const char* p = arrayJson.data();
  const char* const end = p + arrayJson.size();
  for (;;) {
    p = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (p == nullptr) return;
    const char* const start = ++p;
    bool escaped = false;
    for (;;) {
      p = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
      if (p == nullptr) return;
      // A quote preceded by an odd run of backslashes is part of the text.
      const char* q = p;
      while (q > start && q[-1] == '\\') --q;
      if (((p - q) & 1) == 0) break;
      escaped = true;
      ++p;
    }
    const std::string_view content(start, static_cast<std::size_t>(p - start));
    if (escaped || std::memchr(content.data(), '\\', content.size()) != nullptr) {
      scratch.clear();
      appendUnescaped(content, scratch);
      f(std::string_view(scratch));
    } else {
      f(content);
    }
    ++p;
  }
}

}  // namespace drive_core::snapshot
