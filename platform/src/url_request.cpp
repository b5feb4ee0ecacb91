/*
 * Keeps a request's headers as name and value pairs that are matched without regard to case, and
 * checks whether a name or a value has the form a header allows.
 */
#include <algorithm>
#include <cctype>

#include "platform/url_session.h"

namespace platform {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Takes unsigned char because std::tolower is undefined for negative char values.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// RFC 9110 tchar.
bool isTokenCharacter(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

void UrlRequest::setValue(std::string_view value, std::string_view header) {
  for (auto& [name, existing] : headers) {
    if (equalsIgnoringCase(name, header)) {
      // The existing entry keeps its place and its spelling of the name.
      existing.assign(value);
      return;
    }
  }
  headers.emplace_back(std::string(header), std::string(value));
}

const std::string* UrlRequest::valueForHeader(std::string_view header) const {
  for (const auto& [name, value] : headers) {
    // Points into headers, so a later setValue can change it.
    if (equalsIgnoringCase(name, header)) return &value;
  }
  return nullptr;
}

bool isValidHeaderName(std::string_view name) {
  return !name.empty() &&
         std::ranges::all_of(name, [](char c) { return isTokenCharacter(static_cast<unsigned char>(c)); });
}

bool isValidHeaderValue(std::string_view value) {
  // The explicit length keeps the NUL in the set.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace platform
