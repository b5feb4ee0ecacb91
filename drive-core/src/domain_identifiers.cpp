/*
 * Decides whether a domain identifier can serve in file and folder names, and builds its folder
 * name. The tests in check run in a fixed order and the first that fails gives the error: NUL and
 * invalid UTF-8 come first, so that later messages can quote the identifier. The last test
 * measures what folderName really returns, so the two stay in step.
 */
#include "drive_core/domain_identifiers.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "platform/encoding.h"

namespace drive_core::DomainIdentifiers {

namespace {

// `shown` is the quoted identifier, or empty when it cannot be shown as it is.
platform::Error unusable(const std::string& shown, const std::string& reason) {
  return platform::Error::cocoa(
      platform::cocoa_error::kFileWriteInvalidFileName,
      "The domain identifier " + (shown.empty() ? "" : shown + " ") + "cannot be used: " + reason);
}

std::string quoted(const std::string& text) { return "\xE2\x80\x9C" + text + "\xE2\x80\x9D"; }

}  // namespace

std::string folderName(const platform::DomainIdentifier& domain) {
  std::string out;
  for (const unsigned char c : domain.rawValue) {
    // Each byte adds to `out`, so it is empty just for the first one and only a leading "." is
    // escaped: ".a b" gives "%2Ea%20b". "%" is escaped as well, which keeps the names of different
    // identifiers different.
    if (std::isalnum(c) || c == '-' || c == '_' || (c == '.' && !out.empty())) {
      out.push_back(static_cast<char>(c));
    } else {
      // Holds "%", two hex digits and the closing NUL.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

platform::Status check(const platform::DomainIdentifier& domain) {
  const std::string& raw = domain.rawValue;
  // Bytes that cannot be shown as they are are described instead.
  if (raw.find('\0') != std::string::npos) return platform::fail(unusable("", "it contains a NUL character."));
  if (!platform::isValidUtf8(raw)) return platform::fail(unusable("", "it is not UTF-8 text."));
  if (raw.empty()) return platform::fail(unusable(quoted(raw), "it is empty."));
  if (raw == "." || raw == "..") {
    return platform::fail(
        unusable(quoted(raw), "\xE2\x80\x9C.\xE2\x80\x9D and \xE2\x80\x9C..\xE2\x80\x9D name folders, not files."));
  }
  if (raw.find('/') != std::string::npos) {
    return platform::fail(
        unusable(quoted(raw), "it contains \xE2\x80\x9C/\xE2\x80\x9D, which separates folders in a path."));
  }
  // 156 bytes give 208 of Base64, and 47 + 208 = 255; 157 bytes would give 210 and pass the limit.
  if (raw.size() > kMaxBytes) {
    return platform::fail(unusable(quoted(raw), "it is " + std::to_string(raw.size()) + " bytes long; at most " +
                                                    std::to_string(kMaxBytes) +
                                                    " bytes fit in the file names made from it."));
  }
  // A short identifier can still fail here: 85 escaped bytes take exactly 255, 86 take 258.
  if (const std::size_t folder = folderName(domain).size(); folder > 255) {
    return platform::fail(unusable(quoted(raw), "its folder name (every byte other than a letter, a digit, " +
                                                    quoted("-") + ", " + quoted("_") + " or " + quoted(".") +
                                                    " written as three) would be " + std::to_string(folder) +
                                                    " bytes long; at most 255 fit in a file name."));
  }
  return platform::ok();
}

}  // namespace drive_core::DomainIdentifiers
