#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64Encode(std::string_view bytes);
// The same text, appended to `out` (which grows once).
void appendBase64(std::string& out, std::string_view bytes);

// URL-safe Base64 (RFC 4648 "base64url": "-" and "_" for "+" and "/") without
// padding: any text becomes one file name (empty text gives an empty name).
std::string base64UrlEncodeUnpadded(std::string_view bytes);

// Strict standard Base64 decoding: the length must be a multiple of four, padding
// is required, and any character outside the alphabet (white space included)
// makes the input invalid. Non-zero trailing bits are rejected too.
std::optional<std::string> base64DecodeStrict(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// The length of the well-formed UTF-8 sequence that starts at `at` (1 to 4),
// or 0 when the byte there starts none. REQUIRES: at < bytes.size().
std::size_t utf8SequenceLength(std::string_view bytes, std::size_t at);

// The bytes with every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD: text that any JSON or UTF-8 reader takes, for showing names and
// messages that came from a disk or a service as they were.
std::string replacingInvalidUtf8(std::string_view bytes);

// A new random UUID (version 4) in canonical upper-case text form, 36 characters.
std::string newUuidText();

}  // namespace platform
